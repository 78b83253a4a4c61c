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

#include "StubPack.h"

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


// The command line in a folder of its own, with its inputs.
class StubPackCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "stubpack-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Write("stub.exe", FixtureStub());
        Write("setup32.exe", TextPayload(12000));
        Write("setup64.exe", RandomPayload(2000, 9));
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
