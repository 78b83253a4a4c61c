// bench_launch: from the start of a package holding a 64 MiB installer to
// the installer's start and to the stub's end, for the host build (on a
// simulated machine) and for Stub32.exe under Wine, beside the floor (a
// plain -O2 program that tests the same data's CRC-32, decodes it into
// memory, writes it, starts it and waits for it, under Wine as well; its
// start and the stub's are the probe's record), `xz --format=raw -d` of the
// same data to a file and
// a 7-Zip self-extracting archive of the same installer, all in one run and
// in alternating rounds. Other builds of the stub (--variant) run in the
// same rounds, to weigh their size against their speed. Prints; never fails
// on a figure.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "BenchFiles.h"
#include "HostRun.h"
#include "BenchInstallers.h"
#include "BenchOptions.h"
#include "BenchProcesses.h"
#include "BenchReport.h"
#include "BenchSamples.h"
#include "BenchTypes.h"
#include "BenchWine.h"
#include "WineRuns.h"
#include "package/CRC32.h"

using namespace bench;

namespace {

struct HostRunTime {
    bool ok = false;
    double seconds = 0;
};

// One whole simulated run of the stub entry. With the start refused, the
// run ends at the start call (with the LaunchFailed box, the temporary copy
// left on disk), so its time is the time to the installer's start, without
// the simulation's own copy of the started program.
HostRunTime RunHostWhole(const Bytes& package, const Bytes& installer, bool refuseStart) {
    HostRunTime r;
    stub::sim::SimWindows machine;
    PrepareMachine(machine, package);
    machine.processStartsSucceed = !refuseStart;
    double t0 = Now();
    stub::sim::RunResult result = stub::sim::RunSimulated(machine, {});
    r.seconds = Now() - t0;
    // A start that fails ends with its error (ERROR_ACCESS_DISABLED_BY_POLICY here).
    bool ended = result.exited && !result.abnormal && result.exitCode == (refuseStart ? 1260u : 0u);
    if (refuseStart) {
        std::vector<std::string> files = machine.ListFiles();
        const stub::sim::SimFile* copy = nullptr;
        for (const std::string& name : files)
            if (name != machine.modulePath) copy = machine.FindFile(name);
        r.ok = ended && machine.boxes.size() == 1 && machine.starts.empty() && files.size() == 2 &&
               copy && copy->data == installer;
    } else {
        r.ok = ended && machine.boxes.empty() && machine.starts.size() == 1 &&
               machine.starts[0].image == installer;
    }
    return r;
}

double TimeXzToFile(const std::string& rawPath, const std::string& filter,
                    const std::string& outPath) {
    unlink(outPath.c_str());
    ProcessSpec spec;
    spec.argv = {"xz", "--format=raw", "--lzma1=" + filter, "-d", "-c", rawPath};
    spec.stdoutPath = outPath;
    ProcessResult r = RunProcess(spec);
    return r.started && r.exitCode == 0 && FileSize(outPath) == kInstallerSize ? r.seconds : -1;
}

double TimeSevenZip(const std::string& sfx, const std::string& outDir) {
    RemoveTree(outDir);
    ProcessSpec spec;
    spec.argv = {sfx, "-y", "-o" + outDir};
    ProcessResult r = RunProcess(spec);
    bool ok = r.started && r.exitCode == 0 && FileExists(outDir + "/installer.exe") &&
              FileSize(outDir + "/installer.exe") == kInstallerSize;
    RemoveTree(outDir);
    return ok ? r.seconds : -1;
}

struct Variant {
    std::string name;
    std::string exe;
    bool present = false;
    u64 size = 0;
    std::unique_ptr<WineVariant> runs;
    bool ok = false;
    WineFigures figures;
};

// A time, and its ratios to xz's and to 7-Zip's best times (negative: none).
void Line(const char* what, double seconds, double toXz, double toSevenZip) {
    std::printf("  %-46s %10s", what, FormatSeconds(seconds).c_str());
    if (toXz > 0) std::printf("   / xz %s", FormatRatio(toXz).c_str());
    if (toSevenZip > 0) std::printf("   / 7-Zip %s", FormatRatio(toSevenZip).c_str());
    std::printf("\n");
}

// Median and best of one kind of run.
void Spread(const char* what, const Samples& s) {
    std::printf("  %-46s median %s, best %s (%zu rounds)\n", what,
                FormatSeconds(s.Median()).c_str(), FormatSeconds(s.Min()).c_str(),
                s.values.size());
}

double Ratio(double seconds, const Samples& reference) {
    return reference.Empty() ? -1 : seconds / reference.Min();
}

std::string RatioText(double r) { return r > 0 ? FormatRatio(r) : ""; }

// The floor under Wine: the raw LZMA1 data read, its CRC-32 tested, decoded
// into memory and written as the copy by the plain -O2 program, with the
// stub's decoder settings, which then starts the copy and waits for it. Its
// start is the moment the probe at the installer's head makes its record.
class FloorRuns {
public:
    FloorRuns(const Wine& wine, const std::string& exe, const std::string& rawPath, u32 rawCrc,
              const stub::PackageHeader& header, const std::string& runDir)
        : wine_(wine), exe_(exe), out_(runDir + "/floor-out.exe"),
          record_(runDir + "/floor-probe.txt") {
        const std::uint8_t* p = header.lzmaProperties;
        u32 dictionary = u32(p[1]) | u32(p[2]) << 8 | u32(p[3]) << 16 | u32(p[4]) << 24;
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", rawCrc);
        args_ = {WinePath(rawPath), WinePath(out_), std::to_string(p[0] % 9),
                 std::to_string(p[0] / 9 % 5), std::to_string(p[0] / 45),
                 std::to_string(dictionary), std::to_string(header.installer32.unpackedSize), crc};
        expected_ = header.installer32.unpackedSize;
        ok_ = FileExists(exe_);
        Prime();  // the first run loads its files
    }
    ~FloorRuns() { unlink(out_.c_str()), unlink(record_.c_str()); }
    bool Ok() const { return ok_; }
    bool Present() const { return FileExists(exe_); }
    void Round() {
        Prime();
        if (!ok_) return;
        ProcessResult r = Run(true);
        if (ok_) toStart_.Add(r.createdAt), times_.Add(r.seconds), cpu_.Add(r.cpuSeconds);
    }
    // One run not counted, right before each timed run of the floor and of
    // a stub, so that the two always follow the same program. This machine
    // is a virtual one that hands free memory back to its host every three
    // seconds or so, and a page taken again after that costs a fault in the
    // host: a 64 MiB file written right after another was deleted takes
    // about 0.02 s, otherwise up to 0.19 s. Without this the floor always
    // followed a stub's whole run, which deletes its temporary copy as it
    // ends, and the stub never followed a run that had written a file.
    void Prime() {
        if (ok_) Run(false);
    }
    // To the installer's start, and to the floor's end after the installer's.
    const Samples& ToStart() const { return toStart_; }
    const Samples& Times() const { return times_; }
    const Samples& Cpu() const { return cpu_; }
    const std::string& Exe() const { return exe_; }

private:
    ProcessResult Run(bool timed) {
        unlink(out_.c_str());
        unlink(record_.c_str());
        ProcessResult r = timed ? wine_.Run(exe_, args_, {"PROBE_OUT=" + WinePath(record_)}, record_)
                                : wine_.Run(exe_, args_);
        ok_ = r.started && r.exitCode == 0 && FileExists(out_) && FileSize(out_) == expected_ &&
              (!timed || (FileExists(record_) && r.createdAt >= 0));
        unlink(out_.c_str());
        unlink(record_.c_str());
        return r;
    }

