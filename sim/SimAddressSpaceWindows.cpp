// For stubsim.exe: the host is Windows itself, whose calls are the model.
#include "sim/SimAddressSpace.h"

#include <windows.h>

namespace stub::sim::addressspace {

namespace {

DWORD Protection(Access access) {
    return access == Access::ReadWrite ? PAGE_READWRITE : access == Access::ReadOnly ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace

void* Reserve(std::size_t length, bool commit, Access access) {
    return ::VirtualAlloc(nullptr, length, commit ? MEM_RESERVE | MEM_COMMIT : MEM_RESERVE,
                          commit ? Protection(access) : PAGE_NOACCESS);
}

bool Commit(void* start, std::size_t length, Access access) {
    return ::VirtualAlloc(start, length, MEM_COMMIT, Protection(access)) != nullptr;
}

bool Decommit(void* start, std::size_t length) { return ::VirtualFree(start, length, MEM_DECOMMIT) != 0; }

void Release(void* base, std::size_t) { ::VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace stub::sim::addressspace
