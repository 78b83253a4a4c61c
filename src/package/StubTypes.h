// The package's records: the 24-byte locator at file offset 128, the 70-byte
// header it points to, and the installer and message references inside it.
// Records are read field by field in little-endian from byte buffers; the
// process holds one locator and one header, filled once and then only read.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

constexpr u32 PackageLocatorOffset = 128;
constexpr u32 PackageLocatorSize = 24;
// The byte after the locator: flags of the package's own, read with it so
// that they hold from the first check on. 0 in every package that predates
// them.
constexpr u32 PackageFlagsOffset = PackageLocatorOffset + PackageLocatorSize;
// Every run ends with exit code 0, as packages did before the codes, for
// callers that rely on it.
constexpr u8 PackageFlagExitCodeZero = 0x01;
constexpr u32 PackageHeaderSize = 70;
constexpr u32 InstallerVariantSize = 12;
constexpr u32 MessageRefSize = 6;
constexpr u32 LzmaPropertiesSize = 5;

struct InstallerVariant {
    u32 dataOffset;
    u32 packedSize;
    u32 unpackedSize;
};

struct MessageRef {
    u32 textOffset;
    u16 textLength;
};

struct PackageLocator {
    u32 headerOffset;
    u32 crcLength;
    u32 expectedCrc;
    i64 expectedFileSize;
    u32 detachedSize;
};

struct PackageHeader {
    u8 lzmaProperties[LzmaPropertiesSize];
    u64 supportedWindows;
    u16 win10MinRelease;
    u16 win10MaxRelease;
    u8 elevationMode;
    InstallerVariant installer32;
    InstallerVariant installer64;
    u8 reserved[16];
    MessageRef bitnessMessage;
    MessageRef windowsMessage;
};

// installer64.dataOffset: no 64-bit installer, and the 32-bit one must not
// run on 64-bit Windows.
constexpr u32 No64BitAllowed = 0xFFFFFFFFu;

// Little-endian field access on byte buffers.
inline u16 LoadU16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
inline u32 LoadU32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline u64 LoadU64(const u8* p) { return u64(LoadU32(p)) | (u64(LoadU32(p + 4)) << 32); }
inline void StoreU16(u8* p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void StoreU32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i));
}
inline void StoreU64(u8* p, u64 v) {
    StoreU32(p, u32(v));
    StoreU32(p + 4, u32(v >> 32));
}

PackageLocator ParsePackageLocator(const u8* bytes);  // 24 bytes
PackageHeader ParsePackageHeader(const u8* bytes);    // 70 bytes
InstallerVariant ParseInstallerVariant(const u8* bytes);
MessageRef ParseMessageRef(const u8* bytes);
void SerializePackageLocator(const PackageLocator& locator, u8* bytes);
void SerializePackageHeader(const PackageHeader& header, u8* bytes);

// The process-wide records.
const PackageLocator& Locator();
const PackageHeader& Header();
u8 PackageFlags();
bool IsDetached();
// Zeroes both records, as at process start; the simulated runs call it.
void ResetPackageRecords();

// One move from the start of the file and one read, judged by the count
// read alone. Windows takes the 32-bit distance as signed, so an offset of
// 2^31 or more cannot be reached: the move would fail and the read would
// hand over whatever lies at the old position. Such a read delivers nothing.
u32 ReadPackageBytes(Handle packageFile, u32 offset, void* buffer, u32 count);

// Stage 2 and stage 5: one move and one read each; a short read (or a zero
// header offset) ends the run with the damaged-package message. The
// locator's read takes the flags byte after it as well.
void ReadPackageLocator(Handle packageFile);
void ReadPackageHeader(Handle packageFile);

}  // namespace stub
