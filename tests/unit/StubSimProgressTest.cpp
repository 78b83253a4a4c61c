// stubsim's progress line: silent for the first second, then cells done and
// the time left, written over in place, and cleared at the end.
#include <gtest/gtest.h>

#include <sstream>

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
