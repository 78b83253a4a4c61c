// stubpack: the packed data, decoded by liblzma, and the LZMA settings.
#include "StubPackFixture.h"

namespace {

using namespace stubpack::test;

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
        LzmaCase{"random_beyond_the_first_buffer", 3, 0, 2, 1u << 16, false, RandomPayload(200000, 6), 0x5D},
        LzmaCase{"one_byte", 3, 0, 2, 4096, false, Bytes{0x42}, 0x5D},
        LzmaCase{"empty", 3, 0, 2, 4096, false, Bytes{}, 0x5D},
        LzmaCase{"empty_marker", 3, 0, 2, 4096, true, Bytes{}, 0x5D}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StubPackLzma, DefaultsAreTheUsualLzmaSettings) {
    EXPECT_EQ(stubpack::LzmaPropertiesBytes(stubpack::LzmaSettings{}),
              (std::vector<std::uint8_t>{0x5D, 0x00, 0x00, 0x80, 0x00}));
    // Without --dict the dictionary is the preset's.
    stubpack::LzmaSettings fastest;
    fastest.preset = 0;
    EXPECT_EQ(stubpack::LzmaPropertiesBytes(fastest), (std::vector<std::uint8_t>{0x5D, 0x00, 0x00, 0x04, 0x00}));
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
        {"dictionary above 1536 MiB", 3, 0, 2, (1536u << 20) + 1},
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
    // The largest that the encoder takes is written as given.
    stubpack::LzmaSettings largest;
    largest.dictionarySize = 1536u << 20;
    EXPECT_EQ(stubpack::LzmaPropertiesBytes(largest), (std::vector<std::uint8_t>{0x5D, 0x00, 0x00, 0x00, 0x60}));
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


}  // namespace
