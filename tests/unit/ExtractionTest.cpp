// The installer extraction against real LZMA data: the decoder contract's
// size rule, the property ranges, and data made by another encoder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Fixture.h"
#include "core/ExitCodes.h"
#include "package/InstallerExtraction.h"
#include "package/NoRTLStream.h"

namespace stub::test {
namespace {

const char* kDamaged = FatalErrorText(FatalError::DamagedPackage);

// A package whose only installer is `installer`, packed as `packed`.
Package PackageWith(const Bytes& installer, const Bytes& packed, u32 unpackedSize) {
    PackageSpec spec;
    spec.installer32 = installer;
    Package p = BuildPackage(spec);
    // Replace the packed data in place: the region is moved to the end.
    p.header.installer32.dataOffset = u32(p.bytes.size());
    p.header.installer32.packedSize = u32(packed.size());
    p.header.installer32.unpackedSize = unpackedSize;
    p.bytes.insert(p.bytes.end(), packed.begin(), packed.end());
    p.locator.crcLength = u32(p.bytes.size()) - p.locator.headerOffset;
    p.locator.expectedFileSize = i64(p.bytes.size());
    p.Store();
    return p;
}

struct Ran {
    Outcome outcome;
    Bytes started;  // the installer as started, when it was
};

Ran RunPackage(Package& p, u32 heapLimit = 0) {
    sim::SimWindows m;
    m.heapLimit = heapLimit;
    PlacePackage(m, p.bytes);
    Ran r;
    r.outcome = RunStubOn(m);
    if (!m.starts.empty()) r.started = m.starts[0].image;
    return r;
}

void ExpectStarted(Ran& r, const Bytes& installer, const char* what) {
    EXPECT_TRUE(r.outcome.boxes.empty()) << what << ": " << (r.outcome.boxes.empty() ? "" : r.outcome.boxes[0].text);
    EXPECT_EQ(r.started, installer) << what;
}

void ExpectDamaged(Ran& r, const char* what) {
    ASSERT_EQ(r.outcome.boxes.size(), 1u) << what;
    EXPECT_EQ(r.outcome.boxes[0].text, kDamaged) << what;
}

// Repeats: one literal run, then the rest as long matches.
Bytes Repetitive(u32 size) {
    Bytes b(size);
    for (u32 i = 0; i < size; ++i) b[i] = u8("abcdefg"[i % 7]);
    return b;
}

TEST(Extraction, EndMarkerRightAfterTheLastByte) {
    Bytes installer = SampleInstaller(20000, 9);
    LzmaSettings s;
    s.endMarker = true;
    Bytes packed = PackLzma(installer, s);
    Package exact = PackageWith(installer, packed, u32(installer.size()));
    Ran ok = RunPackage(exact);
    ExpectStarted(ok, installer, "size equal to the data");
    Package larger = PackageWith(installer, packed, u32(installer.size()) + 1);
    Ran bad = RunPackage(larger);
    ExpectDamaged(bad, "size one larger than the data");
}

TEST(Extraction, ManyStreamStepsKeepEveryByteAndNeverMoveTheBlock) {
    // More than five of the unpacked stream's 128 KiB steps.
    Bytes installer = SampleInstaller(700 * 1024 + 13, 21);
    PackageSpec spec;
    spec.installer32 = installer;
    spec.lzma.dictionarySize = 1u << 20;
    Package p = BuildPackage(spec);
    sim::SimWindows clean;
    PlacePackage(clean, p.bytes);
    RunStubOn(clean);
    ASSERT_EQ(clean.starts.size(), 1u);
    EXPECT_EQ(clean.starts[0].image, installer);
    EXPECT_EQ(clean.blocksMoved, 0u);
    // Each reservation or commit failed in turn: where the one made up front
    // for the whole installer fails, no smaller one can hold it, and the run
    // ends for want of memory rather than moving the block later on.
    for (u32 use = 1; use <= clean.Count("VirtualAlloc"); ++use) {
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        m.FailAt("VirtualAlloc", use);
        Outcome o = RunStubOn(m);
        EXPECT_EQ(m.blocksMoved, 0u) << "VirtualAlloc #" << use;
        if (o.result.abnormal) {
            // No memory at all: a defined end, before anything reached the disk.
            EXPECT_TRUE(o.boxes.empty()) << "VirtualAlloc #" << use;
            EXPECT_EQ(m.ListFiles(), std::vector<std::string>{kStubPath}) << "VirtualAlloc #" << use;
            continue;
        }
        ASSERT_EQ(m.starts.size(), 1u) << "VirtualAlloc #" << use;
        EXPECT_EQ(m.starts[0].image, installer) << "VirtualAlloc #" << use;
    }
}

// Installer sizes on both sides of the stream's rounding edges: its 128 KiB
// capacity steps, the 64 KiB grain of reservations, and its first 1 MiB.
std::vector<u32> SizesAroundTheEdges() {
    std::vector<u32> sizes;
    for (u32 steps : {1u, 8u, 9u, 24u})
        for (i64 delta : {-1, 0, 1, 65537})
            sizes.push_back(u32(i64(steps) * StreamCapacityStep + delta));
    return sizes;
}

TEST(Extraction, OneReservationForTheWholeInstallerAtEverySizeEdge) {
    for (u32 size : SizesAroundTheEdges()) {
        Bytes installer = AsProgram(Repetitive(size));
        installer[size / 2] = 'X';  // a literal in the middle, so a lost piece shows
        PackageSpec spec;
        spec.installer32 = installer;
        Package p = BuildPackage(spec);
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(m.starts.size(), 1u) << size << (o.boxes.empty() ? "" : ": " + o.boxes[0].text);
        EXPECT_TRUE(m.starts[0].image == installer) << size;
        // One for the packed stream, one for the unpacked one.
        EXPECT_EQ(m.reservationsMade, 2u) << size;
        EXPECT_EQ(m.blocksMoved, 0u) << size;
        EXPECT_EQ(m.bytesMoved, 0u) << size;
    }
}

class ExtractionStream : public SimTest {};

TEST_F(ExtractionStream, TheUnpackedBlockStaysWhereItIsAsItGrowsToTheLastStep) {
    // The decoder's own pattern: a 128 KiB step at a time, the last one cut
    // at the size, then one byte more (a match past the size) or the size
    // itself (the trim).
    for (u32 size : SizesAroundTheEdges()) {
        for (u32 last : {size + 1, size}) {
            u32 reservations = machine.reservationsMade;
            {
                TStream unpacked;
                unpacked.ReserveAddressSpace(size + 1);
                unpacked.SetSize(i32(size < u32(StreamCapacityStep) ? size : StreamCapacityStep));
                u8* block = unpacked.Memory();
                for (u32 at = 0; at < size; at += u32(StreamCapacityStep)) {
                    u32 room = size - at < u32(StreamCapacityStep) ? size - at : StreamCapacityStep;
                    unpacked.SetSize(i32(at + room));
                    unpacked.Memory()[at + room - 1] = 1;
                    EXPECT_EQ(unpacked.Memory(), block) << size << " at " << at;
                }
                unpacked.SetSize(i32(last));
                EXPECT_EQ(unpacked.Memory(), block) << size << ", then " << last;
                EXPECT_EQ(machine.reservationsMade - reservations, 1u) << size << ", then " << last;
            }
            EXPECT_EQ(machine.blocksMoved, 0u) << size;
        }
    }
}

TEST(Extraction, WithoutEndMarker) {
    Bytes installer = SampleInstaller(50000, 4);
    Bytes packed = PackLzma(installer);
    Package p = PackageWith(installer, packed, u32(installer.size()));
    Ran r = RunPackage(p);
    ExpectStarted(r, installer, "known size");
    Package shorter = PackageWith(installer, packed, u32(installer.size()) + 1);
    Ran bad = RunPackage(shorter);
    ExpectDamaged(bad, "data ends before the size");
}

TEST(Extraction, LastMatchRunningPastTheSizeIsRefused) {
    Bytes installer = Repetitive(5000);
    Bytes packed = PackLzma(installer);
    Package p = PackageWith(installer, packed, u32(installer.size()) - 1);
    Ran r = RunPackage(p);
    ExpectDamaged(r, "match one byte past unpackedSize");
}

// Data that runs on past a size of whole 128 KiB steps: the byte past the
// size asks for one step more, which the unpacked block holds in place.
TEST(Extraction, DataPastWholeStepsIsRefusedWithoutMovingTheBlock) {
    for (u32 steps : {8u, 9u, 24u}) {
        u32 size = steps * u32(StreamCapacityStep);
        Bytes installer = AsProgram(Repetitive(size + 1000));
        Package p = PackageWith(installer, PackLzma(installer), size);
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << size;
        EXPECT_EQ(o.boxes[0].text, kDamaged) << size;
        EXPECT_EQ(o.result.exitCode, exitcode::DecodingFailed) << size;
        EXPECT_EQ(m.reservationsMade, 2u) << size;
        EXPECT_EQ(m.blocksMoved, 0u) << size;
    }
}

TEST(Extraction, SizeZeroDecodesNothing) {
    Bytes garbage = {1, 2, 3, 4, 5, 6, 7};
    Package p = PackageWith({}, garbage, 0);
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    // The empty copy is written; Windows then refuses to start a file that is
    // no program.
    const sim::SimFile* copy = m.FindFile(CopyIn(kTempFolder));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->data.empty());
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::LaunchFailed));
}

