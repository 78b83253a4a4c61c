// bench_extract: verification and extraction of a 64 MiB installer, in the
// host build on a simulated machine and in Stub32.exe under Wine, beside
// `xz --format=raw -d` of the same packed data to /dev/null in the same run.
// Prints wall times, their ratios, the peak memory against
// packed + max(dictionary, 4096) + unpacked, and whether the unpacked
// stream's block ever moved while it grew. Prints; never fails on a figure.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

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
#include "package/InstallerExtraction.h"
#include "package/NoRTLStream.h"
#include "package/PackageVerification.h"
#include "package/StubTypes.h"

using namespace bench;

namespace {

struct HostFigures {
    bool ok = false;
    double sizeCheck = 0, crc = 0, extract = 0, whole = 0;
    u64 crcPeakResident = 0, extractPeakResident = 0;  // above the start of the stage
    std::optional<u64> crcPeakCommitted, extractPeakCommitted;
    std::optional<u64> reservations;  // made during the extraction
    u32 releasesDuringExtraction = 0;
    bool contentMatches = false;
    bool residentKnown = false;
};

// The run's stages from the locator to the extraction, in the run's order,
// each timed (the variant choice and the version gate, which only look at
// the header, are left out); then the decoded bytes are compared with the
// installer, outside the timings.
HostFigures RunHostStages(const Bytes& package, const Bytes& installer) {
    HostFigures f;
    stub::sim::SimWindows machine;
    PrepareMachine(machine, package);
    std::string path = machine.modulePath;

    stub::sim::RunResult result = stub::sim::RunSimulated(machine, [&] {
        using namespace stub;
        Handle file = Os().CreateFileA(path.c_str(), GenericRead, FileShareRead, nullptr,
                                       OpenExisting, FileAttributeNormal, 0);
        double t0 = Now();
        ReadPackageLocator(file);
        CheckPackageSize(file);
        double t1 = Now();

        f.residentKnown = RestartPeakResident();
        u64 base = ResidentBytes();
        std::optional<u64> committedBase = CommittedBytes(machine);
        RestartPeakCommitted(machine);
        double t2 = Now();
        CheckPackageCrc(file);
        double t3 = Now();
        f.crcPeakResident = PeakResidentBytes() - base;
        if (auto peak = PeakCommittedBytes(machine)) f.crcPeakCommitted = *peak - *committedBase;

        ReadPackageHeader(file);
        f.residentKnown = f.residentKnown && RestartPeakResident();
        base = ResidentBytes();
        committedBase = CommittedBytes(machine);
        RestartPeakCommitted(machine);
        std::optional<u64> reservationsBefore = ReservationsMade(machine);
        u32 releasesBefore = machine.Count("VirtualFree");
        {
            TStream packed, unpacked;
            double t4 = Now();
            ExtractInstaller(file, Header().installer32, Header().lzmaProperties, packed, unpacked);
            double t5 = Now();
            f.extractPeakResident = PeakResidentBytes() - base;
            if (auto peak = PeakCommittedBytes(machine))
                f.extractPeakCommitted = *peak - *committedBase;
            if (auto made = ReservationsMade(machine)) f.reservations = *made - *reservationsBefore;
            f.releasesDuringExtraction = machine.Count("VirtualFree") - releasesBefore;

            f.sizeCheck = t1 - t0;
            f.crc = t3 - t2;
            f.extract = t5 - t4;
            f.whole = (t1 - t0) + (t3 - t2) + (t5 - t4);
            f.contentMatches = u64(unpacked.GetSize()) == installer.size() &&
                               std::memcmp(unpacked.Memory(), installer.data(), installer.size()) == 0;
            unpacked.Clear();
            packed.Clear();
        }
        Os().CloseHandle(file);
    });
    f.ok = result.returned && f.contentMatches;
    return f;
}

double XzDecode(const std::string& rawPath, const std::string& filter) {
    ProcessSpec spec;
    spec.argv = {"xz", "--format=raw", "--lzma1=" + filter, "-d", "-c", rawPath};
    ProcessResult r = RunProcess(spec);
    return r.started && r.exitCode == 0 ? r.seconds : -1;
}

// One stage: its best time, and that over xz's best.
void Row(const char* what, double seconds, double xzSeconds) {
    std::printf("  %-36s %10s   / xz %s\n", what, FormatSeconds(seconds).c_str(),
                FormatRatio(seconds / xzSeconds).c_str());
}

void MemoryRow(const char* what, double bytes, double formula) {
    std::printf("  %-36s %10s   formula %s   %+.2f MiB\n", what, FormatMiB(bytes).c_str(),
                FormatMiB(formula).c_str(), (bytes - formula) / double(MiB));
}

}  // namespace

