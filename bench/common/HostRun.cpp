// Resident-set figures of this process and the simulated machine's set-up.
#include "HostRun.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

namespace {

u64 StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return u64(std::stoull(line.substr(n + 1))) * 1024;  // "...  1234 kB"
    }
    return 0;
}

}  // namespace

void PrepareBenchProcess() {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool RestartPeakResident() {
    // Writing 5 restarts the peak (VmHWM) at the current resident set.
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

u64 ResidentBytes() { return StatusField("VmRSS"); }
u64 PeakResidentBytes() { return StatusField("VmHWM"); }

void PrepareMachine(stub::sim::SimWindows& machine, const Bytes& package) {
    machine.logCalls = false;
    machine.AddFile(machine.modulePath, package);
}

}  // namespace bench