TEST(Extraction, ExtraBytesAfterTheDataPlayNoPart) {
    Bytes installer = SampleInstaller(30000, 5);
    for (bool marker : {false, true}) {
        LzmaSettings s;
        s.endMarker = marker;
        Bytes packed = PackLzma(installer, s);
        Bytes padded = packed;
        for (int i = 0; i < 100; ++i) padded.push_back(u8(i * 37));
        Package p = PackageWith(installer, padded, u32(installer.size()));
        Ran r = RunPackage(p);
        ExpectStarted(r, installer, marker ? "with end marker" : "without end marker");
    }
}

TEST(Extraction, TruncatedPackedData) {
    Bytes installer = SampleInstaller(30000, 6);
    Bytes packed = PackLzma(installer);
    packed.resize(packed.size() / 2);
    Package p = PackageWith(installer, packed, u32(installer.size()));
    Ran r = RunPackage(p);
    ExpectDamaged(r, "half of the packed data");
}

TEST(Extraction, PackedDataPastTheEndOfTheFile) {
    Package p = BuildPackage();
    p.header.installer32.packedSize = u32(p.bytes.size()) - p.header.installer32.dataOffset + 1;
    p.Store();
    Ran r = RunPackage(p);
    ExpectDamaged(r, "packedSize one past the end");
    Package huge = BuildPackage();
    huge.header.installer32.packedSize = 0x80000000u;
    huge.Store();
    Ran r2 = RunPackage(huge);
    ExpectDamaged(r2, "packedSize 2^31");
}

