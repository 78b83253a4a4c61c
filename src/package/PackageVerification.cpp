// The length test and the CRC test, in that order, so that a download cut
// short is reported as truncated rather than damaged.
#include "package/PackageVerification.h"

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/ProgressWindow.h"
#include "core/StubCore.h"
#include "package/CRC32.h"
#include "package/StubTypes.h"

namespace stub {

namespace {
constexpr u32 kCrcStep = 4u << 20;
}  // namespace

void CheckPackageIsImage(Handle packageFile) {
    // Windows lets the file of a running program be renamed: a process that
    // can write the package's folder can move it away as the stub starts and
    // put another package at its name, which the stub would then unpack and
    // start, with the rights the prompt showed for this one. The stub's own
    // handle (no delete sharing) keeps it in place from here on; before, only
    // asking whether the opened file is the image tells.
    Proc sameFile = LoadedFunction("ntdll.dll", "NtAreMappedFilesTheSame");
    if (!sameFile) return;
    Handle mapping = Os().CreateFileMappingA(packageFile, nullptr, PageReadOnly, 0, 0, nullptr);
    void* view = mapping ? Os().MapViewOfFile(mapping, FileMapRead, 0, 0, 1) : nullptr;
    u32 status = 0;
    if (view) {
        const void* image = reinterpret_cast<const void*>(Os().GetModuleHandleA(nullptr));
        status = Os().CallNtAreMappedFilesTheSame(sameFile, image, view);
        Os().UnmapViewOfFile(view);
    }
    if (mapping) Os().CloseHandle(mapping);
    if (status != 0) ShowFatalError(FatalError::DamagedPackage, exitcode::NotTheImage);
}

bool PackageLengthSuffices(u32 sizeLow, u32 sizeHigh) {
    const PackageLocator& l = Locator();
    if (l.detachedSize != 0) {
        u64 length = (u64(sizeHigh) << 32) | sizeLow;
        return u64(l.detachedSize) <= length;
    }
    // Signed over all 64 bits: an expected size with its top bit set is
    // negative and every file passes.
    i64 length = i64((u64(sizeHigh) << 32) | sizeLow);
    return l.expectedFileSize <= length;
}

void CheckPackageSize(Handle packageFile) {
    u32 high = 0;
    u32 low = Os().GetFileSize(packageFile, &high);
    if (!PackageLengthSuffices(low, high)) ShowFatalError(FatalError::TruncatedPackage, exitcode::Truncated);
}

void CheckPackageCrc(Handle packageFile) {
    const PackageLocator& l = Locator();
    // A length of 2^31 or more is negative as a count: no block, and the
    // read of nothing then falls short of it.
    i32 length = i32(l.crcLength);
    u32 wanted = length > 0 ? u32(length) : 0;
    void* block = AllocateOrDie(wanted);
    u32 read = ReadPackageBytes(packageFile, l.headerOffset, block, wanted);
    if (read != l.crcLength) ShowFatalError(FatalError::DamagedPackage, exitcode::CrcMismatch);
    // In steps, each of which the progress window hears of.
    u32 crc = 0;
    for (u32 done = 0; done < wanted;) {
        u32 step = wanted - done < kCrcStep ? wanted - done : kCrcStep;
        crc = ContinueCrc32(crc, static_cast<const u8*>(block) + done, i32(step));
        done += step;
        NoteCrcDone(done);
    }
    if (crc != l.expectedCrc) ShowFatalError(FatalError::DamagedPackage, exitcode::CrcMismatch);
    Release(block);
}

}  // namespace stub
