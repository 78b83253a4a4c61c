// stubsim's command line: the options, the package file read whole, the
// output written and the exit code chosen.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>

#include "Internal.h"
#include "ToolFiles.h"
#include "ToolMemory.h"

namespace stubsim {

namespace {

constexpr const char* kUsage = R"(usage: stubsim [options] PACKAGE [-- STUB-ARGUMENTS...]
       stubsim --version

Runs the stub's own logic on a simulated Windows with PACKAGE as the running
stub file, and reports each stage, the box that would be shown, the
temporary copy and the start of the installer.

The simulated machine:
  --windows NAME          win95 win98 winme nt4 win2000 winxp vista win7 win8
                          win81 win10 win11 (10.0 build 22000), or MAJOR.MINOR
                          (default win10)
  --platform ID           platform id (1 = Windows 9x, 2 = NT; default: the
                          version's, 2 for MAJOR.MINOR)
  --service-pack N        service pack (default: the version's last one)
  --build N               build number
  --version-query-fails   GetVersionExA fails
  --release-id TEXT       the "ReleaseId" registry value (default "2009")
  --no-release-id         no "ReleaseId" value
  --wow64 | --no-wow64    64-bit or 32-bit Windows (default: 64-bit from Vista on)
  --no-iswow64process     kernel32 lacks IsWow64Process (default before XP)
  --admin | --standard-user   an elevated administrator, or not (default)
  --account user|administrator|system
                          the same, or SYSTEM, as management tools run a
                          package (GetTempPathA then gives C:\Windows\Temp\)
  --no-temppath2          kernel32 lacks GetTempPath2A (Windows 10 without the
                          2025 updates; the default before Windows 10 1607)
  --decline-elevation     the user declines the elevation prompt
  --codepage 1252|932     the machine's own ANSI code page (default 1252); from
                          Windows 10 1903 on the stub's calls speak UTF-8
  --temp DIR              what GetTempPathA gives
                          (default C:\Users\user\AppData\Local\Temp\)
  --temp-missing          the folder GetTempPathA gives does not exist
  --taken NAME            a file already there: a name in the temp folder, or
                          a full path (repeatable)
  --folder DIR            a further folder that exists (repeatable)
  --map-drive X=\\S\SHARE a mapped network drive (repeatable)
  --starts-fail           process starts fail
  --installer-exit N      the exit code the installer ends with (default 0),
                          which the stub passes on
  --no-desktop            a run where nobody sees a box: a service's window
                          station in session 0, as a deployment tool's run as
                          SYSTEM; a failure then shows no box
  --starts-need-programs  a start fails, as on Windows, unless the installer is
                          a program file Windows would load (MZ and PE headers,
                          sections inside the file)
  --stub-path PATH        where the package lies
                          (default C:\Users\user\Downloads\<file name>)
  --raw-command-line TEXT the whole command line, program name included,
                          instead of the quoted stub path and STUB-ARGUMENTS

Output:
  --json                  JSON instead of text
  --log                   add the full Windows call log, memory calls included,
                          and the memory the run took: its peak of the address
                          space the machine gives (2 GiB on 32-bit Windows, 4 GiB
                          under WOW64, less the DLLs), the reservations and the
                          moves of a block
  --matrix                one table over every row of the version gate,
                          32/64-bit, administrator or not, silent or not
  --html FILE             with --matrix: also write the table as one
                          self-contained page, each cell coloured by outcome
  --extract DIR           write the decoded installer (the temporary copy the
                          run wrote) into DIR
  --fail-if-no-start      with --matrix: end with 3 when no cell would start
                          the installer (no allowed Windows would)
  --require-start LIST    with --matrix: end with 3 unless every cell of each
                          Windows named would start the installer; names as
                          for --windows (win95 ... win10, win10 the current
                          release), each with :32 or :64 for one bitness only,
                          e.g. win7,win10:64
  --help

--html and --extract are checked before the run: a page or a folder that
cannot be written ends it at once, with 1.

The report gives the stub's own exit code: the installer's, or that of the
cause where a run ends early (see the README's table).

Exit codes: 0 the installer would be started (--matrix: the matrix was made,
and what --fail-if-no-start and --require-start ask holds); 1 the package file
cannot be read, or --html or --extract cannot be written; 2 wrong command
line; 3 a box would be shown (or the process would end abnormally; --matrix:
what --fail-if-no-start or --require-start asks does not hold, named on
stderr); 4 the file carries no package; 5 this computer
has too little free memory to hold what the simulated run holds (the package,
its installer, the copy on the simulated disk): no outcome is given.
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    bool help = false, json = false, log = false, matrix = false, failIfNoStart = false;
    // --require-start: a Windows name and the bitness (0: both).
    std::vector<std::pair<std::string, int>> requireStart;
    std::optional<std::string> extract;
    std::optional<std::string> html;
    std::optional<std::string> package;
    Machine machine;
};

std::uint32_t ParseCount(const std::string& option, const std::string& text, std::uint32_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 10 || std::stoull(text) > max)
        throw UsageError(option + " wants a number from 0 to " + std::to_string(max) + ", not " +
                         Quoted(text));
    return std::uint32_t(std::stoull(text));
}

CommandLine Parse(const std::vector<std::string>& args) {
    CommandLine cl;
    Machine& m = cl.machine;
    std::set<std::string> seen;
    static const std::set<std::string> kRepeatable = {"--taken", "--folder", "--map-drive"};
    static const std::set<std::string> kWithValue = {
        "--windows", "--platform", "--service-pack", "--build", "--release-id", "--codepage",
        "--temp", "--taken", "--folder", "--map-drive", "--stub-path", "--raw-command-line",
        "--extract", "--html", "--account", "--installer-exit", "--require-start"};
    static const std::set<std::string> kFlags = {
        "--help", "--json", "--log", "--matrix", "--version-query-fails", "--no-release-id",
        "--wow64", "--no-wow64", "--no-iswow64process", "--admin", "--standard-user",
        "--decline-elevation", "--temp-missing", "--starts-fail", "--starts-need-programs",
        "--no-temppath2", "--no-desktop", "--fail-if-no-start"};
    std::map<std::string, std::string> value;
    std::vector<std::pair<std::string, std::string>> repeated;
    bool argumentsGiven = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        if (option == "--") {
            m.arguments.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
            argumentsGiven = true;
            break;
        }
        if (option.size() < 2 || option.rfind("-", 0) != 0) {
            if (cl.package) throw UsageError("more than one package file: " + *cl.package +
                                             " and " + option);
            cl.package = option;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (option.rfind("--", 0) == 0) {
            std::size_t eq = option.find('=');
            if (eq != std::string::npos) {
                inlineValue = option.substr(eq + 1);
                option.resize(eq);
            }
        }
        if (option == "-h") option = "--help";
        bool takesValue = kWithValue.count(option) != 0;
        if (!takesValue && !kFlags.count(option)) throw UsageError("unknown option " + option);
        if (!kRepeatable.count(option) && !seen.insert(option).second)
            throw UsageError(option + " is given twice");
        if (!takesValue) {
            if (inlineValue) throw UsageError(option + " takes no value");
            value[option] = "";
            continue;
        }
        std::string v;
        if (inlineValue) {
            v = *inlineValue;
        } else {
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            v = args[++i];
        }
        if (kRepeatable.count(option))
            repeated.emplace_back(option, v);
        else
            value[option] = v;
    }
    auto given = [&](const char* o) { return value.count(o) != 0; };
    auto conflict = [&](const char* a, const char* b) {
        if (given(a) && given(b)) throw UsageError(std::string(a) + " and " + b + " exclude each other");
    };
    cl.help = given("--help");
    if (cl.help) return cl;
    conflict("--wow64", "--no-wow64");
    conflict("--admin", "--standard-user");
    conflict("--release-id", "--no-release-id");
    if (given("--raw-command-line") && argumentsGiven)
        throw UsageError("--raw-command-line and arguments after -- exclude each other");
    cl.json = given("--json");
    cl.log = given("--log");
    cl.matrix = given("--matrix");
    if (given("--extract")) {
        cl.extract = value["--extract"];
        if (cl.extract->empty()) throw UsageError("--extract needs a folder");
    }
    if (given("--html")) {
        if (!cl.matrix) throw UsageError("--html goes with --matrix");
        cl.html = value["--html"];
        if (cl.html->empty()) throw UsageError("--html needs a file name");
    }
    cl.failIfNoStart = given("--fail-if-no-start");
    if (cl.failIfNoStart && !cl.matrix) throw UsageError("--fail-if-no-start goes with --matrix");
    if (given("--require-start")) {
        if (!cl.matrix) throw UsageError("--require-start goes with --matrix");
        static const std::set<std::string> kNames = {"win95", "win98", "winme", "nt4",
                                                     "win2000", "winxp", "vista", "win7",
                                                     "win8", "win81", "win10"};
        std::string list = value["--require-start"];
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t comma = std::min(list.find(',', at), list.size());
            std::string item = list.substr(at, comma - at);
            at = comma + 1;
            int bits = 0;
            std::size_t colon = item.find(':');
            if (colon != std::string::npos) {
                std::string b = item.substr(colon + 1);
                if (b != "32" && b != "64")
                    throw UsageError("--require-start: the bitness after ':' is 32 or 64, not " + Quoted(b));
                bits = std::stoi(b);
                item.resize(colon);
            }
            if (!kNames.count(item))
                throw UsageError("--require-start names Windows as win95, win98, winme, nt4, win2000, "
                                 "winxp, vista, win7, win8, win81 or win10, not " + Quoted(item));
            cl.requireStart.emplace_back(item, bits);
        }
    }
    if (cl.matrix) {
        for (const char* o : {"--windows", "--platform", "--service-pack", "--build",
                              "--version-query-fails", "--no-release-id", "--wow64", "--no-wow64",
                              "--no-iswow64process", "--admin", "--standard-user", "--account", "--extract",
                              "--log"})
            if (given(o))
                throw UsageError(std::string(o) +
                                 " does not go with --matrix, which sets the machine per cell");
    }
    if (!cl.package) throw UsageError("no package file given");

    if (given("--windows") && !SetWindows(m, value["--windows"]))
        throw UsageError("unknown Windows version " + Quoted(value["--windows"]) +
                         " (win95 ... win11, or MAJOR.MINOR)");
    if (given("--platform"))
        m.platformId = ParseCount("--platform", value["--platform"], 0xFFFFFFFFu);
    if (given("--service-pack"))
        m.servicePack = std::uint16_t(ParseCount("--service-pack", value["--service-pack"], 0xFFFF));
    if (given("--build")) m.build = ParseCount("--build", value["--build"], 0xFFFFFFFFu);
    // What the computer has follows the whole version, the build too: Windows
    // 10 before 1607 has no GetTempPath2A.
    if (given("--platform") || given("--build")) ApplyVersionFacts(m);
    if (given("--version-query-fails")) m.versionQueryFails = true;
    if (given("--release-id")) m.releaseId = value["--release-id"];
    if (given("--no-release-id")) m.releaseId.reset();
    if (given("--wow64")) m.wow64 = m.hasIsWow64Process = true;
    if (given("--no-wow64")) m.wow64 = false;
    if (given("--no-iswow64process")) {
        if (given("--wow64")) throw UsageError("--wow64 and --no-iswow64process exclude each other");
        m.hasIsWow64Process = false;
        m.wow64 = false;
    }
    if (given("--admin")) m.administrator = true;
    if (given("--standard-user")) m.administrator = false;
    if (given("--account")) {
        const std::string& a = value["--account"];
        if (given("--admin") || given("--standard-user"))
            throw UsageError("--account and --admin or --standard-user exclude each other");
        if (a != "user" && a != "administrator" && a != "system")
            throw UsageError("--account is user, administrator or system, not " + Quoted(a));
        m.administrator = a != "user";
        m.system = a == "system";
        if (m.system) m.tempPath = "C:\\Windows\\Temp\\";
    }
    if (given("--no-temppath2")) m.hasGetTempPath2A = false;
    if (given("--decline-elevation")) m.declineElevation = true;
    if (given("--codepage")) {
        m.codePage = ParseCount("--codepage", value["--codepage"], 0xFFFF);
        if (m.codePage != 1252 && m.codePage != 932)
            throw UsageError("--codepage is 1252 or 932, not " + value["--codepage"]);
    }
    if (given("--temp")) m.tempPath = value["--temp"];
    if (given("--temp-missing")) m.tempMissing = true;
    if (given("--starts-fail")) m.startsFail = true;
    if (given("--installer-exit"))
        m.installerExit = ParseCount("--installer-exit", value["--installer-exit"], 0xFFFFFFFFu);
    if (given("--no-desktop")) m.noDesktop = true;
    if (given("--starts-need-programs")) m.startsNeedPrograms = true;
    if (given("--raw-command-line")) m.rawCommandLine = value["--raw-command-line"];
    if (given("--stub-path")) {
        m.stubPath = value["--stub-path"];
        if (!IsFullPath(m.stubPath))
            throw UsageError("--stub-path wants a full Windows path such as C:\\Downloads\\setup.exe");
    } else {
        std::string name = toolcommon::Utf8FromPath(toolcommon::PathFromUtf8(*cl.package).filename());
        m.stubPath = "C:\\Users\\user\\Downloads\\" + (name.empty() ? "setup.exe" : name);
    }
    for (const auto& [option, v] : repeated) {
        if (option == "--taken") {
            if (v.empty()) throw UsageError("--taken needs a name");
            m.taken.push_back(v);
        } else if (option == "--folder") {
            if (!IsFullPath(v)) throw UsageError("--folder wants a full Windows path, not " + Quoted(v));
            m.folders.push_back(v);
        } else {
            if (v.size() < 4 || v[1] != '=' || !std::isalpha(static_cast<unsigned char>(v[0])) ||
                v.rfind("\\\\", 2) != 2)
                throw UsageError("--map-drive wants LETTER=\\\\SERVER\\SHARE, not " + Quoted(v));
            m.mappedDrives[char(std::toupper(static_cast<unsigned char>(v[0])))] = v.substr(2);
        }
    }
    return cl;
}

bool ReadWholeFile(const std::string& utf8Path, Bytes& out, std::string& error) {
    std::filesystem::path path = toolcommon::PathFromUtf8(utf8Path);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "is a folder";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::filesystem::exists(path, ec) ? "cannot be opened" : "does not exist";
        return false;
    }
    // In one read where the size is known; a file that grows meanwhile, or
    // one of no known size, is read on to its end.
    std::uintmax_t expected = std::filesystem::file_size(path, ec);
    out.resize(ec ? 0 : std::size_t(expected));
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    out.resize(std::size_t(in.gcount()));
    static char chunk[1 << 16];
    while (in) {
        in.read(chunk, sizeof chunk);
        out.insert(out.end(), chunk, chunk + in.gcount());
    }
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

std::string ExtractName(const Report& r, const Machine& m) {
    std::string name = NameOf(r.tempPath);
    if (name.empty()) name = NameOf(m.stubPath);
    // A Windows file name may hold bytes a host name should not.
    for (char& ch : name)
        if (ch == '/' || ch == '\0') ch = '_';
    return name.empty() || name == "." || name == ".." ? "installer.exe" : name;
}

// A folder that --extract could write into: it exists or can be made
// (the nearest folder above it exists), and a file can be made there.
std::optional<std::string> CheckExtractFolder(const std::string& utf8) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = toolcommon::PathFromUtf8(utf8);
    fs::path existing = folder;
    while (!existing.empty() && !fs::exists(existing, ec)) {
        fs::path up = existing.parent_path();
        if (up == existing) break;
        existing = up;
    }
    if (existing.empty()) existing = ".";
    if (!fs::is_directory(existing, ec))
        return "cannot write into " + toolcommon::Utf8FromPath(existing) + ": it is no folder";
    if (auto failure = toolcommon::CheckOutputFile(
            toolcommon::Utf8FromPath(existing / ".stubsim-extract-check")))
        return "cannot write into " + toolcommon::Utf8FromPath(existing) + ": " + failure->reason;
    return std::nullopt;
}

// What --fail-if-no-start and --require-start ask of the matrix: 0 when it
// holds, else 3 with a line on err for each Windows that fails it.
int RequiredStarts(const CommandLine& cl, const Matrix& matrix, std::ostream& err) {
    int code = 0;
    if (cl.failIfNoStart) {
        bool any = false;
        for (const MatrixRow& row : matrix.rows)
            for (const MatrixCell& c : row.cells) any = any || c.started;
        if (!any) {
            err << "stubsim: --fail-if-no-start: no Windows of the matrix would start the installer\n";
            code = kExitNoStart;
        }
    }
    for (const auto& [name, bits] : cl.requireStart) {
        std::size_t cells = 0, notStarted = 0;
        std::string first;
        for (const MatrixRow& row : matrix.rows) {
            if (row.name != name || (bits && row.bits != bits)) continue;
            for (const MatrixCell& c : row.cells) {
                ++cells;
                if (c.started) continue;
                if (!notStarted++)
                    first = row.windows + " " + std::to_string(row.bits) + "-bit" +
                            (c.administrator ? " administrator" : " standard user") +
                            (c.silent ? " silent" : "") + ": " + c.outcome;
            }
        }
        std::string what = name + (bits ? ":" + std::to_string(bits) : "");
        if (cells == 0) {
            err << "stubsim: --require-start: the matrix has no row of " << what << "\n";
            code = kExitNoStart;
        } else if (notStarted) {
            err << "stubsim: --require-start: " << what << " would not start the installer in "
                << notStarted << " of " << cells << " cells (" << first << ")\n";
            code = kExitNoStart;
        }
    }
    return code;
}

}  // namespace

