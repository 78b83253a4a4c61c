// Shared parts of the benchmarks: files and time, samples, Wine, printing and
// the options; the processes and the installers have files of their own.
#include "BenchSupport.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "StubPack.h"
#include "package/CRC32.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

// ---- Files and time ----------------------------------------------------------

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Bytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const Bytes& bytes, bool executable) {
    std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + temp);
    }
    if (executable) chmod(temp.c_str(), 0755);
    fs::rename(temp, path);
}

bool FileExists(const std::string& path) { return !path.empty() && fs::exists(path); }
void MakeDirectories(const std::string& path) { fs::create_directories(path); }
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}
std::string Absolute(const std::string& path) { return fs::absolute(path).lexically_normal(); }
u64 FileSize(const std::string& path) { return fs::file_size(path); }

std::string WinePath(const std::string& unixPath) {
    std::string p = "Z:" + Absolute(unixPath);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// ---- Samples -------------------------------------------------------------------

double Samples::Min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Samples::Median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MedianRatio(const Samples& a, const Samples& b) {
    Samples r;
    for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        if (b.values[i] > 0) r.Add(a.values[i] / b.values[i]);
    return r.Empty() ? -1 : r.Median();
}

// ---- Wine -------------------------------------------------------------------------

bool Wine::Ready() const {
    if (prefix.empty() || !FileExists(prefix + "/system.reg") ||
        CaptureOutput({"wine", "--version"}).empty())
        return false;
    // The server that `wine` starts ends with its last program (-p0), and a
    // running one refuses a second; so the prefix's own server is ended and
    // started again to stay.
    ProcessSpec server;
    server.setEnv = {"WINEPREFIX=" + prefix};
    server.argv = {"wineserver", "-k"};
    RunProcess(server);
    server.argv = {"wineserver", "-p60"};
    RunProcess(server);
    return true;
}

ProcessResult Wine::Run(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& env,
                        const std::string& watchCreated) const {
    ProcessSpec spec;
    spec.argv = {"wine", exe};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.setEnv = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", win64 ? "WINEARCH=win64" : "WINEARCH=win32"};
    spec.setEnv.insert(spec.setEnv.end(), env.begin(), env.end());
    spec.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.watchCreated = watchCreated;
    return RunProcess(spec);
}

// ---- Printing ---------------------------------------------------------------------

std::string BuildDescription() {
    bool optimised = false, sanitized = false;
#ifdef __OPTIMIZE__
    optimised = true;
#endif
#ifdef __SANITIZE_ADDRESS__
    sanitized = true;
#endif
    if (optimised && !sanitized) return "optimised, no sanitizers";
    return std::string(sanitized ? "SANITIZERS ON" : "sanitizers off") +
           (optimised ? ", optimised" : ", NOT OPTIMISED") + ": these timings mean little";
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    if (!(in >> a >> b >> c)) return "unknown";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f on %u processors", a, b, c,
                  std::thread::hardware_concurrency());
    return text;
}

std::string FormatSeconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

std::string FormatMiB(double bytes) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f MiB", bytes / double(MiB));
    return b;
}

std::string FormatRatio(double r) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", r);
    return b;
}

void PrepareBenchProcess() {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

void PrintSamples(const Options& o, const char* what, const std::vector<double>& values) {
    if (!o.verbose) return;
    std::printf("    [%s:", what);
    for (double v : values) std::printf(" %.3f", v);
    std::printf("]\n");
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    std::string root = STUB_SOURCE_ROOT;
    o.workDir = root + "/build/bench";
    o.stub = o.workDir + "/win32-small/Stub32.exe";
    o.floor = o.workDir + "/floor/floor.exe";
    o.probe = o.workDir + "/win32-small/probe.exe";
    o.winePrefix = o.workDir + "/wineprefix";
    o.winePrefix64 = o.workDir + "/wineprefix64";
    o.windowsStubsim = root + "/build/win64/stubsim.exe";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--work") o.workDir = value();
        else if (a == "--stub") o.stub = value();
        else if (a == "--variant") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::runtime_error("--variant needs LABEL=EXE, not " + v);
            o.variants.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--floor") o.floor = value();
        else if (a == "--probe") o.probe = value();
        else if (a == "--wine-prefix") o.winePrefix = value();
        else if (a == "--wine-prefix64") o.winePrefix64 = value();
        else if (a == "--windows-stubsim") o.windowsStubsim = value();
        else if (a == "--repeats") o.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--wine-repeats") o.wineRepeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--skip-wine") o.skipWine = true;
        else if (a == "--verbose") o.verbose = true;
        else
            throw std::runtime_error("unknown option " + a +
                                     " (--work DIR --stub EXE --variant LABEL=EXE --floor EXE "
                                     "--probe EXE --wine-prefix DIR --wine-prefix64 DIR --windows-stubsim EXE --repeats N --wine-repeats N --skip-wine --verbose)");
    }
    o.workDir = Absolute(o.workDir);
    return o;
}

}  // namespace bench
