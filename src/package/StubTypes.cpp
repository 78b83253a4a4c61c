// Reads and writes the package records at their fixed byte offsets.
#include "package/StubTypes.h"

#include "core/ExitCodes.h"
#include "core/StubCore.h"

namespace stub {

namespace {

// Field offsets; the last entry of each list is the record's size, which the
// static_asserts tie to the declared sizes.
namespace loc {
constexpr u32 headerOffset = 0, crcLength = 4, expectedCrc = 8, expectedFileSize = 12,
              detachedSize = 20, end = 24;
}
namespace hdr {
constexpr u32 lzmaProperties = 0, supportedWindows = 5, win10MinRelease = 13,
              win10MaxRelease = 15, elevationMode = 17, installer32 = 18, installer64 = 30,
              reserved = 42, bitnessMessage = 58, windowsMessage = 64, end = 70;
}
static_assert(loc::end == PackageLocatorSize, "locator layout");
static_assert(hdr::end == PackageHeaderSize, "header layout");
static_assert(hdr::installer64 - hdr::installer32 == InstallerVariantSize, "variant layout");
static_assert(hdr::windowsMessage - hdr::bitnessMessage == MessageRefSize, "message layout");
static_assert(hdr::reserved - hdr::installer64 == InstallerVariantSize, "variant layout");

PackageLocator g_locator;
PackageHeader g_header;
u8 g_flags;

}  // namespace

InstallerVariant ParseInstallerVariant(const u8* b) {
    return InstallerVariant{LoadU32(b), LoadU32(b + 4), LoadU32(b + 8)};
}

MessageRef ParseMessageRef(const u8* b) { return MessageRef{LoadU32(b), LoadU16(b + 4)}; }

PackageLocator ParsePackageLocator(const u8* b) {
    PackageLocator l;
    l.headerOffset = LoadU32(b + loc::headerOffset);
    l.crcLength = LoadU32(b + loc::crcLength);
    l.expectedCrc = LoadU32(b + loc::expectedCrc);
    l.expectedFileSize = i64(LoadU64(b + loc::expectedFileSize));
    l.detachedSize = LoadU32(b + loc::detachedSize);
    return l;
}

PackageHeader ParsePackageHeader(const u8* b) {
    PackageHeader h;
    for (u32 i = 0; i < LzmaPropertiesSize; ++i) h.lzmaProperties[i] = b[hdr::lzmaProperties + i];
    h.supportedWindows = LoadU64(b + hdr::supportedWindows);
    h.win10MinRelease = LoadU16(b + hdr::win10MinRelease);
    h.win10MaxRelease = LoadU16(b + hdr::win10MaxRelease);
    h.elevationMode = b[hdr::elevationMode];
    h.installer32 = ParseInstallerVariant(b + hdr::installer32);
    h.installer64 = ParseInstallerVariant(b + hdr::installer64);
    for (u32 i = 0; i < 16; ++i) h.reserved[i] = b[hdr::reserved + i];
    h.bitnessMessage = ParseMessageRef(b + hdr::bitnessMessage);
    h.windowsMessage = ParseMessageRef(b + hdr::windowsMessage);
    return h;
}

static void SerializeVariant(const InstallerVariant& v, u8* b) {
    StoreU32(b, v.dataOffset);
    StoreU32(b + 4, v.packedSize);
    StoreU32(b + 8, v.unpackedSize);
}

static void SerializeMessageRef(const MessageRef& m, u8* b) {
    StoreU32(b, m.textOffset);
    StoreU16(b + 4, m.textLength);
}

void SerializePackageLocator(const PackageLocator& l, u8* b) {
    StoreU32(b + loc::headerOffset, l.headerOffset);
    StoreU32(b + loc::crcLength, l.crcLength);
    StoreU32(b + loc::expectedCrc, l.expectedCrc);
    StoreU64(b + loc::expectedFileSize, u64(l.expectedFileSize));
    StoreU32(b + loc::detachedSize, l.detachedSize);
}

void SerializePackageHeader(const PackageHeader& h, u8* b) {
    for (u32 i = 0; i < LzmaPropertiesSize; ++i) b[hdr::lzmaProperties + i] = h.lzmaProperties[i];
    StoreU64(b + hdr::supportedWindows, h.supportedWindows);
    StoreU16(b + hdr::win10MinRelease, h.win10MinRelease);
    StoreU16(b + hdr::win10MaxRelease, h.win10MaxRelease);
    b[hdr::elevationMode] = h.elevationMode;
    SerializeVariant(h.installer32, b + hdr::installer32);
    SerializeVariant(h.installer64, b + hdr::installer64);
    for (u32 i = 0; i < 16; ++i) b[hdr::reserved + i] = h.reserved[i];
    SerializeMessageRef(h.bitnessMessage, b + hdr::bitnessMessage);
    SerializeMessageRef(h.windowsMessage, b + hdr::windowsMessage);
}

const PackageLocator& Locator() { return g_locator; }
const PackageHeader& Header() { return g_header; }
u8 PackageFlags() { return g_flags; }
bool IsDetached() { return g_locator.detachedSize != 0; }

void ResetPackageRecords() {
    g_locator = PackageLocator{};
    g_header = PackageHeader{};
    g_flags = 0;
}

u32 ReadPackageBytes(Handle packageFile, u32 offset, void* buffer, u32 count) {
    if (offset > 0x7FFFFFFFu) return 0;
    u32 read = 0;
    Os().SetFilePointer(packageFile, i32(offset), nullptr, FileBegin);
    Os().ReadFile(packageFile, buffer, count, &read, nullptr);
    return read;
}

void ReadPackageLocator(Handle packageFile) {
    u8 bytes[PackageLocatorSize + 1] = {};
    u32 read = ReadPackageBytes(packageFile, PackageLocatorOffset, bytes, sizeof bytes);
    g_locator = ParsePackageLocator(bytes);
    g_flags = bytes[PackageLocatorSize];
    if (read != sizeof bytes || g_locator.headerOffset == 0)
        ShowFatalError(FatalError::DamagedPackage, exitcode::NoPackage);
}

void ReadPackageHeader(Handle packageFile) {
    u8 bytes[PackageHeaderSize] = {};
    u32 read = ReadPackageBytes(packageFile, g_locator.headerOffset, bytes, PackageHeaderSize);
    if (read != PackageHeaderSize)
        ShowFatalError(FatalError::DamagedPackage, exitcode::HeaderUnreadable);
    g_header = ParsePackageHeader(bytes);
}

}  // namespace stub
