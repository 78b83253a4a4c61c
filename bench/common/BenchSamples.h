// The clock and the repeated measurements taken with it.
#pragma once

#include <vector>

namespace bench {

double Now();  // seconds on a monotonic clock

struct Samples {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    bool Empty() const { return values.empty(); }
    // The best run: other work on the machine only ever adds time, so the
    // shortest run comes closest to what the program itself costs.
    double Min() const;
    // The middle run (the mean of the two middle ones for an even count):
    // what a user meets on a machine that is busy with other work as well.
    double Median() const;
};

// The median of per-round ratios a[i] / b[i]: runs of one round meet the
// same load, so their ratio is steadier than the ratio of two medians.
double MedianRatio(const Samples& a, const Samples& b);

}  // namespace bench
