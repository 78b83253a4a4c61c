// bench_stubsim: what stubsim costs on packages of real sizes. For a 3 MiB
// installer of random bytes, the 64 MiB installer of the other benchmarks,
// and 512 MiB of it over again, it times one whole run, one run that the
// version gate refuses, and the matrix of 144 runs, each as a process of
// the release stubsim, beside xz decoding the same packed data (and zlib's
// CRC of the same block). Then the same whole run and matrix of the win64
// build's stubsim.exe under Wine's 64-bit prefix, against the Linux tool's in
// the same rounds. The packages are packed once into <work>/stubsim and
// kept. It prints; it never fails on a figure.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "BenchFiles.h"
#include "BenchInstallers.h"
#include "BenchOptions.h"
#include "BenchProcesses.h"
#include "BenchReport.h"
#include "BenchSamples.h"
#include "StubPack.h"
#include "BenchTypes.h"
#include "BenchWine.h"

namespace {

using namespace bench;

struct Size {
    const char* name;
    u64 bytes;
    u32 preset;  // 512 MiB at preset 6 would take some ten minutes to pack
};

const Size kSizes[] = {{"3 MiB", 3 * MiB, 6}, {"64 MiB", 64 * MiB, 6}, {"512 MiB", 512 * MiB, 1}};

// Random bytes behind the headers Windows looks at before a start.
Bytes RandomInstaller(u64 size) {
    Bytes b(size);
    u32 x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = std::uint8_t(x >> 23);
    }
    std::fill(b.begin(), b.begin() + 0x58, 0);
    b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40, b[0x40] = 'P', b[0x41] = 'E';
    b[0x44] = 0x4C, b[0x45] = 0x01;
    return b;
}

struct Built {
    std::string package, raw, filter;
    u64 packed = 0, crcStart = 0, crcLength = 0;
};

// The package: the product's stub when built (its manifest counts), the
// installer as the 32-bit one, every Windows but 9x and ME allowed; with an
// end marker, so that xz ends its decoding without complaint.
Built Package(const Options& o, const Size& size, const PackedInstaller& large) {
    std::string dir = o.workDir + "/stubsim";
    MakeDirectories(dir);
    Built b;
    std::string tag = std::string(size.name).substr(0, std::string(size.name).find(' '));
    b.package = dir + "/package-" + tag + ".exe";
    b.raw = dir + "/installer-" + tag + ".lzma";
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.supportedWindows = stubpack::ParseWindowsList("nt4,win2000,winxp,vista,win7,win8,win81,win10,later");
    options.lzma.preset = size.preset;
    options.lzma.endMarker = true;
    if (!FileExists(b.package)) {
        std::printf("packing the %s installer (once)...\n", size.name);
        std::fflush(stdout);
        stubpack::PackageInputs in;
        in.stub = FileExists(o.stub) ? ReadWholeFile(o.stub) : Bytes(kStubArea, 0);
        if (!FileExists(o.stub)) in.stub[0] = 'M', in.stub[1] = 'Z';
        Bytes installer;
        if (size.bytes == 3 * MiB) {
            installer = RandomInstaller(size.bytes);
        } else {
            installer.reserve(size.bytes);
            while (installer.size() < size.bytes)
                installer.insert(installer.end(), large.installer.begin(), large.installer.end());
            installer.resize(size.bytes);
        }
        in.installer32 = std::move(installer);
        WriteWholeFile(b.package, stubpack::BuildPackage(in, options).file, true);
    }
    Bytes file = ReadWholeFile(b.package);
    stub::PackageLocator l = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
    stub::PackageHeader h = stub::ParsePackageHeader(file.data() + l.headerOffset);
    b.packed = h.installer32.packedSize;
    b.crcStart = l.headerOffset;
    b.crcLength = l.crcLength;
    const std::uint8_t* props = h.lzmaProperties;
    b.filter = "lc=" + std::to_string(props[0] % 9) + ",lp=" + std::to_string(props[0] / 9 % 5) +
               ",pb=" + std::to_string(props[0] / 45) +
               ",dict=" + std::to_string(stub::LoadU32(props + 1));
    if (!FileExists(b.raw))
        WriteWholeFile(b.raw, Bytes(file.begin() + h.installer32.dataOffset,
                                    file.begin() + h.installer32.dataOffset + b.packed));
    return b;
}

double Best(const Options& o, const char* what, int repeats, const ProcessSpec& spec,
            long* peakKb = nullptr) {
    Samples s;
    for (int i = 0; i < repeats; ++i) {
        ProcessResult r = RunProcess(spec);
        if (!r.started || r.exitCode < 0) {
            std::printf("  %s did not run\n", what);
            return -1;
        }
        if (peakKb) *peakKb = std::max(*peakKb, r.peakRssKb);
        s.Add(r.seconds);
    }
    PrintSamples(o, what, s.values);
    return s.Min();
}

double ZlibCrc(const Built& b) {
    Bytes file = ReadWholeFile(b.package);
    double start = Now();
    volatile uLong crc = crc32(0L, file.data() + b.crcStart, uInt(b.crcLength));
    (void)crc;
    return Now() - start;
}

