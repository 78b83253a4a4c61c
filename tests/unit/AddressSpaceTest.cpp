// The address space of the stub's 32-bit process: the simulation's model of
// it, the runs that stubsim shows ending out of memory, and the builder's
// warnings and refusals for packages that some or all Windows cannot hold.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "AddressSpace.h"
#include "Fixture.h"
#include "StubPack.h"
#include "StubSim.h"
#include "package/NoRTLStream.h"

namespace {

using stub::sim::SimWindows;
using stub::u32;
using stub::u64;

constexpr u64 MiB = 1u << 20;

// ---- The model --------------------------------------------------------------

TEST(SimAddressSpace, WindowsGivesTwoOrFourGibLessWhatTheSystemTakes) {
    EXPECT_EQ(SimWindows::AddressSpaceOf(false), 2048 * MiB);
    EXPECT_EQ(SimWindows::AddressSpaceOf(true), 4096 * MiB);
    u64 system = SimWindows::SystemAddressSpace();
    EXPECT_GT(system, 8 * MiB);  // the exe, ntdll, kernel32, user32, advapi32, shell32 ...
    EXPECT_LT(system, 128 * MiB);
    SimWindows m;
    EXPECT_EQ(m.AvailableAddressSpace(), 0u);  // not modelled
    m.addressSpace = SimWindows::AddressSpaceOf(false);
    EXPECT_EQ(m.AvailableAddressSpace(), 2048 * MiB - system);
}

class SimAddressSpaceUse : public stub::test::SimTest {};

TEST_F(SimAddressSpaceUse, ReservationsAndHeapBlocksShareTheSpaceAndGiveItBack) {
    machine.addressSpace = SimWindows::AddressSpaceOf(false);
    const u64 room = machine.AvailableAddressSpace();
    auto reserve = [&](u64 bytes) {
        return stub::Os().VirtualAlloc(nullptr, u32(bytes), stub::MemReserve, stub::PageNoAccess);
    };
    // Everything but 1 MiB in one reservation, on its 64 KiB grain.
    void* big = reserve(room - MiB);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(machine.addressSpaceInUse, room - MiB);
    void* heap = stub::Os().HeapAlloc(u32(MiB / 2));
    ASSERT_NE(heap, nullptr);
    // Half a MiB is left: a reservation of one more MiB does not fit, nor
    // does a heap block of it, and the machine says why.
    EXPECT_EQ(reserve(MiB), nullptr);
    EXPECT_TRUE(machine.outOfAddressSpace);
    EXPECT_EQ(machine.refusedAddressSpace, MiB);
    EXPECT_EQ(stub::Os().HeapAlloc(u32(MiB)), nullptr);
    EXPECT_NE(stub::Os().HeapReAlloc(heap, u32(MiB / 4)), nullptr);  // shrinking always fits
    EXPECT_EQ(stub::Os().VirtualFree(big, 0, stub::MemRelease), 1);
    EXPECT_EQ(machine.addressSpaceInUse, MiB / 4);
    void* again = reserve(room - MiB);
    EXPECT_NE(again, nullptr) << "released space is not given back";
    EXPECT_EQ(machine.peakAddressSpaceInUse, room - MiB + MiB / 2);
    stub::Os().VirtualFree(again, 0, stub::MemRelease);
    EXPECT_EQ(machine.blocksMoved, 0u);
}

TEST_F(SimAddressSpaceUse, AReleasedBlockThatANewerLargerOneReplacedCountsAsAMove) {
    auto reserve = [&](u32 bytes) {
        return static_cast<stub::u8*>(
            stub::Os().VirtualAlloc(nullptr, bytes, stub::MemReserve, stub::PageNoAccess));
    };
    auto commit = [&](stub::u8* at, u32 bytes) {
        return stub::Os().VirtualAlloc(at, bytes, stub::MemCommit, stub::PageReadWrite);
    };
    stub::u8* first = reserve(u32(MiB));
    ASSERT_NE(commit(first, 3 * 4096), nullptr);
    stub::u8* second = reserve(u32(2 * MiB));
    ASSERT_NE(commit(second, u32(MiB)), nullptr);
    stub::Os().VirtualFree(first, 0, stub::MemRelease);  // the old block, after its copy
    EXPECT_EQ(machine.blocksMoved, 1u);
    EXPECT_EQ(machine.bytesMoved, 3u * 4096);
    // An older block released after a newer one is no move.
    stub::u8* third = reserve(u32(MiB));
    ASSERT_NE(commit(third, 4096), nullptr);
    stub::Os().VirtualFree(third, 0, stub::MemRelease);
    stub::Os().VirtualFree(second, 0, stub::MemRelease);
    EXPECT_EQ(machine.blocksMoved, 1u);
}

// ---- stubsim ----------------------------------------------------------------

const stubsim::Bytes kProgram = stub::test::AsProgram(stubsim::Bytes(3000, 0x41));

// A blank stub with the 32-bit installer.
stubpack::PackageInputs InputsWith(const stubsim::Bytes& installer) {
    stubpack::PackageInputs in;
    in.stub = stubsim::Bytes(1024, 0);
    in.stub[0] = 'M';
    in.stub[1] = 'Z';
    in.installer32 = installer;
    return in;
}

// A small installer whose header claims an unpacked size of `claimed`: the
// stub reserves for that size before decoding, so the reservation decides
// the run, and where it fits, decoding ends early in the damaged box.
stubsim::Bytes PackageClaiming(u32 claimed, const char* windows) {
    stubpack::PackageInputs in = InputsWith(kProgram);
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList(windows);
    o.setBeforeCrc.push_back(
        stubpack::ParseFieldOverride("installer32.unpackedSize=" + std::to_string(claimed)));
    return stubpack::BuildPackage(in, o).file;
}

TEST(StubSimAddressSpace, TheMatrixShowsOutOfMemoryWhereTheWindowsCannotHoldThePackage) {
    // About 2,020 MiB with the packed stream and the window: more than a
    // 32-bit Windows gives, less than WOW64 does.
    stubsim::Bytes package = PackageClaiming(2118000000u, "win10");
    stubsim::Matrix matrix = stubsim::RunMatrix(package, stubsim::Machine{});
    int outOfMemory = 0;
    for (const stubsim::MatrixRow& row : matrix.rows) {
        for (const stubsim::MatrixCell& cell : row.cells) {
            if (cell.outcome.rfind("box: windows message", 0) == 0) continue;  // the gate
            if (row.bits == 32) {
                EXPECT_EQ(cell.outcome, "out of memory") << row.windows;
                EXPECT_NE(cell.detail.find("want of memory"), std::string::npos) << cell.detail;
                ++outOfMemory;
            } else {
                EXPECT_EQ(cell.outcome, "box: damaged") << row.windows;
            }
        }
    }
    EXPECT_GE(outOfMemory, 8);
    // The page gives those cells a colour of their own.
    std::string page = stubsim::FormatMatrixHtml(matrix);
    EXPECT_NE(page.find("<td class=\"o-memory\" title=\"out of memory\nthe process ends abnormally"),
              std::string::npos);
}

TEST(StubSimAddressSpace, AnOutOfMemoryRunEndsAbnormallyWithNoBoxAndNothingOnDisk) {
    stubsim::Machine m;
    m.wow64 = false;
    stubsim::Report r = stubsim::Simulate(PackageClaiming(2118000000u, "all"), m);
    EXPECT_TRUE(r.abnormal);
    EXPECT_EQ(r.exitCode, stub::StatusNoMemory);
    EXPECT_FALSE(r.box);
    EXPECT_TRUE(r.tempPath.empty());
    EXPECT_TRUE(r.memory.outOfAddressSpace);
    EXPECT_EQ(r.memory.refused, stub::StreamReservationFor(2118000001u));
    std::string text = stubsim::FormatText(r, true);
    EXPECT_NE(text.find("out of address space: a request of " + std::to_string(r.memory.refused) +
                        " bytes did not fit"),
              std::string::npos)
        << text;
}

TEST(StubSimAddressSpace, TheLogShowsOneReservationPerStreamAndNoMoveAtEverySizeEdge) {
    const u32 step = u32(stub::StreamCapacityStep);
    for (u32 size : {8 * step - 1, 8 * step, 8 * step + 1, 8 * step + 65537}) {
        stubsim::Bytes installer = kProgram;
        installer.resize(size, 0x5A);
        stubsim::Bytes package =
            stubpack::BuildPackage(InputsWith(installer), stubpack::DefaultPackOptions()).file;
        stubsim::Report r = stubsim::Simulate(package, stubsim::Machine{});
        ASSERT_TRUE(r.start) << size;
        EXPECT_EQ(r.memory.reservations, 2u) << size;
        EXPECT_EQ(r.memory.moves, 0u) << size;
        EXPECT_GE(r.memory.peakInUse, u64(size)) << size;
        std::string text = stubsim::FormatText(r, true);
        EXPECT_NE(text.find("reservations:  2, moves of a block: 0, bytes copied by moves: 0"),
                  std::string::npos)
            << text;
        EXPECT_EQ(stubsim::FormatText(r, false).find("reservations:"), std::string::npos);
        // What the machine gives is what is left beside the exe and the system's DLLs.
        const u64 gives = stub::sim::SimWindows::AddressSpaceOf(true) -
                          stub::sim::SimWindows::SystemAddressSpace();
        EXPECT_NE(text.find(" bytes at the peak, of " + std::to_string(gives) + " the machine gives"),
                  std::string::npos)
            << text;
    }
}

// ---- stubpack ---------------------------------------------------------------

struct HoldCase {
    const char* description;
    const char* windows;
    u32 packed32, unpacked32;  // 0: no 32-bit installer
    u32 packed64, unpacked64;  // 0: no 64-bit installer
    bool no64Allowed;
    std::vector<const char*> warned;  // "32-bit" / "64-bit": the Windows kinds warned of
    bool refused;
};

const HoldCase kHoldCases[] = {
    {"an ordinary installer", "all", 40 << 20, 100 << 20, 0, 0, false, {}, false},
    {"2,010 MiB: too much for 32-bit Windows, not under WOW64", "all", 1 << 20, 2010u << 20, 0, 0,
     false, {"32-bit"}, false},
    {"the same, allowed on 32-bit-only Windows alone", "win95,win98,winme,nt4,win2000", 1 << 20,
     2010u << 20, 0, 0, false, {"32-bit"}, true},
    {"incompressible, 1,000 MiB packed beside 1,000 MiB unpacked", "all", 1000u << 20,
     1000u << 20, 0, 0, false, {}, false},
    {"incompressible, 1,010 MiB beside 1,010 MiB", "all", 1010u << 20, 1010u << 20, 0, 0, false,
     {"32-bit"}, false},
    {"a 64-bit installer in one block larger than any", "all", 1 << 20, 100 << 20, 1 << 20,
     2040u << 20, false, {"64-bit"}, false},
    {"only that 64-bit installer: nowhere", "all", 0, 0, 1 << 20, 2040u << 20, false, {"64-bit"},
     true},
    {"32-bit only, refused on 64-bit Windows, too large for 32-bit", "all", 1 << 20, 2010u << 20, 0,
     0, true, {"32-bit"}, true},
    {"the same on Windows XP alone, whose x64 edition holds it", "winxp", 1 << 20, 2010u << 20, 0, 0,
     false, {"32-bit"}, false},
};

TEST(StubPackAddressSpace, WarnsForEachWindowsThatCannotHoldThePackageAndRefusesWhenNoneCan) {
    for (const HoldCase& c : kHoldCases) {
        stub::PackageHeader h{};
        const u32 dictionary = 8u << 20;
        h.lzmaProperties[0] = 93;
        for (int i = 0; i < 4; ++i) h.lzmaProperties[1 + i] = stub::u8(dictionary >> (8 * i));
        h.supportedWindows = stubpack::ParseWindowsList(c.windows);
        u32 at = 1024;
        if (c.unpacked32) h.installer32 = {at, c.packed32, c.unpacked32}, at += c.packed32;
        if (c.unpacked64) h.installer64 = {at, c.packed64, c.unpacked64}, at += c.packed64;
        if (c.no64Allowed) h.installer64.dataOffset = stub::No64BitAllowed;
        u32 crcLength = at - 1000;
        std::vector<std::string> warnings;
        std::string refusal;
        try {
            warnings = stubpack::CheckAddressSpace(h, crcLength);
        } catch (const stubpack::Error& e) {
            refusal = e.what();
        }
        EXPECT_EQ(!refusal.empty(), c.refused) << c.description << ": " << refusal;
        if (c.refused) {
            EXPECT_NE(refusal.find("no Windows the package allows can hold it"), std::string::npos);
            for (const char* kind : c.warned)
                EXPECT_NE(refusal.find(std::string("on ") + kind), std::string::npos) << refusal;
            continue;
        }
        ASSERT_EQ(warnings.size(), c.warned.size()) << c.description;
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            const std::string& w = warnings[i];
            // The Windows by name and kind, what the package needs and what they give.
            EXPECT_NE(w.find(std::string("on ") + c.warned[i] + " "), std::string::npos) << w;
            EXPECT_NE(w.find(std::string(c.warned[i]) == "32-bit" ? "gives the stub 2,018 MiB"
                                                                  : "gives the stub 4,066 MiB"),
                      std::string::npos)
                << w;
            EXPECT_NE(w.find("needs "), std::string::npos) << w;
        }
    }
}