int main(int argc, char** argv) try {
    PrepareBenchProcess();

    Options o = ParseOptions(argc, argv);
    PackedInstaller large = LargeInstaller(o.workDir, o.probe);
    const u32 packedSize = large.PackedSize();
    const u32 unpackedSize = large.header.installer32.unpackedSize;
    const u32 crcLength =
        stub::ParsePackageLocator(large.package.data() + stub::PackageLocatorOffset).crcLength;
    const double formula = double(packedSize) + double(std::max<u32>(kDictionarySize, 4096)) +
                           double(unpackedSize);

    std::string rawPath = o.workDir + "/data/installer.lzma";
    {
        Bytes raw = large.RawLzma();
        if (!FileExists(rawPath) || FileSize(rawPath) != raw.size() || ReadWholeFile(rawPath) != raw)
            WriteWholeFile(rawPath, raw);
    }
    std::string xzVersion = CaptureOutput({"xz", "--version"});
    xzVersion = xzVersion.substr(0, xzVersion.find('\n'));

    std::printf("\n== bench_extract: verification and extraction of a 64 MiB installer ==\n");
    std::printf("installer %s (ELF files of the system), packed %s (%.1f%%), raw LZMA1 %s\n",
                FormatMiB(unpackedSize).c_str(), FormatMiB(packedSize).c_str(),
                100.0 * packedSize / unpackedSize, large.xzFilter.c_str());
    std::printf("CRC block %s. Times: the best of %d rounds (%d under Wine), each round running\n"
                "%s -d of the same raw data to /dev/null as well; ratios: of the best times.\n",
                FormatMiB(crcLength).c_str(), o.repeats, o.wineRepeats, xzVersion.c_str());

    // ---- Host build on the simulated machine ----
    Bytes package = MakePackage(Bytes(kStubArea, 0), large, PackageKind::Normal);
    XzDecode(rawPath, large.xzFilter);  // brings xz and the data into the page cache
    Samples xz, sizeCheck, crc, extract, whole;
    HostFigures first;
    for (int i = 0; i < o.repeats; ++i) {
        double x = XzDecode(rawPath, large.xzFilter);
        HostFigures f = RunHostStages(package, large.installer);
        if (x <= 0 || !f.ok) {
            std::printf(x <= 0 ? "xz FAILED to decode the raw data\n"
                               : "host run FAILED: the stages did not give the installer intact\n");
            return 1;
        }
        xz.Add(x);
        sizeCheck.Add(f.sizeCheck);
        crc.Add(f.crc);
        extract.Add(f.extract);
        whole.Add(f.whole);
        if (i == 0) first = f;  // memory: the first run, before freed memory is reused
    }
    std::printf("\nhost build (%s; simulated Windows)\n", BuildDescription().c_str());
    std::printf("  %-36s %10s\n", "xz -d to /dev/null", FormatSeconds(xz.Min()).c_str());
    Row("locator + size test", sizeCheck.Min(), xz.Min());
    Row("CRC test", crc.Min(), xz.Min());
    Row("extraction (read + decode)", extract.Min(), xz.Min());
    Row("whole (verification + extraction)", whole.Min(), xz.Min());
    PrintSamples(o, "xz", xz.values);
    PrintSamples(o, "CRC", crc.values);
    PrintSamples(o, "extraction", extract.values);
    double hostRatio = whole.Min() / xz.Min();
    std::printf("  goal, whole within 1.05 of xz: %s\n", hostRatio <= 1.05 ? "met" : "NOT met");

    std::printf("\nmemory of the host run; formula: packed + max(dictionary, 4096) + unpacked\n");
    double hostPeak = double(first.extractPeakResident);
    if (first.extractPeakCommitted) {
        hostPeak = double(*first.extractPeakCommitted);
        MemoryRow("extraction, peak committed", hostPeak, formula);
    } else {
        std::printf("  extraction, peak committed: n/a (the simulation keeps no peak)\n");
    }
    if (first.residentKnown)
        MemoryRow("extraction, peak resident", double(first.extractPeakResident), formula);
    if (first.crcPeakCommitted)
        std::printf("  %-36s %10s   (crcLength %s)\n", "CRC test, peak committed",
                    FormatMiB(double(*first.crcPeakCommitted)).c_str(), FormatMiB(crcLength).c_str());
    if (first.residentKnown)
        std::printf("  %-36s %10s\n", "CRC test, peak resident",
                    FormatMiB(double(first.crcPeakResident)).c_str());
    std::printf("  goal, peak within formula + 2 MiB: %s\n",
                hostPeak <= formula + 2.0 * MiB ? "met" : "NOT met");

    std::printf("\ngrowth of the unpacked stream to %s in 128 KiB steps\n",
                FormatMiB(unpackedSize).c_str());
    std::string moves = "n/a (the simulation does not count reservations)";
    if (first.reservations) {
        // One reservation for each stream; each further one is a move of a
        // block that outgrew its reservation, copying what it held.
        u64 n = *first.reservations > 2 ? *first.reservations - 2 : 0;
        std::printf("  address-space reservations during extraction: %llu (packed, unpacked)\n",
                    (unsigned long long)*first.reservations);
        moves = std::to_string(n) + ", bytes copied by moves: " +
                (n == 0 ? std::string("0") : "up to " + FormatMiB(double(n) * unpackedSize));
    }
    std::printf("  moves of the block: %s\n", moves.c_str());
    std::printf("  blocks released during extraction (a move releases the old one): %u\n",
                first.releasesDuringExtraction);

    // ---- Stub32.exe under Wine ----
    Wine wine{o.winePrefix};
    std::printf("\nStub32.exe under Wine (%s)\n", o.stub.c_str());
    if (o.skipWine || !FileExists(o.stub) || !wine.Ready()) {
        std::printf("  skipped: %s\n", o.skipWine             ? "--skip-wine"
                                       : !FileExists(o.stub) ? "no Stub32.exe"
                                                             : "no usable Wine prefix");
        return 0;
    }
    PackedInstaller small = SmallInstaller(o.probe);
    WineVariant variant(wine, ReadWholeFile(o.stub), large, small, o.workDir + "/run/extract");
    Samples xzWine;
    for (int i = 0; i < o.wineRepeats; ++i) {
        if (!variant.Round()) {
            std::printf("  FAILED: %s\n", variant.Problem().c_str());
            return 1;
        }
        xzWine.Add(XzDecode(rawPath, large.xzFilter));
    }
    WineFigures w = variant.Figures();
    variant.PrintSamples(o);
    PrintSamples(o, "xz", xzWine.values);
    std::printf("  (stages: differences between runs with the 64 MiB installer and with a\n"
                "   %.0f KiB one, whose run to the end of its extraction takes %s with Wine's "
                "start)\n",
                double(small.installer.size()) / 1024, FormatSeconds(w.smallRun).c_str());
    std::printf("  %-36s %10s\n", "xz -d to /dev/null", FormatSeconds(xzWine.Min()).c_str());
    double wineRatio = w.verifyAndExtract / xzWine.Min();
    Row("CRC test", w.crc, xzWine.Min());
    Row("extraction (read + decode)", w.decode, xzWine.Min());
    Row("whole (verification + extraction)", w.verifyAndExtract, xzWine.Min());
    MemoryRow("extraction, peak resident", w.peakExtraBytes, formula);
    std::printf("  (the Wine process's peak resident set: %.1f MiB with the 64 MiB installer, "
                "%.1f MiB with the small one)\n",
                w.largePeakKb / 1024.0, w.smallPeakKb / 1024.0);
    if (variant.WholeRunsWork())
        std::printf("  whole run with the probe installer: to its start %s, to the stub's end %s\n",
                    FormatSeconds(w.toStart).c_str(), FormatSeconds(w.toEnd).c_str());
    else
        std::printf("  whole run: skipped (the installer does not begin with the probe)\n");

    std::printf("\nREADME lines:\n");
    std::printf("| 64 MiB installer | CRC test | extraction | whole | xz -d | whole / xz | "
                "peak memory (formula %s) |\n",
                FormatMiB(formula).c_str());
    std::printf("|---|---|---|---|---|---|---|\n");
    std::printf("| host build (simulated Windows) | %s | %s | %s | %s | %s | %s committed |\n",
                FormatSeconds(crc.Min()).c_str(), FormatSeconds(extract.Min()).c_str(),
                FormatSeconds(whole.Min()).c_str(), FormatSeconds(xz.Min()).c_str(),
                FormatRatio(hostRatio).c_str(), FormatMiB(hostPeak).c_str());
    std::printf("| Stub32.exe under Wine | %s | %s | %s | %s | %s | %s resident |\n",
                FormatSeconds(w.crc).c_str(), FormatSeconds(w.decode).c_str(),
                FormatSeconds(w.verifyAndExtract).c_str(), FormatSeconds(xzWine.Min()).c_str(),
                FormatRatio(wineRatio).c_str(),
                FormatMiB(w.peakExtraBytes).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_extract: %s\n", e.what());
    return 1;
}
