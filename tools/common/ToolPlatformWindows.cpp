// The Windows part of ToolPlatform.h.
#include "ToolPlatform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "ToolMemory.h"

namespace toolcommon {

std::FILE* OpenForReading(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"rb"); }

std::FILE* CreateNewFile(const std::filesystem::path& path) {
    int fd = ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = ::_fdopen(fd, "w+b");
    if (!file) ::_close(fd);
    return file;
}

bool SeekTo(std::FILE* file, std::uint64_t offset) { return ::_fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0; }

bool CutTo(std::FILE* file, std::uint64_t size) {
    return std::fflush(file) == 0 && ::_chsize_s(::_fileno(file), static_cast<long long>(size)) == 0;
}

bool FlushToDisk(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

bool SetMode(std::FILE*, unsigned) { return true; }

bool ErrorsGoToATerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

std::optional<std::filesystem::path> RunningProgram() {
    // Set by the C run-time's wide start-up, from the module's own file name.
    const wchar_t* self = _wpgmptr;
    if (!self || !*self) return std::nullopt;
    return std::filesystem::path(self);
}

HostMemory QueryHostMemory() {
    HostMemory host;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return host;
    // A 32-bit process has 2 or 4 GiB of its own whatever the computer has;
    // a 64-bit one some terabytes, never the nearer limit.
    host.addressSpaceLeft = status.ullAvailVirtual;
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    std::uint64_t largest = 0;
    MEMORY_BASIC_INFORMATION region;
    for (auto* at = static_cast<char*>(info.lpMinimumApplicationAddress);
         at < static_cast<char*>(info.lpMaximumApplicationAddress) && ::VirtualQuery(at, &region, sizeof region);
         at = static_cast<char*>(region.BaseAddress) + region.RegionSize)
        if (region.State == MEM_FREE) largest = std::max<std::uint64_t>(largest, region.RegionSize);
    host.largestFreePiece = largest;
    // What Windows can still commit, and what of it is not the page file.
    host.freeMemory = std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailPageFile);
    return host;
}

}  // namespace toolcommon
