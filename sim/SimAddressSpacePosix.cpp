#include "sim/SimAddressSpace.h"

#include <sys/mman.h>

namespace stub::sim::addressspace {

namespace {

int Protection(Access access) {
    return access == Access::ReadWrite ? PROT_READ | PROT_WRITE : access == Access::ReadOnly ? PROT_READ : PROT_NONE;
}

}  // namespace

void* Reserve(std::size_t length, bool commit, Access access) {
    void* base = mmap(nullptr, length, commit ? Protection(access) : PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool Commit(void* start, std::size_t length, Access access) {
    return mprotect(start, length, Protection(access)) == 0;
}

bool Decommit(void* start, std::size_t length) {
    return madvise(start, length, MADV_DONTNEED) == 0 && mprotect(start, length, PROT_NONE) == 0;
}

void Release(void* base, std::size_t length) { munmap(base, length); }

}  // namespace stub::sim::addressspace
