// stubsim's progress line on a terminal: nothing for the first second, then
// one line on stderr, written over in place, that a finished run clears.
#include <chrono>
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
        // The cells' own times, weighed by what each costs, where the
        // workers send them; else the rate of landing since the lap.
        double left = told_ >= 0 ? told_ : elapsed / double(done - lapDone_) * double(total - done);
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
