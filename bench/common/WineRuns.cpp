// Stage and whole-run timings of Stub32.exe under Wine; see WineRuns.h.
#include "WineRuns.h"

#include <unistd.h>

#include <algorithm>

#include "BenchFiles.h"
#include "BenchReport.h"

namespace bench {

namespace {

const std::vector<std::string> kNoTempFolder = {"/temp", "C:\\no\\such\\folder"};
// The codes those runs end with: the CRC test's (ERROR_CRC), and the copy's
// folder's create in a folder that does not exist (ERROR_PATH_NOT_FOUND).
constexpr int kBadCrcCode = 23, kNoFolderCode = 3;

}  // namespace

WineVariant::WineVariant(const Wine& wine, const Bytes& stubImage, const PackedInstaller& large,
                         const PackedInstaller& small, const std::string& runDir)
    : wine_(wine), dir_(runDir) {
    MakeDirectories(dir_);
    large_ = dir_ + "/large.exe";
    largeBad_ = dir_ + "/large-badcrc.exe";
    small_ = dir_ + "/small.exe";
    smallBad_ = dir_ + "/small-badcrc.exe";
    whole_ = dir_ + "/setup.exe";
    Bytes normal = MakePackage(stubImage, large, PackageKind::Normal);
    WriteWholeFile(large_, normal, true);
    WriteWholeFile(whole_, normal, true);
    WriteWholeFile(largeBad_, MakePackage(stubImage, large, PackageKind::BadCrc), true);
    WriteWholeFile(small_, MakePackage(stubImage, small, PackageKind::Normal), true);
    WriteWholeFile(smallBad_, MakePackage(stubImage, small, PackageKind::BadCrc), true);
    // The first run after a while loads Wine's own files from disk.
    wine_.Run(small_, kNoTempFolder);
}

WineVariant::~WineVariant() {
    for (const std::string& p : {large_, largeBad_, small_, smallBad_, whole_}) unlink(p.c_str());
}

bool WineVariant::Round(const std::function<void()>& beforeWhole) {
    ProcessResult r[4] = {wine_.Run(largeBad_, {}), wine_.Run(smallBad_, {}),
                          wine_.Run(large_, kNoTempFolder), wine_.Run(small_, kNoTempFolder)};
    const int expected[4] = {kBadCrcCode, kBadCrcCode, kNoFolderCode, kNoFolderCode};
    for (int i = 0; i < 4; ++i) {
        if (!r[i].started || r[i].exitCode != expected[i]) {
            problem_ = "a run under Wine did not end with exit code " + std::to_string(expected[i]) +
                       " (code " + std::to_string(r[i].exitCode) + ")";
            return false;
        }
    }
    largeBadRuns_.Add(r[0].seconds);
    smallBadRuns_.Add(r[1].seconds);
    largeRuns_.Add(r[2].seconds);
    extractCpu_.Add(r[2].cpuSeconds);
    smallRuns_.Add(r[3].seconds);
    largePeakKb_ = std::max(largePeakKb_, r[2].peakRssKb);
    smallPeakKb_ = std::max(smallPeakKb_, r[3].peakRssKb);

    if (wholeOk_) {
        std::string record = dir_ + "/probe-" + std::to_string(rounds_) + ".txt";
        unlink(record.c_str());
        if (beforeWhole) beforeWhole();
        ProcessResult w = wine_.Run(whole_, {}, {"PROBE_OUT=" + WinePath(record)}, record);
        bool recorded = FileExists(record);
        unlink(record.c_str());
        if (!w.started || w.exitCode != 0) {
            problem_ = "a whole run did not end with exit code 0";
            return false;
        }
        if (!recorded || w.createdAt < 0) {
            wholeOk_ = false;  // no probe at the head of the installer
        } else {
            toStart_.Add(w.createdAt);
            toEnd_.Add(w.seconds);
            wholeCpu_.Add(w.cpuSeconds);
        }
    }
    ++rounds_;
    return true;
}

WineFigures WineVariant::Figures() const {
    WineFigures f;
    f.crc = largeBadRuns_.Min() - smallBadRuns_.Min();
    f.verifyAndExtract = largeRuns_.Min() - smallRuns_.Min();
    f.decode = f.verifyAndExtract - f.crc;
    f.smallRun = smallRuns_.Min();
    f.largePeakKb = largePeakKb_;
    f.smallPeakKb = smallPeakKb_;
    f.peakExtraBytes = double(largePeakKb_ - smallPeakKb_) * 1024.0;
    if (wholeOk_ && !toStart_.Empty()) {
        f.toStart = toStart_.Min();
        f.toEnd = toEnd_.Min();
    }
    return f;
}

void WineVariant::PrintSamples(const Options& o) const {
    bench::PrintSamples(o, "large, bad CRC", largeBadRuns_.values);
    bench::PrintSamples(o, "small, bad CRC", smallBadRuns_.values);
    bench::PrintSamples(o, "large, to TempCopyFailed", largeRuns_.values);
    bench::PrintSamples(o, "small, to TempCopyFailed", smallRuns_.values);
    bench::PrintSamples(o, "whole, to the start", toStart_.values);
    bench::PrintSamples(o, "whole, to the end", toEnd_.values);
}

}  // namespace bench
