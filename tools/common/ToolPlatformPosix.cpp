// The POSIX part of ToolPlatform.h.
#include "ToolPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace toolcommon
