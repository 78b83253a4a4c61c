// stubsim's cells side by side: how many run at once, and what one needs.
#include <gtest/gtest.h>

#include <set>

#include "Internal.h"
#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;

constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;

TEST(StubSimCells, AsManyRunAtOnceAsTheCoresAndTheMemoryAllow) {
    const struct {
        const char* what;
        std::uint64_t cell, available;
        unsigned cores;
        std::size_t cells;
        unsigned workers;
    } rows[] = {
        {"small cells: the cores", 40 * MiB, 16 * GiB, 15, 144, 15},
        {"fewer cells than cores", 40 * MiB, 16 * GiB, 15, 3, 3},
        {"large cells: what three quarters of the memory hold", 2 * GiB, 16 * GiB, 15, 144, 6},
        {"a cell larger than the memory: one at a time", 64 * GiB, 16 * GiB, 15, 144, 1},
        {"no memory figure at all: one", 40 * MiB, 0, 15, 144, 1},
        {"one core", 40 * MiB, 16 * GiB, 1, 144, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(stubsim::WorkersFor(r.cell, r.available, r.cores, r.cells), r.workers) << r.what;
}

TEST(StubSimCells, ACellNeedsItsStreamsAndItsDictionary) {
    // A package of one installer: what its header says it holds.
    auto pack = [](Bytes installer, std::uint32_t dictionary) {
        stubpack::PackageInputs in{Bytes(1024, 0), std::move(installer), std::nullopt};
        in.stub[0] = 'M', in.stub[1] = 'Z';
        stubpack::PackOptions o = stubpack::DefaultPackOptions();
        o.lzma.dictionarySize = dictionary;
        return stubpack::BuildPackage(in, o).file;
    };
    auto packedOf = [](const Bytes& file) {
        return std::uint64_t(stubsim::ReadRecords(file).header.installer32.packedSize);
    };
    Bytes noise(3000000);
    std::uint32_t x = 1;
    for (auto& b : noise) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
    const Bytes small = pack(Bytes(300000, 7), 64 * MiB), large = pack(noise, 64 * 1024);
    // A header that asks for the most of everything: each block no larger
    // than the machine gives.
    Bytes most = small;
    std::uint8_t* header = most.data() + stubsim::ReadRecords(most).locator.headerOffset;
    stub::StoreU32(header + 1, 0xFFFFFFFFu);   // the dictionary
    stub::StoreU32(header + 22, 0xFFFFFFFFu);  // the 32-bit installer, packed
    stub::StoreU32(header + 26, 0xFFFFFFFFu);  // and unpacked
    constexpr std::uint64_t kBlock = 0x7F000000u, kHeadroom = 16 * MiB;
    const struct {
        const char* what;
        const Bytes& package;
        std::uint64_t need;
    } rows[] = {
        {"the streams and the window", small, packedOf(small) + 300000 + 64 * MiB + kHeadroom},
        {"the streams and the copy being written", large, packedOf(large) + 2 * 3000000 + kHeadroom},
        {"the most of each, capped", most, 3 * kBlock + kHeadroom},
        {"no header: the headroom alone", BareStub(), kHeadroom},
    };
    for (const auto& r : rows) EXPECT_EQ(stubsim::CellMemory(r.package), r.need) << r.what;
}

// Results come from the workers in pieces of any size, in any order: each
// lands in its cell's place once; one for a cell that has landed, or for no
// cell, changes nothing; the cells none gave back run in the caller.
TEST(StubSimCells, ResultsLandInTheirCellsAndTheRestRunsHere) {
    Bytes package = Pack({.windows = "win7,win10"});
    // Four cells whose results differ, so that one in another's place shows.
    std::vector<Machine> cells;
    std::vector<stubsim::CellResult> serial;
    std::set<std::string> seen;
    for (const Machine& m : stubsim::MatrixCells(package, Machine{})) {
        stubsim::CellResult r = stubsim::RunCell(package, m);
        if (seen.insert(r.outcome + r.detail).second) {
            cells.push_back(m);
            serial.push_back(r);
        }
        if (cells.size() == 4) break;
    }
    ASSERT_EQ(cells.size(), 4u);
    const stubsim::CellResult stray{"stray", "not this cell's", true};
    std::string tail = stubsim::EncodeCell(1, serial[1]);
    tail.pop_back();
    std::string sent = stubsim::EncodeCell(2, serial[2]) + stubsim::EncodeCell(0, serial[0]) +
                       stubsim::EncodeCell(2, stray) + stubsim::EncodeCell(cells.size(), stray) +
                       stubsim::EncodeCell(std::size_t(1) << 32, stray) + tail;
    for (bool withProgress : {false, true}) {
        SCOPED_TRACE(withProgress ? "with progress" : "without");
        std::vector<std::size_t> heard;
        stubsim::Progress progress;
        if (withProgress) progress = [&](std::size_t done, std::size_t) { heard.push_back(done); };
        stubsim::CellLanding landing(cells.size(), progress);
        std::string buffer;
        for (char byte : sent) {
            buffer += byte;
            landing.Take(buffer);
        }
        EXPECT_EQ(landing.Landed(), 2u);
        EXPECT_EQ(buffer, tail) << "a part of a result waits for the rest";
        std::vector<stubsim::CellResult> results = landing.Finish(package, cells);
        ASSERT_EQ(results.size(), cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(results[i].outcome, serial[i].outcome) << i;
            EXPECT_EQ(results[i].detail, serial[i].detail) << i;
            EXPECT_EQ(results[i].noPackage, serial[i].noPackage) << i;
            EXPECT_EQ(results[i].decodeKnown, serial[i].decodeKnown) << i;
            EXPECT_EQ(results[i].decoded, serial[i].decoded) << i;
        }
        if (withProgress) {
            EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 3, 4}));
        }
    }
}

