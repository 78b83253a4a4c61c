// stubpack's progress line on a terminal: nothing for the first second, then
// one line on stderr, written over in place, with the share of the
// installers packed and the time left, cleared when packing ends.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace stubpack {

double MonotonicSeconds();

class PackingLine {
public:
    explicit PackingLine(std::ostream& err, std::function<double()> now = MonotonicSeconds);
    ~PackingLine();
    PackingLine(const PackingLine&) = delete;
    PackingLine& operator=(const PackingLine&) = delete;

    // Bytes of the installers read so far, of all of them.
    void Packed(std::uint64_t done, std::uint64_t total);
    // Clears the line, if one was shown.
    void Finish();

private:
    std::ostream& err_;
    std::function<double()> now_;
    double start_, last_ = 0;
    bool shown_ = false;
};

// "37 % of 512 MiB, about 2 min left": the time left from the rate so far.
std::string PackingText(std::uint64_t done, std::uint64_t total, double elapsed);

}  // namespace stubpack
