// The package's records as stubpack's options name them: one table of
// every locator and header field (what --set writes and --describe shows),
// the names of the Windows versions, and the records' place in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "StubPack.h"
#include "package/StubTypes.h"

namespace stubpack {

// The stub follows every offset with a signed 32-bit move, so nothing it
// reads may start at or beyond 2 GiB.
constexpr std::uint64_t OffsetLimit = 0x80000000u;
constexpr std::uint64_t LocatorEnd = stub::PackageLocatorOffset + stub::PackageLocatorSize;

enum class Kind { U8, U16, U32, U64, I64, Bytes };

struct FieldInfo {
    const char* name;
    Kind kind;
    bool hex;          // how --describe shows it
    bool described;    // lzma0..lzma4 are shown as lzmaProps
    std::uint64_t (*get)(const stub::PackageLocator&, const stub::PackageHeader&);
    void (*set)(stub::PackageLocator&, stub::PackageHeader&, std::uint64_t);
    std::uint8_t* (*bytes)(stub::PackageLocator&, stub::PackageHeader&);
    std::size_t byteCount;
};

// Every field, the locator's first.
const std::vector<FieldInfo>& Fields();
constexpr std::size_t kLocatorFieldCount = 5;

void ApplyOverride(const FieldOverride& o, stub::PackageLocator& locator, stub::PackageHeader& header);
// Whether the list sets the field of that name.
bool Overrides(const std::vector<FieldOverride>& list, std::string_view name);

// Every version --windows names, "later" among them.
std::uint64_t AllNamedVersions();

void StoreRecords(Bytes& file, std::size_t headerAt, const stub::PackageLocator& locator,
                  const stub::PackageHeader& header);
// The CRC of what the file holds of the block: a block that runs past the end
// is summed as far as it goes (the stub will refuse it anyway).
std::uint32_t BlockCrc(const Bytes& file, std::uint64_t start, std::uint64_t length);
// The same for a file read back in pieces: read(offset, to, length).
std::uint32_t BlockCrc(std::uint64_t fileSize, std::uint64_t start, std::uint64_t length,
                       const std::function<void(std::uint64_t, std::uint8_t*, std::size_t)>& read);

// The CRC-32 of two ranges one after the other, from the CRC of each and the
// second's length, so that a package's CRC is taken as its parts are written.
std::uint32_t CombineCrc32(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

}  // namespace stubpack