// The Windows tool under Wine against the Linux one, round by round, each
// run as its own process: the best of each.
void CompareWithWine(const Options& o, const std::string& stubsim, const std::vector<Built>& built) {
    std::printf("\nstubsim.exe (win64 build) under Wine's 64-bit prefix against the Linux stubsim:\n");
    if (o.skipWine) {
        std::printf("  skipped (--skip-wine)\n");
        return;
    }
    if (!FileExists(o.windowsStubsim)) {
        std::printf("  no stubsim.exe at %s (cmake --preset win64 && cmake --build --preset win64)\n",
                    o.windowsStubsim.c_str());
        return;
    }
    const Wine wine{o.winePrefix64, true};
    if (!wine.Ready()) {
        std::printf("  no 64-bit Wine prefix at %s (scripts/bench.sh makes one)\n", o.winePrefix64.c_str());
        return;
    }
    std::printf("\n| package | one run: Linux | stubsim.exe | Wine / Linux | matrix: Linux | stubsim.exe | "
                "Wine / Linux |\n|---|---|---|---|---|---|---|\n");
    double worst = 0;
    for (std::size_t i = 0; i < built.size(); ++i) {
        const Built& b = built[i];
        // Wine's own files and the package into the page cache.
        wine.Run(o.windowsStubsim, {"--windows", "win95", b.package});
        int rounds = kSizes[i].bytes >= 512 * MiB ? 1 : std::min(o.repeats, o.wineRepeats);
        Samples one, oneWine, matrix, matrixWine;
        bool ran = true;
        for (int r = 0; r < rounds && ran; ++r) {
            ProcessSpec spec;
            spec.argv = {stubsim, "--windows", "win10", b.package};
            ProcessResult a = RunProcess(spec);
            ProcessResult w = wine.Run(o.windowsStubsim, {"--windows", "win10", b.package});
            spec.argv = {stubsim, "--matrix", b.package};
            ProcessResult m = RunProcess(spec);
            ProcessResult mw = wine.Run(o.windowsStubsim, {"--matrix", b.package});
            ran = a.exitCode == 0 && w.exitCode == 0 && m.exitCode == 0 && mw.exitCode == 0;
            one.Add(a.seconds), oneWine.Add(w.seconds), matrix.Add(m.seconds), matrixWine.Add(mw.seconds);
        }
        if (!ran) {
            std::printf("| %s | a run did not end with exit code 0 |\n", kSizes[i].name);
            continue;
        }
        PrintSamples(o, "one run, Linux", one.values);
        PrintSamples(o, "one run, stubsim.exe", oneWine.values);
        PrintSamples(o, "matrix, Linux", matrix.values);
        PrintSamples(o, "matrix, stubsim.exe", matrixWine.values);
        double rOne = oneWine.Min() / one.Min(), rMatrix = matrixWine.Min() / matrix.Min();
        worst = std::max({worst, rOne, rMatrix});
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", kSizes[i].name, FormatSeconds(one.Min()).c_str(),
                    FormatSeconds(oneWine.Min()).c_str(), FormatRatio(rOne).c_str(),
                    FormatSeconds(matrix.Min()).c_str(), FormatSeconds(matrixWine.Min()).c_str(),
                    FormatRatio(rMatrix).c_str());
        std::fflush(stdout);
    }
    std::printf("\nThe highest ratio: %s; the goal: the 64-bit stubsim.exe under Wine within 4 x the Linux\n"
                "stubsim, for one whole run and for the matrix of the same package.\n",
                FormatRatio(worst).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = ParseOptions(argc, argv);
        std::string stubsim = Absolute(std::filesystem::path(argv[0]).parent_path().string() +
                                       "/../tools/stubsim/stubsim");
        if (!FileExists(stubsim)) throw std::runtime_error("no stubsim at " + stubsim);
        std::printf("bench_stubsim: %s; %s\n", BuildDescription().c_str(), LoadAverage().c_str());
        PackedInstaller large = LargeInstaller(o.workDir, o.probe);

        std::printf("\n| package | packed | one run | refused at the gate | matrix (144 runs) | "
                    "matrix / one run | xz -d | one run / (xz -d + CRC) | matrix peak memory |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        std::vector<Built> built;
        for (const Size& size : kSizes) {
            Built b = Package(o, size, large);
            built.push_back(b);
            ProcessSpec xz;
            xz.argv = {"xz", "--format=raw", "--lzma1=" + b.filter, "-d", "-c", b.raw};
            RunProcess(xz);  // xz and the data into the page cache
            int repeats = size.bytes >= 512 * MiB ? 1 : o.repeats;
            double x = Best(o, "xz", repeats, xz);
            double crc = ZlibCrc(b);
            ProcessSpec one, gate, matrix;
            one.argv = {stubsim, "--windows", "win10", b.package};
            gate.argv = {stubsim, "--windows", "win95", b.package};
            matrix.argv = {stubsim, "--matrix", b.package};
            double tOne = Best(o, "one run", repeats, one);
            double tGate = Best(o, "refused", o.repeats, gate);
            long peak = 0;
            double tMatrix = Best(o, "matrix", size.bytes >= 64 * MiB ? 1 : o.repeats, matrix, &peak);
            char line[512];
            std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                          size.name, FormatMiB(double(b.packed)).c_str(),
                          FormatSeconds(tOne).c_str(), FormatSeconds(tGate).c_str(),
                          FormatSeconds(tMatrix).c_str(), FormatRatio(tMatrix / tOne).c_str(),
                          FormatSeconds(x).c_str(),
                          FormatRatio(tOne / (x + crc)).c_str(),
                          FormatMiB(double(peak) * 1024).c_str());
            std::printf("%s", line);
            std::fflush(stdout);
        }
        std::printf("\nGoals on a machine like this one: one run within 1.3 x (xz -d + CRC); a run\n"
                    "refused at the gate within a few hundredths of a second; the matrix within\n"
                    "3 x one whole run of the same package, each installer being decoded once for\n"
                    "all its cells. The matrix's peak memory is that of its largest process\n"
                    "(stubsim or one worker).\n");
        CompareWithWine(o, stubsim, built);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_stubsim: %s\n", e.what());
        return 1;
    }
}