std::optional<Machine> MatrixMachine(const std::vector<std::string>& args) {
    try {
        CommandLine cl = Parse(args);
        if (cl.matrix && !cl.help) return cl.machine;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

int RunStubSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool errIsTerminal) {
    if (std::optional<int> code = ServeCells(args)) return *code;
    CommandLine cl;
    try {
        cl = Parse(args);
    } catch (const UsageError& e) {
        err << "stubsim: " << e.what() << "\n(stubsim --help shows the options)\n";
        return kExitUsage;
    }
    if (cl.help) {
        out << kUsage;
        return 0;
    }
    Bytes package;
    // The simulated disk and the stub's blocks live in this computer's
    // memory. When it cannot hold them the run has no outcome to report:
    // neither the box nor the abnormal end a Windows machine would show.
    // The line names the nearer limit: this process's own address space (a
    // 32-bit stubsim, or ulimit -v) or the computer's free memory.
    auto noMemory = [&] {
        toolcommon::HostMemory host = toolcommon::QueryHostMemory();
        const bool ownSpace = toolcommon::NearerLimit(host) == toolcommon::MemoryLimit::AddressSpace;
        err << "stubsim: " << (ownSpace ? "this process's address space has too little room"
                                        : "this computer has too little free memory")
            << " to simulate " << *cl.package;
        std::string figures;
        if (!package.empty()) figures = "a run holds about " + std::to_string(CellMemory(package) / (1024 * 1024)) + " MiB";
        if (ownSpace)
            figures += (figures.empty() ? "" : "; ") + toolcommon::AddressSpaceLeftText(host);
        if (!figures.empty()) err << " (" << figures << ")";
        err << "; no outcome\n";
        return kExitNoHostMemory;
    };
    std::string error;
    try {
        if (!ReadWholeFile(*cl.package, package, error)) {
            err << "stubsim: " << *cl.package << ": " << error << "\n";
            return kExitFileError;
        }
    } catch (const std::bad_alloc&) {
        return noMemory();
    }
    // Where the output goes is known to work before any time is spent.
    if (cl.html) {
        if (auto failure = toolcommon::CheckOutputFile(*cl.html)) {
            err << "stubsim: --html: cannot write " << *cl.html << " (" << failure->action
                << ": " << failure->reason << ")\n";
            return kExitFileError;
        }
    }
    if (cl.extract) {
        if (std::optional<std::string> why = CheckExtractFolder(*cl.extract)) {
            err << "stubsim: --extract: " << *why << "\n";
            return kExitFileError;
        }
    }
    try {
        if (cl.matrix) {
            std::optional<ProgressLine> line;
            MatrixOptions options;
            options.commandLine = args;
            if (errIsTerminal) {
                line.emplace(err);
                options.progress = [&line](std::size_t done, std::size_t total) {
                    line->Cells(done, total);
                };
                options.lap = [&line](std::size_t done) { line->Lap(done); };
                options.timeLeft = [&line](double seconds) { line->TimeLeft(seconds); };
            }
            Matrix matrix = RunMatrix(package, cl.machine, options);
            if (line) line->Finish();
            matrix.package = toolcommon::Utf8FromPath(toolcommon::PathFromUtf8(*cl.package).filename());
            out << (cl.json ? FormatMatrixJson(matrix) : FormatMatrixText(matrix));
            if (cl.html) {
                std::ofstream page(toolcommon::PathFromUtf8(*cl.html), std::ios::binary | std::ios::trunc);
                page << FormatMatrixHtml(matrix);
                page.close();
                if (!page) {
                    err << "stubsim: --html: cannot write " << *cl.html << "\n";
                    return kExitFileError;
                }
            }
            if (matrix.noPackage) {
                err << "stubsim: " << *cl.package
                    << " carries no package (no locator at offset 128)\n";
                return kExitNoPackage;
            }
            return RequiredStarts(cl, matrix, err);
        }

        Report report;
        {
            std::optional<ProgressLine> line;
            if (errIsTerminal) line.emplace(err);
            RunTicker ticker(line ? &*line : nullptr);
            report = Simulate(package, cl.machine);
        }
        int code = report.start ? kExitStarts : report.noPackage ? kExitNoPackage : kExitNoStart;
        std::string extractError;
        if (cl.extract) {
            if (!report.installer) {
                extractError = "nothing to extract: the run wrote no temporary copy";
            } else {
                namespace fs = std::filesystem;
                std::error_code ec;
                fs::path folder = toolcommon::PathFromUtf8(*cl.extract);
                fs::create_directories(folder, ec);
                fs::path target = folder / toolcommon::PathFromUtf8(ExtractName(report, cl.machine));
                if (fs::exists(target, ec) && fs::equivalent(target, toolcommon::PathFromUtf8(*cl.package), ec)) {
                    extractError = toolcommon::Utf8FromPath(target) + " is the package file itself";
                } else {
                    std::ofstream file(target, std::ios::binary | std::ios::trunc);
                    file.write(reinterpret_cast<const char*>(report.installer->data()),
                               std::streamsize(report.installer->size()));
                    file.close();
                    if (!file)
                        extractError = "cannot write " + toolcommon::Utf8FromPath(target);
                    else
                        report.extractedTo = toolcommon::Utf8FromPath(target) + " (" +
                                             std::to_string(report.installer->size()) + " bytes)";
                }
            }
        }
        out << (cl.json ? FormatJson(report, cl.log) : FormatText(report, cl.log));
        if (report.noPackage)
            err << "stubsim: " << *cl.package << " carries no package (no locator at offset 128)\n";
        if (!extractError.empty()) {
            err << "stubsim: --extract: " << extractError << "\n";
            return code == kExitStarts ? kExitFileError : code;
        }
        return code;
    } catch (const std::invalid_argument& e) {
        err << "stubsim: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        return noMemory();
    }
}

}  // namespace stubsim