// What the time left is reckoned from: each result says whether its run
// reached the decode (of a package every allowed Windows starts: those that
// start, and one whose copy then fails), and a worker marks the first of its cells that did, sent
// through the pipe's encoding like any other field.
TEST(StubSimCells, AWorkerMarksTheCellsThatDecodeAndItsFirst) {
    Bytes package = Pack({.windows = "win7,win10"});
    std::vector<Machine> cells = stubsim::MatrixCells(package, Machine{});
    const std::vector<std::size_t> order = stubsim::CellOrder(cells.size());
    std::size_t next = 0;
    stubsim::CellLanding landing(cells.size(), {});
    stubsim::ServeTakenCells(
        package, cells, order, [&next] { return next++; },
        [&](const std::string& bytes) {
            std::string buffer = bytes;
            landing.Take(buffer);
            return buffer.empty();
        });
    ASSERT_EQ(landing.Landed(), cells.size());
    std::vector<stubsim::CellResult> results = landing.Finish(package, cells);
    std::size_t decodes = 0, firsts = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const stubsim::CellResult& r = results[order[k]];
        EXPECT_TRUE(r.decodeKnown) << order[k];
        EXPECT_EQ(r.decoded, r.started) << order[k] << ": " << r.outcome;
        EXPECT_EQ(r.firstDecode, r.decoded && decodes == 0) << order[k];
        decodes += r.decoded;
        firsts += r.firstDecode;
    }
    EXPECT_GT(decodes, 1u);
    EXPECT_LT(decodes, cells.size()) << "refused Windows end before the decode";
    EXPECT_EQ(firsts, 1u);

    // The decode made, the copy in the temporary folder fails: no start.
    Machine noTemp = OnWindows("win10");
    noTemp.tempMissing = true;
    stubsim::CellResult r = stubsim::RunCell(package, noTemp);
    EXPECT_FALSE(r.started) << r.outcome;
    EXPECT_TRUE(r.decoded) << r.outcome;
}

}  // namespace
