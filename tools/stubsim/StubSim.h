// stubsim: runs a package file under the simulated Windows and says what the
// stub would do there. The stub's own run sequence does the work, on a
// SimWindows machine; this tool only configures the machine and reads the
// run back from what the machine recorded (the call records, the boxes,
// the starts, the files). The package records are parsed for display only.
// The logic lives here so that tests can drive it without a process;
// main.cpp only forwards the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimWindows.h"

namespace stubsim {

using Bytes = std::vector<std::uint8_t>;

// The simulated computer and the way the stub is started on it.
struct Machine {
    std::string windowsLabel = "Windows 10";  // for the report only
    std::uint32_t major = 10, minor = 0, platformId = 2;
    std::uint16_t servicePack = 0;
    std::optional<std::uint32_t> build;  // the simulation's usual build when unset
    bool versionQueryFails = false;
    std::optional<std::string> releaseId = std::string("2009");
    bool wow64 = true;
    bool hasIsWow64Process = true;
    bool hasSetDefaultDllDirectories = true;
    bool administrator = false;
    bool system = false;                   // the stub runs as SYSTEM (an administrator too)
    // kernel32 exports GetTempPath2A: Windows 11, and Windows 10 from 1607
    // on with the 2025 updates.
    bool hasGetTempPath2A = true;
    bool declineElevation = false;
    std::uint32_t codePage = 1252;
    // What GetTempPathA gives; for SYSTEM the Windows folder's Temp.
    std::string tempPath = "C:\\Users\\user\\AppData\\Local\\Temp\\";
    bool tempMissing = false;              // the folder GetTempPathA names does not exist
    std::vector<std::string> taken;        // files already there: names in the temp folder, or full paths
    std::vector<std::string> folders;      // further folders that exist
    std::map<char, std::string> mappedDrives;  // drive letter -> UNC share
    bool startsFail = false;
    bool startsNeedPrograms = false;       // a start of a file that is no program fails
    std::uint32_t installerExit = 0;       // the exit code the started installer ends with
    // The stub runs where nobody sees a box: a service's window station, in
    // session 0 (a deployment tool's run as SYSTEM).
    bool noDesktop = false;
    // user32's window-station calls and kernel32's ProcessIdToSessionId:
    // from Windows NT 4 and 2000 on respectively, not on Windows 95, 98, ME.
    bool hasWindowStationCalls = true;
    bool hasProcessIdToSessionId = true;
    bool hasNtAreMappedFilesTheSame = true;  // ntdll's, on Windows NT
    std::string stubPath = "C:\\Users\\user\\Downloads\\setup.exe";
    std::vector<std::string> arguments;    // after the program name
    std::optional<std::string> rawCommandLine;  // the whole line, program name included
    // The report keeps the decoded installer's bytes (Report::installer); a
    // matrix's cells, read for their outcome alone, do not.
    bool keepInstaller = true;
    // How many times slower than the benchmarks' machine this one checks the
    // CRC and decodes: the progress window's clock.
    double slowness = 1;
};

// Sets version, platform, service pack and the machine facts that go with a
// version name (win95 ... win11), or MAJOR.MINOR. Returns false for a name it
// does not know.
bool SetWindows(Machine& machine, const std::string& name);

// The raw command line of the machine: the quoted stub path and the
// arguments, each between double quotes when it holds a blank or is empty.
std::string CommandLineOf(const Machine& machine);

// The stages of a run in their order, the product's own (stub::RunStage);
// Start is the process entry before the package file is opened.
// Window: the progress window's calls (its thread, and the main thread's
// calls that make, end and close that thread), beside the stages.
enum class Stage {
    Start, Open, Locator, Size, Crc, Header, Variant, Gate, Extract, TempCopy, Release,
    Parameters, Launch, Window
};
const char* StageName(Stage stage);
const char* StageId(Stage stage);  // the short name JSON and the call log use
constexpr int kStageCount = int(Stage::Launch) + 1;  // the stages of the run

enum class StageResult { Ok, Failed, NotReached };
const char* ResultName(StageResult result);

struct StageReport {
    Stage stage;
    StageResult result = StageResult::NotReached;
    std::string detail;
};

enum class BoxKind {
    DamagedPackage, TruncatedPackage, TempCopyFailed, LaunchFailed, BitnessMessage, WindowsMessage
};
const char* BoxKindName(BoxKind kind);

struct BoxReport {
    BoxKind kind;
    std::string caption;  // UTF-8, converted from the machine's code page
    std::string text;     // UTF-8, as the box shows it
    std::uint32_t style = 0;
};

struct StartReport {
    std::string api;  // CreateProcessA or ShellExecuteExA
    std::string commandLine, currentDirectory;  // CreateProcessA
    std::string verb, file, parameters;         // ShellExecuteExA
    std::size_t imageSize = 0;
};

// What a run took of the address space of the stub's process.
struct MemoryReport {
    std::uint64_t addressSpace = 0;  // what the machine gives the stub, less its DLLs
    std::uint64_t peakInUse = 0;     // reservations and heap blocks at their highest
    std::uint32_t reservations = 0;
    std::uint32_t moves = 0;         // blocks that outgrew their reservation
    std::uint64_t bytesMoved = 0;
    bool outOfAddressSpace = false;  // a request did not fit
    std::uint64_t refused = 0;       // the last request that did not, in bytes
};

struct Report {
    std::string machine;      // one line describing the simulated computer
    std::string commandLine;  // the stub's raw command line
    std::vector<StageReport> stages;  // Open .. Launch
    int variant = 0;          // 32 or 64 when a variant's packed data was read
    std::optional<BoxReport> box;
    std::string windowsName;  // the name a refusal put into the windows message
    std::string tempPath;     // the temporary copy, when it was created
    std::optional<StartReport> start;
    std::string failedStart;  // the call that should have started it, as logged
    bool waited = false;
    bool deleted = false;     // DeleteFileA of the temporary copy
    bool copyLeft = false;    // the temporary copy is still on disk at the end
    bool detached = false;    // started, and the stub neither waited nor deleted
    bool exited = false, abnormal = false;
    std::uint32_t exitCode = 0;
    bool noPackage = false;   // ended at the locator: no package attached
    // Every call of the run, the memory calls included, and the stage each
    // was made in, as the machine recorded it (Window for the progress
    // window's); their texts are in the process's code page.
    std::vector<stub::sim::CallRecord> calls;
    std::vector<Stage> callStages;
    std::uint32_t codePage = 0;
    std::optional<Bytes> installer;  // the decoded installer as the run wrote it
    // The progress window, on the simulated clock (from the CRC test on, the
    // CRC and the decoding at the rates of bench/extract).
    struct Progress {
        bool thread = false;  // the stub made the window's thread
        bool shown = false;
        double shownAtMs = 0, goneAtMs = 0, workMs = 0;
        std::string caption, line;  // UTF-8
        std::size_t paints = 0;
        unsigned lastBarPermille = 0;
    } progress;
    // "shown at 1.00 s, gone at 4.21 s: ..." or why there is none.
    std::string ProgressText() const;
    std::string extractedTo;  // where --extract wrote it
    MemoryReport memory;

