// What both benchmarks share: the 64 MiB installer and its packages (built
// once and kept under the work folder, since packing 64 MiB takes a minute
// or more), timed child processes with their peak memory, Wine runs, and the
// printing of figures. Benchmarks print; they never fail on a figure.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/StubTypes.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 MiB = 1024 * 1024;
// 64 MiB and 17 KiB: not a whole number of the unpacked stream's 128 KiB
// steps, as real installers are, and in the first half of a step, where a
// stream that reserved for the size alone would outgrow its reservation.
constexpr u64 kInstallerSize = 64 * MiB + 17 * 1024;
static_assert(kInstallerSize % 131072 != 0 && kInstallerSize % 131072 < 65536);
constexpr u32 kDictionarySize = 8 * 1024 * 1024;  // liblzma's preset 6
// Every stub is padded to this length in front of the same package bytes, so
// that one packed installer serves both stub builds and the simulation. The
// padding is an overlay after the last section: Windows never maps it, and
// the stub reads nothing of its own file but the locator and the package.
constexpr u32 kStubArea = 64 * 1024;

// ---- Files and time ----------------------------------------------------------
double Now();  // seconds on a monotonic clock
Bytes ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const Bytes& bytes, bool executable = false);
bool FileExists(const std::string& path);
void MakeDirectories(const std::string& path);
void RemoveTree(const std::string& path);
std::string Absolute(const std::string& path);
// Z:\... for Wine, whose Z: drive is the Unix root.
std::string WinePath(const std::string& unixPath);
u64 FileSize(const std::string& path);

// ---- Samples -------------------------------------------------------------------
struct Samples {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    bool Empty() const { return values.empty(); }
    // The best run: other work on the machine only ever adds time, so the
    // shortest run comes closest to what the program itself costs.
    double Min() const;
    // The middle run (the mean of the two middle ones for an even count):
    // what a user meets on a machine that is busy with other work as well.
    double Median() const;
};

// The median of per-round ratios a[i] / b[i]: runs of one round meet the
// same load, so their ratio is steadier than the ratio of two medians.
double MedianRatio(const Samples& a, const Samples& b);

// ---- Child processes -------------------------------------------------------------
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

// ---- The installer and its packages ----------------------------------------------
struct PackedInstaller {
    Bytes installer;          // the unpacked bytes
    Bytes package;            // built around a blank stub of kStubArea bytes
    stub::PackageHeader header;
    std::string xzFilter;     // the same settings for xz --lzma1=
    u32 PackedSize() const { return header.installer32.packedSize; }
    Bytes RawLzma() const;    // the packed installer alone
};

// The 64 MiB installer: the probe installer first (when given), then the
// ELF files of /usr/bin and /usr/lib/x86_64-linux-gnu in name order, so
// that it packs like a real program; cut to kInstallerSize. Built and packed once
// and kept in workDir. Says on stdout what it is doing when that takes long.
PackedInstaller LargeInstaller(const std::string& workDir, const std::string& probePath);
// A small installer (the probe alone, or a few KiB) for baseline runs.
PackedInstaller SmallInstaller(const std::string& probePath);

// A package file: the stub padded to kStubArea, the locator copied in, the
// package bytes after it. BadCrc flips one bit of its last byte, which
// the CRC block covers.
enum class PackageKind { Normal, BadCrc };
Bytes MakePackage(const Bytes& stubImage, const PackedInstaller& packed, PackageKind kind);

// A 7-Zip self-extracting archive of the installer, LZMA with the same
// dictionary; built once in workDir. Empty when 7z or its module is missing.
std::string SevenZipArchive(const std::string& workDir, const PackedInstaller& packed);

// ---- Wine -------------------------------------------------------------------------
struct Wine {
    std::string prefix;  // a prefix made by scripts/bench.sh
    bool win64 = false;  // a 64-bit prefix (the 32-bit exe runs under WOW64)
    // Whether the prefix and wine are there. When they are, the prefix's
    // server is made to stay a minute past each run, so that no timed run
    // pays for starting it (each run after a pause would, others not).
    bool Ready() const;
    // `wine exe args...` with no display, so that a message box returns at
    // once (with -1), and with Wine's own messages silenced.
    ProcessResult Run(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {},
                      const std::string& watchCreated = "") const;
};

// How this program was built, for the headings: timings of a build with the
// sanitizers or without optimisation say little.
std::string BuildDescription();
// The machine's load averages (1, 5, 15 minutes) and its processor count,
// for the headings: timings on a busy machine say so.
std::string LoadAverage();

// ---- Printing ---------------------------------------------------------------------
std::string FormatSeconds(double s);
std::string FormatMiB(double bytes);
std::string FormatRatio(double r);

// The shared command line of the benchmarks.
struct Options {
    std::string workDir;      // build/bench
    std::string stub;         // Stub32.exe, as the product is built
    // Other builds to weigh against it: a label and an exe each.
    std::vector<std::pair<std::string, std::string>> variants;
    std::string floor;        // the floor program (bench/floor), built by scripts/bench.sh
    std::string probe;        // the probe installer
    std::string winePrefix;
    std::string winePrefix64;  // the 64-bit prefix of bench_scale and bench_stubsim
    std::string windowsStubsim;  // the win64 build's stubsim.exe, for bench_stubsim
    int repeats = 5;      // native programs and the host build
    int wineRepeats = 4;  // each round under Wine takes seconds
    bool skipWine = false;
    bool verbose = false;  // every sample, not only the best
};

// For a benchmark that runs the host build of the stub in its own process:
// figures show line by line as they come, and blocks above 64 KiB come from
// mmap and go back at once when freed, so that the resident set follows
// what the stub holds.
void PrepareBenchProcess();

// With --verbose, prints what and every sample in seconds.
void PrintSamples(const Options& o, const char* what, const std::vector<double>& values);
Options ParseOptions(int argc, char** argv);

}  // namespace bench
