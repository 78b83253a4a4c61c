// stubpack: every record field by name through --set, before and after the
// CRC, and the Windows version names.
#include "StubPackFixture.h"

namespace {

using namespace stubpack::test;

TEST(StubPackRecords, WindowsNamesGiveTheirBits) {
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
    {"headerOffset=0x200", false, 0, {0, 2, 0, 0}},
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
                            "supportedWindows=0x10000000000000000", "installer32=5",
                            "windowsMessage.textLength=65536"})
        EXPECT_THROW(stubpack::ParseFieldOverride(bad), stubpack::Error) << bad;
}


}  // namespace
