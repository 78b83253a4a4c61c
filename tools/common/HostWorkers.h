// What stubsim needs of its host to run a matrix's cells in worker
// processes: the cores and the free memory, and a worker's pipe, on both
// systems; on Windows, which has no fork, also memory shared with the
// workers and the workers themselves. The system's own calls stay in
// HostWorkersPosix.cpp and HostWorkersWindows.cpp; here, as in the stub's
// seam, handles are integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace stub::host {

using Handle = std::uintptr_t;  // 0: none

// The cores this process may run on; the memory free for it now, in bytes:
// physical memory or what may still be committed, whichever is less.
unsigned Cores();
std::uint64_t AvailableMemory();

// In a worker: every byte into the pipe it inherited (a file descriptor on
// POSIX), or false.
bool WriteAll(Handle pipe, const std::string& bytes);

#ifdef _WIN32
// A view of memory that several processes map, zeroed when it is made.
class SharedMemory {
public:
    // Made here, to be handed to workers; null when the host has no room.
    static std::unique_ptr<SharedMemory> Create(std::size_t size);
    // Mapped in a worker, from the handle it inherited; size 0 maps it all.
    static std::unique_ptr<SharedMemory> Open(Handle section, std::size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    std::uint8_t* Bytes() const { return bytes_; }
    std::size_t Size() const { return size_; }
    Handle Section() const { return section_; }

private:
    SharedMemory(Handle section, std::uint8_t* bytes, std::size_t size)
        : section_(section), bytes_(bytes), size_(size) {}
    Handle section_;
    std::uint8_t* bytes_;
    std::size_t size_;
};

// Worker processes: `program` (this one) started again, without a window, with a
// command line of one argument, option + "=SECTION:PIPE", the handle values
// of the shared memory and of the write end of the worker's own pipe, and
// no other handle of this process but `also` (another section, whose value
// the caller hands over in the shared memory; 0: none). They end when the group is destroyed,
// and with this process however it ends.
class WorkerGroup {
public:
    // No more than the host can wait for at once.
    static constexpr std::size_t kMostWorkers = 64;

    WorkerGroup();
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // False when this one could not be started so that it ends with the group.
    bool Start(const std::filesystem::path& program, const std::string& option,
               const SharedMemory& shared, Handle also = 0);
    std::size_t Started() const;
    // Waits up to `milliseconds` for any worker's pipe: Bytes, with what came
    // in `bytes` and the worker's index in `worker`; Ended when that worker's
    // pipe closed, all it sent read (it has ended, or is ending); TimedOut;
    // NoneOpen once every pipe has closed.
    enum class Event { Bytes, Ended, TimedOut, NoneOpen };
    Event Wait(unsigned milliseconds, std::size_t& worker, std::string& bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// In a worker: a fault ends the process without the system's error box.
void EndFaultsQuietly();
// A line for a debugger's log (the system's debug output), never the user's.
void DebugNote(const std::string& ascii);
#endif

}  // namespace stub::host
