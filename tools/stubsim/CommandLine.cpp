// stubsim's command line: the options, the package file read whole, the
// output written and the exit code chosen.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "Internal.h"
#include "ToolFiles.h"
#include "ToolMemory.h"

namespace stubsim {

namespace {

// Its text is shown after "stubsim: " and leads to kExitUsage in RunStubSim, while MatrixMachine
// swallows it with every other standard exception.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommandLine {
    bool help = false, json = false, log = false, matrix = false, failIfNoStart = false;
    // --require-start: a Windows name and the bitness (0: both).
    std::vector<std::pair<std::string, int>> requireStart;
    // Never engaged with an empty text, and never together with matrix: Parse refuses both.
    std::optional<std::string> extract;
    std::optional<std::string> html;
    std::optional<std::string> package;
    // For a matrix this is only the base from which the cells are made, here and again in each
    // worker.
    Machine machine;
};

std::uint32_t ParseCount(const std::string& option, const std::string& text, std::uint32_t max) {
    std::optional<std::uint64_t> n = toolcommon::ParseUnsigned(text, false);
    if (text.size() > 10 || !n || *n > max)
        throw UsageError(option + " wants a number from 0 to " + std::to_string(max) + ", not " +
                         Quoted(text));
    return std::uint32_t(*n);
}

void ParseRequireStart(CommandLine& cl, const std::string& list) {
    static const std::set<std::string> kNames = {"win95", "win98", "winme", "nt4", "win2000", "winxp",
                                                 "vista", "win7",  "win8",  "win81", "win10"};
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        at = comma + 1;
        int bits = 0;
        std::size_t colon = item.find(':');
        if (colon != std::string::npos) {
            std::string b = item.substr(colon + 1);
            if (b != "32" && b != "64")
                throw UsageError("--require-start: the bitness after ':' is 32 or 64, not " +
                                 Quoted(b));
            bits = std::stoi(b);
            item.resize(colon);
        }
        if (!kNames.count(item))
            throw UsageError("--require-start names Windows as win95, win98, winme, nt4, win2000, "
                             "winxp, vista, win7, win8, win81 or win10, not " + Quoted(item));
        cl.requireStart.emplace_back(item, bits);
    }
}

// ---- The options -------------------------------------------------------------
// Each option once: its line in the usage, what it takes, how it stands to
// --matrix, what it excludes and what it does. The usage, the parser's sets
// and its checks are all read from this table.

enum class Takes { Nothing, Value, Values };  // Values: a value, and the option repeatable
enum class WithMatrix { Either, Not, Only };  // with --matrix: either way, never, only

using Apply = void (*)(CommandLine& cl, Machine& machine, const std::string& value);

struct Option {
    const char* section;  // the usage's heading above it
    const char* name;
    // The usage's left column, the option with its value's word; none: the
    // option shares the line above (--wow64 | --no-wow64).
    const char* syntax;
    // The help beside it, its lines as printed. A help that starts with a
    // line break begins under the option; the column's own spacing follows
    // an option too long for it, so extra blanks there are the help's own.
    const char* help;
    Takes takes;
    WithMatrix matrix;
    // Options this one excludes, each entry one message: its names, apart by
    // blanks, are said as "A or B". "--" stands for arguments after it.
    const char* excludes[2];
    Apply apply;  // in the table's order, the repeatable ones last as given
};

constexpr const char* kMachine = "The simulated machine";
constexpr const char* kOutput = "Output";

