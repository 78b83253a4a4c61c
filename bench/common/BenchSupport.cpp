// Shared parts of the benchmarks; see BenchSupport.h.
#include "BenchSupport.h"

#include <dirent.h>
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

// ---- Child processes -------------------------------------------------------------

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

}  // namespace

namespace {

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

// ---- The installer and its packages ----------------------------------------------

namespace {

stubpack::LzmaSettings BenchLzmaSettings() {
    stubpack::LzmaSettings s;
    s.lc = 3;
    s.lp = 0;
    s.pb = 2;
    s.dictionarySize = kDictionarySize;
    s.preset = 6;
    // xz cannot decode raw LZMA1 without the marker; the stub accepts both.
    s.endMarker = true;
    return s;
}

std::string XzFilter(const stubpack::LzmaSettings& s) {
    return "lc=" + std::to_string(s.lc) + ",lp=" + std::to_string(s.lp) +
           ",pb=" + std::to_string(s.pb) + ",dict=" + std::to_string(*s.dictionarySize);
}

Bytes BuildInstallerBytes(const std::string& probePath) {
    Bytes out;
    out.reserve(kInstallerSize);
    if (FileExists(probePath)) out = ReadWholeFile(probePath);
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            names.push_back(entry.path());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (out.size() >= kInstallerSize) break;
            std::ifstream in(name, std::ios::binary);
            char magic[4] = {};
            if (!in.read(magic, 4) || std::memcmp(magic, "\x7f" "ELF", 4) != 0) continue;
            in.seekg(0);
            Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t take = std::min<size_t>(file.size(), kInstallerSize - out.size());
            out.insert(out.end(), file.begin(), file.begin() + std::ptrdiff_t(take));
        }
    }
    if (out.size() < kInstallerSize)
        throw std::runtime_error("not enough system binaries for a 64 MiB installer");
    return out;
}

PackedInstaller Pack(Bytes installer) {
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.lzma = BenchLzmaSettings();
    stubpack::PackageInputs inputs;
    inputs.stub = Bytes(kStubArea, 0);
    inputs.installer32 = installer;
    stubpack::Package p = stubpack::BuildPackage(inputs, options);
    PackedInstaller out;
    out.installer = std::move(installer);
    out.package = std::move(p.file);
    out.header = p.header;
    out.xzFilter = XzFilter(options.lzma);
    return out;
}

}  // namespace

namespace {

const char* const kSevenZipModule = "/usr/lib/p7zip/7zCon.sfx";

// A 7-Zip archive being packed by a child process.
struct SevenZipJob {
    pid_t pid = -1;
    std::string work, sfx, key, want;
};

std::string SevenZipKey(const Bytes& installer) {
    u32 crc = stub::ComputeCrc32(installer.data(), stub::i32(installer.size()));
    return "installer crc " + std::to_string(crc) + " dict " + std::to_string(kDictionarySize) +
           " module " + std::to_string(FileExists(kSevenZipModule) ? FileSize(kSevenZipModule) : 0) +
           "\n";
}

bool SevenZipCurrent(const SevenZipJob& job) {
    if (!FileExists(job.sfx) || !FileExists(job.key)) return false;
    Bytes k = ReadWholeFile(job.key);
    return std::string(k.begin(), k.end()) == job.want;
}

SevenZipJob StartSevenZip(const std::string& dir, const Bytes& installer) {
    SevenZipJob job;
    job.sfx = dir + "/setup-7z.sfx";
    job.key = dir + "/setup-7z.key";
    job.work = dir + "/7z-work";
    job.want = SevenZipKey(installer);
    if (!FileExists(kSevenZipModule) || SevenZipCurrent(job)) return job;
    if (CaptureOutput({"7z", "i"}).empty()) return job;
    RemoveTree(job.work);
    MakeDirectories(job.work);
    WriteWholeFile(job.work + "/installer.exe", installer, true);
    ProcessSpec spec;
    spec.argv = {"7z", "a", "-m0=LZMA", "-md=" + std::to_string(kDictionarySize) + "b",
                 std::string("-sfx") + kSevenZipModule, "setup-7z.sfx", "installer.exe"};
    spec.cwd = job.work;
    job.pid = Spawn(spec);
    return job;
}

// The archive's path, or "" when it could not be made.
std::string FinishSevenZip(SevenZipJob& job) {
    if (job.pid >= 0) {
        int code = Reap(job.pid, nullptr);
        job.pid = -1;
        if (code == 0) {
            fs::rename(job.work + "/setup-7z.sfx", job.sfx);
            chmod(job.sfx.c_str(), 0755);
            WriteWholeFile(job.key, Bytes(job.want.begin(), job.want.end()));
        }
        RemoveTree(job.work);
    }
    return SevenZipCurrent(job) ? job.sfx : "";
}

}  // namespace

Bytes PackedInstaller::RawLzma() const {
    const stub::InstallerVariant& v = header.installer32;
    return Bytes(package.begin() + v.dataOffset, package.begin() + v.dataOffset + v.packedSize);
}

