// stubsim's progress line: silent for the first second, then cells done and
// the time left, written over in place, and cleared at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "Internal.h"

namespace {

// Drives the progress line with a clock the test sets by hand, so nothing waits. Three lines are
// tried: one that counts cells, one that ends too early to show, and one for a single run. Each
// sits in its own block because the destructor does the clearing, and the stream is read after
// that.
TEST(StubSimProgress, ALineAfterASecondThatTheEndClears) {
    double now = 100;
    std::ostringstream err;
    {
        stubsim::ProgressLine line(err, [&now] { return now; });
        now = 100.5;
        line.Cells(3, 144);
        EXPECT_EQ(err.str(), "") << "nothing in the first second";
        now = 102;
        line.Cells(12, 144);
        // Two seconds for 12 cells is a sixth of a second each, and 132 are left: 22 s.
        EXPECT_EQ(err.str(), "\rstubsim: 12 of 144 cells, about 22 s left\033[K");
        now = 102.1;
        line.Cells(13, 144);
        EXPECT_EQ(err.str().find("13 of"), std::string::npos) << "at most five lines a second";
        now = 200;
        line.Cells(20, 144);
        // 100 seconds for 20 cells leave 124 at 5 s each: 620 s, shown as 10 minutes.
        EXPECT_NE(err.str().find("20 of 144 cells, about 10 min left"), std::string::npos);
        err.str("");
    }
    EXPECT_EQ(err.str(), "\r\033[K") << "the line is cleared";

    std::ostringstream quick;
    {
        now = 0;
        stubsim::ProgressLine line(quick, [&now] { return now; });
        now = 0.9;
        line.Cells(144, 144);
    }
    EXPECT_EQ(quick.str(), "") << "a matrix done within a second shows nothing";

    std::ostringstream run;
    {
        now = 0;
        stubsim::ProgressLine line(run, [&now] { return now; });
        now = 0.5;
        line.Running();
        now = 3.2;
        line.Running();
    }
    EXPECT_EQ(run.str(), "\rstubsim: running, 3 s\033[K\r\033[K") << "one run: the time it has taken";
}

}  // namespace

namespace {

// The matrix as the workers run it: the first decodes made before the rest
// (their cost once), then the cells in the workers' order, refused ones
// cheap and the rest dear, taken by the next free worker. From the first
// tenth of the cells on, the time the line says is left lies within a factor
// of two of the time that is.
TEST(StubSimProgress, TheTimeLeftHoldsFromTheFirstTenthOn) {
    const std::size_t total = 144;
    const unsigned workers = 8;
    const double decodes = 20;  // the first decodes, for every cell after them
    auto cost = [](std::size_t cell) {
        std::size_t row = cell / 8;
        bool refused = row < 3 || row >= 16;  // 9x and ME, and the rows at the end
        return refused ? 0.05 : 1.5;
    };
    std::vector<bool> primed(total, false);
    primed[13 * 8 + 2] = primed[13 * 8 + 6] = true;

    double now = 0;
    std::ostringstream err;
    stubsim::ProgressLine line(err, [&now] { return now; });
    // As a matrix wires it: the landing tells the line of every cell, and of
    // the time left as the cells' own times tell it.
    stubsim::Progress progress = [&line](std::size_t done, std::size_t all) { line.Cells(done, all); };
    stubsim::CellLanding landing(total, progress);
    now = decodes;
    line.Lap(2);
    landing.Land(13 * 8 + 2, {});
    landing.Land(13 * 8 + 6, {});
    landing.TellTimeLeft([&line](double left) { line.TimeLeft(left); }, workers);

    // Each worker's time when free; the cells land in the order they finish.
    std::vector<std::pair<double, std::size_t>> finish;
    std::vector<double> free(workers, decodes);
    for (std::size_t cell : stubsim::CellOrder(total, primed)) {
        auto w = std::min_element(free.begin(), free.end());
        *w += cost(cell);
        finish.emplace_back(*w, cell);
    }
    std::sort(finish.begin(), finish.end());
    const double end = finish.back().first;
    std::size_t done = 2, checked = 0;
    for (const auto& [at, cell] : finish) {
        now = at;
        ++done;
        err.str("");
        stubsim::CellResult r;
        r.seconds = cost(cell);
        landing.Land(cell, r);
        const std::string shown = err.str();
        std::size_t about = shown.find("about ");
        if (done * 10 < total || about == std::string::npos) continue;
        double said = std::stod(shown.substr(about + 6));
        if (shown.find(" min left", about) != std::string::npos) said *= 60;
        double left = end - now;
        if (left < 2) continue;  // whole seconds say too little of the last ones
        EXPECT_LE(said, 2 * left) << done << " cells done";
        EXPECT_GE(said, left / 2) << done << " cells done";
        ++checked;
    }
    EXPECT_GT(checked, 10u);
}

// Every cell once, those already done left out.
TEST(StubSimProgress, TheWorkersOrderTakesEveryCellOnce) {
    for (std::size_t total : {1u, 2u, 8u, 144u, 160u}) {
        std::vector<std::size_t> order = stubsim::CellOrder(total);
        std::sort(order.begin(), order.end());
        ASSERT_EQ(order.size(), total);
        for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(order[i], i) << total;
    }
    std::vector<bool> done(144, false);
    done[3] = done[100] = true;
    std::vector<std::size_t> order = stubsim::CellOrder(144, done);
    EXPECT_EQ(order.size(), 142u);
    EXPECT_EQ(std::count(order.begin(), order.end(), 3u), 0);
    EXPECT_NE(order[1], order[0] + 1) << "a stride, not the matrix's order";
}

}  // namespace