const Option kOptions[] = {
    {kMachine, "--windows", "--windows NAME",
     "win95 win98 winme nt4 win2000 winxp vista win7 win8\n"
     "win81 win10 win11 (10.0 build 22000), or MAJOR.MINOR\n"
     "(default win10)",
     Takes::Value, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         if (!SetWindows(m, v))
             throw UsageError("unknown Windows version " + Quoted(v) +
                              " (win95 ... win11, or MAJOR.MINOR)");
     }},
    // What the computer has follows the whole version, the build too: Windows
    // 10 before 1607 has no GetTempPath2A.
    {kMachine, "--platform", "--platform ID",
     "platform id (1 = Windows 9x, 2 = NT; default: the\n"
     "version's, 2 for MAJOR.MINOR)",
     Takes::Value, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         m.platformId = ParseCount("--platform", v, 0xFFFFFFFFu);
         ApplyVersionFacts(m);
     }},
    {kMachine, "--service-pack", "--service-pack N", "service pack (default: the version's last one)",
     Takes::Value, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         m.servicePack = std::uint16_t(ParseCount("--service-pack", v, 0xFFFF));
     }},
    {kMachine, "--build", "--build N", "build number", Takes::Value, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         m.build = ParseCount("--build", v, 0xFFFFFFFFu);
         ApplyVersionFacts(m);
     }},
    {kMachine, "--version-query-fails", "--version-query-fails", "GetVersionExA fails", Takes::Nothing,
     WithMatrix::Not, {}, [](CommandLine&, Machine& m, const std::string&) { m.versionQueryFails = true; }},
    {kMachine, "--release-id", "--release-id TEXT", "the \"ReleaseId\" registry value (default \"2009\")",
     Takes::Value, WithMatrix::Either, {"--no-release-id"},
     [](CommandLine&, Machine& m, const std::string& v) { m.releaseId = v; }},
    {kMachine, "--no-release-id", "--no-release-id", "no \"ReleaseId\" value", Takes::Nothing, WithMatrix::Not,
     {}, [](CommandLine&, Machine& m, const std::string&) { m.releaseId.reset(); }},
    {kMachine, "--wow64", "--wow64 | --no-wow64", "64-bit or 32-bit Windows (default: 64-bit from Vista on)",
     Takes::Nothing, WithMatrix::Not, {"--no-wow64", "--no-iswow64process"},
     [](CommandLine&, Machine& m, const std::string&) { m.wow64 = m.hasIsWow64Process = true; }},
    {kMachine, "--no-wow64", nullptr, nullptr, Takes::Nothing, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string&) { m.wow64 = false; }},
    {kMachine, "--no-iswow64process", "--no-iswow64process", "kernel32 lacks IsWow64Process (default before XP)",
     Takes::Nothing, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string&) { m.hasIsWow64Process = m.wow64 = false; }},
    {kMachine, "--admin", "--admin | --standard-user", "  an elevated administrator, or not (default)",
     Takes::Nothing, WithMatrix::Not, {"--standard-user"},
     [](CommandLine&, Machine& m, const std::string&) { m.administrator = true; }},
    {kMachine, "--standard-user", nullptr, nullptr, Takes::Nothing, WithMatrix::Not, {},
     [](CommandLine&, Machine& m, const std::string&) { m.administrator = false; }},
    {kMachine, "--account", "--account user|administrator|system",
     "\nthe same, or SYSTEM, as management tools run a\n"
     "package (GetTempPathA then gives C:\\Windows\\Temp\\)",
     Takes::Value, WithMatrix::Not, {"--admin --standard-user"},
     [](CommandLine&, Machine& m, const std::string& a) {
         if (a != "user" && a != "administrator" && a != "system")
             throw UsageError("--account is user, administrator or system, not " + Quoted(a));
         m.administrator = a != "user";
         m.system = a == "system";
         if (m.system) m.tempPath = "C:\\Windows\\Temp\\";
     }},
    {kMachine, "--no-temppath2", "--no-temppath2",
     "kernel32 lacks GetTempPath2A (Windows 10 without the\n"
     "2025 updates; the default before Windows 10 1607)",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.hasGetTempPath2A = false; }},
    {kMachine, "--decline-elevation", "--decline-elevation", "the user declines the elevation prompt",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.declineElevation = true; }},
    {kMachine, "--codepage", "--codepage 1252|932",
     "the machine's own ANSI code page (default 1252); from\n"
     "Windows 10 1903 on the stub's calls speak UTF-8",
     Takes::Value, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         m.codePage = ParseCount("--codepage", v, 0xFFFF);
         if (m.codePage != 1252 && m.codePage != 932)
             throw UsageError("--codepage is 1252 or 932, not " + v);
     }},
    {kMachine, "--temp", "--temp DIR",
     "what GetTempPathA gives\n"
     "(default C:\\Users\\user\\AppData\\Local\\Temp\\)",
     Takes::Value, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) { m.tempPath = v; }},
    {kMachine, "--temp-missing", "--temp-missing", "the folder GetTempPathA gives does not exist",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.tempMissing = true; }},
    {kMachine, "--taken", "--taken NAME",
     "a file already there: a name in the temp folder, or\n"
     "a full path (repeatable)",
     Takes::Values, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         if (v.empty()) throw UsageError("--taken needs a name");
         m.taken.push_back(v);
     }},
    {kMachine, "--folder", "--folder DIR", "a further folder that exists (repeatable)", Takes::Values,
     WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         if (!IsFullPath(v)) throw UsageError("--folder wants a full Windows path, not " + Quoted(v));
         m.folders.push_back(v);
     }},
    {kMachine, "--map-drive", "--map-drive X=\\\\S\\SHARE", "a mapped network drive (repeatable)",
     Takes::Values, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         if (v.size() < 4 || v[1] != '=' || !std::isalpha(static_cast<unsigned char>(v[0])) ||
             v.rfind("\\\\", 2) != 2)
             throw UsageError("--map-drive wants LETTER=\\\\SERVER\\SHARE, not " + Quoted(v));
         m.mappedDrives[char(std::toupper(static_cast<unsigned char>(v[0])))] = v.substr(2);
     }},
    {kMachine, "--starts-fail", "--starts-fail", "process starts fail", Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.startsFail = true; }},
    {kMachine, "--installer-exit", "--installer-exit N",
     "the exit code the installer ends with (default 0),\n"
     "which the stub passes on",
     Takes::Value, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         m.installerExit = ParseCount("--installer-exit", v, 0xFFFFFFFFu);
     }},
    {kMachine, "--no-desktop", "--no-desktop",
     "a run where nobody sees a box: a service's window\n"
     "station in session 0, as a deployment tool's run as\n"
     "SYSTEM; a failure then shows no box",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.noDesktop = true; }},
    {kMachine, "--starts-need-programs", "--starts-need-programs",
     "a start fails, as on Windows, unless the installer is\n"
     "a program file Windows would load (MZ and PE headers,\n"
     "sections inside the file)",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string&) { m.startsNeedPrograms = true; }},
    {kMachine, "--stub-path", "--stub-path PATH",
     "where the package lies\n"
     "(default C:\\Users\\user\\Downloads\\<file name>)",
     Takes::Value, WithMatrix::Either, {},
     [](CommandLine&, Machine& m, const std::string& v) {
         if (!IsFullPath(v))
             throw UsageError("--stub-path wants a full Windows path such as C:\\Downloads\\setup.exe");
         m.stubPath = v;
     }},
    {kMachine, "--raw-command-line", "--raw-command-line TEXT",
     "the whole command line, program name included,\n"
     "instead of the quoted stub path and STUB-ARGUMENTS",
     Takes::Value, WithMatrix::Either, {"--"},
     [](CommandLine&, Machine& m, const std::string& v) { m.rawCommandLine = v; }},

    {kOutput, "--json", "--json", "JSON instead of text", Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine& cl, Machine&, const std::string&) { cl.json = true; }},
    {kOutput, "--log", "--log",
     "add the full Windows call log, memory calls included,\n"
     "and the memory the run took: its peak of the address\n"
     "space the machine gives (2 GiB on 32-bit Windows, 4 GiB\n"
     "under WOW64, less the DLLs), the reservations and the\n"
     "moves of a block",
     Takes::Nothing, WithMatrix::Not, {},
     [](CommandLine& cl, Machine&, const std::string&) { cl.log = true; }},
    {kOutput, "--matrix", "--matrix",
     "one table over every row of the version gate,\n"
     "32/64-bit, administrator or not, silent or not",
     Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine& cl, Machine&, const std::string&) { cl.matrix = true; }},
    {kOutput, "--html", "--html FILE",
     "with --matrix: also write the table as one\n"
     "self-contained page, each cell coloured by outcome",
     Takes::Value, WithMatrix::Only, {},
     [](CommandLine& cl, Machine&, const std::string& v) {
         if (v.empty()) throw UsageError("--html needs a file name");
         cl.html = v;
     }},
    {kOutput, "--extract", "--extract DIR",
     "write the decoded installer (the temporary copy the\n"
     "run wrote) into DIR",
     Takes::Value, WithMatrix::Not, {},
     [](CommandLine& cl, Machine&, const std::string& v) {
         if (v.empty()) throw UsageError("--extract needs a folder");
         cl.extract = v;
     }},
    {kOutput, "--fail-if-no-start", "--fail-if-no-start",
     "with --matrix: end with 3 when no cell would start\n"
     "the installer (no allowed Windows would)",
     Takes::Nothing, WithMatrix::Only, {},
     [](CommandLine& cl, Machine&, const std::string&) { cl.failIfNoStart = true; }},
    {kOutput, "--require-start", "--require-start LIST",
     "with --matrix: end with 3 unless every cell of each\n"
     "Windows named would start the installer; names as\n"
     "for --windows (win95 ... win10, win10 the current\n"
     "release), each with :32 or :64 for one bitness only,\n"
     "e.g. win7,win10:64",
     Takes::Value, WithMatrix::Only, {},
     [](CommandLine& cl, Machine&, const std::string& v) { ParseRequireStart(cl, v); }},
    {kOutput, "--help", "--help", "", Takes::Nothing, WithMatrix::Either, {},
     [](CommandLine& cl, Machine&, const std::string&) { cl.help = true; }},
};

