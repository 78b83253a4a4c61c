// The clock and the figures drawn from repeated runs.
#include "BenchSamples.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace bench {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Samples::Min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Samples::Median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MedianRatio(const Samples& a, const Samples& b) {
    Samples r;
    for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        if (b.values[i] > 0) r.Add(a.values[i] / b.values[i]);
    return r.Empty() ? -1 : r.Median();
}

}  // namespace bench
