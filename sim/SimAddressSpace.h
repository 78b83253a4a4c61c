// Address-space reservations of the host process, under the simulation's
// VirtualAlloc and VirtualFree. The host's own calls differ by system:
// SimAddressSpacePosix.cpp and SimAddressSpaceWindows.cpp hold them.
#pragma once

#include <cstddef>

namespace stub::sim::addressspace {

enum class Access { None, ReadOnly, ReadWrite };

// length bytes of fresh address space, committed with `access` or only
// reserved; nullptr when the host has no room.
void* Reserve(std::size_t length, bool commit, Access access);
// Commits pages of a reservation (again) with `access`.
bool Commit(void* start, std::size_t length, Access access);
// Gives the pages back; they read as zeros when committed again.
bool Decommit(void* start, std::size_t length);
void Release(void* base, std::size_t length);

}  // namespace stub::sim::addressspace
