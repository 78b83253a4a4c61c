// The record fields by name, the Windows version names, and where the
// records go in the file.
#include "Records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Text.h"
#include "package/CRC32.h"

namespace stubpack {

namespace {

using stub::PackageHeader;
using stub::PackageLocator;

#define STUBPACK_INT(name, kind, hex, expr)                                                 \
    FieldInfo {                                                                             \
        name, kind, hex, true,                                                              \
            [](const PackageLocator& l, const PackageHeader& h) -> std::uint64_t {          \
                (void)l, (void)h;                                                           \
                return std::uint64_t(expr);                                                 \
            },                                                                              \
            [](PackageLocator& l, PackageHeader& h, std::uint64_t v) {                      \
                (void)l, (void)h;                                                           \
                expr = decltype(expr)(v);                                                   \
            },                                                                              \
            nullptr, 0                                                                      \
    }
#define STUBPACK_LZMA_BYTE(i)                                                               \
    FieldInfo {                                                                             \
        "lzma" #i, Kind::U8, true, false,                                                   \
            [](const PackageLocator&, const PackageHeader& h) -> std::uint64_t {            \
                return h.lzmaProperties[i];                                                 \
            },                                                                              \
            [](PackageLocator&, PackageHeader& h, std::uint64_t v) {                        \
                h.lzmaProperties[i] = std::uint8_t(v);                                      \
            },                                                                              \
            nullptr, 0                                                                      \
    }
#define STUBPACK_VARIANT(which)                                                             \
    STUBPACK_INT(#which ".dataOffset", Kind::U32, false, h.which.dataOffset),               \
        STUBPACK_INT(#which ".packedSize", Kind::U32, false, h.which.packedSize),           \
        STUBPACK_INT(#which ".unpackedSize", Kind::U32, false, h.which.unpackedSize)
#define STUBPACK_MESSAGE(which)                                                             \
    STUBPACK_INT(#which ".textOffset", Kind::U32, false, h.which.textOffset),               \
        STUBPACK_INT(#which ".textLength", Kind::U16, false, h.which.textLength)

const FieldInfo kFields[] = {
    STUBPACK_INT("headerOffset", Kind::U32, false, l.headerOffset),
    STUBPACK_INT("crcLength", Kind::U32, false, l.crcLength),
    STUBPACK_INT("expectedCrc", Kind::U32, true, l.expectedCrc),
    STUBPACK_INT("expectedFileSize", Kind::I64, false, l.expectedFileSize),
    STUBPACK_INT("detachedSize", Kind::U32, false, l.detachedSize),
    FieldInfo{"lzmaProps", Kind::Bytes, false, true, nullptr, nullptr,
              [](PackageLocator&, PackageHeader& h) -> std::uint8_t* { return h.lzmaProperties; },
              stub::LzmaPropertiesSize},
    STUBPACK_LZMA_BYTE(0),
    STUBPACK_LZMA_BYTE(1),
    STUBPACK_LZMA_BYTE(2),
    STUBPACK_LZMA_BYTE(3),
    STUBPACK_LZMA_BYTE(4),
    STUBPACK_INT("supportedWindows", Kind::U64, true, h.supportedWindows),
    STUBPACK_INT("win10MinRelease", Kind::U16, false, h.win10MinRelease),
    STUBPACK_INT("win10MaxRelease", Kind::U16, false, h.win10MaxRelease),
    STUBPACK_INT("elevationMode", Kind::U8, false, h.elevationMode),
    STUBPACK_VARIANT(installer32),
    STUBPACK_VARIANT(installer64),
    FieldInfo{"reserved", Kind::Bytes, false, true, nullptr, nullptr,
              [](PackageLocator&, PackageHeader& h) -> std::uint8_t* { return h.reserved; },
              sizeof(PackageHeader::reserved)},
    STUBPACK_MESSAGE(bitnessMessage),
    STUBPACK_MESSAGE(windowsMessage),
};

// The table's first rows are the locator's.

#undef STUBPACK_INT
#undef STUBPACK_LZMA_BYTE
#undef STUBPACK_VARIANT
#undef STUBPACK_MESSAGE

std::uint64_t KindMax(Kind kind) {
    switch (kind) {
        case Kind::U8: return 0xFF;
        case Kind::U16: return 0xFFFF;
        case Kind::U32: return 0xFFFFFFFFu;
        default: return UINT64_MAX;
    }
}

struct WindowsName {
    const char* name;
    unsigned bit;
};
constexpr WindowsName kWindowsNames[] = {
    {"win95", 0}, {"win98", 1}, {"winme", 2},  {"nt4", 3},   {"win2000", 4}, {"winxp", 5},
    {"vista", 6}, {"win7", 7},  {"win8", 8},   {"win81", 9}, {"win10", 10},  {"later", 63},
};

}  // namespace

const std::vector<FieldInfo>& Fields() {
    static const std::vector<FieldInfo> fields(std::begin(kFields), std::end(kFields));
    return fields;
}

void ApplyOverride(const FieldOverride& o, PackageLocator& locator, PackageHeader& header) {
    const FieldInfo& f = Fields()[o.field];
    if (f.bytes) std::memcpy(f.bytes(locator, header), o.bytes.data(), f.byteCount);
    else f.set(locator, header, o.value);
}

bool Overrides(const std::vector<FieldOverride>& list, std::string_view name) {
    for (const FieldOverride& o : list)
        if (Fields()[o.field].name == name) return true;
    return false;
}

std::vector<std::string> FieldNames() {
    std::vector<std::string> names;
    for (const FieldInfo& f : Fields()) names.push_back(f.name);
    return names;
}

FieldOverride ParseFieldOverride(std::string_view assignment) {
    std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        throw Error("--set: " + Quoted(assignment) + " is not FIELD=VALUE");
    std::string_view name = assignment.substr(0, equals);
    std::string_view text = assignment.substr(equals + 1);
    for (std::size_t i = 0; i < Fields().size(); ++i) {
        const FieldInfo& f = Fields()[i];
        if (name != f.name) continue;
        FieldOverride o{i, 0, {}};
        std::string what = "--set " + std::string(name);
        if (f.kind == Kind::Bytes) {
            auto bytes = ParseHexBytes(text);
            if (!bytes || bytes->size() != f.byteCount)
                throw Error(what + ": " + Quoted(text) + " is not " + std::to_string(f.byteCount * 2) +
                            " hexadecimal digits (the bytes in file order)");
            o.bytes = *bytes;
        } else if (f.kind == Kind::I64 && text.starts_with('-')) {
            std::uint64_t magnitude = ParseNumber(what, text.substr(1), std::uint64_t(1) << 63);
            o.value = ~magnitude + 1;
        } else {
            o.value = ParseNumber(what, text, KindMax(f.kind));
        }
        return o;
    }
    std::string names;
    for (const FieldInfo& f : Fields()) names += std::string(" ") + f.name;
    throw Error("--set: unknown field " + Quoted(name) + "; fields:" + names);
}

// ---- Windows versions --------------------------------------------------------

std::uint64_t AllNamedVersions() {
    std::uint64_t bits = 0;
    for (const WindowsName& w : kWindowsNames) bits |= std::uint64_t(1) << w.bit;
    return bits;
}

std::uint64_t ParseWindowsList(std::string_view list) {
    std::uint64_t bits = 0;
    while (true) {
        std::size_t comma = list.find(',');
        std::string name = Lower(Trim(list.substr(0, comma)));
        if (name == "all") {
            bits |= AllNamedVersions();
        } else if (name != "none") {
            bool known = false;
            for (const WindowsName& w : kWindowsNames)
                if (name == w.name) {
                    bits |= std::uint64_t(1) << w.bit;
                    known = true;
                }
            if (!known) {
                std::string names;
                for (const WindowsName& w : kWindowsNames) names += std::string(" ") + w.name;
                throw Error("--windows: unknown version " + Quoted(name) + "; known:" + names +
                            " all none");
            }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return bits;
}

std::string WindowsNames(std::uint64_t bits) {
    std::string names;
    for (const WindowsName& w : kWindowsNames)
        if (bits & (std::uint64_t(1) << w.bit)) names += (names.empty() ? "" : ",") + std::string(w.name);
    std::uint64_t other = bits & ~AllNamedVersions();
    if (other) names += (names.empty() ? "" : ",") + std::string("untested bits ") + Hex(other, 1);
    return names.empty() ? "none" : names;
}

void StoreRecords(Bytes& file, std::size_t headerAt, const PackageLocator& locator,
                  const PackageHeader& header) {
    stub::SerializePackageLocator(locator, file.data() + stub::PackageLocatorOffset);
    stub::SerializePackageHeader(header, file.data() + headerAt);
}

// The CRC of what the file holds of the block: a block that runs past the end
// is summed as far as it goes (the stub will refuse it anyway).
std::uint32_t BlockCrc(const Bytes& file, std::uint64_t start, std::uint64_t length) {
    if (start >= file.size()) return 0;
    std::uint64_t end = std::min<std::uint64_t>(file.size(), start + length);
    return stub::ComputeCrc32(file.data() + start, stub::i32(end - start));
}

std::uint32_t BlockCrc(std::uint64_t fileSize, std::uint64_t start, std::uint64_t length,
                       const std::function<void(std::uint64_t, std::uint8_t*, std::size_t)>& read) {
    if (start >= fileSize) return 0;
    std::uint64_t end = std::min<std::uint64_t>(fileSize, start + length);
    std::vector<std::uint8_t> piece(std::min<std::uint64_t>(end - start, 1 << 20));
    std::uint32_t crc = 0;
    for (std::uint64_t at = start; at < end;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(piece.size(), end - at));
        read(at, piece.data(), n);
        crc = CombineCrc32(crc, stub::ComputeCrc32(piece.data(), stub::i32(n)), n);
        at += n;
    }
    return crc;
}

namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected, as CRC32.cpp's

// a * b modulo the polynomial, in the reflected bit order: bit 31 is x^0.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = b & 1 ? (b >> 1) ^ kCrcPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial: what appending that many zero bytes
// does to a CRC register.
std::uint32_t ShiftOfBytes(std::uint64_t bytes) {
    std::uint32_t result = 1u << 31;  // x^0
    std::uint32_t square = 1u << 23;  // x^8, one byte
    for (; bytes; bytes >>= 1) {
        if (bytes & 1) result = MultiplyModP(square, result);
        square = MultiplyModP(square, square);
    }
    return result;
}

}  // namespace

// The first range's CRC run on over the second's length of zeros, then the
// second's CRC added: the CRC is linear once its pre- and post-inversions
// cancel, which they do for the sum of the two.
std::uint32_t CombineCrc32(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    return MultiplyModP(ShiftOfBytes(secondLength), first) ^ second;
}

}  // namespace stubpack
