// stubpack, the package builder of the tests and the demo: the layout it
// writes (read back here at absolute offsets, not through its own records),
// the packed data decoded by liblzma, the UTF-16LE messages, the deliberate
// defects, the version-block fields, its command line's refusals, and the
// stub's own verdict on its packages in the simulated machine.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Fixture.h"
#include "Icon.h"
#include "Signature.h"
#include "StubPack.h"

namespace {

using stubpack::Bytes;
namespace fs = std::filesystem;

constexpr std::size_t kLocator = 128;

std::uint16_t U16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::uint32_t U32(const Bytes& b, std::size_t at) { return U16(b, at) | (std::uint32_t(U16(b, at + 2)) << 16); }
std::uint64_t U64(const Bytes& b, std::size_t at) { return U32(b, at) | (std::uint64_t(U32(b, at + 4)) << 32); }

void PutU16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void PutText(Bytes& b, std::u16string_view text) {
    for (char16_t c : text) PutU16(b, c);
}
void Align4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// One string entry of a version block as windres writes it: the value's
// length counts its NUL, the value starts on a 32-bit boundary.
void PutVersionEntry(Bytes& b, std::u16string_view key, std::u16string_view value) {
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
Bytes FixtureStub() {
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
Bytes IconImage(std::uint32_t side, std::uint16_t bits, std::uint32_t paletteEntries, std::uint8_t seed,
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

Bytes Ico(const std::vector<Bytes>& images) {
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

Bytes TextPayload(std::size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 97) + " of a setup program\n";
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

Bytes RandomPayload(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = std::uint8_t(seed >> 23);
    }
    return b;
}

std::uint32_t ZlibCrc(const Bytes& file, std::size_t start, std::size_t length) {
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
Decoded DecodeLzma1(const std::uint8_t* data, std::size_t size, const std::uint8_t* props,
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
stubpack::PackOptions Options() {
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.lzma.dictionarySize = 1u << 16;
    return o;
}

stubpack::Package Build(const stubpack::PackageInputs& inputs, const stubpack::PackOptions& options) {
    return stubpack::BuildPackage(inputs, options);
}

stubpack::PackageInputs Inputs32() {
    return {FixtureStub(), TextPayload(20000), std::nullopt};
}

// ---- Layout --------------------------------------------------------------------

struct LayoutCase {
    const char* what;
    bool has32, has64, no64, detached;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class StubPackLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StubPackLayout, RecordsDescribeContiguousRegionsAfterTheStub) {
    const LayoutCase& c = GetParam();
    stubpack::PackageInputs in{FixtureStub(), std::nullopt, std::nullopt};
    if (c.has32) in.installer32 = TextPayload(30000);
    if (c.has64) in.installer64 = RandomPayload(5000, 7);
    stubpack::PackOptions o = Options();
    o.no64Allowed = c.no64;
    o.detached = c.detached;
    o.bitnessMessage = "bits";
    o.windowsMessage = "not on %USER%";
    const Bytes f = Build(in, o).file;
    const Bytes& stub = in.stub;

    // The stub is copied whole apart from the locator area.
    ASSERT_GT(f.size(), stub.size());
    for (std::size_t i = 0; i < stub.size(); ++i)
        if (i < 128 || i >= 152) {
            ASSERT_EQ(f[i], stub[i]) << "stub byte " << i;
        }

    const std::size_t h = stub.size();
    EXPECT_EQ(U32(f, kLocator + 0), h) << "headerOffset: directly after the stub";
    EXPECT_EQ(U32(f, kLocator + 4), f.size() - h) << "crcLength: header to end";
    EXPECT_EQ(U32(f, kLocator + 8), ZlibCrc(f, h, f.size() - h)) << "expectedCrc";
    EXPECT_EQ(U64(f, kLocator + 12), f.size()) << "expectedFileSize";
    EXPECT_EQ(U32(f, kLocator + 20), c.detached ? f.size() : 0) << "detachedSize";

    // Header, installers and messages follow one another without gaps.
    std::size_t next = h + 70;
    auto region = [&](std::size_t at, std::size_t length, const char* name) {
        EXPECT_EQ(at, next) << name;
        next = at + length;
    };
    const std::uint8_t* props = f.data() + h;
    if (c.has32) {
        region(U32(f, h + 18), U32(f, h + 22), "installer32");
        Decoded d = DecodeLzma1(f.data() + U32(f, h + 18), U32(f, h + 22), props, U32(f, h + 26));
        EXPECT_EQ(d.ret, LZMA_STREAM_END);
        EXPECT_EQ(d.out, *in.installer32);
    } else {
        EXPECT_EQ(U32(f, h + 18), 0u) << "no 32-bit installer";
    }
    if (c.has64) {
        region(U32(f, h + 30), U32(f, h + 34), "installer64");
        Decoded d = DecodeLzma1(f.data() + U32(f, h + 30), U32(f, h + 34), props, U32(f, h + 38));
        EXPECT_EQ(d.ret, LZMA_STREAM_END);
        EXPECT_EQ(d.out, *in.installer64);
    } else {
        EXPECT_EQ(U32(f, h + 30), c.no64 ? 0xFFFFFFFFu : 0u) << "installer64.dataOffset";
    }
    region(U32(f, h + 58), 2u * U16(f, h + 62), "bitnessMessage");
    region(U32(f, h + 64), 2u * U16(f, h + 68), "windowsMessage");
    EXPECT_EQ(next, f.size()) << "the last message ends the file";
    EXPECT_EQ(U16(f, h + 62), 4u);
    EXPECT_EQ(U16(f, h + 68), 13u);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, StubPackLayout,
    ::testing::Values(LayoutCase{"only32", true, false, false, false},
                      LayoutCase{"only64", false, true, false, false},
                      LayoutCase{"both", true, true, false, false},
                      LayoutCase{"only32_no64allowed", true, false, true, false},
                      LayoutCase{"none", false, false, false, false},
                      LayoutCase{"both_detached", true, true, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StubPackLayout, HeaderFieldsCarryTheOptions) {
    stubpack::PackOptions o = Options();
    o.supportedWindows = 0x8000000000000421u;
    o.win10MinRelease = 1809;
    o.win10MaxRelease = 1903;
    o.elevationMode = 2;
    const Bytes f = Build(Inputs32(), o).file;
    const std::size_t h = U32(f, kLocator);
    EXPECT_EQ(U64(f, h + 5), 0x8000000000000421u);
    EXPECT_EQ(U16(f, h + 13), 1809);
    EXPECT_EQ(U16(f, h + 15), 1903);
    EXPECT_EQ(f[h + 17], 2);
    EXPECT_EQ(Bytes(f.begin() + h + 42, f.begin() + h + 58), Bytes(16, 0)) << "reserved";
}

TEST(StubPackLayout, DetachedSizeAndCrcLengthCanBeChosen) {
    stubpack::PackOptions o = Options();
    o.detachedSize = 5;
    o.crcLength = 70;
    Bytes f = Build(Inputs32(), o).file;
    const std::size_t h = U32(f, kLocator);
    EXPECT_EQ(U32(f, kLocator + 20), 5u);
    EXPECT_EQ(U32(f, kLocator + 4), 70u);
    EXPECT_EQ(U32(f, kLocator + 8), ZlibCrc(f, h, 70)) << "the header alone";

    // A block longer than the file is summed as far as the file goes.
    o.crcLength = 1u << 20;
    f = Build(Inputs32(), o).file;
    EXPECT_EQ(U32(f, kLocator + 8), ZlibCrc(f, h, f.size() - h));
}

TEST(StubPackLayout, RefusesAStubTooShortForTheLocator) {
    stubpack::PackageInputs in{Bytes(151), std::nullopt, std::nullopt};
    EXPECT_THROW(Build(in, Options()), stubpack::Error);
    in.stub.resize(152);
    EXPECT_EQ(U32(Build(in, Options()).file, kLocator), 152u);
}

// ---- Packing -------------------------------------------------------------------

struct LzmaCase {
    const char* what;
    std::uint32_t lc, lp, pb, dict;
    bool endMarker;
    Bytes payload;
    std::uint8_t props0;
};

void PrintTo(const LzmaCase& c, std::ostream* os) { *os << c.what; }

class StubPackLzma : public ::testing::TestWithParam<LzmaCase> {};

TEST_P(StubPackLzma, PackedDataDecodesToTheInstallerWithTheMarkerAsAsked) {
    const LzmaCase& c = GetParam();
    stubpack::PackOptions o = Options();
    o.lzma.lc = c.lc;
    o.lzma.lp = c.lp;
    o.lzma.pb = c.pb;
    o.lzma.dictionarySize = c.dict;
    o.lzma.endMarker = c.endMarker;
    // An empty installer makes no package (no run could start it); the
    // encoder still packs no bytes as it should.
    Bytes f, props, packedData;
    const std::uint8_t* data;
    std::size_t packed;
    if (c.payload.empty()) {
        EXPECT_THROW(Build({FixtureStub(), c.payload, std::nullopt}, o), stubpack::Error);
        props = stubpack::LzmaPropertiesBytes(o.lzma);
        packedData = stubpack::EncodeLzma(c.payload, o.lzma);
        data = packedData.data();
        packed = packedData.size();
    } else {
        f = Build({FixtureStub(), c.payload, std::nullopt}, o).file;
        const std::size_t h = U32(f, kLocator);
        props.assign(f.begin() + std::ptrdiff_t(h), f.begin() + std::ptrdiff_t(h) + 5);
        data = f.data() + U32(f, h + 18);
        packed = U32(f, h + 22);
        ASSERT_EQ(U32(f, h + 26), c.payload.size());
    }
    EXPECT_EQ(props[0], c.props0);
    EXPECT_EQ(U32(props, 1), c.dict);

    Decoded known = DecodeLzma1(data, packed, props.data(), c.payload.size());
    EXPECT_EQ(known.ret, LZMA_STREAM_END);
    EXPECT_EQ(known.out, c.payload);
    EXPECT_EQ(known.consumed, packed) << "nothing after the data";

    // Only data that carries an end marker ends without a known size.
    Decoded unknown = DecodeLzma1(data, packed, props.data(), std::nullopt);
    EXPECT_EQ(unknown.ret == LZMA_STREAM_END, c.endMarker);
    EXPECT_EQ(unknown.out, c.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StubPackLzma,
    ::testing::Values(
        LzmaCase{"text_default", 3, 0, 2, 8u << 20, false, TextPayload(40000), 0x5D},
        LzmaCase{"text_default_marker", 3, 0, 2, 8u << 20, true, TextPayload(40000), 0x5D},
        LzmaCase{"random_small_dict", 0, 2, 0, 4096, false, RandomPayload(9000, 3), 18},
        LzmaCase{"random_small_dict_marker", 0, 2, 0, 4096, true, RandomPayload(9000, 3), 18},
        LzmaCase{"lc4_pb4", 4, 0, 4, 1u << 16, false, TextPayload(5000), 184},
        LzmaCase{"lc1_lp3_pb1_marker", 1, 3, 1, 1u << 20, true, TextPayload(5000), 73},
        LzmaCase{"one_byte", 3, 0, 2, 4096, false, Bytes{0x42}, 0x5D},
        LzmaCase{"empty", 3, 0, 2, 4096, false, Bytes{}, 0x5D},
        LzmaCase{"empty_marker", 3, 0, 2, 4096, true, Bytes{}, 0x5D}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StubPackLzma, DefaultsAreTheUsualLzmaSettings) {
    EXPECT_EQ(stubpack::LzmaPropertiesBytes(stubpack::LzmaSettings{}),
              (std::vector<std::uint8_t>{0x5D, 0x00, 0x00, 0x80, 0x00}));
}

TEST(StubPackLzma, RefusesSettingsTheEncoderCannotUse) {
    struct Row {
        const char* defect;
        std::uint32_t lc, lp, pb, dict;
    } rows[] = {
        {"lc + lp above 4", 3, 2, 2, 1u << 20},
        {"lc above 4", 5, 0, 2, 1u << 20},
        {"pb above 4", 3, 0, 5, 1u << 20},
        {"dictionary below 4 KiB", 3, 0, 2, 4095},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.lzma.lc = r.lc;
        o.lzma.lp = r.lp;
        o.lzma.pb = r.pb;
        o.lzma.dictionarySize = r.dict;
        EXPECT_THROW(Build(Inputs32(), o), stubpack::Error) << r.defect;
        EXPECT_THROW(Build({FixtureStub(), std::nullopt, std::nullopt}, o), stubpack::Error)
            << r.defect << ", without installers";
    }
}

TEST(StubPackLzma, GarbageAfterTheDataCountsInPackedSizeOnly) {
    stubpack::PackageInputs in{FixtureStub(), TextPayload(10000), RandomPayload(3000, 5)};
    stubpack::PackOptions o = Options();
    const Bytes plain = Build(in, o).file;
    o.appendGarbage = 100;
    const Bytes f = Build(in, o).file;
    const std::size_t h = U32(f, kLocator);
    EXPECT_EQ(f.size(), plain.size() + 200);
    EXPECT_EQ(U32(f, kLocator + 8), ZlibCrc(f, h, f.size() - h));
    for (std::size_t variant : {h + 18, h + 30}) {
        const std::size_t packed = U32(f, variant + 4);
        EXPECT_EQ(packed, U32(plain, variant + 4) + 100);
        Decoded d = DecodeLzma1(f.data() + U32(f, variant), packed, f.data() + h, U32(f, variant + 8));
        EXPECT_EQ(d.ret, LZMA_STREAM_END);
        EXPECT_EQ(d.out, variant == h + 18 ? *in.installer32 : *in.installer64);
        EXPECT_EQ(d.consumed, packed - 100);
        EXPECT_NE(Bytes(f.begin() + U32(f, variant) + packed - 100, f.begin() + U32(f, variant) + packed),
                  Bytes(100, 0));
    }
}

// ---- Icon and signature ---------------------------------------------------------

TEST(StubPackIcon, TheReservedFormIsTakenFromAnIco) {
    const Bytes reserved = IconImage(32, 8, 256, 0);
    const Bytes wanted = IconImage(32, 8, 256, 7);
    Bytes shortPalette = IconImage(32, 8, 16, 9);
    Bytes padded = shortPalette;  // the palette filled up with black to 256 entries
    padded.insert(padded.begin() + 40 + 64, 4 * 240, 0);
    padded[32] = 0;
    padded[33] = 1;  // 256 colours, as the reserved image says
    Bytes zeroColours = IconImage(32, 8, 256, 11, 0);
    Bytes zeroAsReserved = zeroColours;
    zeroAsReserved[32] = 0;
    zeroAsReserved[33] = 1;
    struct Row {
        const char* what;
        Bytes ico, image;
    } rows[] = {
        {"the only image", Ico({wanted}), wanted},
        {"among other sizes and depths",
         Ico({IconImage(16, 8, 256, 2), IconImage(32, 4, 16, 3), wanted, IconImage(48, 8, 256, 4)}), wanted},
        {"a shorter palette", Ico({shortPalette}), padded},
        {"a colour count of 0 for 256", Ico({zeroColours}), zeroAsReserved},
    };
    for (const Row& r : rows) EXPECT_EQ(stubpack::IconImageFromIco(r.ico, reserved), r.image) << r.what;
}

TEST(StubPackIcon, AnIcoWithoutTheFormIsRefusedNamingIt) {
    const Bytes reserved = IconImage(32, 8, 256, 0);
    Bytes png = Ico({IconImage(32, 8, 256, 1)});
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(signature.begin(), signature.end(), png.begin() + 22);
    Bytes compressed = Ico({IconImage(32, 8, 256, 1)});
    compressed[22 + 16] = 1;
    Bytes cut = Ico({IconImage(32, 8, 256, 1)});
    cut.resize(cut.size() - 1);
    struct Row {
        const char* what;
        Bytes ico;
    } rows[] = {
        {"no bytes", {}},
        {"other bytes", RandomPayload(3000, 4)},
        {"no image", Ico({})},
        {"directory cut short", Bytes(cut.begin(), cut.begin() + 20)},
        {"image cut short", cut},
        {"16 x 16 and 48 x 48 only", Ico({IconImage(16, 8, 256, 1), IconImage(48, 8, 256, 1)})},
        {"4 and 32 bits per pixel only", Ico({IconImage(32, 4, 16, 1), IconImage(32, 32, 0, 1)})},
        {"a PNG image", png},
        {"a compressed bitmap", compressed},
        {"more than 256 colours said", Ico({IconImage(32, 8, 256, 1, 257)})},
    };
    for (const Row& r : rows) {
        try {
            stubpack::IconImageFromIco(r.ico, reserved);
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find("32 x 32 image with 8 bits per pixel"), std::string::npos)
                << r.what << ": " << e.what();
        }
    }
    // Any bytes at all: an image of the reserved size, or a refusal.
    Bytes ico = Ico({IconImage(16, 8, 256, 1), IconImage(32, 8, 256, 2)});
    for (std::uint32_t seed = 1; seed < 3000; ++seed) {
        Bytes mutated = ico;
        std::uint32_t x = seed;
        for (int k = 0; k < 3; ++k) {
            x = x * 1103515245u + 12345u;
            mutated[(x >> 8) % 60] = std::uint8_t(x >> 20);
        }
        try {
            EXPECT_EQ(stubpack::IconImageFromIco(mutated, reserved).size(), reserved.size());
        } catch (const stubpack::Error&) {
        }
    }
}

TEST(StubPackSignature, Sha256GivesThePublishedDigests) {
    auto hex = [](const Bytes& b) {
        std::string s;
        for (std::uint8_t x : b) s += "0123456789abcdef"[x >> 4], s += "0123456789abcdef"[x & 15];
        return s;
    };
    auto of = [](std::string_view text) {
        return stubpack::Sha256({{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}});
    };
    EXPECT_EQ(hex(of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const Bytes data = RandomPayload(1000, 3);
    EXPECT_EQ(stubpack::Sha256({{data.data(), 1000}}),
              stubpack::Sha256({{data.data(), 63}, {data.data() + 63, 0}, {data.data() + 63, 937}}))
        << "ranges are one stream";
}

// ---- Text ----------------------------------------------------------------------

TEST(StubPackText, MessagesAreStoredAsUtf16Le) {
    struct Row {
        const char* utf8;
        std::vector<std::uint16_t> units;
    } rows[] = {
        {"", {}},
        {"%USER%", {'%', 'U', 'S', 'E', 'R', '%'}},
        {"f\xC3\xBCr", {'f', 0xFC, 'r'}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80!", {0xD83D, 0xDE00, '!'}},
        {"a\r\nb", {'a', '\r', '\n', 'b'}},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.windowsMessage = r.utf8;
        o.bitnessMessage = std::string("x") + r.utf8;
        const Bytes f = Build(Inputs32(), o).file;
        const std::size_t h = U32(f, kLocator);
        std::vector<std::uint16_t> stored;
        for (std::size_t i = 0; i < U16(f, h + 68); ++i) stored.push_back(U16(f, U32(f, h + 64) + 2 * i));
        EXPECT_EQ(stored, r.units) << r.utf8;
        EXPECT_EQ(U16(f, h + 62), r.units.size() + 1);
        EXPECT_EQ(U16(f, U32(f, h + 58)), 'x');
    }
}

TEST(StubPackText, RefusesTextThatIsNotUtf8) {
    const char* rows[] = {
        "\xC3",              // cut inside a sequence
        "\xC0\x80",          // over-long NUL
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
        "ok\x80",
    };
    for (const char* text : rows) {
        EXPECT_THROW(stubpack::Utf8ToUtf16(text), stubpack::Error) << text;
        stubpack::PackOptions o = Options();
        o.bitnessMessage = text;
        EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
    }
}

TEST(StubPackText, WindowsNamesGiveTheirBits) {
    struct Row {
        const char* list;
        std::uint64_t bits;
    } rows[] = {
        {"win95", 0x1},       {"WinXP,win7", 0xA0},        {"win10, win81", 0x600},
        {"nt4,win2000", 0x18}, {"later", 1ull << 63},       {"none", 0},
        {"vista,win8,winme,win98", 0x146}, {"all", 0x80000000000007FFull},
    };
    for (const Row& r : rows) EXPECT_EQ(stubpack::ParseWindowsList(r.list), r.bits) << r.list;
    for (const char* bad : {"win11", "", "win7,,win8", "xp"})
        EXPECT_THROW(stubpack::ParseWindowsList(bad), stubpack::Error) << bad;
}

// ---- Overrides -------------------------------------------------------------------

struct OverrideCase {
    const char* assignment;
    bool inHeader;       // offset counts from the header, else from the locator
    std::size_t offset;
    Bytes bytes;
};

const OverrideCase kOverrides[] = {
    {"headerOffset=0", false, 0, {0, 0, 0, 0}},
    {"crcLength=70", false, 4, {70, 0, 0, 0}},
    {"expectedFileSize=-1", false, 12, Bytes(8, 0xFF)},
    {"expectedFileSize=0x100000000", false, 12, {0, 0, 0, 0, 1, 0, 0, 0}},
    {"expectedFileSize=-9223372036854775808", false, 12, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    {"detachedSize=0x01020304", false, 20, {4, 3, 2, 1}},
    {"lzmaProps=e1ffffffff", true, 0, {0xE1, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"lzma0=225", true, 0, {0xE1}},
    {"lzma4=0x80", true, 4, {0x80}},
    {"supportedWindows=0x8000000000000001", true, 5, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {"win10MinRelease=1809", true, 13, {0x11, 0x07}},
    {"win10MaxRelease=0", true, 15, {0, 0}},
    {"elevationMode=255", true, 17, {0xFF}},
    {"installer32.dataOffset=0xFFFFFFFF", true, 18, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"installer32.packedSize=2147483648", true, 22, {0, 0, 0, 0x80}},
    {"installer32.unpackedSize=1", true, 26, {1, 0, 0, 0}},
    {"installer64.dataOffset=4294967295", true, 30, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"installer64.packedSize=9", true, 34, {9, 0, 0, 0}},
    {"installer64.unpackedSize=0x10", true, 38, {0x10, 0, 0, 0}},
    {"reserved=000102030405060708090a0b0c0d0e0f", true, 42,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"bitnessMessage.textOffset=0x7FFFFFFF", true, 58, {0xFF, 0xFF, 0xFF, 0x7F}},
    {"bitnessMessage.textLength=65535", true, 62, {0xFF, 0xFF}},
    {"windowsMessage.textOffset=1", true, 64, {1, 0, 0, 0}},
    {"windowsMessage.textLength=0", true, 68, {0, 0}},
};

// Every byte other than the field's and the CRC's is the same as without it.
void ExpectOnlyFieldChanged(const Bytes& base, const Bytes& f, std::size_t at, std::size_t n,
                            const char* what) {
    ASSERT_EQ(f.size(), base.size()) << what;
    for (std::size_t i = 0; i < f.size(); ++i) {
        bool field = i >= at && i < at + n;
        bool crc = i >= kLocator + 8 && i < kLocator + 12;
        if (!field && !crc) {
            ASSERT_EQ(f[i], base[i]) << what << ": byte " << i;
        }
    }
}

TEST(StubPackOverride, SetLandsOnItsFieldAndTheCrcFollows) {
    const Bytes base = Build(Inputs32(), Options()).file;
    const std::size_t h = U32(base, kLocator);
    for (const OverrideCase& c : kOverrides) {
        stubpack::PackOptions o = Options();
        o.setBeforeCrc.push_back(stubpack::ParseFieldOverride(c.assignment));
        const Bytes f = Build(Inputs32(), o).file;
        const std::size_t at = (c.inHeader ? h : kLocator) + c.offset;
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + c.bytes.size()), c.bytes) << c.assignment;
        ExpectOnlyFieldChanged(base, f, at, c.bytes.size(), c.assignment);
        // The CRC is of the block the written locator names, as far as the
        // file holds it; a block over the locator cannot hold its own CRC.
        const std::size_t start = U32(f, kLocator), length = U32(f, kLocator + 4);
        const std::size_t have = start >= f.size() ? 0 : std::min(length, f.size() - start);
        if (start + have <= kLocator + 8 || start >= kLocator + 12) {
            EXPECT_EQ(U32(f, kLocator + 8), have ? ZlibCrc(f, start, have) : 0u) << c.assignment;
        }
    }
}

TEST(StubPackOverride, SetAfterCrcKeepsTheCrcOfTheUnchangedPackage) {
    const Bytes base = Build(Inputs32(), Options()).file;
    const std::size_t h = U32(base, kLocator);
    for (const OverrideCase& c : kOverrides) {
        stubpack::PackOptions o = Options();
        o.setAfterCrc.push_back(stubpack::ParseFieldOverride(c.assignment));
        const Bytes f = Build(Inputs32(), o).file;
        const std::size_t at = (c.inHeader ? h : kLocator) + c.offset;
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + c.bytes.size()), c.bytes) << c.assignment;
        ExpectOnlyFieldChanged(base, f, at, c.bytes.size(), c.assignment);
        EXPECT_EQ(U32(f, kLocator + 8), U32(base, kLocator + 8)) << c.assignment;
        bool changed = Bytes(base.begin() + at, base.begin() + at + c.bytes.size()) != c.bytes;
        if (c.inHeader && changed) {
            EXPECT_NE(ZlibCrc(f, h, f.size() - h), U32(f, kLocator + 8)) << c.assignment;
        }
    }
}

TEST(StubPackOverride, AGivenCrcIsKept) {
    for (bool after : {false, true}) {
        stubpack::PackOptions o = Options();
        (after ? o.setAfterCrc : o.setBeforeCrc).push_back(stubpack::ParseFieldOverride("expectedCrc=0x12345678"));
        EXPECT_EQ(U32(Build(Inputs32(), o).file, kLocator + 8), 0x12345678u) << after;
    }
}

TEST(StubPackOverride, RefusesUnknownFieldsAndValuesThatDoNotFit) {
    for (const char* bad : {"nosuch=1", "crcLength", "crcLength=", "crcLength=0x100000000",
                            "crcLength=12z", "elevationMode=256", "win10MinRelease=65536",
                            "lzma0=0x100", "lzmaProps=5d0000800", "lzmaProps=zz00008000",
                            "reserved=00", "headerOffset=-1",
                            "expectedFileSize=-9223372036854775809",
                            "supportedWindows=0x10000000000000000", "installer32=5"})
        EXPECT_THROW(stubpack::ParseFieldOverride(bad), stubpack::Error) << bad;
}

// ---- Truncation and flipped bits ----------------------------------------------------

TEST(StubPackDefects, TruncateAndFlipAfterEverythingElse) {
    const Bytes base = Build(Inputs32(), Options()).file;
    struct Row {
        const char* what;
        std::optional<stubpack::Truncation> truncate;
        std::vector<std::pair<std::uint64_t, unsigned>> flips;
        std::size_t length;
    } rows[] = {
        {"keep 200", stubpack::Truncation{false, 200}, {}, 200},
        {"cut 1", stubpack::Truncation{true, 1}, {}, base.size() - 1},
        {"cut 0", stubpack::Truncation{true, 0}, {}, base.size()},
        {"keep all", stubpack::Truncation{false, base.size()}, {}, base.size()},
        {"keep none", stubpack::Truncation{false, 0}, {}, 0},
        {"flip first", std::nullopt, {{0, 0}}, base.size()},
        {"flip in header", std::nullopt, {{base.size() - 1, 7}, {U32(base, kLocator) + 18, 3}}, base.size()},
        {"flip twice", std::nullopt, {{300, 2}, {300, 2}}, base.size()},
        {"flip then cut", stubpack::Truncation{true, 1}, {{base.size() - 2, 1}}, base.size() - 1},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.truncate = r.truncate;
        o.flipBits = r.flips;
        const Bytes f = Build(Inputs32(), o).file;
        ASSERT_EQ(f.size(), r.length) << r.what;
        Bytes expected(base.begin(), base.begin() + r.length);
        for (auto [offset, bit] : r.flips)
            if (offset < expected.size()) expected[offset] ^= std::uint8_t(1u << bit);
        EXPECT_EQ(f, expected) << r.what << ": the locator's CRC is the unflipped one";
    }
}

TEST(StubPackDefects, RefusesCutsAndFlipsOutsideThePackage) {
    const std::size_t size = Build(Inputs32(), Options()).file.size();
    stubpack::PackOptions o = Options();
    o.truncate = stubpack::Truncation{false, size + 1};
    EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
    o.truncate = stubpack::Truncation{true, size + 1};
    EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
    o.truncate.reset();
    o.flipBits = {{size, 0}};
    EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
    o.flipBits = {{0, 8}};
    EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
}

// ---- Version block ---------------------------------------------------------------

std::u16string ValueAfterKey(const Bytes& image, std::u16string_view key, std::size_t width) {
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

TEST(StubPackVersion, FieldsArePaddedOrCutInPlace) {
    struct Row {
        stubpack::VersionField field;
        const char* text;
        std::u16string expected;  // width units, then the NUL that must survive
    } rows[] = {
        {stubpack::CompanyNameField, "Example Ltd", u"Example Ltd" + std::u16string(17, u' ') + u'\0'},
        {stubpack::FileDescriptionField, "", std::u16string(37, u' ') + u'\0'},
        {stubpack::FileVersionField, "1.2.3.4567890", u"1.2.3.4567" + std::u16string(1, u'\0')},
        {stubpack::FileVersionField, "123456789\xF0\x9F\x98\x80", u"123456789 " + std::u16string(1, u'\0')},
        {stubpack::LegalCopyrightField, "\xC2\xA9 M\xC3\xBCller",
         u"\u00A9 M\u00FCller" + std::u16string(30, u' ') + u'\0'},
    };
    for (const Row& r : rows) {
        Bytes image = FixtureStub();
        const Bytes before = image;
        EXPECT_EQ(stubpack::FillVersionField(image, r.field, r.text), 1u) << r.text;
        std::u16string key(r.field.key, r.field.key + std::strlen(r.field.key));
        EXPECT_EQ(ValueAfterKey(image, key, r.field.width), r.expected) << r.text;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < image.size(); ++i) differing += image[i] != before[i];
        EXPECT_LE(differing, 2 * r.field.width) << "only the value changes";
    }
}

TEST(StubPackVersion, AllFourFieldsThroughTheBuild) {
    stubpack::PackOptions o = Options();
    o.versionFields = {{stubpack::CompanyNameField, "A"},
                       {stubpack::FileDescriptionField, "B"},
                       {stubpack::FileVersionField, "C"},
                       {stubpack::LegalCopyrightField, "D"}};
    const Bytes f = Build(Inputs32(), o).file;
    EXPECT_EQ(ValueAfterKey(f, u"CompanyName", 28), u"A" + std::u16string(27, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"FileDescription", 37), u"B" + std::u16string(36, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"FileVersion", 10), u"C" + std::u16string(9, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"LegalCopyright", 38), u"D" + std::u16string(37, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"Comments", 11), u"CompanyName" + std::u16string(1, u'\0'))
        << "the key's name inside another value is no field";
}

TEST(StubPackVersion, RefusesAStubWithoutTheReservedField) {
    Bytes none = Bytes(300, 0);
    EXPECT_THROW(stubpack::FillVersionField(none, stubpack::CompanyNameField, "x"), stubpack::Error);

    Bytes shortField(152, 0);
    PutVersionEntry(shortField, u"CompanyName", u"only twelve!");
    try {
        stubpack::FillVersionField(shortField, stubpack::CompanyNameField, "x");
        ADD_FAILURE() << "a 12-character field was filled with 28";
    } catch (const stubpack::Error& e) {
        EXPECT_NE(std::string(e.what()).find("CompanyName"), std::string::npos) << e.what();
    }
}

// ---- The stub's verdict ---------------------------------------------------------------

struct VerdictCase {
    const char* what;
    void (*adjust)(stubpack::PackOptions&, const stubpack::Package& base);
    bool windows64;
    const char* box;     // null: the installer runs
    bool runs64;         // which installer is started
};

const VerdictCase kVerdicts[] = {
    {"plain package", [](stubpack::PackOptions&, const stubpack::Package&) {}, false, nullptr, false},
    {"64-bit Windows takes the 64-bit installer", [](stubpack::PackOptions&, const stubpack::Package&) {}, true,
     nullptr, true},
    {"end marker", [](stubpack::PackOptions& o, const stubpack::Package&) { o.lzma.endMarker = true; }, false,
     nullptr, false},
    {"garbage after the data", [](stubpack::PackOptions& o, const stubpack::Package&) { o.appendGarbage = 64; },
     true, nullptr, true},
    {"Windows not allowed", [](stubpack::PackOptions& o, const stubpack::Package&) { o.supportedWindows = 0x20; },
     false, "not on Windows 10", false},
    {"bit flipped in the CRC block",
     [](stubpack::PackOptions& o, const stubpack::Package& base) { o.flipBits = {{base.file.size() - 1, 0}}; }, false,
     "damaged", false},
    {"header changed after the CRC",
     [](stubpack::PackOptions& o, const stubpack::Package&) {
         o.setAfterCrc = {stubpack::ParseFieldOverride("elevationMode=9")};
     },
     false, "damaged", false},
    {"one byte short",
     [](stubpack::PackOptions& o, const stubpack::Package&) { o.truncate = stubpack::Truncation{true, 1}; },
     false, "truncated", false},
    {"packed data outside a header-only CRC damaged",
     [](stubpack::PackOptions& o, const stubpack::Package& base) {
         o.crcLength = 70;
         o.flipBits = {{base.header.installer32.dataOffset + 10, 4}};
     },
     false, "damaged", false},
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.what; }

class StubPackVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(StubPackVerdict, TheStubAgreesWithTheLayout) {
    const VerdictCase& c = GetParam();
    stubpack::PackageInputs in{FixtureStub(), stub::test::AsProgram(TextPayload(3000)),
                               stub::test::AsProgram(RandomPayload(1500, 4), stub::test::kMachineX64)};
    stubpack::PackOptions o = Options();
    o.detached = true;  // the copy stays, to be compared
    o.bitnessMessage = "wrong bits";
    o.windowsMessage = "not on %USER%";
    c.adjust(o, Build(in, o));
    const Bytes package = Build(in, o).file;

    stub::sim::SimWindows m;
    m.isWow64 = c.windows64;
    stub::test::PlacePackage(m, package);
    stub::test::Outcome outcome = stub::test::RunStubOn(m);
    const std::string copy = std::string(stub::test::kTempFolder) + "setup.exe";
    if (!c.box) {
        ASSERT_TRUE(outcome.boxes.empty()) << c.what << ": " << outcome.boxes[0].text;
        ASSERT_EQ(m.starts.size(), 1u) << c.what;
        stub::sim::SimFile* file = m.FindFile(copy);
        ASSERT_NE(file, nullptr) << c.what;
        EXPECT_EQ(file->data, c.runs64 ? *in.installer64 : *in.installer32) << c.what;
        return;
    }
    ASSERT_EQ(outcome.boxes.size(), 1u) << c.what;
    std::string expected = c.box;
    if (expected == "damaged") expected = stub::FatalErrorText(stub::FatalError::DamagedPackage);
    if (expected == "truncated") expected = stub::FatalErrorText(stub::FatalError::TruncatedPackage);
    EXPECT_EQ(outcome.boxes[0].text, expected) << c.what;
    EXPECT_TRUE(m.starts.empty()) << c.what;
    EXPECT_FALSE(m.Exists(copy)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Packages, StubPackVerdict, ::testing::ValuesIn(kVerdicts));

TEST(StubPackVerdict, No64AllowedShowsTheBitnessMessageOn64BitWindows) {
    stubpack::PackOptions o = Options();
    o.no64Allowed = true;
    o.bitnessMessage = "32-bit Windows only";
    stub::sim::SimWindows m;
    m.isWow64 = true;
    stub::test::PlacePackage(m, Build(Inputs32(), o).file);
    stub::test::Outcome outcome = stub::test::RunStubOn(m);
    ASSERT_EQ(outcome.boxes.size(), 1u);
    EXPECT_EQ(outcome.boxes[0].text, "32-bit Windows only");
}

// ---- The command line ----------------------------------------------------------------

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

TEST_F(StubPackCommandLine, BuildsAPackageAndDescribesIt) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--installer64=@setup64.exe",
                   "--windows", "winxp,win10", "--win10-range", "1607-1809", "--elevation", "1",
                   "--bitness-message-file", "@message.txt", "--windows-message", "no %user%",
                   "--dict", "64K", "--end-marker", "--company", "Example", "-o", "@out.exe"}),
              0)
        << err_;
    EXPECT_EQ(err_, "");
    const Bytes f = Read("out.exe");
    const std::size_t h = FixtureStub().size();
    EXPECT_EQ(U32(f, kLocator), h);
    EXPECT_EQ(U64(f, h + 5), 0x420u);
    EXPECT_EQ(U32(f, h + 1), 64u * 1024);
    EXPECT_EQ(ValueAfterKey(f, u"CompanyName", 28), u"Example" + std::u16string(21, u' ') + u'\0');

    ASSERT_EQ(Run({"--describe", "@out.exe"}), 0) << err_;
    auto d = Described();
    EXPECT_EQ(d["fileLength"], std::to_string(f.size()));
    EXPECT_EQ(d["headerOffset"], std::to_string(h));
    EXPECT_NE(out_.find("block CRC"), std::string::npos);
    EXPECT_NE(out_.find(": matches"), std::string::npos);
    EXPECT_EQ(d["win10MinRelease"], "1607");
    EXPECT_EQ(d["win10MaxRelease"], "1809");
    EXPECT_EQ(d["elevationMode"], "1");
    EXPECT_EQ(d["lzmaProps"], "5d00000100");
    EXPECT_EQ(d["installer32.unpackedSize"], "12000");
    EXPECT_EQ(d["installer64.unpackedSize"], "2000");
    EXPECT_EQ(d["bitnessMessage.text"], "\"hi\"") << "the byte-order mark is dropped";
    EXPECT_EQ(d["windowsMessage.text"], "\"no %user%\"");
}

TEST_F(StubPackCommandLine, DescribeShowsTheDefects) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--set-after-crc",
                   "elevationMode=7", "--truncate", "-3", "-o", "@bad.exe"}),
              0)
        << err_;
    ASSERT_EQ(Run({"--describe", "@bad.exe"}), 0) << err_;
    EXPECT_NE(out_.find("the CRC block runs past the end of the file"), std::string::npos) << out_;
    EXPECT_NE(out_.find("longer than the file"), std::string::npos) << out_;
    EXPECT_EQ(Described()["elevationMode"], "7");
}

TEST_F(StubPackCommandLine, FailuresExitNonzeroAndLeaveNoOutput) {
    struct Row {
        const char* defect;
        std::vector<std::string> args;
    } rows[] = {
        {"unknown option", {"--stub", "@stub.exe", "--frobnicate", "-o", "@out.exe"}},
        {"option without its value", {"--stub", "@stub.exe", "-o", "@out.exe", "--installer32"}},
        {"no stub", {"--installer32", "@setup32.exe", "-o", "@out.exe"}},
        {"no output", {"--stub", "@stub.exe"}},
        {"missing stub", {"--stub", "@nosuch.exe", "-o", "@out.exe"}},
        {"missing installer", {"--stub", "@stub.exe", "--installer32", "@nosuch.exe", "-o", "@out.exe"}},
        {"installer is a folder", {"--stub", "@stub.exe", "--installer32", "@", "-o", "@out.exe"}},
        {"missing message file", {"--stub", "@stub.exe", "--windows-message-file", "@nosuch.txt", "-o", "@out.exe"}},
        {"unknown Windows name", {"--stub", "@stub.exe", "--windows", "win11", "-o", "@out.exe"}},
        {"both Windows options", {"--stub", "@stub.exe", "--windows", "all", "--windows-bits", "1", "-o", "@out.exe"}},
        {"Windows bits not hex", {"--stub", "@stub.exe", "--windows-bits", "xyz", "-o", "@out.exe"}},
        {"bad release range", {"--stub", "@stub.exe", "--win10-range", "1809", "-o", "@out.exe"}},
        {"release above 16 bits", {"--stub", "@stub.exe", "--win10-range", "0-65536", "-o", "@out.exe"}},
        {"elevation above 255", {"--stub", "@stub.exe", "--elevation", "256", "-o", "@out.exe"}},
        {"negative number", {"--stub", "@stub.exe", "--crc-length", "-1", "-o", "@out.exe"}},
        {"bad dictionary size", {"--stub", "@stub.exe", "--dict", "8X", "-o", "@out.exe"}},
        {"dictionary of 4 GiB", {"--stub", "@stub.exe", "--dict", "4G", "-o", "@out.exe"}},
        {"lc + lp above 4", {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--lc", "4", "--lp", "1", "-o", "@out.exe"}},
        {"unknown field", {"--stub", "@stub.exe", "--set", "nosuch=1", "-o", "@out.exe"}},
        {"field value too big", {"--stub", "@stub.exe", "--set-after-crc", "elevationMode=300", "-o", "@out.exe"}},
        {"64-bit installer and none allowed", {"--stub", "@stub.exe", "--installer64", "@setup64.exe", "--no64-allowed", "-o", "@out.exe"}},
        {"message twice", {"--stub", "@stub.exe", "--windows-message", "a", "--windows-message-file", "@message.txt", "-o", "@out.exe"}},
        {"option twice", {"--stub", "@stub.exe", "--stub", "@stub.exe", "-o", "@out.exe"}},
        {"flag with a value", {"--stub", "@stub.exe", "--detached=1", "-o", "@out.exe"}},
        {"truncate beyond the end", {"--stub", "@stub.exe", "--truncate", "99999999", "-o", "@out.exe"}},
        {"flip beyond the end", {"--stub", "@stub.exe", "--flip-bit", "99999999:0", "-o", "@out.exe"}},
        {"flip bit 8", {"--stub", "@stub.exe", "--flip-bit", "10:8", "-o", "@out.exe"}},
        {"stub without version fields", {"--stub", "@setup32.exe", "--company", "x", "-o", "@out.exe"}},
        {"stub too short", {"--stub", "@message.txt", "-o", "@out.exe"}},
        {"output folder missing", {"--stub", "@stub.exe", "-o", "@nosuch/out.exe"}},
        {"describe with other options", {"--describe", "@stub.exe", "--lc", "1"}},
        {"describe a missing file", {"--describe", "@nosuch.exe"}},
        {"describe a file too short", {"--describe", "@message.txt"}},
        {"no arguments", {}},
        {"empty installer", {"--stub", "@stub.exe", "--installer64", "@empty.exe", "-o", "@out.exe"}},
        {"installer of 2 GiB", {"--stub", "@stub.exe", "--installer32", "@huge.exe", "-o", "@out.exe"}},
        {"message above 65535 units", {"--stub", "@stub.exe", "--windows-message-file", "@long.txt", "-o", "@out.exe"}},
        {"missing icon", {"--stub", "@stub.exe", "--icon", "@nosuch.ico", "-o", "@out.exe"}},
        {"icon of other bytes", {"--stub", "@stub.exe", "--icon", "@setup64.exe", "-o", "@out.exe"}},
        {"stub without an icon", {"--stub", "@stub.exe", "--icon", "@good.ico", "-o", "@out.exe"}},
    };
    WriteUnrunnableInputs();
    Write("good.ico", Ico({IconImage(32, 8, 256, 1)}));
    const std::set<std::string> before = Files();
    for (const Row& r : rows) {
        EXPECT_NE(Run(r.args), 0) << r.defect;
        EXPECT_TRUE(err_.starts_with("stubpack: ") || err_.starts_with("usage:")) << r.defect << ": " << err_;
        if (!r.args.empty()) {
            EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << r.defect << ": " << err_;
        }
        EXPECT_EQ(Files(), before) << r.defect << ": nothing written, no temporary left";
    }
}

// A package that every run would refuse is no package: each such refusal
// says why and what to give instead.
TEST_F(StubPackCommandLine, RefusesWhatTheStubCannotRunSayingWhatToUse) {
    struct Row {
        const char* defect;
        std::vector<std::string> args;
        std::vector<const char*> says;
    } rows[] = {
        {"lc + lp above 4", {"--lc", "4", "--lp", "1"}, {"lc + lp above 4", "'damaged'", "--lc 3 --lp 0"}},
        {"lc of 8 alone", {"--lc", "8"}, {"lc + lp above 4", "'damaged'"}},
        {"empty installer", {"--installer64", "@empty.exe"}, {"empty", "give the installer"}},
        {"installer of 2 GiB", {"--installer64", "@huge.exe"}, {"2 GiB", "'damaged'", "smaller installer"}},
        {"message above 65535 units", {"--bitness-message-file", "@long.txt"}, {"65536", "65535", "shorten"}},
    };
    WriteUnrunnableInputs();
    for (const Row& r : rows) {
        std::vector<std::string> args = {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "-o", "@out.exe"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        EXPECT_EQ(Run(args), 1) << r.defect;
        for (const char* part : r.says) EXPECT_NE(err_.find(part), std::string::npos) << r.defect << ": " << err_;
    }
    // The same settings stay writable on purpose, through the record itself.
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--set", "lzma0=0xE0", "-o",
                   "@out.exe"}),
              0)
        << err_;
}

TEST_F(StubPackCommandLine, AFailedRunLeavesAnOldOutputAlone) {
    Write("out.exe", Bytes{1, 2, 3});
    EXPECT_NE(Run({"--stub", "@stub.exe", "--truncate", "99999999", "-o", "@out.exe"}), 0);
    EXPECT_EQ(Read("out.exe"), (Bytes{1, 2, 3}));
    EXPECT_EQ(Run({"--stub", "@stub.exe", "-o", "@out.exe"}), 0) << err_;
    EXPECT_EQ(U32(Read("out.exe"), kLocator), FixtureStub().size());
    EXPECT_EQ(Files().size(), 5u) << "no temporary left beside the output";
}

TEST_F(StubPackCommandLine, HelpNamesEveryField) {
    EXPECT_EQ(Run({"--help"}), 0);
    for (const std::string& name : stubpack::FieldNames()) {
        std::string shown = name.substr(0, name.find('.'));
        EXPECT_NE(out_.find(shown), std::string::npos) << name;
    }
}

}  // namespace
