// stubpack's progress line: drawn over in place with "\r" and cleared to the
// end of the line, so that a shorter text leaves nothing of a longer one.
#include "Progress.h"

#include <chrono>
#include <cstdio>
#include <ostream>

namespace stubpack {

double MonotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string PackingText(std::uint64_t done, std::uint64_t total, double elapsed) {
    constexpr double kMiB = 1024.0 * 1024.0;
    char buf[96];
    unsigned percent = total ? unsigned(done * 100 / total) : 100;
    std::snprintf(buf, sizeof buf, "packing, %u %% of %.0f MiB", percent, double(total) / kMiB);
    std::string text = buf;
    // The encoder's pace is steady over an installer, so the rate so far
    // gives the rest; before any byte there is no rate to go by.
    if (done > 0 && done < total && elapsed > 0) {
        double left = elapsed / double(done) * double(total - done);
        if (left < 60)
            std::snprintf(buf, sizeof buf, ", about %.0f s left", left);
        else
            std::snprintf(buf, sizeof buf, ", about %.0f min left", left / 60);
        text += buf;
    }
    return text;
}

PackingLine::PackingLine(std::ostream& err, std::function<double()> now)
    : err_(err), now_(std::move(now)), start_(now_()) {}

PackingLine::~PackingLine() { Finish(); }

void PackingLine::Packed(std::uint64_t done, std::uint64_t total) {
    double t = now_();
    // A line a second after the start, then at most five a second.
    if (t - start_ < 1.0 || (shown_ && t - last_ < 0.2)) return;
    last_ = t;
    shown_ = true;
    err_ << "\rstubpack: " << PackingText(done, total, t - start_) << "\033[K" << std::flush;
}

void PackingLine::Finish() {
    if (shown_) err_ << "\r\033[K" << std::flush;
    shown_ = false;
}

}  // namespace stubpack
