// stubpack: the layout it writes (read back here at absolute offsets, not
// through its own records), the deliberate defects of the finished file, and
// the stub's own verdict on its packages in the simulated machine.
#include "StubPackFixture.h"

#include "Fixture.h"

namespace {

using namespace stubpack::test;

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
    const std::string copy = stub::test::CopyIn(stub::test::kTempFolder);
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


}  // namespace
