// One Wine prefix that the benchmarks run programs in, without a display.
#pragma once

#include <string>
#include <vector>

#include "BenchProcesses.h"

namespace bench {

// Z:\... for Wine, whose Z: drive is the Unix root.
std::string WinePath(const std::string& unixPath);

struct Wine {
    std::string prefix;  // a prefix made by scripts/bench.sh
    bool win64 = false;  // a 64-bit prefix (the 32-bit exe runs under WOW64)
    // Whether the prefix and wine are there. When they are, the prefix's
    // server is made to stay a minute past each run, so that no timed run
    // pays for starting it (each run after a pause would, others not).
    bool Ready() const;
    // `wine exe args...` with no display, so that a message box returns at
    // once (with -1), and with Wine's own messages silenced.
    ProcessResult Run(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::string& watchCreated = "") const;
};

}  // namespace bench