namespace {

// The matrix as a real package's cells cost: the refused rows and the 64-bit
// cells of a package without a 64-bit installer end at once; the others
// decode, each worker's first such cell costing more than its later ones
// (it maps the shared decode), and the first decode made before the workers
// start. The line is read as the user sees it: at every landing and at the
// landing's quarter-second wake-ups between them. Workers killed midway (for
// want of memory, say) leave the cell they held to the end, run alone.
struct Costs {
    const char* name;
    unsigned workers;
    double before, first, later;  // a decode before the workers; a worker's first; the rest
    unsigned killed = 0;          // workers killed this long after the start
    double killedAt = 0;
};

class CostedMatrix : public testing::TestWithParam<Costs> {};

TEST_P(CostedMatrix, TheTimeLeftHoldsFromTheFirstTenthOn) {
    const Costs c = GetParam();
    const std::size_t total = 144;
    auto dear = [](std::size_t cell) {
        std::size_t row = cell / 8;
        bool bits64 = cell % 8 >= 4;
        return row >= 4 && row < 16 && !bits64;
    };
    const std::size_t primedDear = 13 * 8 + 2, primedBox = 13 * 8 + 6;
    std::vector<bool> primed(total, false);
    primed[primedDear] = primed[primedBox] = true;

    double now = 0;
    std::ostringstream err;
    stubsim::ProgressLine line(err, [&now] { return now; });
    stubsim::Progress progress = [&line](std::size_t done, std::size_t all) { line.Cells(done, all); };
    stubsim::CellLanding landing(total, progress);
    auto result = [](double seconds, bool decoded, bool first) {
        stubsim::CellResult r;
        r.seconds = seconds;
        r.decodeKnown = true;
        r.decoded = decoded;
        r.firstDecode = first;
        return r;
    };
    now = c.before;
    landing.Land(primedDear, result(c.before, true, false));
    landing.Land(primedBox, result(0.001, false, false));
    landing.TellTimeLeft([&line](double left) { line.TimeLeft(left); }, c.workers,
                         [&now] { return now; });

    // Each live worker takes the next cell when free; a landing is (time,
    // cell, cost, first); no cell: a killed worker's pipe closing.
    struct Landing {
        double at;
        std::size_t cell;
        double seconds;
        bool first;
    };
    const std::size_t kNoCell = total;
    const double killedAt = c.before + c.killedAt;
    std::vector<Landing> landings;
    std::vector<std::size_t> lost;
    std::vector<double> free(c.workers, c.before);
    std::vector<bool> decodedBefore(c.workers, false);
    for (unsigned w = 0; w < c.killed; ++w) landings.push_back({killedAt, kNoCell, 0, false});
    for (std::size_t cell : stubsim::CellOrder(total, primed)) {
        std::size_t w = std::size_t(std::min_element(free.begin(), free.end()) - free.begin());
        bool first = dear(cell) && !decodedBefore[w];
        double seconds = !dear(cell) ? 0.002 : first ? c.first : c.later;
        if (dear(cell)) decodedBefore[w] = true;
        if (w < c.killed && free[w] + seconds > killedAt) {
            lost.push_back(cell);
            free[w] = 1e9;
            continue;
        }
        free[w] += seconds;
        landings.push_back({free[w], cell, seconds, first});
    }
    std::sort(landings.begin(), landings.end(),
              [](const Landing& a, const Landing& b) { return a.at < b.at; });
    // What no worker gave back runs at the end, one after another.
    double at = landings.back().at;
    for (std::size_t cell : lost) {
        at += c.later;
        landings.push_back({at, cell, 0, false});
    }
    const double end = landings.back().at;

    std::size_t done = 2, checked = 0;
    double worst = 1;
    auto check = [&](const std::string& shown) {
        std::size_t about = shown.rfind("about ");
        if (done * 10 < total || about == std::string::npos) return;
        if (c.killed && now < killedAt) return;  // no line can know of a kill to come
        double said = std::stod(shown.substr(about + 6));
        if (shown.find(" min left", about) != std::string::npos) said *= 60;
        double left = end - now;
        if (left < 2) return;  // whole seconds say too little of the last ones
        EXPECT_LE(said, 2 * left) << done << " cells done, at " << now;
        EXPECT_GE(said, left / 2) << done << " cells done, at " << now;
        worst = std::max({worst, said / left, left / std::max(said, 0.5)});
        ++checked;
    };
    double tick = c.before;
    for (const Landing& l : landings) {
        for (tick += 0.25; tick < l.at; tick += 0.25) {
            now = tick;
            err.str("");
            landing.Wait();
            check(err.str());
        }
        tick = l.at;
        now = l.at;
        err.str("");
        if (l.cell == kNoCell) {
            landing.WorkerEnded();
            landing.Wait();
        } else if (l.seconds == 0) {
            ++done;
            landing.Land(l.cell, {});
        } else {
            ++done;
            landing.Land(l.cell, result(l.seconds, dear(l.cell), l.first));
        }
        check(err.str());
    }
    EXPECT_GT(checked, 10u);
    RecordProperty("worst", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(
    StubSimProgress, CostedMatrix,
    testing::Values(Costs{"Large12Workers", 12, 2.7, 5.75, 2.3},
                    Costs{"FourWorkers", 4, 2, 6, 2},
                    Costs{"TwoWorkers", 2, 1, 2, 1},
                    Costs{"FourOf12Killed", 12, 2.7, 5.75, 2.3, 4, 7}),
    [](const testing::TestParamInfo<Costs>& info) { return std::string(info.param.name); });

}  // namespace
