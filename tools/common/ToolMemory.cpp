// The wording of the limit that stops a run out of memory.
#include "ToolMemory.h"

namespace toolcommon {

namespace {

std::string Mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

MemoryLimit NearerLimit(const HostMemory& host) {
    if (host.addressSpaceLeft && (!host.freeMemory || *host.addressSpaceLeft < *host.freeMemory))
        return MemoryLimit::AddressSpace;
    return MemoryLimit::FreeMemory;
}

std::string AddressSpaceLeftText(const HostMemory& host) {
    std::string text = Mib(host.addressSpaceLeft.value_or(0)) + " left";
    if (host.largestFreePiece && host.addressSpaceLeft && *host.largestFreePiece < *host.addressSpaceLeft)
        text += ", in pieces of at most " + Mib(*host.largestFreePiece);
    return text;
}

std::string MemoryLimitText(const HostMemory& host) {
    if (NearerLimit(host) == MemoryLimit::AddressSpace)
        return "this process's address space has " + AddressSpaceLeftText(host);
    if (host.freeMemory) return "this computer has " + Mib(*host.freeMemory) + " of free memory";
    return "this computer has too little free memory";
}

}  // namespace toolcommon
