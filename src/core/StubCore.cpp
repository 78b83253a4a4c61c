// The process entry's work and the run sequence: twelve stages, each once
// and in this order; a stage that fails ends the process from inside.
#include "core/StubCore.h"

#include "core/ExitCodes.h"
#include "core/ProgressWindow.h"

#include "launch/InstallerParameters.h"
#include "launch/ProcessLaunch.h"
#include "launch/TempCopy.h"
#include "package/InstallerExtraction.h"
#include "package/PackageVerification.h"
#include "package/StubTypes.h"
#include "requirements/VariantSelection.h"
#include "requirements/VersionGate.h"

namespace stub {

void ResetLaunchState();

namespace {

void Enter(RunStage stage) { Os().EnterStage(u32(stage)); }

// A stub runs from download folders, where a planted DLL is the classic
// attack: take DLLs from the system folder only. Windows Vista is left
// alone, since its shell mishandles links in processes that restrict the
// search this way; Windows without the call is left alone as well.
void RestrictDllSearch() {
    OsVersionInfoA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (Os().GetVersionExA(&version) && version.dwMajorVersion == 6 &&
        version.dwMinorVersion == 0)
        return;
    Proc setDefault = LoadedFunction(kKernel32, "SetDefaultDllDirectories");
    if (setDefault) Os().CallSetDefaultDllDirectories(setDefault, LoadLibrarySearchSystem32);
}

}  // namespace

void EndProcess(u32 exitCode) {
    Os().ExitProcess(PackageFlags() & PackageFlagExitCodeZero ? 0 : exitCode);
    __builtin_unreachable();  // the seam's ExitProcess never returns
}

void ResetProcessState() {
    ResetPackageRecords();
    ResetArguments();
    ResetLaunchState();
    ResetProgressState();
}

void StubMain() {
    Enter(RunStage::ProcessStart);
    RestrictDllSearch();
    EndProcess(RunStub());
}

u32 RunStub() {
    // 1. The package file is the stub's own executable.
    Enter(RunStage::Open);
    Handle packageFile;
    {
        AnsiString self = ArgumentAt(0);
        packageFile = Os().CreateFileA(self.CStr(), GenericRead, FileShareRead, nullptr,
                                       OpenExisting, 0, 0);
    }
    if (packageFile == InvalidHandleValue)
        ShowFatalError(FatalError::DamagedPackage, LastErrorOr());
    CheckPackageIsImage(packageFile);

    Enter(RunStage::Locator);
    ReadPackageLocator(packageFile);  // 2
    Enter(RunStage::Size);
    CheckPackageSize(packageFile);    // 3: before any package data is read
    // The window's clock starts with the CRC test, its first long part.
    Enter(RunStage::Crc);
    BeginProgress(Locator().crcLength);
    CheckPackageCrc(packageFile);     // 4
    Enter(RunStage::Header);
    ReadPackageHeader(packageFile);   // 5: from the block just verified

    Enter(RunStage::Variant);
    InstallerVariant variant = SelectInstallerVariant(Header(), packageFile);  // 6
    OsVersionInfoA version;
    Enter(RunStage::WindowsVersion);
    CheckWindowsVersion(Header(), packageFile, version);  // 7

    TStream packed;
    TStream unpacked;
    Enter(RunStage::Extract);
    ExtractInstaller(packageFile, variant, Header().lzmaProperties, packed, unpacked);  // 8
    Enter(RunStage::TempCopy);
    TempCopy copy = CreateTempCopy(unpacked, variant.unpackedSize, version);  // 9

    // 10. Nothing more is read from the package. The copy stays held.
    Enter(RunStage::Release);
    unpacked.Clear();
    packed.Clear();
    Os().CloseHandle(packageFile);

    Enter(RunStage::Parameters);
    AnsiString parameters = BuildInstallerParameters();                     // 11
    Enter(RunStage::Launch);
    return LaunchInstaller(copy, parameters, version.dwMajorVersion);  // 12
}

}  // namespace stub
