// stubsim's cells side by side on POSIX: each worker is a process of its own, forked
// from this one, so that it has its own simulated machine and its own copy
// of the stub's process-wide records, and reads the package where it lies
// (the pages are shared until written, and nothing writes them). Workers
// take the next cell from a counter they share and send each result back
// through a pipe; the results land in their cells' places, so the matrix is
// that of a serial run whatever finishes first.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "HostWorkers.h"
#include "Internal.h"

namespace stubsim {

namespace {

namespace host = stub::host;

[[noreturn]] void Work(const Bytes& package, const std::vector<Machine>& cells,
                       const std::vector<std::size_t>& order, std::atomic<std::size_t>& next,
                       int out, pid_t parent) {
    // A worker never outlives the program that started it, not even one
    // forked as that program was being killed, before it could ask.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) raise(SIGKILL);
    ServeTakenCells(
        package, cells, order, [&next] { return next.fetch_add(1); },
        [out](const std::string& bytes) { return host::WriteAll(host::Handle(out), bytes); });
    _exit(0);
}

}  // namespace

unsigned MatrixWorkers(const Bytes& package, std::size_t cells) {
    return WorkersFor(CellMemory(package, true), host::AvailableMemory(), host::Cores(), cells);
}

std::vector<CellResult> RunCells(const Bytes& package, const std::vector<Machine>& cells,
                                 unsigned workers, const Progress& progress,
                                 const std::vector<std::string>&,
                                 const std::vector<std::pair<std::size_t, CellResult>>& done,
                                 const std::function<void(double)>& timeLeft,
                                 const std::vector<std::size_t>& first,
                                 const std::function<void(std::size_t)>& lap) {
    CellLanding landing(cells.size(), progress);
    // The cells done before are what the estimate starts from.
    for (const auto& [cell, result] : done) landing.Land(cell, result);
    // Before the forks, so that every worker finds the decodes they make.
    RunFirstCells(package, cells, first, landing);
    if (lap) lap(first.size());
    const std::vector<std::size_t> order = CellOrder(cells.size(), landing.DoneCells());
    if (workers > 1 && order.size() > 1) {
        void* shared = mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) {
            auto* next = new (shared) std::atomic<std::size_t>(0);
            std::vector<pid_t> pids;
            std::vector<pollfd> pipes;
            std::vector<std::string> buffers;
            const pid_t self = getpid();
            for (unsigned w = 0; w < workers; ++w) {
                int fds[2];
                if (pipe(fds) != 0) break;
                pid_t pid = fork();
                if (pid == 0) {
                    close(fds[0]);
                    Work(package, cells, order, *next, fds[1], self);
                }
                close(fds[1]);
                if (pid < 0) {
                    close(fds[0]);
                    break;
                }
                pids.push_back(pid);
                pipes.push_back({fds[0], POLLIN, 0});
                buffers.emplace_back();
            }
            // Reckoned from the workers that did start, from now on.
            if (timeLeft && pipes.size() > 1) landing.TellTimeLeft(timeLeft, unsigned(pipes.size()));
            std::size_t open = pipes.size();
            char chunk[1 << 16];
            while (open > 0) {
                // Woken now and then with nothing new, so that a progress
                // line can count the time down.
                int ready = poll(pipes.data(), pipes.size(), 250);
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) {
                    landing.Wait();
                    continue;
                }
                for (std::size_t i = 0; i < pipes.size(); ++i) {
                    if (pipes[i].fd < 0 || !(pipes[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = read(pipes[i].fd, chunk, sizeof chunk);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        close(pipes[i].fd);
                        pipes[i].fd = -1;
                        --open;
                        landing.WorkerEnded();
                        continue;
                    }
                    buffers[i].append(chunk, std::size_t(n));
                    landing.Take(buffers[i]);
                }
            }
            for (pollfd& p : pipes)
                if (p.fd >= 0) close(p.fd);
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);  // one that stopped answering; a finished one is gone
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            munmap(shared, sizeof(std::atomic<std::size_t>));
        }
    }
    return landing.Finish(package, cells);
}

// Forked workers need no command line of their own.
std::optional<int> ServeCells(const std::vector<std::string>&) { return std::nullopt; }

}  // namespace stubsim
