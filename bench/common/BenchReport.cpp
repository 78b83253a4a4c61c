// The headings and the figures' formats.
#include "BenchReport.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "BenchTypes.h"

namespace bench {

std::string BuildDescription() {
    bool optimised = false, sanitized = false;
#ifdef __OPTIMIZE__
    optimised = true;
#endif
#ifdef __SANITIZE_ADDRESS__
    sanitized = true;
#endif
    if (optimised && !sanitized) return "optimised, no sanitizers";
    return std::string(sanitized ? "SANITIZERS ON" : "sanitizers off") +
           (optimised ? ", optimised" : ", NOT OPTIMISED") + ": these timings mean little";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    if (!(in >> a >> b >> c)) return "unknown";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f on %u processors", a, b, c,
                  std::thread::hardware_concurrency());
    return text;
}

std::string FormatSeconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

std::string FormatMiB(double bytes) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f MiB", bytes / double(MiB));
    return b;
}

std::string FormatRatio(double r) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", r);
    return b;
}

void PrintSamples(const Options& o, const char* what, const std::vector<double>& values) {
    if (!o.verbose) return;
    std::printf("    [%s:", what);
    for (double v : values) std::printf(" %.3f", v);
    std::printf("]\n");
}

}  // namespace bench