// The line an author reads: which installer, each size in MiB rounded up,
// and the Windows by name.
TEST(StubPackAddressSpace, TheWarningNamesTheInstallerAndItsSizesInMiB) {
    auto header = [](u32 packed, u32 unpacked) {
        stub::PackageHeader h{};
        const u32 dictionary = 8u << 20;
        h.lzmaProperties[0] = 93;
        for (int i = 0; i < 4; ++i) h.lzmaProperties[1 + i] = stub::u8(dictionary >> (8 * i));
        h.supportedWindows = stubpack::ParseWindowsList("all");
        h.installer32 = {1024, packed, unpacked};
        return h;
    };
    // Its stream's reservation is 1,930 MiB exactly; the decoder's state
    // takes the need past 2,038 MiB.
    EXPECT_EQ(stubpack::CheckAddressSpace(header(100u << 20, (1930u << 20) - 1), 100u << 20),
              std::vector<std::string>{
                  "the 32-bit installer needs 2,039 MiB of address space (packed 100 MiB, window 8 MiB, unpacked "
                  "1,930 MiB), and 32-bit Windows gives the stub 2,018 MiB: on 32-bit win95,win98,winme,nt4,win2000,"
                  "winxp,vista,win7,win8,win81,win10,later the stub would end for want of memory"});
    // 64-bit Windows without a 64-bit installer runs the 32-bit one.
    try {
        stubpack::CheckAddressSpace(header(1u << 20, 2040u << 20), 1u << 20);
        ADD_FAILURE() << "no Windows can hold it";
    } catch (const stubpack::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("the 32-bit installer needs 2,"), what.rfind("the 32-bit installer needs 2,")) << what;
        EXPECT_EQ(what.find("64-bit installer"), std::string::npos) << what;
        EXPECT_NE(what.find(", in one block larger than any 2,032 MiB), and 64-bit Windows gives the stub 4,066 MiB"),
                  std::string::npos)
            << what;
    }
}

