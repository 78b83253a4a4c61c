// The benchmarks' child processes: started through the shim, timed, their
// peak memory and the moment a watched file appears.
#include "BenchProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "BenchFiles.h"
#include "BenchSamples.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

// Notes the moment a named file appears in a folder, on a thread of its
// own, while the caller waits for the process.
class CreationWatch {
public:
    CreationWatch(const std::string& path, double origin) : origin_(origin) {
        if (path.empty()) return;
        fs::path p(path);
        name_ = p.filename();
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        if (inotify_add_watch(fd_, p.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~CreationWatch() { Stop(); }
    void SetOrigin(double origin) { origin_ = origin; }
    double Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return seenAt_;
    }

private:
    void Loop() {
        alignas(inotify_event) char buffer[4096];
        while (!stop_ && seenAt_ < 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2) <= 0) continue;
            double at = Now();
            ssize_t n = read(fd_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buffer + i);
                if (e->len && name_ == e->name) seenAt_ = at - origin_;
                i += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
    }

    std::atomic<double> origin_;
    std::string name_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<double> seenAt_{-1};
};

std::vector<std::string> ChildEnvironment(const ProcessSpec& spec) {
    std::vector<std::string> env;
    auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
               entry[name.size()] == '=';
    };
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        for (const std::string& name : spec.unsetEnv) drop = drop || named(entry, name);
        for (const std::string& set : spec.setEnv)
            drop = drop || named(entry, set.substr(0, set.find('=')));
        if (!drop) env.push_back(entry);
    }
    for (const std::string& set : spec.setEnv) env.push_back(set);
    return env;
}

// bench_spawn_shim beside this program, or "" when it is missing.
std::string ShimPath() {
    static const std::string path = [] {
        std::error_code error;
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        fs::path shim = self.parent_path() / "bench_spawn_shim";
        return !error && fs::exists(shim) ? shim.string() : std::string();
    }();
    return path;
}

}  // namespace

pid_t Spawn(const ProcessSpec& spec) {
    std::vector<std::string> env = ChildEnvironment(spec);
    std::vector<char*> argv, envp;
    for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, spec.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, spec.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int Reap(pid_t pid, rusage* usage) {
    int status = 0;
    while (wait4(pid, &status, 0, usage) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessResult RunProcess(const ProcessSpec& spec) {
    ProcessResult result;
    ProcessSpec actual = spec;
    std::string report;
    if (!ShimPath().empty()) {
        char name[] = "/tmp/bench-rusage-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            report = name;
            actual.argv.insert(actual.argv.begin(), {ShimPath(), report});
        }
    }
    // Dirty pages of earlier runs (their 64 MiB outputs) would otherwise be
    // written back during this one and slow down its own writes.
    sync();
    CreationWatch watch(spec.watchCreated, 0);
    double start = Now();
    watch.SetOrigin(start);
    pid_t pid = Spawn(actual);
    if (pid < 0) {
        watch.Stop();
        if (!report.empty()) unlink(report.c_str());
        return result;
    }
    result.exitCode = Reap(pid, nullptr);
    result.seconds = Now() - start;
    result.createdAt = watch.Stop();
    result.started = result.exitCode != 127;
    if (!report.empty()) {
        if (std::FILE* f = std::fopen(report.c_str(), "r")) {
            long kb = 0;
            int code = 0;
            double cpu = 0;
            int got = std::fscanf(f, "%ld %d %lf", &kb, &code, &cpu);
            if (got >= 2) result.peakRssKb = kb;
            if (got == 3) result.cpuSeconds = cpu;
            std::fclose(f);
        }
        unlink(report.c_str());
    }
    return result;
}

std::string CaptureOutput(const std::vector<std::string>& argv) {
    char path[] = "/tmp/bench-out-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    close(fd);
    ProcessSpec spec;
    spec.argv = argv;
    spec.stdoutPath = path;
    ProcessResult r = RunProcess(spec);
    std::string text;
    if (r.started) {
        Bytes b = ReadWholeFile(path);
        text.assign(b.begin(), b.end());
    }
    unlink(path);
    return text;
}

}  // namespace bench
