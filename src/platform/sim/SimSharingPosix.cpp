// The shared decodes' host calls on POSIX: stubsim's workers are forked.
#include "platform/sim/SimSharing.h"

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace stub::sim::sharing {

void* MapShared(std::size_t length) {
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void UnmapShared(void* base, std::size_t length) { munmap(base, length); }

unsigned ProcessId() { return unsigned(getpid()); }

bool ProcessRuns(unsigned id) { return kill(pid_t(id), 0) == 0 || errno == EPERM; }

void PauseBriefly() {
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

}  // namespace stub::sim::sharing
