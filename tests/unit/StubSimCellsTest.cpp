// stubsim's cells side by side: how many run at once, and what one needs.
#include <gtest/gtest.h>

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
    stubpack::PackageInputs in{Bytes(1024, 0), Bytes(300000, 7), std::nullopt};
    in.stub[0] = 'M', in.stub[1] = 'Z';
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.lzma.dictionarySize = 64 * MiB;
    std::uint64_t need = stubsim::CellMemory(stubpack::BuildPackage(in, o).file);
    EXPECT_GE(need, 64 * MiB + 300000) << "the window and the unpacked stream";
    EXPECT_LT(need, 128 * MiB);
    // A header that asks for the most the machine gives is still a figure.
    EXPECT_GT(stubsim::CellMemory(BareStub()), 0u);
}

}  // namespace
