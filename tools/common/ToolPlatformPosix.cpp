// The POSIX part of ToolPlatform.h.
#include "ToolPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace toolcommon {

std::FILE* OpenForReading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

std::FILE* CreateNewFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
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

}  // namespace toolcommon
