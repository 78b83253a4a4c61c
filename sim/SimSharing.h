// What the shared decodes need of the host: memory that a matrix's workers
// share, and a way to wait for another process. The host's own calls differ
// by system: SimSharingPosix.cpp and SimSharingWindows.cpp hold them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stub::sim::sharing {

// Memory that the matrix's workers share with this process: on POSIX those
// forked from it after the call, on Windows those that join it by its
// handle. nullptr when the host has no room.
void* MapShared(std::size_t length);
void UnmapShared(void* base, std::size_t length);
// The handle of the memory MapShared made last, as a worker started anew
// inherits it (0: none, or workers that need none: forked ones).
std::uintptr_t SharedHandle();
// In a worker: the memory of an inherited handle, mapped whole, and its
// length; nullptr when it cannot be. UnmapShared lets it go again.
void* JoinShared(std::uintptr_t handle, std::size_t& length);
// Puts a private, copy-on-write view of the shared memory's pages from
// `offset` (page-aligned) at `to` (page-aligned, length whole pages, inside
// memory this process has mapped): the same bytes without a copy until
// written. False where the host cannot; the caller copies then.
bool ViewShared(void* base, std::uint64_t offset, void* to, std::size_t length);
constexpr std::size_t kViewPage = 4096;
// This process's id, whether a process of that id still runs, and a short
// wait for another process to finish its part.
unsigned ProcessId();
bool ProcessRuns(unsigned id);
void PauseBriefly();

}  // namespace stub::sim::sharing
