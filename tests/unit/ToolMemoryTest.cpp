// The limit that the tools name when a run runs out of memory.
#include <gtest/gtest.h>

#include "ToolMemory.h"

namespace {

using toolcommon::HostMemory;
using toolcommon::MemoryLimit;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ToolMemory, TheNearerLimitIsNamedWithItsFigure) {
    const struct {
        const char* what;
        HostMemory host;
        MemoryLimit limit;
        const char* text;
    } rows[] = {
        {"a 64-bit process on Linux: no limit of its own", {std::nullopt, std::nullopt, 812 * kMiB}, MemoryLimit::FreeMemory,
         "this computer has 812 MiB of free memory"},
        {"a 32-bit process with plenty free", {1300 * kMiB, std::nullopt, 21000 * kMiB}, MemoryLimit::AddressSpace,
         "this process's address space has 1300 MiB left"},
        {"a 32-bit process whose space lies in pieces", {4085 * kMiB, 1020 * kMiB, 21000 * kMiB},
         MemoryLimit::AddressSpace, "this process's address space has 4085 MiB left, in pieces of at most 1020 MiB"},
        {"ulimit -v below the free memory", {37 * kMiB, std::nullopt, 9000 * kMiB}, MemoryLimit::AddressSpace,
         "this process's address space has 37 MiB left"},
        {"a 64-bit process on Windows: terabytes of its own", {128ull << 40, 100ull << 40, 500 * kMiB}, MemoryLimit::FreeMemory,
         "this computer has 500 MiB of free memory"},
        {"a limit, and no figure of free memory", {37 * kMiB, std::nullopt, std::nullopt}, MemoryLimit::AddressSpace,
         "this process's address space has 37 MiB left"},
        {"no figures at all", {std::nullopt, std::nullopt, std::nullopt}, MemoryLimit::FreeMemory,
         "this computer has too little free memory"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toolcommon::NearerLimit(r.host), r.limit) << r.what;
        EXPECT_EQ(toolcommon::MemoryLimitText(r.host), r.text) << r.what;
    }
}

TEST(ToolMemory, ThisProcessHasFiguresOfItsOwn) {
    HostMemory host = toolcommon::QueryHostMemory();
    ASSERT_TRUE(host.freeMemory.has_value());
    EXPECT_GT(*host.freeMemory, 0u);
}

}  // namespace
