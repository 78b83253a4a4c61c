// bench_launch: from the start of a package holding a 64 MiB installer to
// the installer's start and to the stub's end, for the host build (on a
// simulated machine) and for Stub32.exe under Wine, beside `xz --format=raw
// -d` of the same data to a file and a 7-Zip self-extracting archive of the
// same installer, all in one run. Also Stub32.exe linked against liblzma
// built without --enable-small, to weigh the decoder's size against its
// speed. Prints; never fails on a figure.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "BenchSupport.h"
#include "HostRun.h"
#include "WineRuns.h"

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
    bool ended = result.exited && !result.abnormal && result.exitCode == 0;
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
    const char* name = "";
    const char* decoder = "";  // how its liblzma was configured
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

double Ratio(double seconds, const Samples& reference) {
    return reference.Empty() ? -1 : seconds / reference.Min();
}

}  // namespace

int main(int argc, char** argv) try {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    Options o = ParseOptions(argc, argv);
    PackedInstaller large = LargeInstaller(o.workDir, o.probe);
    std::string sfx = SevenZipArchive(o.workDir, large);
    std::string runDir = o.workDir + "/run/launch";
    MakeDirectories(runDir);
    std::string rawPath = o.workDir + "/data/installer.lzma";
    {
        Bytes raw = large.RawLzma();
        if (!FileExists(rawPath) || FileSize(rawPath) != raw.size() || ReadWholeFile(rawPath) != raw)
            WriteWholeFile(rawPath, raw);
    }

    std::printf("\n== bench_launch: start of a package with a 64 MiB installer ==\n");
    std::printf("installer %s, packed %s, raw LZMA1 %s.\n"
                "Times: the best of %d rounds (%d under Wine), each round running the "
                "reference programs\nas well; ratios: of the best times.\n",
                FormatMiB(large.header.installer32.unpackedSize).c_str(),
                FormatMiB(large.PackedSize()).c_str(), large.xzFilter.c_str(), o.repeats,
                o.wineRepeats);

    // ---- The references and the host build, taking turns ----
    Bytes blank(kStubArea, 0);
    Bytes package = MakePackage(blank, large, PackageKind::Normal);
    std::string xzOut = runDir + "/xz-out.bin", sevenOut = runDir + "/7z-out";
    Samples xzAll, sevenAll, hostStart, hostEnd;
    auto references = [&] {
        double x = TimeXzToFile(rawPath, large.xzFilter, xzOut);
        if (x > 0) xzAll.Add(x);
        if (!sfx.empty()) {
            double z = TimeSevenZip(sfx, sevenOut);
            if (z > 0) sevenAll.Add(z);
        }
    };
    // A first round of the references fills the page cache; it is not counted.
    TimeXzToFile(rawPath, large.xzFilter, xzOut);
    if (!sfx.empty()) TimeSevenZip(sfx, sevenOut);
    for (int i = 0; i < o.repeats; ++i) {
        references();
        HostRunTime d = RunHostWhole(package, large.installer, true);
        HostRunTime n = RunHostWhole(package, large.installer, false);
        if (!d.ok || !n.ok) {
            std::printf("host run FAILED: the simulated installer did not start with the "
                        "installer's bytes\n");
            return 1;
        }
        hostStart.Add(d.seconds);
        hostEnd.Add(n.seconds);
    }

    // ---- Stub32.exe under Wine, two decoder builds, taking turns ----
    Wine wine{o.winePrefix};
    bool wineUsable = !o.skipWine && wine.Usable();
    Variant variants[2];
    variants[0].name = "Stub32.exe, liblzma --enable-small";
    variants[0].decoder = "--enable-small";
    variants[0].exe = o.stub;
    variants[1].name = "Stub32.exe, liblzma without --enable-small";
    variants[1].decoder = "without --enable-small";
    variants[1].exe = o.stubFast;
    PackedInstaller small = SmallInstaller(o.probe);
    for (size_t i = 0; i < 2; ++i) {
        Variant& v = variants[i];
        v.present = FileExists(v.exe);
        if (!v.present || !wineUsable) continue;
        v.size = FileSize(v.exe);
        v.runs = std::make_unique<WineVariant>(wine, ReadWholeFile(v.exe), large, small,
                                               runDir + "/wine-" + std::to_string(i));
        v.ok = true;
    }
    if (variants[0].ok || variants[1].ok) {
        for (int i = 0; i < o.wineRepeats; ++i) {
            // Each build goes first every other round, so that neither
            // always runs right after the references' 64 MiB writes.
            for (int k = 0; k < 2; ++k) {
                Variant& v = variants[(i + k) % 2];
                if (v.ok) v.ok = v.runs->Round();
            }
            references();
        }
    }
    unlink(xzOut.c_str());
    if (xzAll.Empty()) {
        std::printf("xz FAILED to decode the raw data\n");
        return 1;
    }

    std::printf("\nreferences: native x86-64 programs writing the 64 MiB file\n");
    Line("xz --format=raw -d, to a file", xzAll.Min(), -1, -1);
    if (!sevenAll.Empty()) {
        std::string banner = CaptureOutput({sfx, "-h"});
        size_t at = banner.find("7-Zip");
        banner = at == std::string::npos ? "" : banner.substr(at, banner.find(" :", at) - at);
        Line("7-Zip SFX of the installer (-m0=LZMA)", sevenAll.Min(), -1, -1);
        std::printf("  (%s, Debian's 7zCon.sfx: a Linux program, so it runs natively, without "
                    "Wine)\n", banner.c_str());
    } else {
        std::printf("  7-Zip SFX: skipped (no 7z or /usr/lib/p7zip/7zCon.sfx)\n");
    }

    std::printf("\nhost build (%s; simulated Windows: the temporary copy and the\n"
                "started installer live in memory, and the simulation copies the started "
                "program once more)\n",
                BuildDescription().c_str());
    PrintSamples(o, "xz", xzAll.values);
    PrintSamples(o, "7-Zip", sevenAll.values);
    PrintSamples(o, "to the start", hostStart.values);
    PrintSamples(o, "to the end", hostEnd.values);
    double hostRatio = Ratio(hostStart.Min(), xzAll);
    Line("to the installer's start (its start call)", hostStart.Min(), hostRatio,
         Ratio(hostStart.Min(), sevenAll));
    Line("to the stub's end", hostEnd.Min(), Ratio(hostEnd.Min(), xzAll),
         Ratio(hostEnd.Min(), sevenAll));
    std::printf("  goal, to the start within 1.05 of xz: %s\n", hostRatio <= 1.05 ? "met" : "NOT met");

    for (Variant& v : variants) {
        std::printf("\n%s, under Wine (%s)\n", v.name, v.exe.c_str());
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
            Line("to the installer's start (the probe's record)", w.toStart,
                 Ratio(w.toStart, xzAll), Ratio(w.toStart, sevenAll));
            Line("to the stub's end", w.toEnd, Ratio(w.toEnd, xzAll),
                 Ratio(w.toEnd, sevenAll));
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

    Variant& s = variants[0];
    Variant& f = variants[1];
    if (s.ok && s.runs->WholeRunsWork()) {
        std::printf("\nhow far from the 7-Zip archive, and how much of that is the decoder\n");
        double gap = sevenAll.Empty() ? 0 : s.figures.toEnd - sevenAll.Min();
        if (!sevenAll.Empty())
            std::printf("  Stub32.exe to its end: %+.3f s against 7-Zip (%s times its time)\n", gap,
                        FormatRatio(Ratio(s.figures.toEnd, sevenAll)).c_str());
        std::printf("  its reading + decoding alone: %s (%s of xz's whole run natively)\n",
                    FormatSeconds(s.figures.decode).c_str(),
                    FormatRatio(Ratio(s.figures.decode, xzAll)).c_str());
        if (f.ok && f.runs->WholeRunsWork()) {
            // The two builds differ in the decoder alone.
            auto compare = [](const char* what, double small, double fast) {
                std::printf("  %-28s %10s %10s   %+.3f s, %s\n", what,
                            FormatSeconds(small).c_str(), FormatSeconds(fast).c_str(), fast - small,
                            FormatRatio(fast / small).c_str());
            };
            std::printf("  %-28s %10s %10s\n", "liblzma", "small", "not small");
            compare("whole run", s.figures.toEnd, f.figures.toEnd);
            compare("verification + extraction", s.figures.verifyAndExtract,
                    f.figures.verifyAndExtract);
            std::printf("  %-28s %10llu %10llu   %+lld bytes\n", "exe size",
                        (unsigned long long)s.size, (unsigned long long)f.size,
                        (long long)f.size - (long long)s.size);
            if (gap > 0)
                std::printf("  the faster decoder closes %.0f%% of the gap to 7-Zip (by the whole "
                            "runs)\n",
                            100.0 * (s.figures.toEnd - f.figures.toEnd) / gap);
        }
    }

    std::printf("\nREADME lines:\n");
    std::printf("| 64 MiB installer | to its start | to the end | start / xz | end / 7-Zip |\n");
    std::printf("|---|---|---|---|---|\n");
    auto readme = [&](const std::string& what, double start, double end, double toXz,
                      double toSeven) {
        std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), FormatSeconds(start).c_str(),
                    FormatSeconds(end).c_str(), toXz > 0 ? FormatRatio(toXz).c_str() : "",
                    toSeven > 0 ? FormatRatio(toSeven).c_str() : "");
    };
    readme("host build (simulated Windows)", hostStart.Min(), hostEnd.Min(), hostRatio,
           Ratio(hostEnd.Min(), sevenAll));
    for (Variant& v : variants)
        if (v.ok && v.runs->WholeRunsWork())
            readme(std::string(v.name) + ", Wine", v.figures.toStart, v.figures.toEnd,
                   Ratio(v.figures.toStart, xzAll), Ratio(v.figures.toEnd, sevenAll));
    std::printf("| xz --format=raw -d to a file | | %s | | |\n", FormatSeconds(xzAll.Min()).c_str());
    if (!sevenAll.Empty())
        std::printf("| 7-Zip SFX, native Linux | | %s | | |\n", FormatSeconds(sevenAll.Min()).c_str());
    if (variants[0].ok || variants[1].ok) {
        std::printf("\n| liblzma in Stub32.exe | exe size | whole run under Wine | "
                    "reading + decoding 64 MiB |\n");
        std::printf("|---|---|---|---|\n");
    }
    for (Variant& v : variants)
        if (v.ok)
            std::printf("| %s | %llu bytes | %s | %s |\n",
                        v.decoder, (unsigned long long)v.size,
                        v.runs->WholeRunsWork() ? FormatSeconds(v.figures.toEnd).c_str() : "",
                        FormatSeconds(v.figures.decode).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_launch: %s\n", e.what());
    return 1;
}
