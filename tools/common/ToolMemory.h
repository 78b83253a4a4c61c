// Which limit stops a run that ran out of memory: this process's address
// space or the computer's free memory, named in the tools' one line, with
// the figure, so that the author knows what would help (a 64-bit tool, a
// lower limit such as ulimit -v lifted, or memory freed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace toolcommon {

struct HostMemory {
    // What is left of this process's address space, when something less
    // than the machine bounds it (a 32-bit process, ulimit -v).
    std::optional<std::uint64_t> addressSpaceLeft;
    // The largest piece of it in one, where the system tells: a block needs
    // one, and in a 32-bit process the DLLs cut the space into pieces.
    std::optional<std::uint64_t> largestFreePiece;
    std::optional<std::uint64_t> freeMemory;  // what the computer can still give
};
HostMemory QueryHostMemory();  // in ToolPlatform*.cpp

enum class MemoryLimit { AddressSpace, FreeMemory };
// The nearer of the two limits: the one that stopped the run.
MemoryLimit NearerLimit(const HostMemory& host);
// "this process's address space has 37 MiB left" (", in pieces of at most
// 1020 MiB" where it is known) or "this computer has 812 MiB of free memory"
// (without a figure when the system gives none).
std::string MemoryLimitText(const HostMemory& host);
// "37 MiB left" with its pieces, as MemoryLimitText says it.
std::string AddressSpaceLeftText(const HostMemory& host);

}  // namespace toolcommon
