// For stubsim.exe: its workers, on Windows itself.
#include "HostWorkers.h"

#include <windows.h>

#include <vector>

namespace stub::host {

namespace {

HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle Of(HANDLE h) { return reinterpret_cast<Handle>(h); }

std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The handle list of a start is Vista's: bound at run time, so that the tool
// still loads where kernel32 lacks it and there starts its workers without one.
struct AttributeCalls {
    using Initialize = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
    using Update = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                 PVOID, PSIZE_T);
    using Delete = VOID(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);
    Initialize initialize = nullptr;
    Update update = nullptr;
    Delete remove = nullptr;

    AttributeCalls() {
        HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        if (!kernel32) return;
        initialize = reinterpret_cast<Initialize>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "InitializeProcThreadAttributeList")));
        update = reinterpret_cast<Update>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "UpdateProcThreadAttribute")));
        remove = reinterpret_cast<Delete>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "DeleteProcThreadAttributeList")));
    }
    bool Present() const { return initialize && update && remove; }
};

constexpr DWORD kChunk = 1 << 16;

}  // namespace

unsigned Cores() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process) {
        unsigned n = 0;
        for (; process; process &= process - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors ? unsigned(info.dwNumberOfProcessors) : 1;
}

std::uint64_t AvailableMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    // A block Windows cannot commit fails however much is free; and what must
    // come from the page file is slow.
    return std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailPageFile);
}

std::unique_ptr<SharedMemory> SharedMemory::Create(std::size_t size) {
    std::uint64_t wide = size;
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          DWORD(wide >> 32), DWORD(wide), nullptr);
    if (!section) return nullptr;
    void* view = ::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        ::CloseHandle(section);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(
        new SharedMemory(Of(section), static_cast<std::uint8_t*>(view), size));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(Handle section, std::size_t size) {
    // A copy of the handle for each view, so that each closes its own.
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), H(section), ::GetCurrentProcess(), &own, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    void* view = ::MapViewOfFile(own, FILE_MAP_ALL_ACCESS, 0, 0, size);
    MEMORY_BASIC_INFORMATION region{};
    if (view && size == 0 && ::VirtualQuery(view, &region, sizeof region) == sizeof region)
        size = region.RegionSize;
    if (!view || size == 0) {
        if (view) ::UnmapViewOfFile(view);
        ::CloseHandle(own);
        return nullptr;
    }
    return std::unique_ptr<SharedMemory>(
        new SharedMemory(Of(own), static_cast<std::uint8_t*>(view), size));
}

SharedMemory::~SharedMemory() {
    ::UnmapViewOfFile(bytes_);
    ::CloseHandle(H(section_));
}

struct WorkerGroup::State {
    struct Worker {
        HANDLE process = nullptr, pipe = nullptr, event = nullptr;
        OVERLAPPED read{};
        bool open = false, pending = false;
        char chunk[kChunk];
    };
    HANDLE job = nullptr;
    std::vector<std::unique_ptr<Worker>> workers;
    unsigned serial = 0;

    // The next read of the worker's pipe; false when the pipe has closed.
    static bool Read(Worker& w) {
        ::ResetEvent(w.event);
        w.read = OVERLAPPED{};
        w.read.hEvent = w.event;
        // Done at once or pending, the event tells of it; only an error is
        // an answer now.
        if (!::ReadFile(w.pipe, w.chunk, kChunk, nullptr, &w.read) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        w.pending = true;
        return true;
    }

    static void Close(Worker& w) {
        if (w.pending) {
            // The read must be over before its buffer and event go.
            DWORD n;
            ::CancelIo(w.pipe);
            ::GetOverlappedResult(w.pipe, &w.read, &n, TRUE);
            w.pending = false;
        }
        if (w.pipe) ::CloseHandle(w.pipe);
        if (w.event) ::CloseHandle(w.event);
        w.pipe = w.event = nullptr;
        w.open = false;
    }
};

WorkerGroup::WorkerGroup() : state_(std::make_unique<State>()) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return;
    }
    state_->job = job;
}

WorkerGroup::~WorkerGroup() {
    if (state_->job) ::TerminateJobObject(state_->job, 1);
    for (auto& w : state_->workers) {
        State::Close(*w);
        // Gone before this returns, so that nothing of the matrix outlives it.
        ::TerminateProcess(w->process, 1);
        ::WaitForSingleObject(w->process, INFINITE);
        ::CloseHandle(w->process);
    }
    if (state_->job) ::CloseHandle(state_->job);
}

