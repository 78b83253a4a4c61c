// The shared decodes' host calls for stubsim.exe, whose workers are programs
// started anew, not forks: the memory is a section backed by the page file,
// which each worker maps from the handle it inherits.
#include "sim/SimSharing.h"

#include <windows.h>

namespace stub::sim::sharing {

namespace {
// One section at a time, the arena's: its view here, and its handle.
void* g_base = nullptr;
HANDLE g_section = nullptr;
}  // namespace

void* MapShared(std::size_t length) {
    std::uint64_t wide = length;
    // Committed as the page file's, but a page costs memory only once written.
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          DWORD(wide >> 32), DWORD(wide), nullptr);
    if (!section) return nullptr;
    void* base = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, length);
    if (!base) {
        ::CloseHandle(section);
        return nullptr;
    }
    if (!g_base) {
        g_base = base;
        g_section = section;
    } else {
        ::CloseHandle(section);  // the view keeps the section alive
    }
    return base;
}

void UnmapShared(void* base, std::size_t) {
    ::UnmapViewOfFile(base);
    if (base == g_base) {
        ::CloseHandle(g_section);
        g_base = nullptr;
        g_section = nullptr;
    }
}

std::uintptr_t SharedHandle() { return reinterpret_cast<std::uintptr_t>(g_section); }

void* JoinShared(std::uintptr_t handle, std::size_t& length) {
    if (g_base || !handle) return nullptr;
    HANDLE section = reinterpret_cast<HANDLE>(handle);
    void* base = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region{};
    if (!base || ::VirtualQuery(base, &region, sizeof region) != sizeof region) {
        if (base) ::UnmapViewOfFile(base);
        return nullptr;
    }
    length = region.RegionSize;
    g_base = base;
    g_section = section;
    return base;
}

// A view cannot be put inside memory that VirtualAlloc reserved: each replay
// copies out of the shared pages instead.
bool ViewShared(void*, std::uint64_t, void*, std::size_t) { return false; }

unsigned ProcessId() { return unsigned(::GetCurrentProcessId()); }

bool ProcessRuns(unsigned id) {
    if (id == ProcessId()) return true;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(id));
    // Not to be opened: gone, unless it is merely not ours to ask about
    // (never so for a matrix's own processes), and then taken as running.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    bool runs = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return runs;
}

void PauseBriefly() { ::Sleep(1); }

}  // namespace stub::sim::sharing
