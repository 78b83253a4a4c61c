// The shared decodes' host calls for stubsim.exe, whose workers are programs
// started anew, not forks: what one of them decodes stays its own.
#include "sim/SimSharing.h"

#include <windows.h>

namespace stub::sim::sharing {

void* MapShared(std::size_t length) {
    return ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapShared(void* base, std::size_t) { ::VirtualFree(base, 0, MEM_RELEASE); }

bool ViewShared(void*, std::uint64_t, void*, std::size_t) { return false; }

bool WorkersInherit() { return false; }

unsigned ProcessId() { return unsigned(::GetCurrentProcessId()); }

bool ProcessRuns(unsigned id) { return id == ProcessId(); }

void PauseBriefly() { ::Sleep(1); }

}  // namespace stub::sim::sharing
