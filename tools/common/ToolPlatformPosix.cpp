// The POSIX part of ToolPlatform.h.
#include "ToolPlatform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ToolMemory.h"

namespace toolcommon {

std::FILE* OpenForReading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

std::FILE* CreateNewFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (!file) ::close(fd);
    return file;
}

bool SeekTo(std::FILE* file, std::uint64_t offset) { return ::fseeko(file, off_t(offset), SEEK_SET) == 0; }

bool CutTo(std::FILE* file, std::uint64_t size) {
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), off_t(size)) == 0;
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

bool SetMode(std::FILE* file, unsigned mode) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return ::fchmod(::fileno(file), mode_t(mode) & ~mask) == 0;
}

bool ErrorsGoToATerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::filesystem::path> RunningProgram() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

namespace {

// A figure in kB after its label in a file of /proc, in bytes.
std::optional<std::uint64_t> ProcFigure(const char* file, const std::string& label) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, label.size(), label) == 0) {
            try {
                return std::uint64_t(std::stoull(line.substr(label.size()))) * 1024;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    return std::nullopt;
}

}  // namespace

HostMemory QueryHostMemory() {
    HostMemory host;
    host.freeMemory = ProcFigure("/proc/meminfo", "MemAvailable:");
    // A 64-bit process's own space is bounded only by a limit set on it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::uint64_t used = ProcFigure("/proc/self/status", "VmSize:").value_or(0);
        host.addressSpaceLeft = used < limit.rlim_cur ? std::uint64_t(limit.rlim_cur) - used : 0;
    }
    return host;
}

}  // namespace toolcommon
