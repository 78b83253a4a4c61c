// Fixtures of stubpack's tests: small stubs, icons and installers made in
// code, liblzma's decoder as the oracle of the packed data, and a folder of
// input files for the command line.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Fixture.h"
#include "PeImage.h"
#include "Resources.h"
#include "StubPack.h"
#include "VersionBlock.h"

namespace stubpack::test {

using stubpack::Bytes;
namespace fs = std::filesystem;

constexpr std::size_t kLocator = 128;

inline std::uint16_t U16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
inline std::uint32_t U32(const Bytes& b, std::size_t at) { return U16(b, at) | (std::uint32_t(U16(b, at + 2)) << 16); }
inline std::uint64_t U64(const Bytes& b, std::size_t at) { return U32(b, at) | (std::uint64_t(U32(b, at + 4)) << 32); }

inline void PutU16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
inline void PutText(Bytes& b, std::u16string_view text) {
    for (char16_t c : text) PutU16(b, c);
}
inline void Align4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// One string entry of a version block as windres writes it: the value's
// length counts its NUL, the value starts on a 32-bit boundary.
inline void PutVersionEntry(Bytes& b, std::u16string_view key, std::u16string_view value) {
    Align4(b);
    std::size_t start = b.size();
    PutU16(b, 0);  // wLength, below
    PutU16(b, std::uint16_t(value.size() + 1));
    PutU16(b, 1);
    PutText(b, key);
    PutU16(b, 0);
    Align4(b);
    PutText(b, value);
    PutU16(b, 0);
    std::uint16_t length = std::uint16_t(b.size() - start);
    b[start] = std::uint8_t(length);
    b[start + 1] = std::uint8_t(length >> 8);
}

// A stand-in for the stub: an MZ start, the free locator area, other bytes
// that must survive untouched, and a string table with the four reserved
// fields, one unrelated entry, and the name CompanyName inside another value.
inline Bytes FixtureStub() {
    Bytes b(160);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 7 + 1);
    b[0] = 'M';
    b[1] = 'Z';
    std::fill(b.begin() + 128, b.begin() + 152, 0);
    b.push_back(0x5A);  // leaves the table off a 32-bit boundary of the file
    PutVersionEntry(b, u"CompanyName", std::u16string(28, u'C'));
    PutVersionEntry(b, u"FileDescription", std::u16string(37, u'D'));
    PutVersionEntry(b, u"FileVersion", std::u16string(10, u'V'));
    PutVersionEntry(b, u"InternalName", u"Setup");
    PutVersionEntry(b, u"LegalCopyright", std::u16string(38, u'L'));
    PutVersionEntry(b, u"Comments", u"CompanyName");
    for (int i = 0; i < 37; ++i) b.push_back(std::uint8_t(0xC0 + i));
    return b;
}

// An icon image as .ico files and resources hold it: the bitmap header, the
// palette, the colour rows (4-byte aligned) and the 1-bit mask rows.
inline Bytes IconImage(std::uint32_t side, std::uint16_t bits, std::uint32_t paletteEntries, std::uint8_t seed,
                std::uint32_t headerColours = ~0u) {
    Bytes b;
    auto put32 = [&](std::uint32_t v) {
        PutU16(b, std::uint16_t(v));
        PutU16(b, std::uint16_t(v >> 16));
    };
    const std::size_t row = (side * bits + 31) / 32 * 4, maskRow = (side + 31) / 32 * 4;
    put32(40);
    put32(side);
    put32(2 * side);
    PutU16(b, 1);
    PutU16(b, bits);
    put32(0);
    put32(std::uint32_t((row + maskRow) * side));
    put32(0);
    put32(0);
    put32(headerColours == ~0u ? paletteEntries : headerColours);
    put32(0);
    for (std::size_t i = 0; i < 4 * paletteEntries; ++i) b.push_back(std::uint8_t(seed + i * 3));
    for (std::size_t i = 0; i < (row + maskRow) * side; ++i) b.push_back(std::uint8_t(seed * 31 + i % 251));
    return b;
}

inline Bytes Ico(const std::vector<Bytes>& images) {
    Bytes b;
    PutU16(b, 0);
    PutU16(b, 1);
    PutU16(b, std::uint16_t(images.size()));
    std::size_t at = 6 + 16 * images.size();
    for (const Bytes& image : images) {
        std::uint32_t side = U32(image, 4);
        b.push_back(std::uint8_t(side));
        b.push_back(std::uint8_t(side));
        b.push_back(0);
        b.push_back(0);
        PutU16(b, 1);
        PutU16(b, U16(image, 14));
        for (std::uint32_t v : {std::uint32_t(image.size()), std::uint32_t(at)}) {
            PutU16(b, std::uint16_t(v));
            PutU16(b, std::uint16_t(v >> 16));
        }
        at += image.size();
    }
    for (const Bytes& image : images) b.insert(b.end(), image.begin(), image.end());
    return b;
}