    // The calls printed, one line each, in UTF-8.
    std::vector<std::string> LogLines() const;
    // A short line for the matrix: "start 64 shell open /noadmin", "box: damaged".
    std::string Outcome() const;
    // The exit code with the Windows error's name and what it tells, where
    // it is one of the stub's own: "23 (ERROR_CRC: the package is damaged)".
    std::string ExitCodeText() const;
    // What the outcome shows in full: the box's caption and text, or the
    // start's call with its command line.
    std::string Detail() const;
};

// The address space (AddressSpace.cpp): the machine's setting from the
// Windows it poses, the figures of a run, and their lines for --log.
void ModelAddressSpace(stub::sim::SimWindows& sim, const Machine& machine);
MemoryReport ReadMemory(const stub::sim::SimWindows& sim);
std::string FormatMemory(const MemoryReport& memory);

// One whole simulated run of the stub on the package file's bytes. Throws
// std::invalid_argument when the machine cannot be built (a path that is not
// valid, a code page that is not simulated).
Report Simulate(const Bytes& package, const Machine& machine);

// Every row of the version gate × 32/64-bit × administrator/standard user ×
// silent ("/s" added to the arguments) or not.
struct MatrixCell {
    bool administrator;
    bool silent;
    std::string outcome;
    std::string detail;
    std::uint32_t exitCode = 0;  // the stub's
    bool started = false;        // the installer would be started
    std::string calls;           // the run's calls, only for a check (KeepCellCalls)
};
struct MatrixRow {
    std::string windows;
    int bits;
    // The Windows' name as --require-start takes it (win95 ... win10); none
    // for rows of no released Windows, or not the current Windows 10.
    std::string name;
    std::vector<MatrixCell> cells;  // admin, admin silent, user, user silent
};
struct Matrix {
    std::vector<MatrixRow> rows;
    bool noPackage = false;
    std::string package;  // the file's name, for the page's header
    // The package's fields as stubpack --describe gives them: name, value
    // and its note.
    struct Field {
        std::string name, value, note;
    };
    std::vector<Field> fields;
};
// Hears how many cells of how many are done.
using Progress = std::function<void(std::size_t done, std::size_t total)>;
struct MatrixOptions {
    // Cells run at once, each a whole run in a process of its own; 0: as many
    // as the cores allow and the memory holds. The matrix is the same.
    unsigned workers = 0;
    Progress progress;
    // The command line that gave the base machine, for workers that rebuild
    // the cells from it as programs of their own (Windows'); without one,
    // such workers cannot start and the cells run one after another.
    std::vector<std::string> commandLine;
    // Hears how many cells were done before the rest began: those that made
    // the decodes every later cell shares, and so cost more.
    std::function<void(std::size_t done)> lap;
    // Hears the time left in seconds as the cells' own times tell it.
    std::function<void(double seconds)> timeLeft;
};
// base gives everything but version, bitness and rights; its release id, when
// not the default, is used for the Windows 10 row.
Matrix RunMatrix(const Bytes& package, const Machine& base, const MatrixOptions& options = {});

// The output forms (Output.cpp): each reads only the report or the matrix.
std::string FormatText(const Report& report, bool withLog);
std::string FormatJson(const Report& report, bool withLog);
std::string FormatMatrixText(const Matrix& matrix);
std::string FormatMatrixJson(const Matrix& matrix);
// One self-contained page: a row per gate row, a column per 32/64-bit x
// administrator or not x silent or not, each cell coloured by its outcome
// and carrying the detail as its title.
std::string FormatMatrixHtml(const Matrix& matrix);

// Exit codes of the program.
constexpr int kExitStarts = 0;      // the installer would be started
constexpr int kExitFileError = 1;   // the package cannot be read, or --extract failed
constexpr int kExitUsage = 2;
constexpr int kExitNoStart = 3;     // a box would be shown (or the process ends abnormally)
constexpr int kExitNoPackage = 4;   // the file carries no package
constexpr int kExitNoHostMemory = 5;  // this computer cannot hold what the run holds

// The whole program.
// On a terminal (errIsTerminal), a run or a matrix that takes more than a
// second shows a progress line on err; out is the same either way.
int RunStubSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool errIsTerminal = false);

}  // namespace stubsim
