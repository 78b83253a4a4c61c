// stubsim's forked workers take their cells from one counter they share, so
// that each cell runs once however many workers there are. The results only
// show which cell landed first; the bytes that come back through the pipes
// show how many runs there were, as the process's own read count has them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Internal.h"
#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;

#ifdef __linux__
// The bytes this process has had from read() so far, and the length of the
// text that told it (which the next figure counts as read).
std::pair<std::uint64_t, std::size_t> BytesRead() {
    std::ifstream io("/proc/self/io");
    std::stringstream text;
    text << io.rdbuf();
    std::string all = text.str();
    std::size_t at = all.find("rchar: ");
    if (at == std::string::npos) return {0, all.size()};
    return {std::stoull(all.substr(at + 7)), all.size()};
}

TEST(StubSimWorkers, EachCellRunsOnceWhateverTheWorkers) {
    if (BytesRead().first == 0) GTEST_SKIP() << "no read count in /proc/self/io";
    Bytes package = Pack({.windows = "win7,win10"});
    std::vector<Machine> all = stubsim::MatrixCells(package, Machine{});
    ASSERT_GE(all.size(), 12u);
    std::vector<Machine> cells(all.begin(), all.begin() + 12);
    std::uint64_t once = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        once += stubsim::EncodeCell(i, stubsim::RunCell(package, cells[i])).size();
    for (unsigned workers : {2u, 4u}) {
        const stubsim::Progress none;
        auto [before, told] = BytesRead();
        std::vector<stubsim::CellResult> results = stubsim::RunCells(package, cells, workers, none, {});
        std::uint64_t after = BytesRead().first;
        EXPECT_EQ(results.size(), cells.size());
        EXPECT_EQ(after - before - told, once) << workers << " workers: every cell's result once";
    }
}
#endif

}  // namespace
