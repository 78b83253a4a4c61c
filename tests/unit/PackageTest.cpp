// The package records, the length test and the CRC test, through whole runs.
#include <zlib.h>

#include <functional>

#include "Fixture.h"
#include "package/CRC32.h"

namespace stub::test {
namespace {

using Mutation = std::function<void(Package&, sim::SimWindows&)>;

struct DefectCase {
    const char* description;
    Mutation mutate;
    const char* expected;  // the box's text, or nullptr for a run that starts the installer
    u32 exitCode;          // the run's; a started installer ends with 0 here
};

// kDefects copies these two pointers while it is being initialised, so both have to stay defined
// above it.
const char* kDamaged = FatalErrorText(FatalError::DamagedPackage);
const char* kTruncated = FatalErrorText(FatalError::TruncatedPackage);

// Cuts or extends the bytes but leaves the locator alone, so the sizes recorded in it still
// describe the package as it was built.
void Resize(Package& p, size_t n) { p.bytes.resize(n); }

const DefectCase kDefects[] = {
    {"good package", [](Package&, sim::SimWindows&) {}, nullptr, 0},
    {"bare stub: locator all zero",
     [](Package& p, sim::SimWindows&) { std::fill(p.bytes.begin() + 128, p.bytes.begin() + 152, 0); },
     kDamaged, 11},
    {"file shorter than the locator", [](Package& p, sim::SimWindows&) { Resize(p, 140); }, kDamaged, 11},
    {"file one byte short of expectedFileSize",
     [](Package& p, sim::SimWindows&) { p.locator.expectedFileSize++; p.Store(); }, kTruncated, 38},
    {"file longer than expectedFileSize",
     [](Package& p, sim::SimWindows&) { p.locator.expectedFileSize -= 10; p.Store(); }, nullptr, 0},
    {"download cut inside the CRC block",
     [](Package& p, sim::SimWindows&) { Resize(p, p.bytes.size() - 5); }, kTruncated, 38},
    {"detached: one byte short of detachedSize although expectedFileSize is 0",
     [](Package& p, sim::SimWindows&) {
         p.locator.expectedFileSize = 0;
         p.locator.detachedSize = u32(p.bytes.size()) + 1;
         p.Store();
     },
     kTruncated, 38},
    {"detached: expectedFileSize ignored",
     [](Package& p, sim::SimWindows&) {
         p.locator.expectedFileSize = i64(1) << 40;
         p.locator.detachedSize = u32(p.bytes.size());
         p.Store();
     },
     nullptr, 0},
    {"expectedFileSize of 2^32 and more compared over 64 bits",
     [](Package& p, sim::SimWindows&) { p.locator.expectedFileSize += i64(1) << 32; p.Store(); },
     kTruncated, 38},
    {"expectedFileSize with its top bit set passes every file",
     [](Package& p, sim::SimWindows&) { p.locator.expectedFileSize = -1; p.Store(); }, nullptr, 0},
    {"one flipped bit in the CRC block",
     [](Package& p, sim::SimWindows&) { p.bytes[p.locator.headerOffset + 80] ^= 0x10; }, kDamaged, 23},
    {"one flipped bit in the header",
     [](Package& p, sim::SimWindows&) { p.bytes[p.locator.headerOffset + 20] ^= 0x01; }, kDamaged, 23},
    {"change outside the CRC block is not seen",
     [](Package& p, sim::SimWindows&) { p.bytes[600] ^= 0xFF; }, nullptr, 0},
    {"expectedCrc off by one",
     [](Package& p, sim::SimWindows&) { p.locator.expectedCrc++; p.Store(false); }, kDamaged, 23},
    {"crcLength 0 passes exactly when expectedCrc is 0",
     [](Package& p, sim::SimWindows&) { p.locator.crcLength = 0; p.Store(); }, nullptr, 0},
    {"crcLength 0 with a nonzero expectedCrc",
     [](Package& p, sim::SimWindows&) {
         p.locator.crcLength = 0;
         p.locator.expectedCrc = 1;
         p.Store(false);
     },
     kDamaged, 23},
    {"crcLength 2^31",
     [](Package& p, sim::SimWindows&) { p.locator.crcLength = 0x80000000u; p.Store(false); }, kDamaged, 23},
    {"crcLength 0xFFFFFFFF",
     [](Package& p, sim::SimWindows&) { p.locator.crcLength = 0xFFFFFFFFu; p.Store(false); }, kDamaged, 23},
    {"crcLength 2^31 with expectedCrc 0: the read of nothing falls short",
     [](Package& p, sim::SimWindows&) {
         p.locator.crcLength = 0x80000000u;
         p.locator.expectedCrc = 0;
         p.Store(false);
     },
     kDamaged, 23},
    {"crcLength 2^31 asks for no block, also where memory is short",
     [](Package& p, sim::SimWindows& m) {
         m.heapLimit = 64u << 20;
         p.locator.crcLength = 0x80000000u;
         p.Store(false);
     },
     kDamaged, 23},
    {"CRC block past the end of the file",
     [](Package& p, sim::SimWindows&) {
         p.locator.crcLength += 1;
         p.locator.expectedFileSize = 0;
         p.Store(false);
     },
     kDamaged, 23},
    {"header offset past the end, nothing to check",
     [](Package& p, sim::SimWindows&) {
         p.locator.headerOffset = u32(p.bytes.size()) + 100;
         p.locator.crcLength = 0;
         p.locator.expectedCrc = 0;
         SerializePackageLocator(p.locator, p.bytes.data() + 128);
     },
     kDamaged, 1392},
    {"header offset at 2^31 and above",
     [](Package& p, sim::SimWindows&) {
         p.locator.headerOffset = 0x80000000u;
         p.locator.crcLength = 0;
         p.locator.expectedCrc = 0;
         SerializePackageLocator(p.locator, p.bytes.data() + 128);
     },
     kDamaged, 1392},
    {"own file cannot be opened",
     [](Package&, sim::SimWindows& m) { m.FailAt("CreateFileA", 1); }, kDamaged, sim::kFaultError},
    {"locator read short", [](Package&, sim::SimWindows& m) { m.FailAt("ReadFile", 1, sim::FaultMode::Short); },
     kDamaged, 11},
    {"CRC block read short", [](Package&, sim::SimWindows& m) { m.FailAt("ReadFile", 2, sim::FaultMode::Short); },
     kDamaged, 23},
    {"header read short", [](Package&, sim::SimWindows& m) { m.FailAt("ReadFile", 3, sim::FaultMode::Short); },
     kDamaged, 1392},
    {"the author's flag: a damaged package ends with 0",
     [](Package& p, sim::SimWindows&) {
         p.bytes[p.locator.headerOffset + 80] ^= 0x10;
         p.bytes[PackageFlagsOffset] = PackageFlagExitCodeZero;
     },
     kDamaged, 0},
    {"the author's flag: a bare stub with it ends with 0",
     [](Package& p, sim::SimWindows&) {
         std::fill(p.bytes.begin() + 128, p.bytes.begin() + 152, 0);
         p.bytes[PackageFlagsOffset] = PackageFlagExitCodeZero;
     },
     kDamaged, 0},
    {"flag bits of no meaning keep the codes",
     [](Package& p, sim::SimWindows&) {
         p.bytes[p.locator.headerOffset + 80] ^= 0x10;
         p.bytes[PackageFlagsOffset] = 0xFE;
     },
     kDamaged, 23},
};

class DefectTest : public ::testing::TestWithParam<DefectCase> {};

TEST_P(DefectTest, EndsInTheDefinedOutcome) {
    const DefectCase& c = GetParam();
    Package p = BuildPackage();
    sim::SimWindows m;
    c.mutate(p, m);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.result.exited) << c.description;
    EXPECT_FALSE(o.result.abnormal) << c.description;
    EXPECT_EQ(o.result.exitCode, c.exitCode) << c.description;
    if (c.expected) {
        ASSERT_EQ(o.boxes.size(), 1u) << c.description;
        EXPECT_EQ(o.boxes[0].text, c.expected) << c.description;
        EXPECT_EQ(o.boxes[0].caption, kStubPath) << c.description;
        EXPECT_EQ(o.boxes[0].style, 0x10u) << c.description;
        EXPECT_TRUE(m.starts.empty()) << c.description;
        EXPECT_EQ(m.ListFiles().size(), 1u) << c.description << ": nothing written";
    } else {
        EXPECT_TRUE(o.boxes.empty()) << c.description << ": " << (o.boxes.empty() ? "" : o.boxes[0].text);
        EXPECT_EQ(m.starts.size(), 1u) << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Packages, DefectTest, ::testing::ValuesIn(kDefects));

TEST(Package, BareStubReadsNothingAfterTheLocator) {
    Package p = BuildPackage();
    std::fill(p.bytes.begin() + 128, p.bytes.begin() + 152, 0);
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    // The single read is the locator's. An all-zero locator ends the run before the length test,
    // so the file's size is not asked for either.
    EXPECT_EQ(m.Count("ReadFile"), 1u);
    EXPECT_EQ(m.Count("GetFileSize"), 0u);
}

struct LengthCase {
    const char* description;
    bool detached;  // the size asked for is detachedSize, else expectedFileSize
    // In detached rows this must fit in 32 bits, because the test narrows it to detachedSize.
    u64 required;
    u64 fileLength;
    bool truncated;
};

constexpr u64 GiB = u64(1) << 30;

// The sizes are picked so that a narrower or signed comparison gives the wrong answer. 4 GiB + 256
// is 0x100000100: its low half, 0x100, is below 3 GiB (0xC0000000), so comparing low halves would
// pass the file. As signed numbers 3 GiB is negative and 1 GiB would look like enough. 5 GiB is
// 0x140000000, whose low half is below 0xF0000000, so dropping its high half would refuse a file
// that is long enough.
const LengthCase kLengthCases[] = {
    {"3 GiB of 3 GiB: the low half compared unsigned", false, 3 * GiB, 3 * GiB, false},
    {"3 GiB less a byte of 3 GiB", false, 3 * GiB, 3 * GiB - 1, true},
    {"3 GiB asked, 5 GiB there", false, 3 * GiB, 5 * GiB, false},
    {"5 GiB of 5 GiB", false, 5 * GiB, 5 * GiB, false},
    {"5 GiB less a byte of 5 GiB", false, 5 * GiB, 5 * GiB - 1, true},
    {"4 GiB and 256 bytes asked, 3 GiB there: the high halves decide", false, 4 * GiB + 256, 3 * GiB,
     true},
    {"detached: 3 GiB of 3 GiB", true, 3 * GiB, 3 * GiB, false},
    {"detached: 3 GiB less a byte of 3 GiB", true, 3 * GiB, 3 * GiB - 1, true},
    {"detached: 3 GiB asked, 2 GiB there", true, 3 * GiB, 2 * GiB, true},
    {"detached: 3 GiB asked, 1 GiB there: unsigned, not signed", true, 3 * GiB, 1 * GiB, true},
    {"detached: 1 GiB asked, 3 GiB there", true, 1 * GiB, 3 * GiB, false},
    {"detached: 0xF0000000 asked, 5 GiB there: over all 64 bits", true, 0xF0000000u, 5 * GiB, false},
};

class LengthTest : public ::testing::TestWithParam<LengthCase> {};

// The simulation reports such lengths without holding the bytes: zeros
// follow the package.
TEST_P(LengthTest, ComparesOverTheWholeLength) {
    const LengthCase& c = GetParam();
    Package p = BuildPackage();
    if (c.detached) {
        p.locator.detachedSize = u32(c.required);
        p.locator.expectedFileSize = 0;
    } else {
        p.locator.expectedFileSize = i64(c.required);
    }
    p.Store();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    // Needs the file to be placed already. The subtraction is unsigned, so a row's fileLength must
    // not be below the package's own size.
    m.FindFile(kStubPath)->extraZeros = c.fileLength - p.bytes.size();
    Outcome o = RunStubOn(m);
    if (c.truncated) {
        ASSERT_EQ(o.boxes.size(), 1u) << c.description;
        EXPECT_EQ(o.boxes[0].text, kTruncated) << c.description;
    } else {
        // The streamed text is evaluated only when the check fails, which means a box exists, so
        // indexing the first one is in order here.
        EXPECT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
        EXPECT_EQ(m.starts.size(), 1u) << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LengthTest, ::testing::ValuesIn(kLengthCases));

TEST(Package, RecordsReadLittleEndianFieldByField) {
    u8 bytes[PackageHeaderSize];
    // Each byte holds its offset plus one, so an expected value shows where its field lies:
    // 0x16151413 for dataOffset means the four bytes from offset 18 on, lowest first.
    for (u32 i = 0; i < PackageHeaderSize; ++i) bytes[i] = u8(i + 1);
    PackageHeader h = ParsePackageHeader(bytes);
    EXPECT_EQ(h.lzmaProperties[4], 5);
    EXPECT_EQ(h.supportedWindows, 0x0D0C0B0A09080706ull);
    EXPECT_EQ(h.win10MinRelease, 0x0F0E);
    EXPECT_EQ(h.win10MaxRelease, 0x1110);
    EXPECT_EQ(h.elevationMode, 18);
    EXPECT_EQ(h.installer32.dataOffset, 0x16151413u);
    EXPECT_EQ(h.installer64.unpackedSize, 0x2A292827u);
    EXPECT_EQ(h.bitnessMessage.textOffset, 0x3E3D3C3Bu);
    EXPECT_EQ(h.windowsMessage.textLength, 0x4645);
    u8 back[PackageHeaderSize];
    SerializePackageHeader(h, back);
    // The round trip also covers the fields that are not checked one by one above.
    EXPECT_TRUE(std::equal(bytes, bytes + PackageHeaderSize, back));

    u8 loc[PackageLocatorSize];
    // Every byte has its top bit set, which would show a sign extension between fields. Bytes come
    // in equal pairs: offsets 12 and 13 both hold 0xF6, the low end of expectedFileSize.
    for (u32 i = 0; i < PackageLocatorSize; ++i) loc[i] = u8(0xF0 + i / 2);
    PackageLocator l = ParsePackageLocator(loc);
    EXPECT_EQ(l.expectedFileSize, i64(0xF9F9F8F8F7F7F6F6ull));
    EXPECT_EQ(l.detachedSize, 0xFBFBFAFAu);
}

TEST(Crc32, MatchesZlib) {
    for (u32 size : {0u, 1u, 2u, 7u, 255u, 4096u, 100003u}) {
        Bytes data = SampleInstaller(size, size);
        EXPECT_EQ(ComputeCrc32(data.data(), i32(size)),
                  u32(crc32(0, data.data(), uInt(size))))
            << size;
    }
    u8 byte = 'a';
    EXPECT_EQ(ComputeCrc32(&byte, -1), 0u);
    // The well-known check value of CRC-32, which does not depend on zlib being right.
    EXPECT_EQ(ComputeCrc32("123456789", 9), 0xCBF43926u);
}

// The stub folds in eight bytes a step and the rest one by one: lengths
// around each multiple of 8 and a page, from every start within 8 bytes, on
// bytes whose every value shows (a wrong table row or a lost tail byte
// changes the value), against zlib and the byte-wise loop.
TEST(Crc32, SlicedEqualsZlibAndTheByteWiseLoopAtEveryLengthAndStart) {
    const u32 lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4095, 4096 + 3};
    Bytes data(4096 + 3 + 8);
    u32 x = 0x2545F491u;
    for (u8& b : data) x ^= x << 13, x ^= x >> 17, x ^= x << 5, b = u8(x);
    for (u32 start = 0; start < 8; ++start) {
        for (u32 length : lengths) {
            const u8* p = data.data() + start;
            u32 zlib = u32(crc32(0, p, uInt(length)));
            EXPECT_EQ(ComputeCrc32(p, i32(length)), zlib) << "start " << start << ", length " << length;
            EXPECT_EQ(ComputeCrc32ByteWise(p, i32(length)), zlib)
                << "byte-wise, start " << start << ", length " << length;
        }
    }
    // Every byte value in each of the eight places of a step.
    Bytes ramp(8 * 256 + 5);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = u8(i / 8 + 37 * (i % 8));
    EXPECT_EQ(ComputeCrc32(ramp.data(), i32(ramp.size())),
              u32(crc32(0, ramp.data(), uInt(ramp.size()))));
    u8 byte = 'a';
    EXPECT_EQ(ComputeCrc32ByteWise(&byte, -1), 0u);
}

// A move takes its distance as signed 32 bits: 2^31 - 1 is the last offset
// the stub reaches. The message is put there, in the zeros after the package.
TEST(Package, TheLastReachableOffsetIsReadAndTheNextIsNot) {
    const std::pair<u32, const char*> rows[] = {{0x7FFFFFFFu, ""}, {0x80000000u, kDamaged}};
    for (const auto& [offset, shown] : rows) {
        // No supported Windows version means the run is refused and has to read the Windows
        // message.
        Package p = BuildPackage(With(&PackageSpec::supportedWindows, 0));
        p.header.windowsMessage.textOffset = offset;
        p.header.windowsMessage.textLength = 1;
        p.Store();
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        // Makes the file 0x80000004 bytes long, so four bytes still follow the second offset. Its
        // failure is then due to the move and not to the end of the file. At the first offset the
        // stub reads a zero, hence the empty box text.
        m.FindFile(kStubPath)->extraZeros = 0x80000004u - p.bytes.size();
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << offset;
        EXPECT_EQ(o.boxes[0].text, shown) << offset;
    }
}

}  // namespace
}  // namespace stub::test
