// For stubsim: what its forked workers need of the host on POSIX, the cores,
// the free memory and the pipe back.
#include "HostWorkers.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

namespace stub::host {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The figure a file of /proc or /sys gives after its label, in bytes.
std::optional<std::uint64_t> ReadFigure(const char* path, const std::string& label,
                                        std::uint64_t unit) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label, 0) != 0) continue;
        try {
            return std::stoull(line.substr(label.size())) * unit;
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t AvailableMemory() {
    std::uint64_t available =
        ReadFigure("/proc/meminfo", "MemAvailable:", 1024).value_or(1024 * kMiB);
    // A container's own limit, when it has one below what the machine has.
    if (auto limit = ReadFigure("/sys/fs/cgroup/memory.max", "", 1)) {
        std::uint64_t used = ReadFigure("/sys/fs/cgroup/memory.current", "", 1).value_or(0);
        if (*limit > used) available = std::min(available, *limit - used);
    }
    return available;
}

unsigned Cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool WriteAll(Handle pipe, const std::string& bytes) {
    const int fd = int(pipe);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace stub::host