TEST(Extraction, UnpackedSizeOf2To31IsRefused) {
    Package p = BuildPackage();
    p.header.installer32.unpackedSize = 0x80000000u;
    p.Store();
    Ran r = RunPackage(p);
    ExpectDamaged(r, "unpackedSize 2^31");
}

// The unpacked stream grows with what is decoded, never to the size claimed:
// a package that claims far more than its data holds, even a size no stream
// can have, is refused as damaged on a 32-bit process's address space, with
// no more memory committed than its data needs.
TEST(Extraction, ClaimedSizesPastTheDataAreRefusedWithoutTheirMemory) {
    const std::pair<u32, const char*> rows[] = {{64u << 20, "64 MiB claimed"},
                                                {0x80000000u, "2^31 claimed"}};
    for (const auto& [claimed, what] : rows) {
        Package p = BuildPackage();
        p.header.installer32.unpackedSize = claimed;
        p.Store();
        sim::SimWindows m;
        m.addressSpace = sim::SimWindows::AddressSpaceOf(false);
        m.heapLimit = sim::SimWindows::LargestBlock;
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        EXPECT_FALSE(o.result.abnormal) << what;
        ASSERT_EQ(o.boxes.size(), 1u) << what;
        EXPECT_EQ(o.boxes[0].text, kDamaged) << what;
        EXPECT_LT(m.peakCommittedBytes, u64(4) << 20) << what;
    }
}

