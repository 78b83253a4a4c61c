// What the shared decodes need of the host: memory that forked processes
// share, and a way to wait for another process. The host's own calls differ
// by system: SimSharingPosix.cpp and SimSharingWindows.cpp hold them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stub::sim::sharing {

// Memory that the processes forked from this one after the call share with
// it (on Windows: this process's own, zero pages until written); nullptr
// when the host has no room.
void* MapShared(std::size_t length);
void UnmapShared(void* base, std::size_t length);
// Puts a private, copy-on-write view of the shared memory's pages from
// `offset` (page-aligned) at `to` (page-aligned, length whole pages, inside
// memory this process has mapped): the same bytes without a copy until
// written. False where the host cannot; the caller copies then.
bool ViewShared(void* base, std::uint64_t offset, void* to, std::size_t length);
constexpr std::size_t kViewPage = 4096;
// Whether the workers of a matrix see what this process remembered before
// they started: forked ones do, programs started anew do not.
bool WorkersInherit();
// This process's id, whether a process of that id still runs, and a short
// wait for another process to finish its part.
unsigned ProcessId();
bool ProcessRuns(unsigned id);
void PauseBriefly();

}  // namespace stub::sim::sharing
