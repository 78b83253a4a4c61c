// The choice between the package's 32-bit and 64-bit installer.
#include "requirements/VariantSelection.h"

#include "core/ExitCodes.h"
#include "core/StubCore.h"

namespace stub {

u32 IsWow64() {
    // Looked up by name: Windows before XP SP2 has no such function, and a
    // missing function simply means 32-bit Windows.
    Proc isWow64Process = LoadedFunction(kKernel32, "IsWow64Process");
    if (!isWow64Process) return 0;
    i32 wow64 = 0;
    if (!Os().CallIsWow64Process(isWow64Process, Os().GetCurrentProcess(), &wow64)) return 0;
    return u32(wow64);
}

InstallerVariant SelectInstallerVariant(const PackageHeader& header, Handle packageFile) {
    bool refuse = false;
    InstallerVariant selected = header.installer32;
    if (header.installer32.dataOffset == 0) {
        selected = header.installer64;
        refuse = IsWow64() == 0;
    } else if (header.installer64.dataOffset == No64BitAllowed) {
        refuse = IsWow64() != 0;
    } else if (header.installer64.dataOffset != 0) {
        if (FindSwitchExact("/32") == 0 && IsWow64() != 0) selected = header.installer64;
    }
    if (refuse)
        ShowPackageMessage(packageFile, header.bitnessMessage, nullptr, exitcode::BitnessRefused);
    return selected;
}

}  // namespace stub