PackedInstaller LargeInstaller(const std::string& workDir, const std::string& probePath) {
    std::string dir = workDir + "/data";
    MakeDirectories(dir);
    Bytes installer = BuildInstallerBytes(probePath);
    u32 crc = stub::ComputeCrc32(installer.data(), stub::i32(installer.size()));
    stubpack::LzmaSettings s = BenchLzmaSettings();
    std::string key = "installer crc " + std::to_string(crc) + " size " +
                      std::to_string(installer.size()) + " lzma " + XzFilter(s) + " preset " +
                      std::to_string(s.preset) + " end-marker " + std::to_string(s.endMarker) +
                      " stub-area " + std::to_string(kStubArea) + "\n";
    std::string keyPath = dir + "/package.key", packagePath = dir + "/package.bin";
    std::string installerPath = dir + "/installer.exe";
    if (!FileExists(installerPath) || ReadWholeFile(installerPath) != installer)
        WriteWholeFile(installerPath, installer, true);

    if (FileExists(keyPath) && FileExists(packagePath)) {
        Bytes k = ReadWholeFile(keyPath);
        Bytes package = std::string(k.begin(), k.end()) == key ? ReadWholeFile(packagePath) : Bytes();
        // A package kept from an older layout of the records is packed anew.
        if (package.size() > kStubArea + stub::PackageHeaderSize) {
            stub::PackageLocator l =
                stub::ParsePackageLocator(package.data() + stub::PackageLocatorOffset);
            bool fits = l.expectedFileSize == stub::i64(package.size()) &&
                        u64(l.headerOffset) + l.crcLength <= package.size() &&
                        l.crcLength >= stub::PackageHeaderSize;
            if (fits && stub::ComputeCrc32(package.data() + l.headerOffset, stub::i32(l.crcLength)) ==
                            l.expectedCrc) {
                PackedInstaller out;
                out.header = stub::ParsePackageHeader(package.data() + l.headerOffset);
                const stub::InstallerVariant& v = out.header.installer32;
                if (v.unpackedSize == installer.size() &&
                    u64(v.dataOffset) + v.packedSize <= package.size()) {
                    out.installer = std::move(installer);
                    out.package = std::move(package);
                    out.xzFilter = XzFilter(s);
                    return out;
                }
            }
        }
    }
    std::printf("packing the 64 MiB installer with liblzma (once; kept in %s) ...\n", dir.c_str());
    std::fflush(stdout);
    double t = Now();
    // The 7-Zip archive of the same installer packs meanwhile on other cores.
    SevenZipJob sevenZip = StartSevenZip(dir, installer);
    PackedInstaller out = Pack(std::move(installer));
    FinishSevenZip(sevenZip);
    std::printf("  packed in %.0f s\n", Now() - t);
    WriteWholeFile(packagePath, out.package);
    WriteWholeFile(keyPath, Bytes(key.begin(), key.end()));
    return out;
}

PackedInstaller SmallInstaller(const std::string& probePath) {
    Bytes installer;
    if (FileExists(probePath)) {
        installer = ReadWholeFile(probePath);
    } else {
        installer.resize(16384);
        for (size_t i = 0; i < installer.size(); ++i) installer[i] = std::uint8_t(i * 7 / 5);
    }
    return Pack(std::move(installer));
}

Bytes MakePackage(const Bytes& stubImage, const PackedInstaller& packed, PackageKind kind) {
    if (stubImage.size() > kStubArea) throw std::runtime_error("the stub is larger than 64 KiB");
    Bytes file = stubImage;
    file.resize(kStubArea, 0);
    std::memcpy(file.data() + stub::PackageLocatorOffset,
                packed.package.data() + stub::PackageLocatorOffset, stub::PackageLocatorSize);
    file.insert(file.end(), packed.package.begin() + kStubArea, packed.package.end());
    if (kind == PackageKind::BadCrc) {
        // The CRC block runs to the end, so the whole block is read and
        // checked before the run ends.
        file.back() ^= 0x01;
    }
    return file;
}

std::string SevenZipArchive(const std::string& workDir, const PackedInstaller& packed) {
    std::string dir = workDir + "/data";
    MakeDirectories(dir);
    SevenZipJob job = StartSevenZip(dir, packed.installer);
    if (job.pid >= 0) {
        std::printf("packing the 7-Zip archive (once; kept in %s) ...\n", dir.c_str());
        std::fflush(stdout);
    }
    return FinishSevenZip(job);
}

// ---- Wine -------------------------------------------------------------------------

bool Wine::Usable() const {
    return !prefix.empty() && FileExists(prefix + "/system.reg") &&
           !CaptureOutput({"wine", "--version"}).empty();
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
        else if (a == "--repeats") o.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--wine-repeats") o.wineRepeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--skip-wine") o.skipWine = true;
        else if (a == "--verbose") o.verbose = true;
        else
            throw std::runtime_error("unknown option " + a +
                                     " (--work DIR --stub EXE --variant LABEL=EXE --floor EXE "
                                     "--probe EXE --wine-prefix DIR --wine-prefix64 DIR --repeats N --wine-repeats N --skip-wine --verbose)");
    }
    o.workDir = Absolute(o.workDir);
    return o;
}

}  // namespace bench