const Option* Find(const std::string& name) {
    for (const Option& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

constexpr const char* kUsageHead = R"(usage: stubsim [options] PACKAGE [-- STUB-ARGUMENTS...]
       stubsim --version

Runs the stub's own logic on a simulated Windows with PACKAGE as the running
stub file, and reports each stage, the box that would be shown, the
temporary copy and the start of the installer.
)";

constexpr const char* kUsageTail = R"(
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

std::string Usage() {
    constexpr std::size_t kColumn = 26;  // where the help begins
    std::string text = kUsageHead;
    const char* section = nullptr;
    for (const Option& o : kOptions) {
        if (!o.syntax) continue;
        if (o.section != section) {
            section = o.section;
            text += std::string("\n") + section + ":\n";
        }
        std::string line = std::string("  ") + o.syntax;
        std::string_view help = o.help;
        if (help.starts_with('\n')) {
            text += line + "\n";
            line.clear();
            help.remove_prefix(1);
        }
        while (!help.empty()) {
            std::size_t end = std::min(help.find('\n'), help.size());
            if (line.empty())
                text.append(kColumn, ' ');
            else
                text += line.append(line.size() < kColumn ? kColumn - line.size() : 1, ' ');
            line.clear();
            text.append(help.substr(0, end)) += '\n';
            help.remove_prefix(std::min(end + 1, help.size()));
        }
        if (!line.empty()) text += line + "\n";
    }
    return text + kUsageTail;
}

CommandLine Parse(const std::vector<std::string>& args) {
    CommandLine cl;
    // Each option's value as given; a flag's is empty. Repeatable ones keep
    // every value in the order given.
    std::map<std::string, std::string> value;
    std::vector<std::pair<const Option*, std::string>> repeated;
    bool argumentsGiven = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        if (option == "--") {
            cl.machine.arguments.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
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
        const Option* o = Find(option);
        if (!o) throw UsageError("unknown option " + option);
        if (o->takes != Takes::Values && value.count(option)) throw UsageError(option + " is given twice");
        if (o->takes == Takes::Nothing) {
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
        value[option] = v;
        if (o->takes == Takes::Values) repeated.emplace_back(o, v);
    }
    auto given = [&](const std::string& o) { return o == "--" ? argumentsGiven : value.count(o) != 0; };
    if (given("--help")) {
        cl.help = true;
        return cl;
    }
    for (const Option& o : kOptions) {
        if (!given(o.name)) continue;
        for (const char* excluded : o.excludes) {
            if (!excluded) continue;
            std::string names;
            bool clash = false;
            std::istringstream words(excluded);
            for (std::string word; words >> word;) {
                clash = clash || given(word);
                names += (names.empty() ? "" : " or ") + (word == "--" ? "arguments after --" : word);
            }
            if (clash) throw UsageError(std::string(o.name) + " and " + names + " exclude each other");
        }
    }
    const bool matrix = given("--matrix");
    for (const Option& o : kOptions) {
        if (!given(o.name)) continue;
        if (o.matrix == WithMatrix::Only && !matrix) throw UsageError(std::string(o.name) + " goes with --matrix");
        if (o.matrix == WithMatrix::Not && matrix)
            throw UsageError(std::string(o.name) + " does not go with --matrix, which sets the machine per cell");
    }
    if (!cl.package) throw UsageError("no package file given");

    for (const Option& o : kOptions)
        if (o.takes != Takes::Values && given(o.name)) o.apply(cl, cl.machine, value[o.name]);
    for (const auto& [o, v] : repeated) o->apply(cl, cl.machine, v);
    if (!given("--stub-path")) {
        std::string name = toolcommon::Utf8FromPath(toolcommon::PathFromUtf8(*cl.package).filename());
        cl.machine.stubPath = "C:\\Users\\user\\Downloads\\" + (name.empty() ? "setup.exe" : name);
    }
    return cl;
}

// The package file whole, or why not in stubsim's words.
bool ReadPackage(const std::string& utf8Path, Bytes& out, std::string& error) {
    std::optional<toolcommon::FileFailure> failure = toolcommon::ReadWholeFile(utf8Path, out);
    if (!failure) return true;
    std::filesystem::path path = toolcommon::PathFromUtf8(utf8Path);
    std::error_code ec;
    error = failure->action != "cannot open"          ? "cannot be read"
            : std::filesystem::is_directory(path, ec) ? "is a folder"
            : std::filesystem::exists(path, ec)       ? "cannot be opened"
                                                      : "does not exist";
    return false;
}

// Prefers the name of the temporary copy, then that of the stub, then a fixed one.
std::string ExtractName(const Report& r, const Machine& m) {
    std::string name = NameOf(r.tempPath);
    if (name.empty()) name = NameOf(m.stubPath);
    // A Windows file name may hold bytes a host name should not.
    for (char& ch : name)
        if (ch == '/' || ch == '\0') ch = '_';
    // "." and ".." would name the target folder or its parent instead of a file in it.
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

// Lets a worker rebuild the base machine from its parent's arguments. Arguments that are wrong,
// ask for help or lack --matrix all give nullopt without a message, and the worker then ends with
// 1.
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
        out << Usage();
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
        if (!ReadPackage(*cl.package, package, error)) {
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
