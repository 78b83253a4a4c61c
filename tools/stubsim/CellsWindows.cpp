// stubsim's cells side by side on Windows, which has no fork: each worker is
// this program started again with the hidden worker option, so that it has
// its own simulated machine and its own copy of the stub's process-wide
// records. What it rebuilds the cells from, the command line and the
// package's bytes as this process read them, comes in memory shared with it,
// beside the counter from which the workers take the next cell; a file
// changed meanwhile changes no cell. The decodes are this process's too:
// each worker maps the memory that holds them from a handle it inherits, so
// that an installer is decoded once for the whole matrix and held once, by
// the first cell that reaches its decode (here, while the workers start, or
// in any of them). Each result comes back through the
// worker's own pipe and lands in its cell's place, so the matrix is that of
// a serial run whatever finishes first.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Internal.h"
#include "sim/SimDecodes.h"
#include "ToolPlatform.h"
#include "HostWorkers.h"

namespace stubsim {

namespace {

namespace host = stub::host;

constexpr const char* kWorkerOption = "--cells-worker";

// At the front of the shared memory; the arguments (each its length and its
// bytes), the package and a byte for each cell (1: done before the workers
// started, not to be run again) follow it.
struct Head {
    std::uint64_t mark;
    std::atomic<std::uint32_t> next;  // the next cell a worker takes
    std::uint32_t cells;
    std::uint64_t argumentBytes, packageBytes;
    std::uint64_t decodes;  // the shared decodes' handle, inherited; 0: none
};
// Two processes count on it: no lock may live in either.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
// Memory that is not this program's own, handed over by mistake, is not taken for it.
constexpr std::uint64_t kMark = 0x5354554253494D31;

// Starts the workers, runs the first cells here meanwhile (runFirst), and
// lands what the workers send until every pipe has closed; returns how many
// started, and in fromWorkers how many cells they gave. The group ends them
// all on the way out.
std::size_t RunWorkers(const Bytes& package, std::size_t cells, unsigned workers,
                       const std::vector<std::string>& commandLine, CellLanding& landing,
                       const std::vector<std::size_t>& first, const std::function<void()>& runFirst,
                       std::size_t& fromWorkers) {
    std::string arguments;
    for (const std::string& a : commandLine) PutText(arguments, a);
    auto shared = host::SharedMemory::Create(sizeof(Head) + arguments.size() + package.size() + cells);
    if (!shared) return 0;
    const host::Handle decodes = stub::sim::SharedDecodes::ForWorkers();
    new (shared->Bytes()) Head{kMark, {0}, std::uint32_t(cells), arguments.size(), package.size(), decodes};
    std::uint8_t* rest = shared->Bytes() + sizeof(Head);
    std::memcpy(rest, arguments.data(), arguments.size());
    if (!package.empty()) std::memcpy(rest + arguments.size(), package.data(), package.size());
    std::uint8_t* done = rest + arguments.size() + package.size();
    for (std::size_t cell = 0; cell < cells; ++cell) done[cell] = landing.Done(cell) ? 1 : 0;
    for (std::size_t cell : first)
        if (cell < cells) done[cell] = 1;

    std::optional<std::filesystem::path> self = toolcommon::RunningProgram();
    if (!self) return 0;
    host::WorkerGroup group;
    for (unsigned w = 0; w < workers; ++w)
        if (!group.Start(*self, kWorkerOption, *shared, decodes)) break;
    // While the workers start (a program's start is slow on Windows), the
    // first cells make the decodes here; a worker that reaches one of them
    // meanwhile waits for it.
    runFirst();
    const std::size_t before = landing.Landed();
    std::vector<std::string> buffers(group.Started());
    std::string chunk;
    for (;;) {
        std::size_t worker = 0;
        // Woken now and then with nothing new, so that a progress line can
        // count the time down.
        host::WorkerGroup::Event event = group.Wait(250, worker, chunk);
        if (event == host::WorkerGroup::Event::NoneOpen) break;
        if (event == host::WorkerGroup::Event::TimedOut) {
            landing.Wait();
        } else if (event == host::WorkerGroup::Event::Bytes) {
            buffers[worker] += chunk;
            landing.Take(buffers[worker]);
        } else if (event == host::WorkerGroup::Event::Ended) {
            landing.WorkerEnded();
        }
    }
    fromWorkers = landing.Landed() - before;
    return group.Started();
}

// The worker's whole life once the shared memory is known to be a matrix's.
int Serve(Head& head, host::Handle section, host::Handle pipe) {
    Bytes package;
    std::vector<std::string> args;
    std::vector<bool> done;
    {
        // The whole of it only as long as the copy takes.
        auto whole = host::SharedMemory::Open(section, 0);
        std::uint64_t needed = sizeof(Head) + head.argumentBytes + head.packageBytes + head.cells;
        if (!whole || whole->Size() < needed) return 1;
        const std::uint8_t* rest = whole->Bytes() + sizeof(Head);
        const std::string arguments(reinterpret_cast<const char*>(rest), head.argumentBytes);
        for (std::size_t at = 0; at < arguments.size();) {
            if (!TakeText(arguments, at, args.emplace_back())) return 1;
        }
        rest += head.argumentBytes;
        package.assign(rest, rest + head.packageBytes);
        rest += head.packageBytes;
        done.assign(rest, rest + head.cells);
    }
    std::optional<Machine> base = MatrixMachine(args);
    if (!base) return 1;
    std::vector<Machine> cells = MatrixCells(package, *base);
    // Cells other than the caller's would land in the wrong places.
    if (cells.size() != head.cells) return 1;
    // The matrix's decodes; without them (the handle could not be mapped)
    // this worker's own, made once for all its cells.
    std::optional<stub::sim::SharedDecodes> decodes;
    if (head.decodes) decodes.emplace(stub::sim::SharedDecodes::Joining{head.decodes});
    if (!decodes || !decodes->Active()) {
        decodes.reset();
        decodes.emplace(DecodeRoom(package));
    }
    ServeTakenCells(
        package, cells, CellOrder(cells.size(), done), [&head] { return std::size_t(head.next.fetch_add(1)); },
        [pipe](const std::string& bytes) { return host::WriteAll(pipe, bytes); });
    return 0;
}

bool ParseHandle(const std::string& text, host::Handle& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
        return false;
    out = host::Handle(std::strtoull(text.c_str(), nullptr, 10));
    return out != 0;
}

}  // namespace

unsigned MatrixWorkers(const Bytes& package, std::size_t cells) {
    // Unlike a forked one, each worker holds a copy of the package of its own.
    unsigned workers = WorkersFor(CellMemory(package) + package.size(), host::AvailableMemory(),
                                  host::Cores(), cells);
    return unsigned(std::min<std::size_t>(workers, host::WorkerGroup::kMostWorkers));
}

std::vector<CellResult> RunCells(const Bytes& package, const std::vector<Machine>& cells,
                                 unsigned workers, const Progress& progress,
                                 const std::vector<std::string>& commandLine,
                                 const std::vector<std::pair<std::size_t, CellResult>>& done,
                                 const std::function<void(double)>& timeLeft,
                                 const std::vector<std::size_t>& first,
                                 const std::function<void(std::size_t)>& lap) {
    CellLanding landing(cells.size(), progress);
    for (const auto& [cell, result] : done) landing.Land(cell, result);
    bool firstRun = false;
    auto runFirst = [&] {
        if (firstRun) return;
        firstRun = true;
        RunFirstCells(package, cells, first, landing);
        if (lap) lap(first.size());
        // Reckoned from the first cells' decodes on, as on POSIX.
        if (timeLeft && workers > 1) landing.TellTimeLeft(timeLeft, workers);
    };
    std::size_t started = 0, fromWorkers = 0;
    if (workers > 1 && cells.size() > 1 && !commandLine.empty())
        started = RunWorkers(package, cells.size(), workers, commandLine, landing, first, runFirst, fromWorkers);
    // Where no worker could start, the first cells run here all the same.
    runFirst();
    std::vector<CellResult> results = landing.Finish(package, cells);
    // For whoever watches the system's debug output: where the cells ran,
    // those run here first to make the decodes counted apart.
    host::DebugNote("stubsim --matrix: " + std::to_string(cells.size()) + " cells, " +
                    std::to_string(first.size()) + " first, " + std::to_string(started) +
                    " workers, " + std::to_string(fromWorkers) + " from them, " +
                    std::to_string(cells.size() - done.size() - first.size() - fromWorkers) + " here\n");
    return results;
}

std::optional<int> ServeCells(const std::vector<std::string>& args) {
    const std::string prefix = std::string(kWorkerOption) + "=";
    if (args.size() != 1 || args[0].rfind(prefix, 0) != 0) return std::nullopt;
    std::string value = args[0].substr(prefix.size());
    std::size_t colon = value.find(':');
    host::Handle section = 0, pipe = 0;
    if (colon == std::string::npos || !ParseHandle(value.substr(0, colon), section) ||
        !ParseHandle(value.substr(colon + 1), pipe))
        return std::nullopt;
    // Not started by a matrix: to whoever typed it, the option does not exist.
    auto head = host::SharedMemory::Open(section, sizeof(Head));
    if (!head) return std::nullopt;
    Head& h = *reinterpret_cast<Head*>(head->Bytes());
    if (h.mark != kMark) return std::nullopt;
    host::EndFaultsQuietly();
    return Serve(h, section, pipe);
}

}  // namespace stubsim
