// stubsim's progress line on a terminal: nothing for the first second, then
// one line on stderr, written over in place, that a finished run clears.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "Internal.h"

namespace stubsim {

double MonotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

ProgressLine::ProgressLine(std::ostream& err, std::function<double()> now)
    : err_(err), now_(std::move(now)), start_(now_()), lapAt_(start_) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Show(const std::string& text) {
    double t = now_();
    // A line a second after the start, then at most five a second.
    if (t - start_ < 1.0 || (shown_ && t - last_ < 0.2)) return;
    last_ = t;
    shown_ = true;
    err_ << "\rstubsim: " << text << "\033[K" << std::flush;
}

void ProgressLine::Cells(std::size_t done, std::size_t total) {
    double elapsed = now_() - lapAt_;
    std::string text = std::to_string(done) + " of " + std::to_string(total) + " cells";
    if (done > lapDone_ && done < total) {
        double left = elapsed / double(done - lapDone_) * double(total - done);
        // The rate of landing lags while each worker holds its first cell, so
        // that it says too much at first; the cells' own times lean to the
        // quick ones, which land first, and say too little. Both come right
        // as the cells land: their geometric mean holds from early on.
        if (told_ >= 0) left = std::sqrt(left * told_);
        char buf[48];
        if (left < 60)
            std::snprintf(buf, sizeof buf, ", about %.0f s left", left);
        else
            std::snprintf(buf, sizeof buf, ", about %.0f min left", left / 60);
        text += buf;
    }
    Show(text);
}

void ProgressLine::Lap(std::size_t done) {
    lapAt_ = now_();
    lapDone_ = done;
}

void ProgressLine::Running() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "running, %.0f s", now_() - start_);
    Show(buf);
}

void ProgressLine::Finish() {
    if (shown_) err_ << "\r\033[K" << std::flush;
    shown_ = false;
}

}  // namespace stubsim
