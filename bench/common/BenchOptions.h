// The command line that every benchmark takes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Options {
    std::string workDir;      // build/bench
    std::string stub;         // Stub32.exe, as the product is built
    // Other builds to weigh against it: a label and an exe each.
    std::vector<std::pair<std::string, std::string>> variants;
    std::string floor;        // the floor program (bench/floor), built by scripts/bench.sh
    std::string probe;        // the probe installer
    std::string winePrefix;
    std::string winePrefix64;  // the 64-bit prefix of bench_scale and bench_stubsim
    std::string windowsStubsim;  // the win64 build's stubsim.exe, for bench_stubsim
    int repeats = 5;      // native programs and the host build
    int wineRepeats = 4;  // each round under Wine takes seconds
    bool skipWine = false;
    bool verbose = false;  // every sample, not only the best
};

Options ParseOptions(int argc, char** argv);

}  // namespace bench
