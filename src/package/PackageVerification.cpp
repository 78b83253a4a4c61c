// The length test and the CRC test, in that order, so that a download cut
// short is reported as truncated rather than damaged.
#include "package/PackageVerification.h"

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/StubCore.h"
#include "package/CRC32.h"
#include "package/StubTypes.h"

namespace stub {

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
    if (read != l.crcLength || ComputeCrc32(block, length) != l.expectedCrc)
        ShowFatalError(FatalError::DamagedPackage, exitcode::CrcMismatch);
    Release(block);
}

}  // namespace stub
