// The benchmarks' child processes: started through the shim, timed, with
// their peak memory and the moment a watched file appears.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct ProcessSpec {
    std::vector<std::string> argv;
    std::vector<std::string> setEnv;    // NAME=VALUE
    std::vector<std::string> unsetEnv;  // NAME
    std::string stdoutPath = "/dev/null";
    std::string stderrPath = "/dev/null";
    std::string cwd;
    // A file whose creation marks a moment worth timing (the installer's
    // start): its folder is watched while the process runs.
    std::string watchCreated;
};

struct ProcessResult {
    bool started = false;
    int exitCode = -1;     // -1 when killed by a signal or never started
    double seconds = 0;    // from just before the start to the reaped end
    double createdAt = -1; // seconds after the start at which watchCreated appeared
    long peakRssKb = 0;    // the process's peak resident set, its waited children's included
    // Processor time, user and system, of the process and its waited
    // children: on a busy machine a steadier measure of its own work.
    double cpuSeconds = 0;
};

ProcessResult RunProcess(const ProcessSpec& spec);
// A start without the timing, and its end: its exit code, -1 for a signal.
pid_t Spawn(const ProcessSpec& spec);
int Reap(pid_t pid, rusage* usage);
// Runs a command and returns its stdout (for version banners); empty on failure.
std::string CaptureOutput(const std::vector<std::string>& argv);

}  // namespace bench