    const Wine& wine_;
    std::string exe_, out_, record_;
    std::vector<std::string> args_;
    u64 expected_ = 0;
    bool ok_ = false;
    Samples toStart_, times_, cpu_;
};

}  // namespace

int main(int argc, char** argv) try {
    PrepareBenchProcess();

    Options o = ParseOptions(argc, argv);
    PackedInstaller large = LargeInstaller(o.workDir, o.probe);
    std::string sfx = SevenZipArchive(o.workDir, large);
    std::string runDir = o.workDir + "/run/launch";
    MakeDirectories(runDir);
    std::string rawPath = o.workDir + "/data/installer.lzma";
    u32 rawCrc = 0;
    {
        Bytes raw = large.RawLzma();
        if (!FileExists(rawPath) || FileSize(rawPath) != raw.size() || ReadWholeFile(rawPath) != raw)
            WriteWholeFile(rawPath, raw);
        rawCrc = stub::ComputeCrc32(raw.data(), stub::i32(raw.size()));
    }

    std::printf("\n== bench_launch: start of a package with a 64 MiB installer ==\n");
    std::printf("installer %s, packed %s, raw LZMA1 %s.\n"
                "%d rounds of the host build, %d under Wine; each round runs every program "
                "once,\nin an order that turns from round to round. Ratios: the median of "
                "the per-round ratios.\n",
                FormatMiB(large.header.installer32.unpackedSize).c_str(),
                FormatMiB(large.PackedSize()).c_str(), large.xzFilter.c_str(), o.repeats,
                o.wineRepeats);
    std::printf("load when it began: %s\n", LoadAverage().c_str());

    // ---- The references and the host build, taking turns ----
    Bytes blank(kStubArea, 0);
    Bytes package = MakePackage(blank, large, PackageKind::Normal);
    std::string xzOut = runDir + "/xz-out.bin", sevenOut = runDir + "/7z-out";
    Samples xzHost, sevenHost, xzWine, sevenWine, hostStart, hostEnd;
    auto references = [&](Samples& xz, Samples& seven) {
        double x = TimeXzToFile(rawPath, large.xzFilter, xzOut);
        xz.Add(x > 0 ? x : 0);
        if (!sfx.empty()) {
            double z = TimeSevenZip(sfx, sevenOut);
            seven.Add(z > 0 ? z : 0);
        }
    };
    // A first round of the references fills the page cache; it is not counted.
    TimeXzToFile(rawPath, large.xzFilter, xzOut);
    if (!sfx.empty()) TimeSevenZip(sfx, sevenOut);
    for (int i = 0; i < o.repeats; ++i) {
        if (i % 2 == 0) references(xzHost, sevenHost);
        HostRunTime d = RunHostWhole(package, large.installer, true);
        HostRunTime n = RunHostWhole(package, large.installer, false);
        if (i % 2 == 1) references(xzHost, sevenHost);
        if (!d.ok || !n.ok) {
            std::printf("host run FAILED: the simulated installer did not start with the "
                        "installer's bytes\n");
            return 1;
        }
        hostStart.Add(d.seconds);
        hostEnd.Add(n.seconds);
    }
    for (double x : xzHost.values)
        if (x <= 0) {
            std::printf("xz FAILED to decode the raw data\n");
            return 1;
        }

    // ---- Stub32.exe builds and the floor under Wine, taking turns ----
    Wine wine{o.winePrefix};
    bool wineUsable = !o.skipWine && wine.Ready();
    std::vector<Variant> variants(1 + o.variants.size());
    variants[0].name = "Stub32.exe";
    variants[0].exe = o.stub;
    for (size_t i = 0; i < o.variants.size(); ++i) {
        variants[i + 1].name = "Stub32.exe, " + o.variants[i].first;
        variants[i + 1].exe = o.variants[i].second;
    }
    PackedInstaller small = SmallInstaller(o.probe);
    for (size_t i = 0; i < variants.size(); ++i) {
        Variant& v = variants[i];
        v.present = FileExists(v.exe);
        if (!v.present || !wineUsable) continue;
        v.size = FileSize(v.exe);
        v.runs = std::make_unique<WineVariant>(wine, ReadWholeFile(v.exe), large, small,
                                               runDir + "/wine-" + std::to_string(i));
        v.ok = true;
    }
    std::unique_ptr<FloorRuns> floor;
    if (wineUsable)
        floor = std::make_unique<FloorRuns>(wine, o.floor, rawPath, rawCrc, large.header, runDir);
    bool anyWine = false;
    for (const Variant& v : variants) anyWine = anyWine || v.ok;
    if (anyWine) {
        // Slot 0 is the floor, slot k the k-th build; the first slot of a
        // round moves on each round, so that none always runs right after
        // the references' 64 MiB writes. The timed runs of the floor and of
        // each build's whole run come right after an untimed floor run
        // (FloorRuns::Prime).
        size_t slots = variants.size() + 1;
        for (int i = 0; i < o.wineRepeats; ++i) {
            for (size_t k = 0; k < slots; ++k) {
                size_t slot = (size_t(i) + k) % slots;
                if (slot == 0) {
                    floor->Round();
                } else {
                    Variant& v = variants[slot - 1];
                    if (v.ok) v.ok = v.runs->Round([&] { floor->Prime(); });
                }
            }
            references(xzWine, sevenWine);
        }
    }
    unlink(xzOut.c_str());
    std::printf("load when it ended: %s\n", LoadAverage().c_str());

    std::printf("\nreferences: native x86-64 programs writing the 64 MiB file\n");
    Samples xzAll = xzHost, sevenAll = sevenHost;
    for (double x : xzWine.values)
        if (x > 0) xzAll.Add(x);
    for (double x : sevenWine.values)
        if (x > 0) sevenAll.Add(x);
    Spread("xz --format=raw -d, to a file", xzAll);
    if (!sevenAll.Empty()) {
        std::string banner = CaptureOutput({sfx, "-h"});
        size_t at = banner.find("7-Zip");
        banner = at == std::string::npos ? "" : banner.substr(at, banner.find(" :", at) - at);
        Spread("7-Zip SFX of the installer (-m0=LZMA)", sevenAll);
        std::printf("  (%s, Debian's 7zCon.sfx: a Linux program, so it runs natively, without "
                    "Wine)\n", banner.c_str());
    } else {
        std::printf("  7-Zip SFX: skipped (no 7z or /usr/lib/p7zip/7zCon.sfx)\n");
    }

    std::printf("\nhost build (%s; simulated Windows: the temporary copy and the\n"
                "started installer live in memory, and the simulation copies the started "
                "program once more)\n",
                BuildDescription().c_str());
    PrintSamples(o, "xz", xzHost.values);
    PrintSamples(o, "7-Zip", sevenHost.values);
    PrintSamples(o, "to the start", hostStart.values);
    PrintSamples(o, "to the end", hostEnd.values);
    Spread("to the installer's start (its start call)", hostStart);
    Spread("to the stub's end", hostEnd);
    double hostToXz = MedianRatio(hostStart, xzHost);
    double hostEndToSeven = MedianRatio(hostEnd, sevenHost);
    std::printf("  to the start / xz %s, to the end / 7-Zip %s\n", RatioText(hostToXz).c_str(),
                RatioText(hostEndToSeven).c_str());

    double floorToXz = -1;
    if (floor) {
        std::printf("\nthe floor under Wine (%s: mingw -O2, liblzma -O2; reads, tests the "
                    "CRC-32 by slicing by 8,\ndecodes into memory, writes the copy, starts it, "
                    "waits)\n", floor->Exe().c_str());
        if (!floor->Present()) std::printf("  skipped: not built (scripts/bench.sh builds it)\n");
        else if (floor->Times().Empty())
            std::printf("  FAILED: it did not write and start the installer, or the probe at its "
                        "head made no record\n");
        else {
            PrintSamples(o, "floor, to the start", floor->ToStart().values);
            PrintSamples(o, "floor, to the end", floor->Times().values);
            Spread("to the installer's start (the probe's record)", floor->ToStart());
            Spread("to the floor's end", floor->Times());
            Spread("  its processor time, the installer's included", floor->Cpu());
            floorToXz = MedianRatio(floor->ToStart(), xzWine);
            std::printf("  to the start / xz %s\n", RatioText(floorToXz).c_str());
        }
    }

    struct Row {
        std::string name;
        u64 size;
        double start, startBest, end, toFloor, toXz, endToSeven;
    };
    std::vector<Row> rows;
    for (Variant& v : variants) {
        std::printf("\n%s, under Wine (%s)\n", v.name.c_str(), v.exe.c_str());
        if (!v.present || !wineUsable) {
            std::printf("  skipped: %s\n", !v.present   ? "not built"
                                           : o.skipWine ? "--skip-wine"
                                                        : "no usable Wine prefix");
            continue;
        }
        if (!v.ok) {
            std::printf("  FAILED: %s\n", v.runs->Problem().c_str());
            continue;
        }
        v.figures = v.runs->Figures();
        const WineFigures& w = v.figures;
        v.runs->PrintSamples(o);
        std::printf("  exe size %llu bytes\n", (unsigned long long)v.size);
        if (v.runs->WholeRunsWork()) {
            const Samples& start = v.runs->ToStart();
            Spread("to the installer's start (the probe's record)", start);
            Spread("to the stub's end", v.runs->ToEnd());
            Spread("  processor time of the whole run", v.runs->WholeCpu());
            Spread("  processor time, stopped after the extraction", v.runs->ExtractCpu());
            Row r{v.name, v.size, start.Median(), start.Min(), v.runs->ToEnd().Median(),
                  floor ? MedianRatio(start, floor->ToStart()) : -1, MedianRatio(start, xzWine),
                  MedianRatio(v.runs->ToEnd(), sevenWine)};
            std::printf("  to the start / floor %s, / xz %s; to the end / 7-Zip %s\n",
                        RatioText(r.toFloor).c_str(), RatioText(r.toXz).c_str(),
                        RatioText(r.endToSeven).c_str());
            if (r.toFloor > 0)
                std::printf("  goal, to the start within 1.03 of the floor: %s\n",
                            r.toFloor <= 1.03 ? "met" : "NOT met");
            rows.push_back(r);
        } else {
            std::printf("  whole run: skipped (the installer does not begin with the probe)\n");
        }
        Line("  Wine's start and a small package's run", w.smallRun, -1, -1);
        Line("  the CRC test", w.crc, -1, -1);
        Line("  reading + decoding", w.decode, Ratio(w.decode, xzAll), -1);
        if (v.runs->WholeRunsWork())
            Line("  the copy, the start, the wait, the deletion",
                 w.toEnd - w.smallRun - w.verifyAndExtract, -1, -1);
    }

    std::printf("\nREADME lines (medians; the best run in brackets):\n");
    std::printf("| 64 MiB installer | exe size | to the installer's start | to the end | "
                "start / floor | start / xz | end / 7-Zip |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf("| host build (simulated Windows) | | %s (%s) | %s | | %s | %s |\n",
                FormatSeconds(hostStart.Median()).c_str(), FormatSeconds(hostStart.Min()).c_str(),
                FormatSeconds(hostEnd.Median()).c_str(), RatioText(hostToXz).c_str(),
                RatioText(hostEndToSeven).c_str());
    for (const Row& r : rows)
        std::printf("| %s, Wine | %llu bytes | %s (%s) | %s | %s | %s | %s |\n", r.name.c_str(),
                    (unsigned long long)r.size, FormatSeconds(r.start).c_str(),
                    FormatSeconds(r.startBest).c_str(), FormatSeconds(r.end).c_str(),
                    RatioText(r.toFloor).c_str(), RatioText(r.toXz).c_str(),
                    RatioText(r.endToSeven).c_str());
    if (floor && !floor->Times().Empty())
        std::printf("| floor: mingw -O2 + liblzma -O2, Wine | %llu bytes | %s (%s) | %s | 1 | %s | |\n",
                    (unsigned long long)FileSize(floor->Exe()),
                    FormatSeconds(floor->ToStart().Median()).c_str(),
                    FormatSeconds(floor->ToStart().Min()).c_str(),
                    FormatSeconds(floor->Times().Median()).c_str(), RatioText(floorToXz).c_str());
    std::printf("| xz --format=raw -d to a file, native | | | %s (%s) | | 1 | |\n",
                FormatSeconds(xzAll.Median()).c_str(), FormatSeconds(xzAll.Min()).c_str());
    if (!sevenAll.Empty())
        std::printf("| 7-Zip SFX, native Linux | | | %s (%s) | | | 1 |\n",
                    FormatSeconds(sevenAll.Median()).c_str(),
                    FormatSeconds(sevenAll.Min()).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_launch: %s\n", e.what());
    return 1;
}
