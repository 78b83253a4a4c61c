// SimCodePageTables.h from tables written at build time by
// tools/codepage-tables, which asked glibc (SimCodePagesGlibc.cpp).
#include "sim/SimCodePageTables.h"

#include <algorithm>
#include <iterator>

namespace stub::sim::codepages {

namespace {

struct Entry {
    u16 index;
    u16 value;
};

#include "SimCodePageTables.inc"

}  // namespace

bool HostFill932(std::vector<u16>& pairs, std::vector<u16>& bytes) {
    for (const Entry& e : kPairs932) pairs[e.index] = e.value;
    for (const Entry& e : kBytes932) bytes[e.index] = e.value;
    return true;
}

u16 HostUpperCase(u16 c) {
    // The entries are in order of the code unit.
    auto it = std::lower_bound(std::begin(kUpperCase), std::end(kUpperCase), c,
                               [](const Entry& e, u16 unit) { return e.index < unit; });
    return it != std::end(kUpperCase) && it->index == c ? it->value : c;
}

}  // namespace stub::sim::codepages
