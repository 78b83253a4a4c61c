// What stubsim's files share among themselves and nobody else: the text
// conversions between the machine's code page and the report's UTF-8, the
// machine built from the options, and the package's records parsed for
// display.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "StubSim.h"
#include "ToolText.h"
#include "package/StubTypes.h"

namespace stubsim {

// The machine speaks its ANSI code page; the user and the report speak UTF-8.
std::string ToAnsi(std::uint32_t codePage, const std::string& utf8);
std::string FromAnsi(std::uint32_t codePage, const std::string& ansi);

using toolcommon::Quoted;  // a name in a message or a report, as stubpack quotes one
std::string FolderOf(const std::string& path);  // up to and including the last '\'
std::string NameOf(const std::string& path);    // after the last '\'
bool IsFullPath(const std::string& path);       // a drive's or a share's

// Machine.cpp: the facts that go with a version; the version as a line; the
// whole machine as the report's first line; whether the stub's manifest asks
// for UTF-8 as its code page; the simulated machine set up as
// the options say, with the package as the running stub file.
void ApplyVersionFacts(Machine& machine);
std::string VersionText(const Machine& machine);
std::string DescribeMachine(const Machine& machine, bool processUsesUtf8);
bool ManifestAsksForUtf8(const Bytes& file);
void Configure(stub::sim::SimWindows& sim, const Machine& machine, const Bytes& package);

// Run.cpp: what the package says, parsed for display only.
struct Records {
    std::size_t fileSize = 0;
    bool hasLocator = false, locatorZero = false, hasHeader = false;
    stub::PackageLocator locator{};
    stub::PackageHeader header{};
};
Records ReadRecords(const Bytes& file);
// The report of a run that has ended on sim, read from what the machine
// recorded alone (Simulate is Configure, RunSimulated, then this); the
// machine's calls move into the report. A test may change the records first.
Report ReadRun(stub::sim::SimWindows& sim, const Machine& machine, const Bytes& package,
               const stub::sim::RunResult& run);

// Cells.cpp: one cell of the matrix, and many side by side.
struct CellResult {
    std::string outcome, detail;
    bool noPackage = false;
    std::uint32_t exitCode = 0;
    bool started = false;
    double seconds = 0;  // what the cell took in its worker; 0: not timed
    std::string calls = {};  // with KeepCellCalls: RunCalls of the cell's run
    // Whether the run reached the installer's decode, and was its worker's
    // first cell that did; known: a run of this stubsim said so.
    bool decodeKnown = false, decoded = false, firstDecode = false;
};
CellResult RunCell(const Bytes& package, const Machine& machine);
// Every call of a run, one a line, as runs in different processes can be
// compared: its printed form, whether it is a memory call, the stage it
// fell in, and its result (a memory call's only as null or not, since
// blocks lie elsewhere in every process); then the run's memory figures,
// and the started installer's length and hash where the run kept its bytes.
std::string RunCalls(const Report& report);
// For a program that checks the matrix against whole runs: each cell's
// result brings its RunCalls along, from a worker too (off: none).
void KeepCellCalls(bool keep);
// What one run of the package can hold in memory at once; a matrix's cell
// whose installer is a view of the shared decode (on POSIX) holds less.
std::uint64_t CellMemory(const Bytes& package, bool sharedInstaller = false);
// How many cells run at once: no more than the cores, the cells, and what
// three quarters of the free memory hold; one at the least.
unsigned WorkersFor(std::uint64_t cellMemory, std::uint64_t available, unsigned cores,
                    std::size_t cells);
unsigned MatrixWorkers(const Bytes& package, std::size_t cells);
// The cells' results in the cells' order, whatever order they finish in;
// progress hears of each, and now and then of none. A worker that is a
// program of its own rebuilds the cells from the command line they came from
// (none: no such worker).
// Cells already run (done, by index) land first and run no more. The cells
// of first run in this process before any other lands (on POSIX before the
// workers are forked, on Windows while they start), so that the decodes they
// make are there for every worker; lap hears how many they were.
std::vector<CellResult> RunCells(const Bytes& package, const std::vector<Machine>& cells,
                                 unsigned workers, const Progress& progress,
                                 const std::vector<std::string>& commandLine,
                                 const std::vector<std::pair<std::size_t, CellResult>>& done = {},
                                 const std::function<void(double)>& timeLeft = {},
                                 const std::vector<std::size_t>& first = {},
                                 const std::function<void(std::size_t)>& lap = {});
// The order in which workers take the cells, those of done left out: a
// stride through the matrix, so that each stretch of it mixes the rows the
// gate refuses (quick) with those that decode and copy the installer, and
// the time left reckoned from the first cells holds for the rest.
std::vector<std::size_t> CellOrder(std::size_t cells, const std::vector<bool>& done = {});
// Room for the shared decodes of the package's installers (SharedDecodes).
std::uint64_t DecodeRoom(const Bytes& package);

// A text as it travels to or from a worker: its length, then its bytes.
// TakeText reads one at `at` and moves past it; false when it is not all there.
void PutText(std::string& out, const std::string& text);
bool TakeText(const std::string& in, std::size_t& at, std::string& text);
// A result as a worker sends it, whole or not at all.
std::string EncodeCell(std::size_t cell, const CellResult& result);
// A worker's part: the next cell from the counter every worker shares, run
// and sent back, until none is left or the caller no longer listens.
// take counts 0, 1, 2 ... across the workers; order turns that into a cell.
void ServeTakenCells(const Bytes& package, const std::vector<Machine>& cells,
                     const std::vector<std::size_t>& order,
                     const std::function<std::size_t()>& take,
                     const std::function<bool(const std::string&)>& send);
double MonotonicSeconds();

// TimeLeft.cpp: the time a matrix's workers have left, from the cells' own
// times. order: the cells as the workers take them; prior: what a cell that
// decoded took before the workers began (0: none known); now: the clock.
class TimeLeftEstimate {
public:
    TimeLeftEstimate(std::vector<std::size_t> order, double prior, unsigned workers,
                     std::function<double()> now);
    void Land(const CellResult& result);  // a cell of the order, landed
    // A worker ended (killed, say, for want of memory): one fewer side by
    // side, and its cell, when it held one, runs at the end, alone.
    void WorkerEnded();
    double Left() const;                   // seconds; negative: not known yet

private:
    struct Mean {
        double sum = 0;
        std::size_t count = 0;
        double Of(double none) const { return count ? sum / double(count) : none; }
    };
    std::vector<std::size_t> order_;
    double prior_;
    unsigned workers_;
    std::function<double()> now_;
    std::deque<double> recent_;  // when the latest landings were, one for each worker
    std::size_t landed_ = 0, lost_ = 0;
    double cheapest_ = -1;
    Mean cheap_, first_, later_;
};

// The results as they land from the workers, each in its cell's place.
class CellLanding {
public:
    CellLanding(std::size_t cells, const Progress& progress);
    // Hears the time left as the cells' own times tell it (TimeLeftEstimate),
    // whenever a cell lands and now and then meanwhile. The cells landed so
    // far are those done before the workers began; `now` is the clock.
    void TellTimeLeft(std::function<void(double)> timeLeft, unsigned workers,
                      std::function<double()> now = MonotonicSeconds);
    // Takes the whole results at the front of bytes and leaves a part behind;
    // one for a cell that has landed, or for no cell of the matrix, is dropped.
    void Take(std::string& bytes);
    void Land(std::size_t cell, CellResult result);
    void Wait();  // progress hears that nothing has landed meanwhile
    void WorkerEnded() {  // see TimeLeftEstimate::WorkerEnded
        if (estimate_) estimate_->WorkerEnded();
    }
    bool Done(std::size_t cell) const { return cell < done_.size() && done_[cell]; }
    const std::vector<bool>& DoneCells() const { return done_; }
    std::size_t Landed() const { return landed_; }
    // Whatever no worker gave back (none started, one died, one could not
    // hold the cell) runs here; then every cell's result.
    std::vector<CellResult> Finish(const Bytes& package, const std::vector<Machine>& cells);

private:
    std::vector<CellResult> results_;
    std::vector<bool> done_;
    std::size_t landed_ = 0;
    const Progress& progress_;
    std::function<void(double)> timeLeft_;
    std::optional<TimeLeftEstimate> estimate_;
    void TellLeft();
};
// Runs the cells of first that have not landed, here, and lands them.
void RunFirstCells(const Bytes& package, const std::vector<Machine>& cells,
                   const std::vector<std::size_t>& first, CellLanding& landing);

// Matrix.cpp: every cell's machine, in the matrix's order.
std::vector<Machine> MatrixCells(const Bytes& package, const Machine& base);
// CommandLine.cpp: the machine a matrix's command line sets, or none when the
// line is no matrix's.
std::optional<Machine> MatrixMachine(const std::vector<std::string>& args);
// The Windows stubsim as its own matrix's worker: when args are a worker's
// command line, the exit code once it has run its cells; elsewhere never.
std::optional<int> ServeCells(const std::vector<std::string>& args);

// Progress.cpp: the progress line, for a terminal only.
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& err, std::function<double()> now = MonotonicSeconds);
    ~ProgressLine();
    void Cells(std::size_t done, std::size_t total);  // cells done and the time left
    // The cells done so far cost what the rest will not (the decodes made
    // once for all): the time left is reckoned from the cells after them.
    void Lap(std::size_t done);
    // The time left as the cells' own times tell it, shown instead of the
    // rate of landing; negative: none known.
    void TimeLeft(double seconds) { told_ = seconds; }
    void Running();                                   // one run: the time it has taken
    void Finish();                                    // clears the line, if shown

private:
    void Show(const std::string& text);
    std::ostream& err_;
    std::function<double()> now_;
    double start_, last_ = 0;
    double lapAt_;
    std::size_t lapDone_ = 0;
    double told_ = -1;
    bool shown_ = false;
};

// While it lives, the line shows how long one run has taken; nothing of the
// run is read, so the run needs no lock. Null: no line. Its thread is the
// POSIX build's (TickerThread.cpp); the Windows tools' thread model has none,
// and their line shows only the end (TickerNone.cpp).
class RunTicker {
public:
    explicit RunTicker(ProgressLine* line);
    ~RunTicker();

private:
    struct Thread;
    ProgressLine* line_;
    std::unique_ptr<Thread> thread_;
};

}  // namespace stubsim