TEST(StubPackAddressSpace, TheNeedFollowsWhatTheStubHoldsAtOnce) {
    stub::InstallerVariant v{1024, 300u << 20, 900u << 20};
    const u32 dictionary = 8u << 20;
    u64 needed = stubpack::AddressSpaceNeeded(v, dictionary, 301u << 20);
    u64 held = stub::StreamReservationFor(300u << 20) + dictionary +
               stub::StreamReservationFor((900u << 20) + 1);
    EXPECT_GE(needed, held);
    EXPECT_LE(needed, held + MiB);
    // A CRC block larger than all of that is the peak, since it goes first.
    EXPECT_EQ(stubpack::AddressSpaceNeeded(v, dictionary, 1500u << 20), u64(1500u << 20));
    EXPECT_EQ(stubpack::AddressSpaceNeeded({}, dictionary, 100), 0u);
}

TEST(StubPackAddressSpace, TheBuilderChecksThePackageItsInstallersMake) {
    stubpack::PackageInputs in = InputsWith(kProgram);
    EXPECT_TRUE(stubpack::BuildPackage(in, stubpack::DefaultPackOptions()).warnings.empty());
    // A size set on purpose makes a broken package, which is not refused.
    stubsim::Bytes claimed = PackageClaiming(2118000000u, "win95");
    EXPECT_FALSE(claimed.empty());
}

}  // namespace
