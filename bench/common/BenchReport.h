// What the benchmarks print: the headings that say how far the figures can
// be trusted, and the figures themselves.
#pragma once

#include <string>
#include <vector>

#include "BenchOptions.h"

namespace bench {

// How this program was built, for the headings: timings of a build with the
// sanitizers or without optimisation say little.
std::string BuildDescription();
// The machine's load averages (1, 5, 15 minutes) and its processor count,
// for the headings: timings on a busy machine say so.
std::string LoadAverage();

std::string FormatSeconds(double s);
std::string FormatMiB(double bytes);
std::string FormatRatio(double r);

// With --verbose, prints what and every sample in seconds.
void PrintSamples(const Options& o, const char* what, const std::vector<double>& values);

}  // namespace bench