bool WorkerGroup::Start(const std::filesystem::path& program, const std::string& option,
                        const SharedMemory& shared, Handle also) {
    State& s = *state_;
    if (!s.job || s.workers.size() >= kMostWorkers || program.empty()) return false;

    auto w = std::make_unique<State::Worker>();
    std::wstring name = L"\\\\.\\pipe\\stubsim-cells-" + std::to_wstring(::GetCurrentProcessId()) +
                        L"-" + std::to_wstring(s.serial++);
    // Our own pipe or none: with one instance, made first, and its client end
    // opened here at once (a new instance listens already), no other process
    // can be at either end of it.
    w->pipe = ::CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kChunk, 0, nullptr);
    if (w->pipe == INVALID_HANDLE_VALUE) return false;
    w->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE client = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (!w->event || client == INVALID_HANDLE_VALUE) {
        State::Close(*w);
        return false;
    }
    // The sections are inheritable only for as long as a start takes.
    HANDLE section = H(shared.Section());
    ::SetHandleInformation(section, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (also) ::SetHandleInformation(H(also), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::wstring line = L"stubsim " + Widened(option + "=" + std::to_string(Of(section)) + ":" +
                                              std::to_string(Of(client)));
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start.StartupInfo;
    // No standard handles: ours may be a caller's pipe, which a worker would hold open.
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    static const AttributeCalls calls;
    std::vector<std::uint8_t> list;
    HANDLE handles[3] = {section, client, H(also)};
    const SIZE_T handleBytes = (also ? 3 : 2) * sizeof(HANDLE);
    if (calls.Present()) {
        SIZE_T size = 0;
        calls.initialize(nullptr, 1, 0, &size);
        list.resize(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
        if (calls.initialize(attributes, 1, 0, &size)) {
            if (calls.update(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handleBytes,
                             nullptr, nullptr)) {
                start.StartupInfo.cb = sizeof start;
                start.lpAttributeList = attributes;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                calls.remove(attributes);
            }
        }
    }
    PROCESS_INFORMATION process{};
    BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                    nullptr, nullptr, &start.StartupInfo, &process);
    if (start.lpAttributeList) calls.remove(start.lpAttributeList);
    ::SetHandleInformation(section, HANDLE_FLAG_INHERIT, 0);
    if (also) ::SetHandleInformation(H(also), HANDLE_FLAG_INHERIT, 0);
    ::CloseHandle(client);
    if (!started) {
        State::Close(*w);
        return false;
    }
    // Into the job before it runs a single instruction: a worker that could
    // outlive this process is not started at all.
    if (!::AssignProcessToJobObject(s.job, process.hProcess)) {
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        State::Close(*w);
        return false;
    }
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);
    w->process = process.hProcess;
    w->open = State::Read(*w);
    if (!w->open) State::Close(*w);
    s.workers.push_back(std::move(w));
    return true;
}

std::size_t WorkerGroup::Started() const { return state_->workers.size(); }

WorkerGroup::Event WorkerGroup::Wait(unsigned milliseconds, std::size_t& worker, std::string& bytes) {
    bytes.clear();
    std::vector<HANDLE> events;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < state_->workers.size(); ++i)
        if (state_->workers[i]->open) {
            events.push_back(state_->workers[i]->event);
            owners.push_back(i);
        }
    if (events.empty()) return Event::NoneOpen;
    DWORD r = ::WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, milliseconds);
    if (r == WAIT_TIMEOUT) return Event::TimedOut;
    if (r >= WAIT_OBJECT_0 + events.size()) {
        // Nothing more can be heard from any of them: the rest runs here.
        for (auto& w : state_->workers) State::Close(*w);
        return Event::NoneOpen;
    }
    worker = owners[r - WAIT_OBJECT_0];
    State::Worker& w = *state_->workers[worker];
    DWORD n = 0;
    w.pending = false;
    if (!::GetOverlappedResult(w.pipe, &w.read, &n, FALSE)) {
        State::Close(w);
        return Event::Ended;
    }
    bytes.assign(w.chunk, n);
    if (!State::Read(w)) State::Close(w);
    return Event::Bytes;
}

bool WriteAll(Handle pipe, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(H(pipe), bytes.data() + done, DWORD(bytes.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

void EndFaultsQuietly() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

void DebugNote(const std::string& ascii) { ::OutputDebugStringA(ascii.c_str()); }

}  // namespace stub::host
