// The package builder's logic: packing, layout, the CRC, the deliberate
// defects, the version-block fields, and the description of a package.
#include "StubPack.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>

#include "AddressSpace.h"
#include "Icon.h"
#include "Signature.h"
#include "package/CRC32.h"

namespace stubpack {

namespace {

using stub::PackageHeader;
using stub::PackageLocator;

// The stub follows every offset with a signed 32-bit move, so nothing it
// reads may start at or beyond 2 GiB.
constexpr std::uint64_t OffsetLimit = 0x80000000u;
constexpr std::uint64_t LocatorEnd = stub::PackageLocatorOffset + stub::PackageLocatorSize;

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- Numbers ---------------------------------------------------------------

// Decimal or 0x-hexadecimal, no sign.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return std::nullopt;
        if (value > (UINT64_MAX - digit) / unsigned(base)) return std::nullopt;
        value = value * unsigned(base) + digit;
    }
    return value;
}

std::uint64_t ParseNumber(std::string_view what, std::string_view text, std::uint64_t max) {
    auto value = ParseUnsigned(text);
    if (!value) throw Error(std::string(what) + ": " + Quote(text) + " is not a number");
    if (*value > max)
        throw Error(std::string(what) + ": " + Quote(text) + " is above the largest value, " +
                    std::to_string(max));
    return *value;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
std::uint64_t ParseSize(std::string_view what, std::string_view text, std::uint64_t max) {
    static constexpr std::pair<std::string_view, std::uint64_t> kSuffixes[] = {
        {"KiB", 1u << 10}, {"MiB", 1u << 20}, {"GiB", 1u << 30}, {"K", 1u << 10},
        {"M", 1u << 20},   {"G", 1u << 30},   {"k", 1u << 10},
    };
    std::uint64_t unit = 1;
    std::string_view digits = text;
    for (const auto& [suffix, factor] : kSuffixes)
        if (digits.size() > suffix.size() && digits.ends_with(suffix)) {
            digits.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    auto value = ParseUnsigned(digits);
    if (!value) throw Error(std::string(what) + ": " + Quote(text) + " is not a size");
    if (*value > max / unit)
        throw Error(std::string(what) + ": " + Quote(text) + " is above the largest value, " +
                    std::to_string(max));
    return *value * unit;
}

std::string Hex(std::uint64_t value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return buffer;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char buffer[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        text += buffer;
    }
    return text;
}

std::optional<Bytes> ParseHexBytes(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto value = ParseUnsigned("0x" + std::string(text.substr(i, 2)));
        if (!value) return std::nullopt;
        bytes.push_back(std::uint8_t(*value));
    }
    return bytes;
}

// ---- Record fields ----------------------------------------------------------

enum class Kind { U8, U16, U32, U64, I64, Bytes };

struct FieldInfo {
    const char* name;
    Kind kind;
    bool hex;          // how --describe shows it
    bool described;    // lzma0..lzma4 are shown as lzmaProps
    std::uint64_t (*get)(const PackageLocator&, const PackageHeader&);
    void (*set)(PackageLocator&, PackageHeader&, std::uint64_t);
    std::uint8_t* (*bytes)(PackageLocator&, PackageHeader&);
    std::size_t byteCount;
};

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
constexpr std::size_t kLocatorFieldCount = 5;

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

void ApplyOverride(const FieldOverride& o, PackageLocator& locator, PackageHeader& header) {
    const FieldInfo& f = kFields[o.field];
    if (f.bytes) std::memcpy(f.bytes(locator, header), o.bytes.data(), f.byteCount);
    else f.set(locator, header, o.value);
}

bool Overrides(const std::vector<FieldOverride>& list, std::string_view name) {
    for (const FieldOverride& o : list)
        if (kFields[o.field].name == name) return true;
    return false;
}

// ---- Windows versions --------------------------------------------------------

struct WindowsName {
    const char* name;
    unsigned bit;
};
constexpr WindowsName kWindowsNames[] = {
    {"win95", 0}, {"win98", 1}, {"winme", 2},  {"nt4", 3},   {"win2000", 4}, {"winxp", 5},
    {"vista", 6}, {"win7", 7},  {"win8", 8},   {"win81", 9}, {"win10", 10},  {"later", 63},
};

std::uint64_t AllNamedVersions() {
    std::uint64_t bits = 0;
    for (const WindowsName& w : kWindowsNames) bits |= std::uint64_t(1) << w.bit;
    return bits;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// ---- Text ----------------------------------------------------------------------

std::string Utf16ToUtf8Lossy(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Escaped(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::u16string Utf16Key(const char* key) {
    std::u16string wide;
    for (const char* p = key; *p; ++p) wide += char16_t(static_cast<unsigned char>(*p));
    return wide;
}

// ---- Files ---------------------------------------------------------------------

void CheckBelowLimit(const std::string& what, std::uint64_t size) {
    if (size >= OffsetLimit)
        throw Error(what + " is " + std::to_string(size) +
                    " bytes; the stub cannot read anything at or beyond 2 GiB");
}

// An installer the stub can never run: its size is a signed 32-bit count in
// the package, and the stub writes nothing of an empty one.
void CheckInstallerSize(const std::string& what, std::uint64_t size) {
    if (size == 0)
        throw Error(what + " is empty: every run would start an empty file; give the installer program");
    if (size >= OffsetLimit)
        throw Error(what + " is " + std::to_string(size) +
                    " bytes: the stub unpacks at most 2 GiB - 1, so every run would show 'damaged'; "
                    "ship a smaller installer that fetches the rest");
}

// Bytes after the LZMA data that a decoder must never look at: not zero, so
// that a decoder which does read them goes wrong visibly.
void AppendGarbage(Bytes& to, std::uint32_t count) {
    std::uint32_t x = 0x2545F491u;
    for (std::uint32_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        to.push_back(std::uint8_t(x));
    }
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

void DescribeText(std::ostream& out, const Bytes& file, const stub::MessageRef& ref, const char* name) {
    std::uint64_t end = std::uint64_t(ref.textOffset) + 2u * ref.textLength;
    out << name << ".text = ";
    if (end > file.size()) {
        out << "# runs past the end of the file\n";
        return;
    }
    std::u16string units;
    for (std::size_t i = 0; i < ref.textLength; ++i)
        units += char16_t(stub::LoadU16(file.data() + ref.textOffset + 2 * i));
    out << Escaped(Utf16ToUtf8Lossy(units)) << "\n";
}

// ---- LZMA ------------------------------------------------------------------------

// The settings as liblzma's encoder takes them; its limits are checked here
// to say which setting is wrong, also for a package without installers.
lzma_options_lzma EncoderOptions(const LzmaSettings& s) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, s.preset))
        throw Error("--preset: no LZMA preset " + std::to_string(s.preset));
    if (s.dictionarySize) options.dict_size = *s.dictionarySize;
    // The stub decodes with liblzma, which takes no stream with lc + lp above
    // 4; other encoders allow lc up to 8 and lp up to 4 each, so this is
    // said before any encoder could refuse it in words of its own.
    if (s.lc + s.lp > LZMA_LCLP_MAX)
        throw Error("LZMA settings lc " + std::to_string(s.lc) + ", lp " + std::to_string(s.lp) +
                    ": the stub cannot decode data with lc + lp above 4, so every run would show "
                    "'damaged'; use lc + lp of at most 4, such as --lc 3 --lp 0 "
                    "(--set lzma0=N writes such a package on purpose)");
    if (s.pb > LZMA_PB_MAX)
        throw Error("LZMA setting pb " + std::to_string(s.pb) + ": at most 4");
    if (options.dict_size < LZMA_DICT_SIZE_MIN || options.dict_size > (1536u << 20))
        throw Error("LZMA dictionary size " + std::to_string(options.dict_size) +
                    ": the encoder takes 4 KiB to 1536 MiB (write other values with --set)");
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
    options.ext_flags = 0;
    return options;
}

}  // namespace

std::vector<std::uint8_t> LzmaPropertiesBytes(const LzmaSettings& s) {
    lzma_options_lzma options = EncoderOptions(s);
    std::vector<std::uint8_t> bytes(stub::LzmaPropertiesSize);
    bytes[0] = std::uint8_t((options.pb * 5 + options.lp) * 9 + options.lc);
    stub::StoreU32(bytes.data() + 1, options.dict_size);
    return bytes;
}

Bytes EncodeLzma(const Bytes& data, const LzmaSettings& s) {
    lzma_options_lzma options = EncoderOptions(s);
    // The plain LZMA1 filter always ends the data with a marker; the extended
    // one leaves it out unless asked, the decoder then stopping at the size.
    lzma_filter filters[2] = {{s.endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                              {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&stream, filters);
    if (ret != LZMA_OK) throw Error("liblzma refused the LZMA settings (code " + std::to_string(ret) + ")");
    Bytes packed(data.size() / 2 + 65536);
    stream.next_in = data.data();
    stream.avail_in = data.size();
    for (;;) {
        if (stream.total_out == packed.size()) packed.resize(packed.size() * 2);
        stream.next_out = packed.data() + stream.total_out;
        stream.avail_out = packed.size() - stream.total_out;
        ret = lzma_code(&stream, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            lzma_end(&stream);
            throw Error(ret == LZMA_MEM_ERROR ? "out of memory while packing"
                                              : "liblzma failed while packing (code " +
                                                    std::to_string(ret) + ")");
        }
    }
    packed.resize(stream.total_out);
    lzma_end(&stream);
    return packed;
}

// ---- Text ----------------------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    auto bad = [&](std::size_t at) {
        return Error("text is not valid UTF-8 (byte " + std::to_string(at) + ")");
    };
    while (i < text.size()) {
        std::uint32_t c = static_cast<unsigned char>(text[i]);
        std::size_t start = i++;
        std::size_t more;
        std::uint32_t least;
        if (c < 0x80) { out += char16_t(c); continue; }
        if ((c & 0xE0) == 0xC0) { more = 1; least = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { more = 2; least = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { more = 3; least = 0x10000; c &= 0x07; }
        else throw bad(start);
        for (std::size_t k = 0; k < more; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                throw bad(start);
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw bad(start);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

Bytes Utf16LeBytes(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(std::uint8_t(unit));
        bytes.push_back(std::uint8_t(unit >> 8));
    }
    return bytes;
}

// ---- Windows versions --------------------------------------------------------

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
                throw Error("--windows: unknown version " + Quote(name) + "; known:" + names +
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

// ---- Version block ---------------------------------------------------------------

// A string entry of a version block: wLength, wValueLength (in UTF-16 units,
// counting the NUL), wType 1 for text, the key with its NUL, padding to a
// 32-bit boundary counted from the entry's start, then the value.
std::size_t FillVersionField(Bytes& image, const VersionField& field, std::string_view utf8Text) {
    std::u16string value = Utf8ToUtf16(utf8Text);
    if (value.size() > field.width) {
        std::size_t cut = field.width;
        // Never leave half of a surrogate pair behind.
        if (value[cut - 1] >= 0xD800 && value[cut - 1] <= 0xDBFF) --cut;
        value.resize(cut);
    }
    value.resize(field.width, u' ');
    Bytes valueBytes = Utf16LeBytes(value);

    Bytes key = Utf16LeBytes(Utf16Key(field.key) + char16_t(0));
    std::size_t filled = 0;
    std::string misfit;
    for (std::size_t at = 6; at + key.size() <= image.size(); ++at) {
        if (std::memcmp(image.data() + at, key.data(), key.size()) != 0) continue;
        std::size_t entry = at - 6;
        std::uint16_t length = stub::LoadU16(image.data() + entry);
        std::uint16_t valueLength = stub::LoadU16(image.data() + entry + 2);
        std::uint16_t type = stub::LoadU16(image.data() + entry + 4);
        if (type != 1) continue;  // the name inside some other text
        std::size_t valueAt = entry + ((6 + key.size() + 3) & ~std::size_t(3));
        if (valueLength != field.width && valueLength != field.width + 1) {
            misfit = "its value holds " + std::to_string(valueLength) + " characters";
            continue;
        }
        if (valueAt + valueBytes.size() > image.size() ||
            valueAt - entry + valueBytes.size() > length) {
            misfit = "its entry is cut short";
            continue;
        }
        std::memcpy(image.data() + valueAt, valueBytes.data(), valueBytes.size());
        ++filled;
    }
    if (!filled)
        throw Error(std::string("the stub has no version-block field ") + field.key + " of " +
                    std::to_string(field.width) + " characters" +
                    (misfit.empty() ? "" : " (" + misfit + ")"));
    return filled;
}

// ---- Field overrides ----------------------------------------------------------

std::vector<std::string> FieldNames() {
    std::vector<std::string> names;
    for (const FieldInfo& f : kFields) names.push_back(f.name);
    return names;
}

FieldOverride ParseFieldOverride(std::string_view assignment) {
    std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        throw Error("--set: " + Quote(assignment) + " is not FIELD=VALUE");
    std::string_view name = assignment.substr(0, equals);
    std::string_view text = assignment.substr(equals + 1);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const FieldInfo& f = kFields[i];
        if (name != f.name) continue;
        FieldOverride o{i, 0, {}};
        std::string what = "--set " + std::string(name);
        if (f.kind == Kind::Bytes) {
            auto bytes = ParseHexBytes(text);
            if (!bytes || bytes->size() != f.byteCount)
                throw Error(what + ": " + Quote(text) + " is not " + std::to_string(f.byteCount * 2) +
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
    for (const FieldInfo& f : kFields) names += std::string(" ") + f.name;
    throw Error("--set: unknown field " + Quote(name) + "; fields:" + names);
}

// ---- Building -------------------------------------------------------------------

PackOptions DefaultPackOptions() {
    PackOptions o;
    o.supportedWindows = AllNamedVersions();
    o.bitnessMessage = "This setup does not support the processor type of this computer.";
    o.windowsMessage = "This setup does not run on %USER%.";
    return o;
}

Package BuildPackage(const PackageInputs& inputs, const PackOptions& options) {
    if (inputs.stub.size() < LocatorEnd)
        throw Error("the stub is " + std::to_string(inputs.stub.size()) + " bytes; it needs at least " +
                    std::to_string(LocatorEnd) + " to hold the locator at offset 128");
    if (inputs.installer64 && options.no64Allowed)
        throw Error("--no64-allowed says there is no 64-bit installer, yet one was given");
    CheckBelowLimit("the stub", inputs.stub.size());

    Package package;
    Bytes& file = package.file;
    file = inputs.stub;
    for (const auto& [field, text] : options.versionFields) FillVersionField(file, field, text);
    if (options.icon) ReplaceIcon(file, *options.icon);

    std::size_t headerAt = file.size();
    file.resize(file.size() + stub::PackageHeaderSize);

    PackageHeader& header = package.header;
    header = PackageHeader{};
    std::vector<std::uint8_t> props = LzmaPropertiesBytes(options.lzma);
    std::memcpy(header.lzmaProperties, props.data(), props.size());
    header.supportedWindows = options.supportedWindows;
    header.win10MinRelease = options.win10MinRelease;
    header.win10MaxRelease = options.win10MaxRelease;
    header.elevationMode = options.elevationMode;

    auto place = [&](const std::optional<Bytes>& installer, const char* what) {
        stub::InstallerVariant variant{};
        if (!installer) return variant;
        CheckInstallerSize(what, installer->size());
        Bytes packed = EncodeLzma(*installer, options.lzma);
        AppendGarbage(packed, options.appendGarbage);
        variant.dataOffset = stub::u32(file.size());
        variant.packedSize = stub::u32(packed.size());
        variant.unpackedSize = stub::u32(installer->size());
        file.insert(file.end(), packed.begin(), packed.end());
        CheckBelowLimit("the package", file.size());
        return variant;
    };
    header.installer32 = place(inputs.installer32, "the 32-bit installer");
    header.installer64 = place(inputs.installer64, "the 64-bit installer");
    if (options.no64Allowed) header.installer64.dataOffset = stub::No64BitAllowed;

    auto message = [&](const std::string& utf8, const char* what) {
        std::u16string text;
        try {
            text = Utf8ToUtf16(utf8);
        } catch (const Error& e) {
            throw Error(std::string(what) + ": " + e.what());
        }
        if (text.size() > 0xFFFF)
            throw Error(std::string(what) + " is " + std::to_string(text.size()) +
                        " UTF-16 units: its length field holds at most 65535, so the stub would "
                        "show it cut; shorten it to 65535 units or fewer");
        stub::MessageRef ref{stub::u32(file.size()), stub::u16(text.size())};
        Bytes bytes = Utf16LeBytes(text);
        file.insert(file.end(), bytes.begin(), bytes.end());
        CheckBelowLimit("the package", file.size());
        return ref;
    };
    header.bitnessMessage = message(options.bitnessMessage, "the bitness message");
    header.windowsMessage = message(options.windowsMessage, "the Windows message");

    PackageLocator& locator = package.locator;
    locator.headerOffset = stub::u32(headerAt);
    locator.crcLength = options.crcLength.value_or(stub::u32(file.size() - headerAt));
    locator.expectedCrc = 0;
    locator.expectedFileSize = stub::i64(file.size());
    locator.detachedSize = options.detachedSize.value_or(options.detached ? stub::u32(file.size()) : 0);

    // The package as its installers make it, before any defect on purpose.
    package.warnings = CheckAddressSpace(header, stub::u32(file.size() - headerAt));

    // The CRC follows the overrides, so a package changed this way stays
    // whole unless the CRC itself was named.
    for (const FieldOverride& o : options.setBeforeCrc) ApplyOverride(o, locator, header);
    StoreRecords(file, headerAt, locator, header);
    if (!Overrides(options.setBeforeCrc, "expectedCrc")) {
        locator.expectedCrc = BlockCrc(file, locator.headerOffset, locator.crcLength);
        StoreRecords(file, headerAt, locator, header);
    }

    for (const FieldOverride& o : options.setAfterCrc) ApplyOverride(o, locator, header);
    StoreRecords(file, headerAt, locator, header);

    for (const auto& [offset, bit] : options.flipBits) {
        if (offset >= file.size())
            throw Error("--flip-bit: offset " + std::to_string(offset) + " is beyond the package's " +
                        std::to_string(file.size()) + " bytes");
        if (bit > 7) throw Error("--flip-bit: bit " + std::to_string(bit) + " is not 0 to 7");
        file[offset] ^= std::uint8_t(1u << bit);
    }

    if (options.truncate) {
        std::uint64_t cut = options.truncate->count;
        if (cut > file.size())
            throw Error("--truncate: the package has only " + std::to_string(file.size()) + " bytes");
        file.resize(options.truncate->fromEnd ? file.size() - cut : cut);
    }
    return package;
}

// ---- Describing ---------------------------------------------------------------------

std::string DescribePackage(const Bytes& file) {
    std::ostringstream out;
    out << "fileLength = " << file.size() << "\n";
    if (file.size() < LocatorEnd)
        throw Error("the file is " + std::to_string(file.size()) +
                    " bytes, too short for a locator at offset 128");
    PackageLocator locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
    bool headerReadable = locator.headerOffset != 0 &&
                          std::uint64_t(locator.headerOffset) + stub::PackageHeaderSize <= file.size();
    PackageHeader header{};
    if (headerReadable) header = stub::ParsePackageHeader(file.data() + locator.headerOffset);

    auto note = [&](const FieldInfo& f) -> std::string {
        std::string name = f.name;
        if (name == "headerOffset") {
            if (locator.headerOffset == 0) return "no package attached";
            if (!headerReadable) return "the 70-byte header does not fit in the file";
        } else if (name == "expectedCrc") {
            std::uint64_t end = std::uint64_t(locator.headerOffset) + locator.crcLength;
            if (locator.crcLength >= OffsetLimit) return "crcLength of 2 GiB or more";
            if (end > file.size())
                return "the CRC block runs past the end of the file";
            std::uint32_t actual = BlockCrc(file, locator.headerOffset, locator.crcLength);
            return "block CRC " + Hex(actual, 8) + (actual == locator.expectedCrc ? ": matches" : ": differs");
        } else if (name == "expectedFileSize") {
            if (locator.detachedSize) return "not used: detached";
            return locator.expectedFileSize > stub::i64(file.size()) ? "longer than the file"
                                                                      : "the file reaches it";
        } else if (name == "detachedSize") {
            if (!locator.detachedSize) return "not detached";
            return locator.detachedSize > file.size() ? "detached; longer than the file"
                                                      : "detached; the file reaches it";
        }
        if (!headerReadable) return "";
        if (name == "lzmaProps") {
            std::uint8_t b = header.lzmaProperties[0];
            return "lc " + std::to_string(b % 9) + ", lp " + std::to_string((b / 9) % 5) + ", pb " +
                   std::to_string(b / 45) + ", dictionary " +
                   std::to_string(stub::LoadU32(header.lzmaProperties + 1)) + (b > 224 ? "; byte 0 above 224" : "");
        }
        if (name == "supportedWindows") return WindowsNames(header.supportedWindows);
        auto variantNote = [&](const stub::InstallerVariant& v, bool is64) -> std::string {
            if (v.dataOffset == 0) return "none";
            if (is64 && v.dataOffset == stub::No64BitAllowed)
                return "none, and the 32-bit installer must not run on 64-bit Windows";
            if (std::uint64_t(v.dataOffset) + v.packedSize > file.size())
                return "the packed data runs past the end of the file";
            return "";
        };
        if (name == "installer32.dataOffset") return variantNote(header.installer32, false);
        if (name == "installer64.dataOffset") return variantNote(header.installer64, true);
        return "";
    };

    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const FieldInfo& f = kFields[i];
        if (!f.described) continue;
        if (i >= kLocatorFieldCount && !headerReadable) continue;
        out << f.name << " = ";
        if (f.bytes) {
            out << HexBytes(f.bytes(locator, header), f.byteCount);
        } else {
            std::uint64_t v = f.get(locator, header);
            if (f.kind == Kind::I64) out << stub::i64(v);
            else if (f.hex) out << Hex(v, f.kind == Kind::U64 ? 16 : 8);
            else out << v;
        }
        std::string n = note(f);
        if (!n.empty()) out << "  # " << n;
        out << "\n";
        if (std::string_view(f.name) == "bitnessMessage.textLength")
            DescribeText(out, file, header.bitnessMessage, "bitnessMessage");
        if (std::string_view(f.name) == "windowsMessage.textLength")
            DescribeText(out, file, header.windowsMessage, "windowsMessage");
    }
    out << "signature = " << DescribeSignature(ReadSignature(file)) << "\n";
    return out.str();
}

// ---- Output -------------------------------------------------------------------------

void WriteFileAtomically(const std::string& path, const Bytes& bytes, std::optional<unsigned> mode) {
    std::string temp = path + ".tmp-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) throw Error("cannot create a file beside " + Quote(path) + ": " + std::strerror(errno));
    auto fail = [&](const std::string& what) {
        int error = errno;
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        return Error(what + " " + Quote(path) + ": " + std::strerror(error));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw fail("cannot write");
        }
        done += std::size_t(wrote);
    }
    if (mode) {
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, mode_t(*mode) & ~mask) != 0) throw fail("cannot set the mode of");
    }
    if (fsync(fd) != 0) throw fail("cannot write");
    int closed = close(fd);
    fd = -1;
    if (closed != 0) throw fail("cannot write");
    if (rename(temp.c_str(), path.c_str()) != 0) throw fail("cannot create");
}

// ---- Command line -------------------------------------------------------------------

namespace {

constexpr const char* kUsage = R"(usage:
  stubpack --stub FILE [--installer32 FILE] [--installer64 FILE | --no64-allowed]
           [options] -o OUTPUT
  stubpack --describe PACKAGE

The package goes directly after the last byte of the stub; the locator is
written over bytes 128 to 151 of the stub copy.

Contents:
  --windows LIST            allowed versions, comma-separated: win95 win98 winme
                            nt4 win2000 winxp vista win7 win8 win81 win10 later,
                            all, none (default: all)
  --windows-bits HEX        the 64-bit supportedWindows value itself
  --win10-range MIN-MAX     allowed Windows 10 releases (default 0-65535)
  --elevation N             elevationMode, 0 to 255 (default 0)
  --bitness-message TEXT    UTF-8, stored as UTF-16LE; or --bitness-message-file
  --windows-message TEXT    may hold %USER%; or --windows-message-file FILE
  --detached                detached mode: detachedSize = the file's length
  --detached-size N         detached mode with this detachedSize
  --company TEXT            version-block CompanyName (28 characters)
  --description TEXT        FileDescription (37)
  --file-version TEXT       FileVersion (10)
  --copyright TEXT          LegalCopyright (38)
  --icon FILE.ico           the package's icon: the .ico's 32 x 32 image with 8
                            bits per pixel replaces the stub's own

Packing (raw LZMA1):
  --lc N --lp N --pb N      literal context, literal position and position bits
                            (default 3, 0, 2)
  --dict SIZE               dictionary size, K/M/G suffixes allowed (default:
                            the preset's, 8M for 6)
  --preset N                liblzma's effort preset 0 to 9 (default 6)
  --end-marker              end the packed data with an end-of-payload marker

Defects on purpose (in this order):
  --append-garbage N        N extra bytes after each installer's LZMA data,
                            counted in packedSize
  --crc-length N            crcLength (default: from the header to the end)
  --set FIELD=VALUE         any record field, before the CRC is computed
                            (a set expectedCrc is kept as given)
  --set-after-crc FIELD=VALUE  the same, after the CRC
  --flip-bit OFFSET:BIT     flip one bit of the finished file
  --truncate N | -N         keep N bytes, or cut N bytes off the end
Fields: headerOffset crcLength expectedCrc expectedFileSize detachedSize
  lzmaProps=HEX10 (the five bytes in file order) lzma0 lzma1 lzma2 lzma3 lzma4
  supportedWindows win10MinRelease win10MaxRelease
  elevationMode installer32.dataOffset installer32.packedSize
  installer32.unpackedSize installer64.* reserved=HEX32
  bitnessMessage.textOffset bitnessMessage.textLength windowsMessage.*
Numbers are decimal or 0x-hexadecimal.
)";

struct UsageError : Error {
    using Error::Error;
};

struct CommandLine {
    bool help = false;
    std::optional<std::string> describe;
    std::optional<std::string> stub, installer32, installer64, icon, output;
    std::optional<std::string> bitnessMessageFile, windowsMessageFile;
    bool bitnessMessageGiven = false, windowsMessageGiven = false;
    PackOptions options = DefaultPackOptions();
};

std::uint32_t ParseU32(const std::string& what, const std::string& text, std::uint32_t max) {
    return std::uint32_t(ParseNumber(what, text, max));
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    PackOptions& o = cl.options;
    bool windowsGiven = false;
    std::set<std::string> seen;
    static const std::set<std::string> kRepeatable = {"--set", "--set-after-crc", "--flip-bit"};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        if (option.starts_with("--")) {
            std::size_t equals = option.find('=');
            if (equals != std::string::npos) {
                inlineValue = option.substr(equals + 1);
                option.resize(equals);
            }
        }
        if (!kRepeatable.count(option) && !seen.insert(option).second)
            throw UsageError(option + " is given twice");
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inlineValue) throw UsageError(option + " takes no value");
        };
        auto version = [&](const VersionField& field) { o.versionFields.emplace_back(field, value()); };

        if (option == "-h" || option == "--help") { flag(); cl.help = true; }
        else if (option == "--describe") cl.describe = value();
        else if (option == "--stub") cl.stub = value();
        else if (option == "--installer32") cl.installer32 = value();
        else if (option == "--installer64") cl.installer64 = value();
        else if (option == "--icon") cl.icon = value();
        else if (option == "-o" || option == "--output") cl.output = value();
        else if (option == "--no64-allowed") { flag(); o.no64Allowed = true; }
        else if (option == "--windows" || option == "--windows-bits") {
            if (windowsGiven) throw UsageError("give either --windows or --windows-bits");
            windowsGiven = true;
            std::string v = value();
            if (option == "--windows") {
                o.supportedWindows = ParseWindowsList(v);
            } else {
                std::string digits = v.starts_with("0x") || v.starts_with("0X") ? v.substr(2) : v;
                auto bits = ParseUnsigned("0x" + digits);
                if (!bits || digits.size() > 16)
                    throw UsageError("--windows-bits: '" + v + "' is not up to 16 hexadecimal digits");
                o.supportedWindows = *bits;
            }
        } else if (option == "--win10-range") {
            std::string v = value();
            std::size_t dash = v.find('-');
            if (dash == std::string::npos) throw UsageError("--win10-range: '" + v + "' is not MIN-MAX");
            o.win10MinRelease = std::uint16_t(ParseU32("--win10-range", v.substr(0, dash), 0xFFFF));
            o.win10MaxRelease = std::uint16_t(ParseU32("--win10-range", v.substr(dash + 1), 0xFFFF));
        } else if (option == "--elevation") {
            o.elevationMode = std::uint8_t(ParseU32(option, value(), 0xFF));
        } else if (option == "--bitness-message") {
            o.bitnessMessage = value();
            cl.bitnessMessageGiven = true;
        } else if (option == "--windows-message") {
            o.windowsMessage = value();
            cl.windowsMessageGiven = true;
        } else if (option == "--bitness-message-file") {
            cl.bitnessMessageFile = value();
        } else if (option == "--windows-message-file") {
            cl.windowsMessageFile = value();
        } else if (option == "--detached") {
            flag();
            o.detached = true;
        } else if (option == "--detached-size") {
            o.detachedSize = ParseU32(option, value(), 0xFFFFFFFFu);
        } else if (option == "--lc") {
            o.lzma.lc = ParseU32(option, value(), 8);
        } else if (option == "--lp") {
            o.lzma.lp = ParseU32(option, value(), 4);
        } else if (option == "--pb") {
            o.lzma.pb = ParseU32(option, value(), 4);
        } else if (option == "--dict") {
            o.lzma.dictionarySize = std::uint32_t(ParseSize(option, value(), 0xFFFFFFFFu));
        } else if (option == "--preset") {
            o.lzma.preset = ParseU32(option, value(), 9);
        } else if (option == "--end-marker") {
            flag();
            o.lzma.endMarker = true;
        } else if (option == "--crc-length") {
            o.crcLength = ParseU32(option, value(), 0xFFFFFFFFu);
        } else if (option == "--append-garbage") {
            o.appendGarbage = std::uint32_t(ParseSize(option, value(), 0xFFFFFFFFu));
        } else if (option == "--company") {
            version(CompanyNameField);
        } else if (option == "--description") {
            version(FileDescriptionField);
        } else if (option == "--file-version") {
            version(FileVersionField);
        } else if (option == "--copyright") {
            version(LegalCopyrightField);
        } else if (option == "--set") {
            o.setBeforeCrc.push_back(ParseFieldOverride(value()));
        } else if (option == "--set-after-crc") {
            o.setAfterCrc.push_back(ParseFieldOverride(value()));
        } else if (option == "--flip-bit") {
            std::string v = value();
            std::size_t colon = v.find(':');
            if (colon == std::string::npos) throw UsageError("--flip-bit: '" + v + "' is not OFFSET:BIT");
            std::uint64_t offset = ParseU32(option, v.substr(0, colon), 0xFFFFFFFFu);
            unsigned bit = ParseU32(option, v.substr(colon + 1), 7);
            o.flipBits.emplace_back(offset, bit);
        } else if (option == "--truncate") {
            std::string v = value();
            Truncation t;
            t.fromEnd = v.starts_with('-');
            t.count = ParseU32(option, t.fromEnd ? v.substr(1) : v, 0xFFFFFFFFu);
            o.truncate = t;
        } else {
            throw UsageError("unknown option '" + args[i] + "' (see --help)");
        }
    }

    if (cl.help) return cl;
    if (cl.describe) {
        if (seen.size() != 1) throw UsageError("--describe takes a file and no other option");
        return cl;
    }
    if (!cl.stub) throw UsageError("no --stub given");
    if (!cl.output) throw UsageError("no output given (-o FILE)");
    if (cl.bitnessMessageGiven && cl.bitnessMessageFile)
        throw UsageError("give either --bitness-message or --bitness-message-file");
    if (cl.windowsMessageGiven && cl.windowsMessageFile)
        throw UsageError("give either --windows-message or --windows-message-file");
    if (cl.installer64 && o.no64Allowed)
        throw UsageError("--no64-allowed says there is no 64-bit installer, yet --installer64 was given");
    return cl;
}

Bytes ReadInput(const std::string& what, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw Error("cannot open " + what + " '" + path + "': " + std::strerror(errno));
    Bytes bytes;
    std::uint8_t buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    int failed = std::ferror(file);
    int error = errno;
    std::fclose(file);
    if (failed) throw Error("cannot read " + what + " '" + path + "': " + std::strerror(error));
    return bytes;
}

// An installer's size is judged before it is read: one of 2 GiB or more is
// refused without reading it into memory.
Bytes ReadInstaller(const std::string& what, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        CheckInstallerSize("the " + what + " '" + path + "'", std::uint64_t(st.st_size));
    return ReadInput(what, path);
}

std::string TextOf(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    // A byte-order mark that an editor put there is no part of the message.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

}  // namespace

int RunStubPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        if (args.empty()) {
            err << kUsage;
            return 2;
        }
        CommandLine cl;
        try {
            cl = ParseCommandLine(args);
        } catch (const UsageError&) {
            throw;
        } catch (const Error& e) {
            // Values that the shared parsers refuse are command-line mistakes too.
            throw UsageError(e.what());
        }
        if (cl.help) {
            out << kUsage;
            return 0;
        }
        if (cl.describe) {
            Bytes file = ReadInput("package", *cl.describe);
            out << "file = " << *cl.describe << "\n" << DescribePackage(file);
            return 0;
        }

        PackageInputs inputs;
        inputs.stub = ReadInput("stub", *cl.stub);
        if (cl.installer32) inputs.installer32 = ReadInstaller("32-bit installer", *cl.installer32);
        if (cl.installer64) inputs.installer64 = ReadInstaller("64-bit installer", *cl.installer64);
        if (cl.icon) cl.options.icon = ReadInput("icon", *cl.icon);
        if (cl.bitnessMessageFile)
            cl.options.bitnessMessage = TextOf(ReadInput("bitness message", *cl.bitnessMessageFile));
        if (cl.windowsMessageFile)
            cl.options.windowsMessage = TextOf(ReadInput("Windows message", *cl.windowsMessageFile));

        Package package = BuildPackage(inputs, cl.options);
        for (const std::string& w : package.warnings) err << "stubpack: warning: " << w << "\n";

        struct stat st {};
        unsigned mode = 0755;
        if (stat(cl.stub->c_str(), &st) == 0) mode = unsigned(st.st_mode & 0777);
        WriteFileAtomically(*cl.output, package.file, mode);
        return 0;
    } catch (const UsageError& e) {
        err << "stubpack: " << e.what() << "\n";
        return 2;
    } catch (const Error& e) {
        err << "stubpack: " << e.what() << "\n";
        return 1;
    } catch (const std::bad_alloc&) {
        err << "stubpack: out of memory\n";
        return 1;
    }
}

}  // namespace stubpack