inline Bytes TextPayload(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 97) + " of a setup program\n";
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

inline Bytes RandomPayload(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = std::uint8_t(seed >> 23);
    }
    return b;
}

inline std::uint32_t ZlibCrc(const Bytes& file, std::size_t start, std::size_t length) {
    return std::uint32_t(crc32(0L, file.data() + start, uInt(length)));
}

struct Decoded {
    lzma_ret ret;
    Bytes out;
    std::size_t consumed;
};

// liblzma's decoder for raw LZMA1, properties taken from the header bytes.
// With a known size it stops there (accepting an end marker right after);
// without, only an end marker ends the data.
inline Decoded DecodeLzma1(const std::uint8_t* data, std::size_t size, const std::uint8_t* props,
                    std::optional<std::uint64_t> knownSize) {
    lzma_options_lzma options{};
    options.lc = props[0] % 9;
    options.lp = props[0] / 9 % 5;
    options.pb = props[0] / 45;
    options.dict_size = std::uint32_t(props[1] | props[2] << 8 | props[3] << 16 | std::uint32_t(props[4]) << 24);
    lzma_filter filters[2] = {{knownSize ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA1, &options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    if (knownSize) {
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(options, *knownSize);
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    Decoded d{lzma_raw_decoder(&stream, filters), {}, 0};
    if (d.ret != LZMA_OK) return d;
    Bytes out(1 << 16);
    stream.next_in = data;
    stream.avail_in = size;
    for (;;) {
        if (stream.total_out == out.size()) out.resize(out.size() * 2);
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = out.size() - stream.total_out;
        d.ret = lzma_code(&stream, LZMA_FINISH);
        if (d.ret != LZMA_OK) break;
    }
    out.resize(stream.total_out);
    d.out = out;
    d.consumed = size - stream.avail_in;
    lzma_end(&stream);
    return d;
}

// The defaults with a small dictionary: the encoder's set-up grows with it.
inline stubpack::PackOptions Options() {
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.lzma.dictionarySize = 1u << 16;
    return o;
}

inline stubpack::Package Build(const stubpack::PackageInputs& inputs, const stubpack::PackOptions& options) {
    return stubpack::BuildPackage(inputs, options);
}

inline stubpack::PackageInputs Inputs32() {
    return {FixtureStub(), TextPayload(20000), std::nullopt};
}

inline std::u16string ValueAfterKey(const Bytes& image, std::u16string_view key, std::size_t width) {
    Bytes k;
    PutText(k, key);
    PutU16(k, 0);
    auto it = std::search(image.begin(), image.end(), k.begin(), k.end());
    if (it == image.end()) return u"<missing>";
    std::size_t entry = std::size_t(it - image.begin()) - 6;
    std::size_t value = entry + ((6 + k.size() + 3) & ~std::size_t(3));
    std::u16string text;
    for (std::size_t i = 0; i <= width; ++i) text += char16_t(U16(image, value + 2 * i));
    return text;  // width units and what follows them
}



// ---- A stub of a real program's shape -------------------------------------------

inline void Put32At(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

constexpr std::size_t kPeAt = 256, kOptionalAt = kPeAt + 24, kSectionsAt = kOptionalAt + 224;
constexpr std::uint32_t kRsrcRva = 0x2000;

// The version block of the stub as built, in short: VS_FIXEDFILEINFO 1.0.0.0
// and the ten strings, four of them padded for builders that patch in place.
inline Bytes FixtureVersionBlock() {
    auto text = [](const char16_t* key, std::u16string value) {
        return stubpack::VersionNode{key, 1, stubpack::Utf16LeBytes(value), {}};
    };
    Bytes fixed(52, 0);
    Put32At(fixed, 0, 0xFEEF04BDu);
    Put32At(fixed, 4, 0x00010000);
    Put32At(fixed, 8, 0x00010000);
    Put32At(fixed, 16, 0x00010000);
    Put32At(fixed, 24, 0x3F);
    Put32At(fixed, 32, 4);
    Put32At(fixed, 36, 1);
    stubpack::VersionNode table{u"040904E4", 1, {}, {
        text(u"CompanyName", u"Company name" + std::u16string(16, u' ')),
        text(u"FileDescription", u"Product setup" + std::u16string(24, u' ')),
        text(u"FileVersion", u"1.0.0.0   "),
        text(u"InternalName", u"Setup"),
        text(u"LegalCopyright", u"Copyright" + std::u16string(29, u' ')),
        text(u"LegalTrademarks", u""),
        text(u"OriginalFilename", u""),
        text(u"ProductName", u"Builder"),
        text(u"ProductVersion", u"1.0"),
        text(u"Comments", u"Made with the builder."),
    }};
    stubpack::VersionNode root{u"VS_VERSION_INFO", 0, fixed, {
        {u"StringFileInfo", 1, {}, {table}},
        {u"VarFileInfo", 1, {}, {{u"Translation", 0, Bytes{0x09, 0x04, 0xE4, 0x04}, {}}}},
    }};
    return stubpack::WriteVersionBlock(root);
}

inline const char* kFixtureManifest =
    "<?xml version=\"1.0\"?><assembly><description>Builder</description><trustInfo/></assembly>";

// The resources of the stub as built: manifest, MAINICON with its one 32 x
// 32 image of 8 bits, version block; and more when a test asks for them.
inline std::vector<toolcommon::PeResourceItem> FixtureResources() {
    using toolcommon::PeResourceKey;
    Bytes group = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 1, 0};
    Bytes image = IconImage(32, 8, 256, 0);
    Put32At(group, 6 + 8, std::uint32_t(image.size()));
    std::string manifest = kFixtureManifest;
    return {
        {{stubpack::kRtIcon, std::nullopt}, {1, std::nullopt}, 1033, 0, image},
        {{stubpack::kRtGroupIcon, std::nullopt}, {0, u"MAINICON"}, 1033, 0, group},
        {{stubpack::kRtVersion, std::nullopt}, {1, std::nullopt}, 1033, 0, FixtureVersionBlock()},
        {{stubpack::kRtManifest, std::nullopt}, {1, std::nullopt}, 1033, 0, Bytes(manifest.begin(), manifest.end())},
    };
}

// A 32-bit GUI program as the linker and the layout step leave the stub:
// headers at 256, .text, .rsrc, then .reloc last.
inline Bytes PeStub(const std::vector<toolcommon::PeResourceItem>& resources = FixtureResources()) {
    Bytes b(0x400, 0);
    b[0] = 'M', b[1] = 'Z';
    Put32At(b, 0x3C, kPeAt);
    for (std::size_t i = 64; i < 128; ++i) b[i] = std::uint8_t(0x40 + i);  // a DOS stub program
    b[kPeAt] = 'P', b[kPeAt + 1] = 'E';
    const std::uint8_t coff[] = {0x4C, 0x01, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 224, 0, 0x02, 0x01};
    std::copy(std::begin(coff), std::end(coff), b.begin() + kPeAt + 4);
    b[kOptionalAt] = 0x0B, b[kOptionalAt + 1] = 0x01;
    Put32At(b, kOptionalAt + 16, 0x1000);      // entry
    Put32At(b, kOptionalAt + 28, 0x400000);    // image base
    Put32At(b, kOptionalAt + 32, 0x1000);      // section alignment
    Put32At(b, kOptionalAt + 36, 0x200);       // file alignment
    b[kOptionalAt + 40] = 4, b[kOptionalAt + 48] = 4;
    Put32At(b, kOptionalAt + 60, 0x400);       // SizeOfHeaders
    b[kOptionalAt + 68] = 2;                   // the GUI subsystem
    Put32At(b, kOptionalAt + 92, 16);

    Bytes text(0x200);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = std::uint8_t(i * 13 + 5);
    Bytes tree = resources.empty() ? Bytes{} : stubpack::WriteResourceTree(resources, kRsrcRva);
    const std::uint32_t treeRaw = std::uint32_t((tree.size() + 0x1FF) / 0x200 * 0x200);
    const std::uint32_t relocRva = kRsrcRva + std::uint32_t((tree.size() + 0xFFF) / 0x1000 * 0x1000);
    Bytes reloc = {0x00, 0x10, 0, 0, 12, 0, 0, 0, 0x10, 0x30, 0x20, 0x30};
    struct Section { const char* name; std::uint32_t rva, size, raw; const Bytes* data; } sections[] = {
        {".text", 0x1000, 0x200, 0x400, &text},
        {".rsrc", kRsrcRva, std::uint32_t(tree.size()), 0x600, &tree},
        {".reloc", relocRva, 12, 0x600 + treeRaw, &reloc},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const Section& s = sections[i];
        const std::size_t h = kSectionsAt + 40 * i;
        std::memcpy(b.data() + h, s.name, std::strlen(s.name));
        Put32At(b, h + 8, s.size);
        Put32At(b, h + 12, s.rva);
        Put32At(b, h + 16, std::uint32_t((s.data->size() + 0x1FF) / 0x200 * 0x200));
        Put32At(b, h + 20, s.raw);
        b.resize(s.raw);
        b.insert(b.end(), s.data->begin(), s.data->end());
        b.resize((b.size() + 0x1FF) / 0x200 * 0x200, 0);
    }
    Put32At(b, kOptionalAt + 8, 0x200 + treeRaw);
    Put32At(b, kOptionalAt + 56, relocRva + 0x1000);
    Put32At(b, kOptionalAt + 96 + 8 * 2, kRsrcRva);
    Put32At(b, kOptionalAt + 96 + 8 * 2 + 4, std::uint32_t(tree.size()));
    Put32At(b, kOptionalAt + 96 + 8 * 5, relocRva);
    Put32At(b, kOptionalAt + 96 + 8 * 5 + 4, 12);
    return b;
}

// The stub and one small 32-bit program, the inputs of most resource tests.
inline stubpack::PackageInputs PeInputs() {
    return {PeStub(), stub::test::AsProgram(TextPayload(5000)), std::nullopt};
}

// The resources of a built package's stub, read back.
inline std::vector<toolcommon::PeResourceItem> ResourcesOf(const Bytes& file) {
    auto pe = toolcommon::ReadPe(file);
    if (!pe) return {};
    return toolcommon::ReadResourceTree(file, *pe).value_or(std::vector<toolcommon::PeResourceItem>{});
}

inline const toolcommon::PeResourceItem* FindItem(const std::vector<toolcommon::PeResourceItem>& items,
                                                std::uint32_t type, toolcommon::PeResourceKey name) {
    for (const auto& r : items)
        if (r.type == toolcommon::PeResourceKey{type, std::nullopt} && r.name == name) return &r;
    return nullptr;
}

// The version strings of a package's stub, by key, in their order.
inline std::vector<std::pair<std::u16string, std::u16string>> VersionStrings(const Bytes& file) {
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    auto items = ResourcesOf(file);
    auto version = FindItem(items, stubpack::kRtVersion, {1, std::nullopt});
    if (!version) return strings;
    auto root = stubpack::ParseVersionBlock(version->data);
    if (!root) return strings;
    for (const auto& info : root->children)
        for (const auto& table : info.children)
            for (const auto& entry : table.children)
                if (info.key == u"StringFileInfo") {
                    std::u16string value;
                    for (std::size_t i = 0; i + 1 < entry.value.size(); i += 2)
                        value += char16_t(entry.value[i] | entry.value[i + 1] << 8);
                    strings.emplace_back(entry.key, value);
                }
    return strings;
}

inline std::u16string VersionString(const Bytes& file, std::u16string_view key) {
    for (const auto& [k, v] : VersionStrings(file))
        if (k == key) return v;
    return u"<missing>";
}

// The command line in a folder of its own, with its inputs.
class StubPackCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "stubpack-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Write("stub.exe", PeStub());
        Write("setup32.exe", stub::test::AsProgram(TextPayload(12000)));
        Write("setup64.exe", stub::test::AsProgram(RandomPayload(2000, 9), stub::test::kMachineX64));
        Write("message.txt", Bytes{0xEF, 0xBB, 0xBF, 'h', 'i'});
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const char* name) const { return (dir_ / name).string(); }
    void Write(const char* name, const Bytes& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           std::streamsize(bytes.size()));
    }
    Bytes Read(const char* name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Inputs that no run of a package could use: an empty installer, one of
    // 2 GiB (sparse, so never read), a message of 65536 units.
    void WriteUnrunnableInputs() const {
        Write("empty.exe", {});
        Write("long.txt", Bytes(65536, 'x'));
        Write("huge.exe", {});
        fs::resize_file(dir_ / "huge.exe", std::uintmax_t(1) << 31);
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }
    // Names in args of the form @name become paths in the test's folder.
    int Run(std::vector<std::string> args) {
        for (auto& a : args) {
            std::size_t at = a.starts_with('@') ? 0 : a.find("=@");
            if (at != std::string::npos) a = a.substr(0, at ? at + 1 : 0) + Path(a.c_str() + a.find('@') + 1);
        }
        std::ostringstream out, err;
        int rc = stubpack::RunStubPack(args, out, err);
        out_ = out.str();
        err_ = err.str();
        return rc;
    }
    // The test's stub and 32-bit installer packed with `options`, then
    // described, which ends with `code`: out_ holds the description. A
    // failure names `what`.
    void PackAndDescribe(const char* what, const std::vector<std::string>& options, int code = 0) {
        std::vector<std::string> args = {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--dict", "64K",
                                         "-o", "@out.exe"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(Run(args), 0) << what << ": " << err_;
        ASSERT_EQ(Run({"--describe", "@out.exe"}), code) << what << ": " << err_ << out_;
        ASSERT_EQ(err_, "") << what;
    }
    std::map<std::string, std::string> Described() const {
        std::map<std::string, std::string> fields;
        std::istringstream in(out_);
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find(" = ");
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 3);
            value = value.substr(0, value.find("  #"));
            fields[line.substr(0, eq)] = value;
        }
        return fields;
    }

    fs::path dir_;
    std::string out_, err_;
};


}  // namespace stubpack::test
