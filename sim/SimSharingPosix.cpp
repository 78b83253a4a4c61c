// The shared decodes' host calls on POSIX: stubsim's workers are forked.
#include "sim/SimSharing.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace stub::sim::sharing {

namespace {
// The shared memory as a file, so that it can be mapped again elsewhere:
// one at a time, the arena's (its base, and the file behind it).
void* g_base = nullptr;
int g_file = -1;
}  // namespace

void* MapShared(std::size_t length) {
    int file = memfd_create("stubsim-decodes", MFD_CLOEXEC);
    if (file >= 0 && ftruncate(file, off_t(length)) != 0) {
        close(file);
        file = -1;
    }
    void* base = file >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, file, 0)
                           : mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        if (file >= 0) close(file);
        return nullptr;
    }
    if (!g_base && file >= 0) {
        g_base = base;
        g_file = file;
    } else if (file >= 0) {
        close(file);
    }
    return base;
}

void UnmapShared(void* base, std::size_t length) {
    munmap(base, length);
    if (base == g_base) {
        close(g_file);
        g_base = nullptr;
        g_file = -1;
    }
}

bool ViewShared(void* base, std::uint64_t offset, void* to, std::size_t length) {
    if (base != g_base || g_file < 0) return false;
    // MAP_FIXED replaces the pages there, which are this process's own.
    void* view = mmap(to, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, g_file,
                      off_t(offset));
    return view == to;
}

// Forked workers have the memory already, where this process has it.
std::uintptr_t SharedHandle() { return 0; }

void* JoinShared(std::uintptr_t, std::size_t&) { return nullptr; }

unsigned ProcessId() { return unsigned(getpid()); }

bool ProcessRuns(unsigned id) { return kill(pid_t(id), 0) == 0 || errno == EPERM; }

void PauseBriefly() {
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

}  // namespace stub::sim::sharing
