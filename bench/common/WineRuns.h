// Runs of the real Stub32.exe under Wine. Wine's own start-up costs a good
// part of a second and varies, so a stage is timed as the difference
// between the same run with the 64 MiB installer and with a small one:
// - a package with one flipped bit at its end stops after the CRC test
//   (DamagedPackage), so that difference is the CRC of the large block;
// - a valid package run with "/temp" naming a folder that does not exist
//   stops right after the extraction (TempCopyFailed), so that difference is
//   verification plus extraction.
// With no display, Wine's MessageBoxA returns at once, which ends each run
// straight after its box. A whole run has the probe as installer; its start
// is the moment the probe creates its record file.
#pragma once

#include <functional>
#include <string>

#include "BenchInstallers.h"
#include "BenchOptions.h"
#include "BenchSamples.h"
#include "BenchTypes.h"
#include "BenchWine.h"

namespace bench {

struct WineFigures {
    // Stages, in seconds, from the best runs of each kind.
    double crc = 0;
    double verifyAndExtract = 0;  // CRC + reading + decoding
    double decode = 0;            // reading + decoding: the difference of the two above
    double smallRun = 0;          // the small package, to the end of its extraction
    // Peak resident set of the run stopped after extraction, above the small one's.
    double peakExtraBytes = 0;
    long largePeakKb = 0, smallPeakKb = 0;
    // The whole run with the probe installer; 0 when the probe never ran.
    double toStart = 0, toEnd = 0;
};

// One stub build's packages, run round by round so that the rounds of
// several builds and of other programs can take turns.
class WineVariant {
public:
    WineVariant(const Wine& wine, const Bytes& stubImage, const PackedInstaller& large,
                const PackedInstaller& small, const std::string& runDir);
    ~WineVariant();
    WineVariant(const WineVariant&) = delete;
    WineVariant& operator=(const WineVariant&) = delete;

    // One run of each kind; false when one did not end as it should.
    // beforeWhole, when given, runs right before the whole run.
    bool Round(const std::function<void()>& beforeWhole = {});
    const std::string& Problem() const { return problem_; }
    bool WholeRunsWork() const { return wholeOk_; }
    WineFigures Figures() const;
    // Whole runs, one per round: to the installer's start and to the end.
    const Samples& ToStart() const { return toStart_; }
    const Samples& ToEnd() const { return toEnd_; }
    // Processor time of the whole runs and of the large runs that stop after
    // the extraction: less disturbed by other work than the elapsed time.
    const Samples& WholeCpu() const { return wholeCpu_; }
    const Samples& ExtractCpu() const { return extractCpu_; }
    void PrintSamples(const Options& o) const;  // with --verbose

private:
    const Wine& wine_;
    std::string dir_, large_, largeBad_, small_, smallBad_, whole_;
    Samples largeBadRuns_, smallBadRuns_, largeRuns_, smallRuns_, toStart_, toEnd_;
    Samples wholeCpu_, extractCpu_;
    long largePeakKb_ = 0, smallPeakKb_ = 0;
    int rounds_ = 0;
    bool wholeOk_ = true;
    std::string problem_;
};

}  // namespace bench
