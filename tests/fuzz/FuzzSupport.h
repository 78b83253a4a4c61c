// What the fuzz targets share: the end of a run on a finding, the package
// records read afresh from the file bytes (not through the stub's own
// reads, so that the checks do not inherit their faults), the four fixed
// message texts, and the text a package message must arrive as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimWindows.h"

namespace stub::fuzz {

using Bytes = std::vector<u8>;

// Prints the reason and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Little-endian reads that give 0 beyond the end of the bytes.
u32 ReadU32(const Bytes& file, u64 offset);
u16 ReadU16(const Bytes& file, u64 offset);

struct FileRecords {
    bool headerReadable = false;  // 70 bytes at headerOffset
    u32 headerOffset = 0, crcLength = 0, expectedCrc = 0, detachedSize = 0;
    i64 expectedFileSize = 0;
    u8 lzma[5] = {};
    struct Variant {
        u32 dataOffset, packedSize, unpackedSize;
    } installer32{}, installer64{};
    struct Message {
        u32 textOffset;
        u16 textLength;
    } bitnessMessage{}, windowsMessage{};
};
FileRecords ReadRecords(const Bytes& file);

// The four fixed texts, in the order DamagedPackage, TruncatedPackage,
// TempCopyFailed, LaunchFailed; -1 when text is none of them.
int FixedTextIndex(const std::string& text);
constexpr int kDamaged = 0, kTruncated = 1, kTempCopyFailed = 2, kLaunchFailed = 3;

// The box text of a package message as it must arrive: the UTF-16 text from
// the file, "%USER%" and then "%user%" replaced (inserted text not searched
// again) when a replacement is given, converted to the code page, cut at its
// first NUL and shown (in UTF-8) as the box reads it through that page.
// False when the text does not lie wholly inside the file.
bool PackageMessageText(const Bytes& file, const FileRecords::Message& message,
                        const std::string& replacement, u32 codePage, std::string& text);

}  // namespace stub::fuzz