TEST(LzmaProperties, Ranges) {
    struct Row {
        u8 bytes[5];
        bool accepted;
        u32 lc, lp, pb;
    } rows[] = {
        {{93, 0, 0, 0x80, 0}, true, 3, 0, 2},
        {{224, 0, 0, 1, 0}, true, 8, 4, 4},
        {{225, 0, 0, 1, 0}, false, 0, 0, 0},
        {{0, 0, 0, 0, 0x80}, false, 0, 0, 0},
        {{0, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0, 0, 0},
    };
    for (const Row& r : rows) {
        LzmaProperties p{};
        EXPECT_EQ(ParseLzmaProperties(r.bytes, &p), r.accepted) << int(r.bytes[0]);
        if (r.accepted) {
            EXPECT_EQ((std::vector<u32>{p.lc, p.lp, p.pb}), (std::vector<u32>{r.lc, r.lp, r.pb}));
        }
    }
}

TEST(Extraction, PropertyByte0OutOfRangeAndLargeLiteralContexts) {
    Bytes installer = SampleInstaller(10000, 7);
    struct Row {
        u8 byte0;
        const char* what;
    } rows[] = {
        {225, "pb above 4"},
        // Accepted by the property ranges, but liblzma decodes at most
        // lc + lp = 4, so such a package is refused.
        {224, "lc 8, lp 4, pb 4"},
        {5, "lc 5, lp 0, pb 0"},
    };
    for (const Row& row : rows) {
        Package p = BuildPackage(PackageSpec{});
        p.header.lzmaProperties[0] = row.byte0;
        p.Store();
        Ran r = RunPackage(p);
        ExpectDamaged(r, row.what);
    }
    // The largest literal context liblzma supports decodes.
    PackageSpec spec;
    spec.installer32 = installer;
    spec.lzma.lc = 0;
    spec.lzma.lp = 4;
    spec.lzma.pb = 4;
    Package p = BuildPackage(spec);
    EXPECT_EQ(p.header.lzmaProperties[0], 216);
    Ran r = RunPackage(p);
    ExpectStarted(r, installer, "lc 0, lp 4, pb 4");
}

TEST(Extraction, DictionarySizes) {
    Package big = BuildPackage();
    StoreU32(big.header.lzmaProperties + 1, 0x80000000u);
    big.Store();
    Ran r = RunPackage(big);
    ExpectDamaged(r, "dictionary 2^31");

    // 2^31 - 1 passes the property test and then needs its whole window,
    // which this machine cannot give: the abnormal end, no box.
    Package largest = BuildPackage();
    StoreU32(largest.header.lzmaProperties + 1, 0x7FFFFFFFu);
    largest.Store();
    Ran oom = RunPackage(largest, 256u << 20);
    EXPECT_TRUE(oom.outcome.result.abnormal);
    EXPECT_NE(oom.outcome.result.exitCode, 0u);
    EXPECT_TRUE(oom.outcome.boxes.empty());

    // Below 4096 the decoder keeps a 4096-byte window and allows matches
    // that far back: such packages are accepted.
    PackageSpec spec;
    spec.installer32 = SampleInstaller(20000, 8);
    spec.lzma.dictionarySize = 4096;
    Package small = BuildPackage(spec);
    StoreU32(small.header.lzmaProperties + 1, 0);
    small.Store();
    Ran s = RunPackage(small);
    ExpectStarted(s, spec.installer32, "dictionary 0");
}

TEST(Extraction, NonzeroFirstPackedByte) {
    // An encoder always writes 0 there; liblzma refuses anything else.
    Package p = BuildPackage();
    p.bytes[p.header.installer32.dataOffset] = 1;
    p.Store();
    Ran r = RunPackage(p);
    ExpectDamaged(r, "first byte 1");
}

TEST(Extraction, DataFromTheXzCommand) {
    Bytes installer = SampleInstaller(40000, 11);
    // A folder of this run's own: test runs side by side must not share names.
    std::string dir = (std::filesystem::temp_directory_path() / "stub-xz-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string in = dir + "/in.bin", out = dir + "/out.lzma";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(installer.data()), installer.size());
    std::string cmd = "xz --format=raw --lzma1=preset=6,lc=3,lp=0,pb=2,dict=1MiB -c '" + in + "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    Bytes packed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    PackageSpec spec;
    spec.lzma.dictionarySize = 1u << 20;
    Package p = BuildPackage(spec);
    Package q = PackageWith(installer, packed, u32(installer.size()));
    std::copy(p.header.lzmaProperties, p.header.lzmaProperties + 5, q.header.lzmaProperties);
    q.Store();
    Ran r = RunPackage(q);
    ExpectStarted(r, installer, "xz --format=raw");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace stub::test

namespace stub::test {
namespace {

// Whole packages the fuzzer found where liblzma parts ways with the decoder
// contract; each pins the outcome decided for it.
Bytes ReadFinding(const char* name) {
    std::ifstream f(std::string(STUB_SOURCE_ROOT) + "/tests/fuzz/findings/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(ExtractionFindings, DataGoingOnPastTheSizeIsRefused) {
    Bytes package = ReadFinding("size-below-the-data.exe");
    ASSERT_FALSE(package.empty());
    sim::SimWindows m;
    PlacePackage(m, package);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::DamagedPackage));
}

TEST(ExtractionFindings, MatchInsideTheRoundedWindowIsAccepted) {
    Bytes package = ReadFinding("match-beyond-the-dictionary.exe");
    ASSERT_FALSE(package.empty());
    sim::SimWindows m;
    PlacePackage(m, package);
    Outcome o = RunStubOn(m);
    // Accepted: the copy is written in full. Its bytes are no program, so
    // Windows refuses the start.
    const sim::SimFile* copy = m.FindFile(CopyIn(kTempFolder));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->data.empty());
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::LaunchFailed));
}

}  // namespace
}  // namespace stub::test
