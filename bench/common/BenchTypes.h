// The benchmarks' byte buffers and integer widths.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 MiB = 1024 * 1024;

}  // namespace bench
