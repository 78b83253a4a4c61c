// stubsim: the stub's own run on a simulated machine, read back from what the
// machine recorded. Nothing here decides what the stub does: the stages are
// recognised in the call log by the calls each stage makes, the box and the
// start are the machine's records, and the package records are parsed only
// to describe what a stage read.
#include "StubSim.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "StubPack.h"
#include "core/StubCore.h"
#include "package/StubTypes.h"
#include "platform/sim/SimCodePages.h"

namespace stubsim {

namespace {

using stub::sim::SimWindows;

// ---- Text -------------------------------------------------------------------

// The machine speaks its ANSI code page; the user and the report speak UTF-8.
std::string ToAnsi(std::uint32_t codePage, const std::string& utf8) {
    // The text goes through UTF-16 because the code page tables map from there. A character the
    // code page lacks becomes '?', and usedDefault is dropped, so the loss is silent. Simulate
    // relies on that loss to show a text as the stub's ...A calls would receive it.
    std::u16string wide = stub::sim::codepages::FromUtf8(utf8);
    std::string out;
    bool usedDefault = false;
    stub::sim::codepages::Encode(codePage, reinterpret_cast<const stub::u16*>(wide.data()),
                                 wide.size(), '?', out, usedDefault);
    return out;
}

// The reverse of ToAnsi. Simulate feeds it with the process's code page, which can differ from the
// machine's own; decoding with the wrong one would garble non-ASCII paths in the report.
std::string FromAnsi(std::uint32_t codePage, const std::string& ansi) {
    std::u16string wide;
    stub::sim::codepages::Decode(codePage, reinterpret_cast<const stub::u8*>(ansi.data()),
                                 ansi.size(), false, wide);
    return stub::sim::codepages::ToUtf8(wide);
}

// The width is a minimum, padded with zeros and never cutting digits: Hex(0x1F) gives
// "0x0000001F", and a longer value simply prints longer. The buffer has room for a full 64-bit
// value, at 16 digits plus the prefix and the terminator.
std::string Hex(std::uint64_t v, int digits = 8) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The trailing backslash is kept, so a name can be appended directly: "C:\a\b.exe" gives "C:\a\".
// A path without a backslash gives an empty string, and a forward slash does not count as a
// separator.
std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Splits at the same backslash as FolderOf, so the two results put together give the path again. A
// path that ends in a backslash has an empty name, which ExtractName handles by falling back.
std::string NameOf(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts a drive with a separator, or a leading double backslash. "C:x" is refused because it
// depends on the drive's current folder. The cast to unsigned char matters: isalpha is undefined
// for the negative values that non-ASCII bytes can have.
bool IsFullPath(const std::string& p) {
    bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    return drive || p.rfind("\\\\", 0) == 0;
}

// ---- The call log -----------------------------------------------------------

// The seam may name the calls reached through a looked-up address "Call..." ;
// the stages are recognised by the Windows name.
std::string CanonicalName(const std::string& name) {
    static const std::set<std::string> kLookedUp = {
        "IsWow64Process", "CheckTokenMembership", "WNetGetUniversalNameA",
        "SetDefaultDllDirectories", "AllocateAndInitializeSid", "FreeSid"};
    // The prefix is removed only if the rest is a listed name. Some other name that begins with
    // "Call" stays whole instead of turning into a name that Classify would not know.
    if (name.rfind("Call", 0) == 0 && kLookedUp.count(name.substr(4))) return name.substr(4);
    return name;
}

// One line of the call log, split but not interpreted. The arguments stay raw text because how to
// split them depends on the call: from the right when a path comes first, from the left when a
// handle does.
struct Call {
    std::string name;
    std::string args;  // between the parentheses
};

// "CloseHandle(0x10)" becomes the name "CloseHandle" with the arguments "0x10". A line without a
// parenthesis becomes a name with no arguments, so each log line yields exactly one Call and the
// indexes of both lists stay the same.
Call ParseCall(const std::string& line) {
    Call call;
    std::size_t open = line.find('(');
    if (open == std::string::npos) {
        call.name = line;
        return call;
    }
    call.name = CanonicalName(line.substr(0, open));
    // The first opening and the last closing parenthesis bound the arguments, so a path such as
    // "C:\Program Files (x86)\a.exe" keeps its own parentheses.
    std::size_t close = line.size();
    if (close > open && line.back() == ')') --close;
    call.args = line.substr(open + 1, close - open - 1);
    return call;
}

// Splits off the last `count` arguments (which hold no ", "); the first
// element is everything before them, which may be a string with commas.
std::vector<std::string> SplitRight(const std::string& args, std::size_t count) {
    // The tail is collected from right to left and turned round at the end. With a count of 2, the
    // text "a, b", 1, 2 (quotes around the first part) gives three elements: the quoted string
    // with its comma, then 1, then 2. Too few separators give a shorter result, and Arg reads the
    // missing elements as empty.
    std::vector<std::string> tail;
    std::string head = args;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = head.rfind(", ");
        if (at == std::string::npos) break;
        tail.push_back(head.substr(at + 2));
        head.resize(at);
    }
    std::vector<std::string> out{head};
    out.insert(out.end(), tail.rbegin(), tail.rend());
    return out;
}

// Splits off the first `count` arguments; the last element is the rest.
std::vector<std::string> SplitLeft(const std::string& args, std::size_t count) {
    // The mirror of SplitRight, for calls whose leading arguments are numbers or handles.
    // Splitting "7, 128, 0, 0" with a count of 2 gives "7", "128" and "0, 0". The rest is appended
    // even when the separators run out, so the result is never empty.
    std::vector<std::string> out;
    std::string rest = args;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = rest.find(", ");
        if (at == std::string::npos) break;
        out.push_back(rest.substr(0, at));
        rest.erase(0, at + 2);
    }
    out.push_back(rest);
    return out;
}

// Removes one pair of quotes only. The length test keeps a lone quote mark from being taken as
// both the opening and the closing one.
std::string Unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Base 0 accepts both "0x80" and "128". A negative number is stored as its two's complement, so
// "-1" gives all ones. Text that is no number, an empty argument included, gives all ones too, the
// same value Classify uses for a count it does not know, and no exception leaves the function.
std::uint64_t Number(const std::string& s) {
    try {
        if (s.rfind("-", 0) == 0) return std::uint64_t(std::stoll(s));
        return std::stoull(s, nullptr, 0);
    } catch (...) {
        return ~std::uint64_t(0);
    }
}

// Lets callers index the result of a split without checking its length. A missing argument reads
// as empty, which Number then turns into all ones.
std::string Arg(const std::vector<std::string>& v, std::size_t i) {
    return i < v.size() ? v[i] : std::string();
}

// ---- Reading a run back -----------------------------------------------------

// What the package says, parsed for display.
struct Records {
    std::size_t fileSize = 0;
    // The flags say only that the file is long enough to hold each record, not that its contents
    // are sound. Where a flag is false the record below keeps its zero values, so readers test the
    // flag before they show or compare fields.
    bool hasLocator = false, locatorZero = false, hasHeader = false;
    stub::PackageLocator locator{};
    stub::PackageHeader header{};
};

// The records are taken as they lie in the file, with no check of size or CRC. That way the report
// can still describe what a damaged package says while the simulated stub refuses it.
Records ReadRecords(const Bytes& file) {
    Records r;
    r.fileSize = file.size();
    // The locator takes 24 bytes from offset 128, so the file must have at least 152 bytes; with
    // 151 there is no locator and the header is not looked for either.
    if (file.size() >= stub::PackageLocatorOffset + stub::PackageLocatorSize) {
        r.hasLocator = true;
        r.locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
        // Tells a stub without a package apart from one with a damaged locator. It only chooses
        // the wording of the locator stage; the run's own record decides whether that stage
        // failed.
        r.locatorZero = std::all_of(file.begin() + stub::PackageLocatorOffset,
                                    file.begin() + stub::PackageLocatorOffset +
                                        stub::PackageLocatorSize,
                                    [](std::uint8_t b) { return b == 0; });
        // The sum below is formed in 64 bits. In 32 bits an offset such as 0xFFFFFFF0 plus the 70
        // header bytes would wrap to a small number, pass the test and lead to a read far outside
        // the buffer.
        std::uint64_t at = r.locator.headerOffset;
        if (at + stub::PackageHeaderSize <= file.size()) {
            r.hasHeader = true;
            r.header = stub::ParsePackageHeader(file.data() + at);
        }
    }
    return r;
}

// Offset and count must both match the record. A dataOffset of zero matches nothing, so an empty
// record is not taken for the source of a read.
bool IsRead(const stub::InstallerVariant& v, std::uint64_t offset, std::uint64_t count) {
    return v.dataOffset != 0 && v.dataOffset == offset && v.packedSize == count;
}

// The Windows calls that only one stage makes; every other call (the command
// line, argument 0, the text conversions, the box, the process end) belongs to
// the stage in progress.
struct Classified {
    // One entry for each log line, under the same index as the log and the parsed calls. Simulate
    // copies it beside each line in the report.
    std::vector<Stage> stageOf;    // per log line
    Stage last = Stage::Start;     // the latest stage that made a call of its own
    // Indexes of the calls that were recognised as a stage's own, in log order. Shared calls do
    // not appear here even after the backward pass has given them a stage, so questions about a
    // stage's shared calls must go through stageOf.
    std::vector<std::size_t> own[kStageCount];
    // Handles are kept as the text the log shows and compared as text with the argument of
    // CloseHandle, so no number needs to be parsed. The package handle comes from the first move
    // or read, the temporary one from WriteFile.
    std::string packageHandle, tempHandle;
};

// A package message is turned into another encoding right after it is read, while packed data is
// not. Looking at the two lines after the read finds this, whether the code page is asked for
// first or the conversion comes at once.
bool NextIsConversion(const std::vector<Call>& calls, std::size_t i) {
    for (std::size_t k = i + 1; k < calls.size() && k <= i + 2; ++k)
        if (calls[k].name == "GetACP" || calls[k].name == "MultiByteToWideChar") return true;
    return false;
}

// Works in two passes. The forward pass recognises calls by name, arguments and what has happened
// so far; the backward pass hands each shared call to the stage that follows it. The records serve
// only to tell a message text from packed data where the order of calls leaves both possible.
Classified Classify(const std::vector<Call>& calls, const Records& records) {
    Classified c;
    // The furthest stage reached so far. It never goes back, and it is the provisional stage of a
    // shared call until the backward pass.
    Stage current = Stage::Start;
    // Landmarks in the run. The same Windows call means different things before and after the
    // package is opened, its size is asked, the version is queried or the installer is started,
    // and these flags tell the cases apart.
    bool opened = false, sizeSeen = false, gateSeen = false, started = false;
    // Counts file moves after GetFileSize. The first goes to the CRC block, the second to the
    // header; later ones have to be told apart by other signs.
    int movesAfterSize = 0;
    // A ReadFile takes the stage of the move before it, since the read itself does not show where
    // in the file it takes place.
    Stage lastMoveStage = Stage::Locator;
    std::vector<bool> isOwn;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        const std::string& n = call.name;
        std::optional<Stage> own;
        if (n == "CreateFileA") {
            // CreateFileA has seven arguments and the path may contain ", ". Taking six off from
            // the right leaves the path whole in element 0 and puts the access mask in element 1.
            std::uint64_t access = Number(Arg(SplitRight(call.args, 6), 1));
            if (!opened && (access & stub::GenericRead)) {
                own = Stage::Open;
                opened = true;
            } else if (access & stub::GenericWrite) {
                own = Stage::TempCopy;
            }
        } else if (n == "SetFilePointer" || n == "ReadFile") {
            // Element 0 is the handle for both calls. Element 1 is the distance for
            // SetFilePointer, and element 2 is the byte count for ReadFile.
            std::vector<std::string> a = SplitLeft(call.args, 3);
            if (c.packageHandle.empty()) c.packageHandle = Arg(a, 0);
            // Until GetFileSize appears the stub is still finding its package, so each move and
            // read up to there belongs to the locator.
            if (!sizeSeen) {
                own = Stage::Locator;
            } else if (n == "SetFilePointer") {
                ++movesAfterSize;
                if (movesAfterSize == 1) {
                    own = Stage::Crc;
                } else if (movesAfterSize == 2) {
                    own = Stage::Header;
                } else if (!gateSeen) {
                    own = Stage::Variant;  // the bitness message's text
                } else {
                    // The windows message's text, or the packed installer.
                    std::uint64_t offset = Number(Arg(a, 1));
                    // Stays at all ones if the move is not directly followed by a read. The
                    // installer records and the text length are then compared with a value that
                    // stands for an unknown count.
                    std::uint64_t count = ~std::uint64_t(0);
                    std::size_t readAt = i + 1;
                    if (readAt < calls.size() && calls[readAt].name == "ReadFile")
                        count = Number(Arg(SplitLeft(calls[readAt].args, 3), 2));
                    // A conversion after the read settles that it was a message. Otherwise the
                    // numbers decide: a read that matches neither installer but does match the
                    // windows message is a message. textLength counts 16-bit code units, so 40
                    // units must show as a read of 80 bytes; it is widened before the doubling so
                    // that a large length does not wrap.
                    const stub::PackageHeader& h = records.header;
                    bool message = false;
                    if (readAt < calls.size() && NextIsConversion(calls, readAt))
                        message = true;
                    else if (records.hasHeader && !IsRead(h.installer32, offset, count) &&
                             !IsRead(h.installer64, offset, count))
                        message = h.windowsMessage.textOffset == offset &&
                                  2 * std::uint64_t(h.windowsMessage.textLength) == count;
                    // Extraction is the default. A read that matches no record at all still counts
                    // as the packed installer, and Simulate then finds no variant for it.
                    own = message ? Stage::Gate : Stage::Extract;
                }
                lastMoveStage = *own;
            } else {
                own = lastMoveStage;
            }
        } else if (n == "GetFileSize") {
            // From here on, moves are counted and no longer belong to the locator.
            own = Stage::Size;
            sizeSeen = true;
        } else if (n == "GetVersionExA" || n == "RegOpenKeyExA" || n == "RegQueryValueExA" ||
                   n == "RegCloseKey") {
            // Version and registry calls form the gate only after the move to the header. Before
            // the package is opened, GetVersionExA belongs to process start through the fallback
            // further down; between the two it has no stage of its own.
            if (movesAfterSize >= 2) {
                own = Stage::Gate;
                gateSeen = true;
            }
        } else if (n == "IsWow64Process" || n == "GetCurrentProcess" ||
                   ((n == "GetModuleHandleA" || n == "GetProcAddress") &&
                    call.args.find("\"kernel32\"") != std::string::npos) ||
                   (n == "GetProcAddress" && call.args.find("\"IsWow64Process\"") != std::string::npos)) {
            // The question for WOW64 selects the variant only between the opening and the first
            // gate query. The same kernel32 lookups before the opening fall through to process
            // start.
            if (opened && !gateSeen) own = Stage::Variant;
        } else if (n == "GetTempPathA" || n == "FindFirstFileA" || n == "FindClose") {
            own = Stage::TempCopy;
        } else if (n == "WriteFile") {
            own = Stage::TempCopy;
            // Remembered so that the CloseHandle for the copy can be recognised later. A copy that
            // was created but not written leaves this empty.
            c.tempHandle = Arg(SplitLeft(call.args, 1), 0);
        } else if (n == "CloseHandle") {
            // Before a start, the closed handle is recognised by its value. After one, each
            // CloseHandle counts as part of the launch, even if its value equals that of a file
            // closed earlier. A close before the start that matches neither file gets no stage of
            // its own.
            if (!c.packageHandle.empty() && call.args == c.packageHandle && !started)
                own = Stage::Release;
            else if (!c.tempHandle.empty() && call.args == c.tempHandle && !started)
                own = Stage::TempCopy;
            else if (started)
                own = Stage::Launch;
        } else if (n == "DeleteFileA") {
            // Before a start, a deletion clears away the temporary copy; after one, it is the
            // clean-up once the installer has been started.
            own = started ? Stage::Launch : Stage::TempCopy;
        } else if (n == "GetSystemDirectoryA" || n == "LoadLibraryA" ||
                   n == "WNetGetUniversalNameA" ||
                   (n == "GetProcAddress" &&
                    call.args.find("\"WNetGetUniversalNameA\"") != std::string::npos)) {
            // System folder and library calls also occur while the process sets itself up, so they
            // count as the parameter stage only once the package has been opened.
            if (opened) own = Stage::Parameters;
        } else if (n == "AllocateAndInitializeSid" || n == "FreeSid" ||
                   n == "CheckTokenMembership" ||
                   ((n == "GetModuleHandleA" || n == "GetProcAddress") &&
                    (call.args.find("advapi32") != std::string::npos ||
                     call.args.find("\"CheckTokenMembership\"") != std::string::npos ||
                     call.args.find("\"AllocateAndInitializeSid\"") != std::string::npos ||
                     call.args.find("\"FreeSid\"") != std::string::npos))) {
            if (opened) own = Stage::Launch;
        } else if (n == "CreateProcessA" || n == "ShellExecuteExA") {
            own = Stage::Launch;
            // Set by the call itself, whether or not it succeeded, so the clean-up after a failed
            // start belongs to the launch as well.
            started = true;
        } else if (n == "WaitForSingleObject") {
            own = Stage::Launch;
        }
        // The process entry's own set-up: the DLL search restriction.
        if (!own && !opened &&
            (n == "GetVersionExA" || n == "GetModuleHandleA" || n == "GetProcAddress" ||
             n == "SetDefaultDllDirectories" || n == "LoadLibraryA"))
            own = Stage::Start;
        // The maximum relies on the order of the Stage values being the order of the run. A call
        // recognised as an earlier stage keeps its own stage in stageOf but does not move the run
        // back.
        if (own) {
            current = std::max(current, *own);
            c.own[int(*own)].push_back(i);
            c.last = std::max(c.last, *own);
        }
        c.stageOf.push_back(own ? *own : current);
        isOwn.push_back(bool(own));
    }
    // A shared call serves the stage whose own call follows it (argument 0
    // fetched for the temporary copy's name, the command line split for the
    // "/32" search); only the calls that end a run (the box, the process end)
    // have none after them and stay with the stage that ended it. Whatever
    // comes between the header read and the gate's first query is the
    // variant selection's.
    std::size_t firstGate = c.own[int(Stage::Gate)].empty() ? calls.size()
                                                            : c.own[int(Stage::Gate)].front();
    // The stage of the nearest recognised call after the one in hand. It is empty at the end of
    // the log, so trailing shared calls keep the stage the forward pass gave them.
    std::optional<Stage> next;
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (isOwn[i]) {
            next = c.stageOf[i];
        } else if (next) {
            // stageOf[i] still holds the forward value here, which shows whether the header had
            // been reached. If the command line is fetched after the header read and GetVersionExA
            // comes next, the call goes to the variant; without this exception it would go to the
            // gate.
            c.stageOf[i] = *next == Stage::Gate && i < firstGate && c.stageOf[i] >= Stage::Header
                               ? Stage::Variant
                               : *next;
        }
    }
    return c;
}

// Indexed by the integer value of Stage, so the order must follow the enumeration; a new stage
// needs an entry at the same position here and in kStageNames.
const char* const kStageIds[kStageCount] = {
    "start", "open", "locator", "size", "crc", "header", "variant",
    "gate", "extract", "tempCopy", "release", "parameters", "launch"};

const char* const kStageNames[kStageCount] = {
    "process start",   "open package",        "read locator",      "check size",
    "check CRC",       "read header",         "select variant",    "check Windows version",
    "extract installer", "temporary copy",    "release package",   "build parameters",
    "launch installer"};

// Gives for example "6.1, platform 2, service pack 1". If the query fails no number is shown,
// since the stub would not learn any. Build and service pack are left out when unset or zero.
std::string VersionText(const Machine& m) {
    if (m.versionQueryFails) return "GetVersionExA fails";
    std::string s = std::to_string(m.major) + "." + std::to_string(m.minor);
    if (m.build) s += " build " + std::to_string(*m.build);
    s += ", platform " + std::to_string(m.platformId);
    if (m.servicePack) s += ", service pack " + std::to_string(m.servicePack);
    return s;
}

// Windows 10 from build 18362 on honours the manifest's UTF-8 code page.
bool ProcessUsesUtf8(const Machine& m) {
    // A scratch machine is asked rather than the rule being repeated here, so the description
    // cannot differ from what SimWindows does in the run. Version and build are set in the same
    // order as in Configure.
    SimWindows sim;
    sim.SetVersion(m.major, m.minor, m.platformId, m.servicePack);
    if (m.build) sim.version.base.dwBuildNumber = *m.build;
    return sim.ProcessCodePage() == stub::sim::codepages::Utf8;
}

std::string DescribeMachine(const Machine& m) {
    std::string s = m.windowsLabel + " (" + VersionText(m) + ")";
    // The ReleaseId is mentioned only for a version 10.0 that answers its query, though the value
    // itself can be set on other machines too.
    if (m.major == 10 && m.minor == 0 && !m.versionQueryFails)
        s += m.releaseId ? ", ReleaseId " + Quoted(*m.releaseId) : ", no ReleaseId";
    s += m.wow64 ? ", 64-bit (WOW64)" : ", 32-bit";
    if (!m.hasIsWow64Process) s += " without IsWow64Process";
    s += m.administrator ? ", administrator" : ", standard user";
    if (m.declineElevation) s += " who declines elevation";
    s += ", code page " + std::to_string(m.codePage);
    // The answer depends on the build number. Simulate therefore passes a Machine that carries the
    // build the simulation reports, not one with the build left open.
    if (ProcessUsesUtf8(m)) s += " (the stub's own: UTF-8, as its manifest asks)";
    if (m.startsFail) s += ", process starts fail";
    return s;
}

// The machine holds names and texts in Unicode, given here in UTF-8; the
// simulation converts them for each ...A call of the stub.
void Configure(SimWindows& sim, const Machine& m, const Bytes& package) {
    // Both checks come before the machine is touched. They throw std::invalid_argument, which
    // RunStubSim reports with the same exit code as a wrong command line.
    if (!stub::sim::codepages::Supported(m.codePage))
        throw std::invalid_argument("code page " + std::to_string(m.codePage) +
                                    " is not simulated (1252 or 932)");
    if (!IsFullPath(m.stubPath))
        throw std::invalid_argument("the stub path must be a full path: " + m.stubPath);
    sim.codePage = m.codePage;
    // The stub lies where it runs: its folder is also the current directory. A raw command line is
    // passed on unchanged, so its program name need not agree with the stub path.
    sim.modulePath = m.stubPath;
    sim.currentDirectory = FolderOf(m.stubPath);
    sim.commandLine = m.rawCommandLine ? *m.rawCommandLine : CommandLineOf(m);
    sim.tempPath = m.tempPath;

    if (m.versionQueryFails) sim.versionQuerySucceeds = false;
    // The explicit build number is written after SetVersion, so it has the last word over the
    // version's own.
    sim.SetVersion(m.major, m.minor, m.platformId, m.servicePack);
    if (m.build) sim.version.base.dwBuildNumber = *m.build;
    if (m.releaseId) sim.SetReleaseId(*m.releaseId);
    sim.isWow64 = m.wow64;
    sim.hasIsWow64Process = m.hasIsWow64Process;
    sim.hasSetDefaultDllDirectories = m.hasSetDefaultDllDirectories;
    sim.isAdministrator = m.administrator;
    sim.userAcceptsElevation = !m.declineElevation;
    sim.processStartsSucceed = !m.startsFail;
    // A CRC block of 2^31 - 1 bytes ends the run for want of memory, as under Wine.
    sim.heapLimit = stub::sim::SimWindows::LargestBlock;
    ModelAddressSpace(sim, m);
    sim.startsNeedPrograms = m.startsNeedPrograms;
    // Letters are stored in upper case, so "z" and "Z" name the same drive.
    for (const auto& [letter, share] : m.mappedDrives)
        sim.mappedDrives[char(std::toupper(static_cast<unsigned char>(letter)))] = share;

    // The simulation complains of paths it cannot accept with its own exception. It is translated
    // so that callers have one type to catch for unusable machine settings.
    try {
        sim.AddFile(m.stubPath, package);
        // A missing temporary folder is modelled by not creating it, while tempPath still names
        // it, so GetTempPathA goes on giving the path.
        if (!sim.tempPath.empty() && !m.tempMissing) sim.AddDirectory(sim.tempPath);
        for (const std::string& f : m.folders) sim.AddDirectory(f);
        // A bare name lands in the temporary folder, with a backslash added if it lacks one:
        // "C:\T" and "a.exe" give "C:\T\a.exe". A full path is used as it stands. The files are
        // empty, as only their presence matters.
        for (const std::string& t : m.taken) {
            std::string folder = sim.tempPath;
            if (!folder.empty() && folder.back() != '\\') folder += '\\';
            sim.AddFile(IsFullPath(t) ? t : folder + t, {});
        }
    } catch (const stub::sim::SimulationMisuse& e) {
        throw std::invalid_argument(e.what());
    }
}

// Goes by exact equality with the stub's own texts. The output parameter is written only on a
// match, so a caller may read it only after a true result.
bool BoxIsFixed(const std::string& text, stub::FatalError& which) {
    using stub::FatalError;
    for (FatalError e : {FatalError::DamagedPackage, FatalError::TruncatedPackage,
                         FatalError::TempCopyFailed, FatalError::LaunchFailed}) {
        if (text == stub::FatalErrorText(e)) {
            which = e;
            return true;
        }
    }
    return false;
}

std::string VariantText(const stub::InstallerVariant& v) {
    return "offset " + std::to_string(v.dataOffset) + ", packed " + std::to_string(v.packedSize) +
           ", unpacked " + std::to_string(v.unpackedSize);
}

}  // namespace

// ---- Machines ---------------------------------------------------------------

namespace {

// What a computer of the machine's version has: IsWow64Process from XP on,
// the DLL search restriction from Windows 8 on, 64-bit as the usual kind
// from Vista on.
void ApplyVersionFacts(Machine& m) {
    // Overwrites all three fields whatever they held. Explicit choices must therefore be applied
    // after this call, as Parse and RunMatrix do.
    bool nt = m.platformId == 2;
    m.hasIsWow64Process = nt && (m.major > 5 || (m.major == 5 && m.minor >= 1));
    m.hasSetDefaultDllDirectories = nt && (m.major > 6 || (m.major == 6 && m.minor >= 2));
    m.wow64 = nt && m.major >= 6;
}

}  // namespace

// Sets version, platform, service pack, build and label together, then the facts that follow from
// them. It returns false before changing anything if the name is unknown. The ReleaseId is left as
// it was.
bool SetWindows(Machine& m, const std::string& name) {
    struct Named {
        const char* name;
        const char* label;
        std::uint32_t major, minor, platform;
        std::uint16_t servicePack;
        std::uint32_t build;  // 0: the simulation's
    };
    // The numbers after the label are major, minor, platform, service pack and build. Names are
    // compared exactly, upper and lower case included.
    static const Named kNamed[] = {
        {"win95", "Windows 95", 4, 0, 1, 0, 0},      {"win98", "Windows 98", 4, 10, 1, 0, 0},
        {"winme", "Windows ME", 4, 90, 1, 0, 0},     {"nt4", "Windows NT 4", 4, 0, 2, 6, 0},
        {"win2000", "Windows 2000", 5, 0, 2, 4, 0},  {"winxp", "Windows XP", 5, 1, 2, 3, 0},
        {"vista", "Windows Vista", 6, 0, 2, 2, 0},   {"win7", "Windows 7", 6, 1, 2, 1, 0},
        {"win8", "Windows 8", 6, 2, 2, 0, 0},        {"win81", "Windows 8.1", 6, 3, 2, 0, 0},
        {"win10", "Windows 10", 10, 0, 2, 0, 0},     {"win11", "Windows 11", 10, 0, 2, 0, 22000},
    };
    const Named* found = nullptr;
    for (const Named& n : kNamed)
        if (name == n.name) found = &n;
    if (found) {
        m.windowsLabel = found->label;
        m.major = found->major;
        m.minor = found->minor;
        m.platformId = found->platform;
        m.servicePack = found->servicePack;
        m.build = found->build ? std::optional<std::uint32_t>(found->build) : std::nullopt;
    } else {
        // Accepts exactly one dot with one to nine digits on either side, so both numbers fit 32
        // bits and std::stoul cannot throw. "6.4" passes; "6", "6.", ".4" and "6.1.2" do not.
        std::size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
            name.find_first_not_of("0123456789.") != std::string::npos ||
            name.find('.', dot + 1) != std::string::npos || dot > 9 || name.size() - dot > 10)
            return false;
        m.major = std::uint32_t(std::stoul(name.substr(0, dot)));
        m.minor = std::uint32_t(std::stoul(name.substr(dot + 1)));
        // A numeric version counts as NT without a service pack. Parse applies its platform and
        // service pack options later, which can change both.
        m.platformId = 2;
        m.servicePack = 0;
        m.build.reset();
        m.windowsLabel = "Windows " + name;
    }
    ApplyVersionFacts(m);
    return true;
}

// The program path is always quoted; an argument is quoted only if it is empty or contains a space
// or tab, so that it still arrives as one argument. Quote marks inside an argument go through as
// they are. The raw command line is there for any other form.
std::string CommandLineOf(const Machine& m) {
    std::string line = Quoted(m.stubPath);
    for (const std::string& a : m.arguments) {
        line += ' ';
        line += a.empty() || a.find_first_of(" \t") != std::string::npos ? Quoted(a) : a;
    }
    return line;
}

const char* StageName(Stage stage) { return kStageNames[int(stage)]; }
const char* StageId(Stage stage) { return kStageIds[int(stage)]; }

const char* ResultName(StageResult result) {
    switch (result) {
    case StageResult::Ok: return "ok";
    case StageResult::Failed: return "failed";
    case StageResult::NotReached: return "not reached";
    }
    return "";
}

const char* BoxKindName(BoxKind kind) {
    switch (kind) {
    case BoxKind::DamagedPackage: return "DamagedPackage";
    case BoxKind::TruncatedPackage: return "TruncatedPackage";
    case BoxKind::TempCopyFailed: return "TempCopyFailed";
    case BoxKind::LaunchFailed: return "LaunchFailed";
    case BoxKind::BitnessMessage: return "bitnessMessage";
    case BoxKind::WindowsMessage: return "windowsMessage";
    }
    return "";
}

// ---- One run ----------------------------------------------------------------

Report Simulate(const Bytes& package, const Machine& machine) {
    // The machine is set up, run once, and then only read. Log, box, starts and files are the
    // evidence, while the package records and the settings in machine supply the numbers and
    // answers shown beside it.
    SimWindows sim;
    Configure(sim, machine, package);
    // What the stub passed in its calls is in the process's code page; the
    // machine's own texts are Unicode, shown as the stub's ...A calls see them.
    const std::uint32_t cp = sim.ProcessCodePage();
    // Two conversions for two kinds of text: this one for bytes that are already in the process's
    // code page, the next one for the machine's Unicode texts. The latter go to ANSI and back, so
    // a character outside code page 1252 appears as '?' just as the stub would see it.
    auto utf8 = [cp](const std::string& s) { return FromAnsi(cp, s); };
    auto seen = [cp](const std::string& s) { return FromAnsi(cp, ToAnsi(cp, s)); };

    Report r;
    Machine shown = machine;  // with the build number the machine reports
    // On Windows 9x the upper half of dwBuildNumber repeats the version, so only the lower 16 bits
    // are the build: 0x040A08AE shows as 2222. On NT the whole number counts.
    shown.build = sim.version.base.dwBuildNumber & (machine.platformId == 2 ? ~0u : 0xFFFFu);
    r.machine = DescribeMachine(shown);
    r.commandLine = seen(sim.commandLine);

    stub::sim::RunResult run = stub::sim::RunSimulated(sim, {});
    r.exited = run.exited;
    r.abnormal = run.abnormal;
    r.exitCode = run.exitCode;
    r.memory = ReadMemory(sim);

    std::vector<Call> calls;
    // One Call per log line, so an index is valid for calls, sim.log and c.stageOf alike; the code
    // below uses it for all three.
    for (const std::string& line : sim.log) calls.push_back(ParseCall(line));
    Records records = ReadRecords(package);
    Classified c = Classify(calls, records);
    auto ownCalls = [&](Stage s) -> const std::vector<std::size_t>& { return c.own[int(s)]; };
    // Looks only at a stage's recognised calls. A shared call such as GetCommandLineA would not be
    // found this way even if it was given to that stage.
    auto has = [&](Stage s, const std::string& name) {
        for (std::size_t i : ownCalls(s))
            if (calls[i].name == name) return true;
        return false;
    };

    // The box, and the stage that raised it.
    bool ended = !sim.boxes.empty() || run.abnormal || !run.exited;
    // A run that ends early is taken to end in the latest stage that made a call of its own. The
    // value matters only where ended holds; after a normal run without a box it is merely the last
    // stage seen.
    Stage failed = c.last;
    if (!sim.boxes.empty()) {
        // Only the first box is reported, as it belongs to the end of the run.
        const stub::sim::MessageBoxRecord& b = sim.boxes.front();
        BoxReport box;
        box.caption = b.caption;
        box.text = b.text;
        box.style = b.style;
        stub::FatalError fixed;
        bool converted = false;
        // The package's own messages are converted from UTF-16 before they are shown, the fixed
        // texts are not. Looking for that conversion before the box keeps a package message with
        // the same wording as a fixed text from being taken for it.
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name == "WideCharToMultiByte") converted = true;
            if (calls[i].name == "MessageBoxA") break;
        }
        if (!converted && BoxIsFixed(b.text, fixed)) {
            box.kind = fixed == stub::FatalError::DamagedPackage     ? BoxKind::DamagedPackage
                       : fixed == stub::FatalError::TruncatedPackage ? BoxKind::TruncatedPackage
                       : fixed == stub::FatalError::TempCopyFailed   ? BoxKind::TempCopyFailed
                                                                     : BoxKind::LaunchFailed;
        } else {
            // The text comes from the package, so the stage decides which message it is: the
            // variant selection has the bitness message, and anything else is the windows message.
            box.kind = failed == Stage::Variant ? BoxKind::BitnessMessage : BoxKind::WindowsMessage;
        }
        r.box = box;
    } else if (run.abnormal && failed == Stage::Size) {
        failed = Stage::Crc;  // the size test passed; the CRC block did not fit in memory
    }
    // The conversion is a shared call, so it is found through stageOf and not among the gate's own
    // calls. The first one in the gate is taken for the name of the refused Windows.
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "MultiByteToWideChar" && c.stageOf[i] == Stage::Gate) {
            // The string is the third of six arguments and may itself hold commas. Two arguments
            // are taken off the left and three off the right, which leaves the name whole between
            // them.
            std::vector<std::string> a = SplitLeft(calls[i].args, 2);
            r.windowsName = utf8(Unquote(Arg(SplitRight(Arg(a, 2), 3), 0)));
            break;
        }

    // The variant whose packed data the extraction read.
    for (std::size_t i : ownCalls(Stage::Extract)) {
        // An offset without the read after it does not show how much was taken, so a move at the
        // very end of the log is passed over.
        if (calls[i].name != "SetFilePointer" || i + 1 >= calls.size()) continue;
        std::uint64_t offset = Number(Arg(SplitLeft(calls[i].args, 3), 1));
        std::uint64_t count = Number(Arg(SplitLeft(calls[i + 1].args, 3), 2));
        // The 64-bit record counts only if the 32-bit one does not describe the same bytes. If
        // both point at the same data, the result is 32. No match leaves the variant unset.
        if (records.hasHeader && IsRead(records.header.installer64, offset, count) &&
            !IsRead(records.header.installer32, offset, count))
            r.variant = 64;
        else if (records.hasHeader && IsRead(records.header.installer32, offset, count))
            r.variant = 32;
    }

    // The temporary copy and what became of it.
    std::string tempAnsi;
    // Names the stub looked for while seeking a free one, in the order of its calls and joined by
    // commas.
    std::string probes;
    std::uint64_t written = 0;
    bool wrote = false;
    for (std::size_t i : ownCalls(Stage::TempCopy)) {
        const Call& call = calls[i];
        // A later creation replaces an earlier one, so the last path tried is the one that counts.
        // It stays in the code page of the process, because it is compared with other logged paths
        // and looked up in the simulation below.
        if (call.name == "CreateFileA") tempAnsi = Unquote(Arg(SplitRight(call.args, 6), 0));
        if (call.name == "FindFirstFileA")
            probes += (probes.empty() ? "" : ", ") + utf8(Unquote(Arg(SplitRight(call.args, 1), 0)));
        if (call.name == "WriteFile") {
            // The third argument of WriteFile is the length the stub asked for.
            written = Number(Arg(SplitLeft(call.args, 3), 2));
            wrote = true;
        }
    }
    // The copy exists only where the write followed its creation.
    std::string attempted = tempAnsi;
    // A creation without a write left no copy. The name moves to attempted, which the stage text
    // uses to say that the file cannot be created, while an empty tempAnsi switches off the later
    // tests for deletion and leftovers.
    if (!wrote) tempAnsi.clear();
    r.tempPath = utf8(tempAnsi);
    std::string startCall;
    for (std::size_t i : ownCalls(Stage::Launch)) {
        const Call& call = calls[i];
        if (call.name == "CreateProcessA" || call.name == "ShellExecuteExA")
            startCall = sim.log[i];
        if (call.name == "WaitForSingleObject") r.waited = true;
        // Only a deletion of exactly the copy's path counts, and the comparison is on the logged
        // bytes. Other deletions during the launch do not set the flag.
        if (call.name == "DeleteFileA" && !tempAnsi.empty() &&
            Unquote(call.args) == tempAnsi)
            r.deleted = true;
    }
    for (std::size_t i : ownCalls(Stage::TempCopy))  // a short write's copy
        if (calls[i].name == "DeleteFileA" && !tempAnsi.empty() &&
            Unquote(calls[i].args) == tempAnsi)
            r.deleted = true;
    // The machine's list of starts is the proof that a process was started; a start call in the
    // log alone only shows an attempt, which the branch below reports as failed.
    if (!sim.starts.empty()) {
        const stub::sim::ProcessStart& s = sim.starts.front();
        StartReport start;
        start.api = s.api;
        start.commandLine = s.commandLine;
        start.currentDirectory = s.currentDirectory;
        start.verb = s.verb;
        start.file = s.file;
        start.parameters = s.parameters;
        start.imageSize = s.image.size();
        r.start = start;
        // The image comes from the start record and not from the disk, since the stub may have
        // deleted the copy by the end of the run.
        r.installer = s.image;
        r.detached = !r.waited;
    } else if (!startCall.empty()) {
        r.failedStart = utf8(startCall);
    }
    // If the file is still there when the run is over, it was left behind. Where no start supplied
    // the image, its contents become the installer, so extraction also works for a run whose start
    // failed.
    if (!tempAnsi.empty() && sim.Exists(tempAnsi)) {
        r.copyLeft = true;
        if (!r.installer) {
            stub::sim::SimFile* f = sim.FindFile(tempAnsi);
            if (f && !f->directory) r.installer = f->data;
        }
    }
    // An end at the locator is what RunStubSim reports as a file without a package, whether the
    // file was too short or the locator was not accepted.
    r.noPackage = ended && failed == Stage::Locator;

    // Every stage from the opening of the file to the launch.
    const stub::PackageLocator& loc = records.locator;
    const stub::PackageHeader& hdr = records.header;
    // Process start has no entry. With an end at the gate, for example, the stages from the
    // opening to the variant are ok, the gate has failed and extraction onwards is not reached; a
    // run that did not end early has ok throughout. This needs the Stage values to be in run
    // order.
    for (int s = int(Stage::Open); s <= int(Stage::Launch); ++s) {
        Stage stage = Stage(s);
        StageReport sr{stage, StageResult::NotReached, {}};
        if (!ended || stage < failed)
            sr.result = StageResult::Ok;
        else if (stage == failed)
            sr.result = StageResult::Failed;
        std::string& d = sr.detail;
        // A stage that was not reached keeps an empty detail, so the texts below need to cover
        // only two results.
        if (sr.result == StageResult::NotReached) {
            r.stages.push_back(sr);
            continue;
        }
        switch (stage) {
        case Stage::Open:
            d = "CreateFileA " + Quoted(seen(sim.modulePath)) + " for reading";
            if (sr.result == StageResult::Failed) d += ": cannot be opened";
            break;
        case Stage::Locator:
            // The order matters: the zero test and the fields mean something only if the file is
            // long enough to hold the locator.
            if (!records.hasLocator)
                d = "the file has only " + std::to_string(records.fileSize) +
                    " bytes, too few for the 24 bytes at offset 128";
            else if (records.locatorZero)
                d = "no package attached: bytes 128 to 151 are all zero";
            else
                d = "headerOffset " + std::to_string(loc.headerOffset) + ", crcLength " +
                    std::to_string(loc.crcLength) + ", expectedCrc " + Hex(loc.expectedCrc) +
                    ", expectedFileSize " + std::to_string(loc.expectedFileSize) +
                    ", detachedSize " + std::to_string(loc.detachedSize);
            break;
        case Stage::Size:
            d = "file " + std::to_string(records.fileSize) + " bytes; expectedFileSize " +
                std::to_string(loc.expectedFileSize) + ", detachedSize " +
                std::to_string(loc.detachedSize);
            break;
        case Stage::Crc:
            d = std::to_string(loc.crcLength) + " bytes from offset " +
                std::to_string(loc.headerOffset) + ", expectedCrc " + Hex(loc.expectedCrc);
            // A CRC mismatch shows a box. A failure here without one means that the process ended
            // because it could not hold the block.
            if (sr.result == StageResult::Failed && !r.box)
                d += "; the block does not fit in memory";
            break;
        case Stage::Header:
            // The header fields are shown only if all 70 bytes lie inside the file; otherwise the
            // record holds zeros that would look like real settings.
            if (records.hasHeader)
                d = "supportedWindows " + Hex(hdr.supportedWindows, 16) + ", Windows 10 releases " +
                    std::to_string(hdr.win10MinRelease) + "-" + std::to_string(hdr.win10MaxRelease) +
                    ", elevationMode " + std::to_string(hdr.elevationMode) + "; installer32 " +
                    VariantText(hdr.installer32) + "; installer64 " + VariantText(hdr.installer64);
            else
                d = "70 bytes at offset " + std::to_string(loc.headerOffset) +
                    " lie beyond the end of the file";
            break;
        case Stage::Variant:
            // A logged IsWow64Process call means the function was found and answered. A lookup
            // alone means it was missing, and neither means that the stub did not ask.
            if (has(stage, "IsWow64Process"))
                d = std::string("IsWow64Process answers ") + (machine.wow64 ? "TRUE" : "FALSE");
            else if (has(stage, "GetProcAddress"))
                d = "IsWow64Process not found: 32-bit Windows";
            else
                d = "no WOW64 query";
            // A failed stage with the bitness box refused the machine in the package's words. A
            // failed stage with another box could not read that text. On success the variant is
            // named only if the extraction read identified it.
            if (r.box && r.box->kind == BoxKind::BitnessMessage)
                d += "; refused with the bitness message";
            else if (sr.result == StageResult::Failed)
                d += "; refused, but the bitness message's text cannot be read (offset " +
                     std::to_string(hdr.bitnessMessage.textOffset) + ", " +
                     std::to_string(hdr.bitnessMessage.textLength) + " code units)";
            else if (r.variant)
                d += "; the " + std::to_string(r.variant) + "-bit installer";
            break;
        case Stage::Gate: {
            bool extended = false, releaseRead = false, keyOpened = false;
            for (std::size_t i : ownCalls(stage)) {
                // The version query whose logged arguments contain 156 is taken as the one that
                // also asks for the service pack; the others do not add that part to the text.
                if (calls[i].name == "GetVersionExA" &&
                    calls[i].args.find("156") != std::string::npos)
                    extended = true;
                if (calls[i].name == "RegOpenKeyExA") keyOpened = true;
                if (calls[i].name == "RegQueryValueExA") releaseRead = true;
            }
            d = "GetVersionExA: " + VersionText(shown);
            if (extended) d += "; service pack asked: " + std::to_string(machine.servicePack);
            // A query for the value implies that the key was opened, so it is tested first. An
            // opening without a query is reported as a key that could not be opened.
            if (releaseRead)
                d += machine.releaseId ? "; ReleaseId read: " + Quoted(*machine.releaseId)
                                       : "; ReleaseId asked, missing";
            else if (keyOpened)
                d += "; the CurrentVersion key cannot be opened";
            // A name can only have been converted on the way to a refusal, so it is tested before
            // the result. Without it, a failed gate means the message text was not readable.
            if (!r.windowsName.empty())
                d += "; refused as " + Quoted(r.windowsName);
            else if (sr.result == StageResult::Failed)
                d += "; refused, but the windows message's text cannot be read (offset " +
                     std::to_string(hdr.windowsMessage.textOffset) + ", " +
                     std::to_string(hdr.windowsMessage.textLength) + " code units)";
            else if (sr.result == StageResult::Ok)
                d += "; allowed";
            break;
        }
        case Stage::Extract:
            // The details come from the record that the observed read matched. If the read matched
            // none, a general phrase stands in for numbers that could be wrong.
            if (r.variant) {
                const stub::InstallerVariant& v = r.variant == 64 ? hdr.installer64 : hdr.installer32;
                d = "the " + std::to_string(r.variant) + "-bit installer: " +
                    std::to_string(v.packedSize) + " packed bytes at offset " +
                    std::to_string(v.dataOffset) + ", " + std::to_string(v.unpackedSize) +
                    " bytes expected";
            } else {
                d = "the packed installer";
            }
            // Short or undecodable data makes the stub show a box; a failure without one is an end
            // for want of memory.
            if (sr.result == StageResult::Failed)
                d += r.box ? "; read short, or the data does not decode to that size"
                           : "; does not fit in memory";
            break;
        case Stage::TempCopy:
            if (has(stage, "GetTempPathA"))
                d = "GetTempPathA gives " + Quoted(seen(sim.tempPath)) + "; ";
            if (!probes.empty()) d += "probed " + probes;
            // Three outcomes: the copy was made and written, its creation was tried in vain, or
            // neither took place, in which case only the folder and the probes are shown.
            if (!tempAnsi.empty())
                d += "; created " + Quoted(r.tempPath);
            else if (!attempted.empty())
                d += "; " + Quoted(utf8(attempted)) + " cannot be created";
            if (wrote) d += "; " + std::to_string(written) + " bytes written";
            if (sr.result == StageResult::Failed && !tempAnsi.empty())
                d += "; the write came short, the copy was deleted";
            break;
        case Stage::Release:
            d = "package file closed";
            break;
        case Stage::Parameters:
            // The question is judged by the logged call, not by the machine's drives, which are
            // mentioned only as a reason why the answer may differ from the path.
            d = has(stage, "WNetGetUniversalNameA")
                    ? "universal name asked for " + Quoted(seen(sim.modulePath)) +
                          (sim.mappedDrives.empty() ? "" : " (mapped drives present)")
                    : "no universal-name lookup";
            break;
        case Stage::Launch:
            d = has(stage, "CheckTokenMembership")
                    ? std::string("administrator check: ") + (machine.administrator ? "yes" : "no")
                    : "no administrator check";
            // The verb is shown only for ShellExecuteExA, as CreateProcessA has none.
            if (r.start)
                d += "; " + r.start->api + (r.start->api == "ShellExecuteExA"
                                                ? " verb " + Quoted(r.start->verb)
                                                : std::string());
            else if (!r.failedStart.empty())
                d += "; the start fails";
            break;
        case Stage::Start:
            break;
        }
        r.stages.push_back(sr);
    }

    for (std::size_t i = 0; i < sim.log.size(); ++i) {
        // Lines and stages are added in pairs, so both lists in the report keep the same length
        // and order.
        r.log.push_back(utf8(sim.log[i]));
        r.logStages.push_back(c.stageOf[i]);
    }
    return r;
}

// A short label for one run, used as the cell text of the matrix. The tests go from the most
// decisive evidence down: a box, an abnormal end, no start, then the start itself. A start by
// CreateProcessA gives for example "start 32 CreateProcessA", with " detached" added if the stub
// did not wait.
std::string Report::Outcome() const {
    if (box) {
        switch (box->kind) {
        case BoxKind::DamagedPackage: return "box: damaged";
        case BoxKind::TruncatedPackage: return "box: truncated";
        case BoxKind::TempCopyFailed: return "box: temp copy failed";
        case BoxKind::LaunchFailed: return "box: launch failed";
        case BoxKind::BitnessMessage: return "box: bitness message";
        case BoxKind::WindowsMessage:
            return "box: windows message" + (windowsName.empty() ? "" : " (" + windowsName + ")");
        }
    }
    if (abnormal && exitCode == stub::StatusNoMemory) return "out of memory";
    if (abnormal) return "abnormal end, exit code " + std::to_string(exitCode);
    if (!start) return "no start";
    // The question mark appears if the extraction read matched neither installer record.
    std::string s = "start " + (variant ? std::to_string(variant) : std::string("?")) + " ";
    if (start->api == "ShellExecuteExA") {
        s += "shell " + start->verb;
        // Only parameters that end in this text count. The length is compared first, since
        // subtracting the tag's nine characters from a shorter length would wrap round.
        const std::string tag = " /noadmin";
        if (start->parameters.size() >= tag.size() &&
            start->parameters.compare(start->parameters.size() - tag.size(), tag.size(), tag) == 0)
            s += " /noadmin";
    } else {
        s += start->api;
    }
    if (detached) s += " detached";
    return s;
}

// The long form of Outcome, with the same order of tests so that both describe the same event.
std::string Report::Detail() const {
    if (box) return box->caption + ": " + box->text;
    // The shift turns bytes into MiB: 2147483648 becomes 2048.
    if (abnormal && exitCode == stub::StatusNoMemory)
        return "the process ends abnormally for want of memory, exit code " +
               std::to_string(exitCode) + "; the stub's process has " +
               std::to_string(memory.addressSpace >> 20) + " MiB of address space here";
    if (abnormal) return "the process ends abnormally, exit code " + std::to_string(exitCode);
    if (!start) return failedStart.empty() ? "nothing is started" : "fails: " + failedStart;
    std::string s = start->api + " ";
    if (start->api == "CreateProcessA")
        s += start->commandLine + " in " + start->currentDirectory;
    else
        s += "verb " + start->verb + ", " + start->file + " " + start->parameters;
    // A detached start leaves the copy in place. Where the stub waited, the copy is described as
    // deleted afterwards.
    s += detached ? "; detached" : waited ? "; waits, then deletes the copy" : "";
    return s;
}

// ---- The matrix -------------------------------------------------------------

Matrix RunMatrix(const Bytes& package, const Machine& base) {
    // One line of the table before it is multiplied: the label, the version and the settings that
    // replace the base machine's.
    struct Row {
        std::string label;
        std::string version;  // for SetWindows
        int servicePack;      // -1: the version's own
        std::optional<std::string> releaseId;
        bool queryFails;
    };
    auto row = [](std::string label, std::string version, int servicePack = -1,
                  std::optional<std::string> releaseId = std::nullopt, bool queryFails = false) {
        return Row{std::move(label), std::move(version), servicePack, std::move(releaseId),
                   queryFails};
    };
    // The general Windows 10 row uses the base machine's ReleaseId, or "2009" if there is none. It
    // is kept aside so that no edge row repeats it.
    std::string release = base.releaseId.value_or("2009");
    std::vector<Row> rows = {
        row("Windows 95", "win95"),
        row("Windows 98", "win98"),
        row("Windows ME", "winme"),
        row("Windows NT 4", "nt4"),
        row("Windows 2000 SP0", "win2000", 0),
        row("Windows 2000 SP3", "win2000", 3),
        row("Windows 2000 SP4", "win2000", 4),
        row("Windows XP", "winxp"),
        row("Windows Vista", "vista"),
        row("Windows 7", "win7"),
        row("Windows 8", "win8"),
        row("Windows 8.1", "win81"),
        row("Windows 6.4", "6.4"),
        row("Windows 10 ReleaseId " + release, "win10", -1, release),
    };
    // A package that narrows the Windows 10 releases gets rows at the edges.
    Records records = ReadRecords(package);
    // The full range 0 to 0xFFFF restricts nothing, so it needs no further rows.
    if (records.hasHeader &&
        (records.header.win10MinRelease != 0 || records.header.win10MaxRelease != 0xFFFF)) {
        // The set sorts the values and drops duplicates. Limits of 1809 and 1903 give 1808, 1809,
        // 1903 and 1904: the last refused and first admitted release at either end. Equal limits
        // give three rows.
        std::set<std::uint32_t> edges;
        std::uint32_t lo = records.header.win10MinRelease, hi = records.header.win10MaxRelease;
        // Without this test a lower limit of 0 would wrap round to 4294967295. The upper limit has
        // its own guard, so no row goes past 0xFFFF.
        if (lo > 0) edges.insert(lo - 1);
        edges.insert(lo);
        edges.insert(hi);
        if (hi < 0xFFFF) edges.insert(hi + 1);
        for (std::uint32_t e : edges)
            if (std::to_string(e) != release)
                rows.push_back(row("Windows 10 ReleaseId " + std::to_string(e), "win10", -1,
                                   std::to_string(e)));
    }
    rows.push_back(row("Windows 10 no ReleaseId", "win10"));
    rows.push_back(row("Windows 10.1", "10.1"));
    rows.push_back(row("Windows 11.0 (major 11)", "11.0"));
    rows.push_back(row("GetVersionExA fails", "win10", -1, std::nullopt, true));

    Matrix matrix;
    // Each row is run eight times: as 32-bit and 64-bit, and in each for administrator and
    // standard user, interactive and silent. The four cells of a table row always come in that
    // order, so they need no lookup by setting.
    for (const Row& r : rows) {
        for (int bits : {32, 64}) {
            MatrixRow out{r.label, bits, {}};
            for (bool admin : {true, false}) {
                for (bool silent : {false, true}) {
                    // A fresh copy for each run, so neither the added "/s" nor a setting from the
                    // cell before carries over.
                    Machine m = base;
                    // Must come before the lines below. It resets the service pack and the 64-bit
                    // facts to the version's own, and would undo the row's and the cell's choices
                    // if it ran later.
                    SetWindows(m, r.version);
                    if (r.servicePack >= 0) m.servicePack = std::uint16_t(r.servicePack);
                    m.releaseId = r.releaseId;
                    m.versionQueryFails = r.queryFails;
                    m.wow64 = bits == 64;
                    // A 64-bit machine has IsWow64Process even where the version's facts say
                    // otherwise, as in the 64-bit run of the Windows 95 row; without it the stub
                    // could not find out that it is running on 64-bit Windows.
                    if (m.wow64) m.hasIsWow64Process = true;
                    m.administrator = admin;
                    // A raw command line replaces the argument list, so the switch has to be
                    // appended to the text itself; added to the arguments it would have no effect.
                    if (silent) {
                        if (m.rawCommandLine)
                            *m.rawCommandLine += " /s";
                        else
                            m.arguments.push_back("/s");
                    }
                    Report report = Simulate(package, m);
                    if (report.noPackage) matrix.noPackage = true;
                    out.cells.push_back({admin, silent, report.Outcome(), report.Detail()});
                }
            }
            matrix.rows.push_back(std::move(out));
        }
    }
    // The fields as the package builder describes them; a file it cannot
    // read has none.
    static const std::set<std::string> kShown = {
        "fileLength", "supportedWindows", "win10MinRelease", "win10MaxRelease", "elevationMode",
        "installer32.unpackedSize", "installer64.dataOffset", "installer64.unpackedSize",
        "detachedSize", "bitnessMessage.text", "windowsMessage.text", "signature"};
    try {
        // The description has lines of the form "name = value  # note". For "elevationMode = 1  #
        // text" the name is "elevationMode", the value "1" and the note "text". Lines of another
        // form or with a name outside the set are skipped.
        std::istringstream lines(stubpack::DescribePackage(package));
        for (std::string line; std::getline(lines, line);) {
            std::size_t eq = line.find(" = ");
            if (eq == std::string::npos || !kShown.count(line.substr(0, eq))) continue;
            std::string value = line.substr(eq + 3), note;
            // The marker has two leading spaces, so a single space and a hash inside a value do
            // not begin a note. The four characters of the marker are then skipped.
            std::size_t hash = value.find("  # ");
            if (hash != std::string::npos) {
                note = value.substr(hash + 4);
                value.resize(hash);
            }
            matrix.fields.push_back({line.substr(0, eq), value, note});
        }
    } catch (const stubpack::Error&) {
    }
    return matrix;
}

// ---- The command line -------------------------------------------------------

namespace {

// Printed word for word for --help. The options and defaults here are only text: a change in Parse
// or in the machine's defaults has to be repeated in this string.
constexpr const char* kUsage = R"(usage: stubsim [options] PACKAGE [-- STUB-ARGUMENTS...]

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
  --starts-need-programs  a start fails, as on Windows, unless the installer is
                          a program file Windows would load (MZ and PE headers,
                          sections inside the file)
  --stub-path PATH        where the package lies
                          (default C:\Users\user\Downloads\<file name>)
  --raw-command-line TEXT the whole command line, program name included,
                          instead of the quoted stub path and STUB-ARGUMENTS

Output:
  --json                  JSON instead of text
  --log                   add the full Windows call log, and the memory the run
                          took: its peak of the address space the machine gives
                          (2 GiB on 32-bit Windows, 4 GiB under WOW64, less the
                          DLLs), the reservations and the moves of a block
  --matrix                one table over every row of the version gate,
                          32/64-bit, administrator or not, silent or not
  --html FILE             with --matrix: also write the table as one
                          self-contained page, each cell coloured by outcome
  --extract DIR           write the decoded installer (the temporary copy the
                          run wrote) into DIR
  --help

Exit codes: 0 the installer would be started; 1 the package file cannot be
read or --extract fails; 2 wrong command line; 3 a box would be shown (or the
process would end abnormally); 4 the file carries no package.
)";

// Kept apart from std::invalid_argument so that only mistakes in the arguments bring the hint at
// --help; both end with the same exit code.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What Parse returns. Unless help is set, package has a value, and RunStubSim relies on that when
// it reads the file.
struct CommandLine {
    bool help = false, json = false, log = false, matrix = false;
    std::optional<std::string> extract;
    std::optional<std::string> html;
    std::optional<std::string> package;
    Machine machine;
};

// The tests build on each other from left to right: only digits and at most ten of them reach
// std::stoull, so it can neither throw nor overflow 64 bits. With a maximum of 65535, "70000" is
// refused and "0070" is 70.
std::uint32_t ParseCount(const std::string& option, const std::string& text, std::uint32_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 10 || std::stoull(text) > max)
        throw UsageError(option + " wants a number from 0 to " + std::to_string(max) + ", not " +
                         Quoted(text));
    return std::uint32_t(std::stoull(text));
}

// First collects all options, then applies them in a fixed order. The order on the command line
// therefore makes no difference, except for the arguments after "--" and the options that may be
// repeated.
CommandLine Parse(const std::vector<std::string>& args) {
    CommandLine cl;
    Machine& m = cl.machine;
    std::set<std::string> seen;
    static const std::set<std::string> kRepeatable = {"--taken", "--folder", "--map-drive"};
    static const std::set<std::string> kWithValue = {
        "--windows", "--platform", "--service-pack", "--build", "--release-id", "--codepage",
        "--temp", "--taken", "--folder", "--map-drive", "--stub-path", "--raw-command-line",
        "--extract", "--html"};
    static const std::set<std::string> kFlags = {
        "--help", "--json", "--log", "--matrix", "--version-query-fails", "--no-release-id",
        "--wow64", "--no-wow64", "--no-iswow64process", "--admin", "--standard-user",
        "--decline-elevation", "--temp-missing", "--starts-fail", "--starts-need-programs"};
    std::map<std::string, std::string> value;
    std::vector<std::pair<std::string, std::string>> repeated;
    bool argumentsGiven = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        // Everything after this belongs to the stub and is not examined, even if it looks like an
        // option of stubsim. The flag is kept separately because the list after it may be empty.
        if (option == "--") {
            m.arguments.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
            argumentsGiven = true;
            break;
        }
        // Anything without a leading dash is the package file, as is a lone "-", which has no
        // special meaning here.
        if (option.size() < 2 || option.rfind("-", 0) != 0) {
            if (cl.package) throw UsageError("more than one package file: " + *cl.package +
                                             " and " + option);
            cl.package = option;
            continue;
        }
        std::optional<std::string> inlineValue;
        // Only the first '=' separates the value, so "--map-drive=Z=\\S\SHARE" keeps "Z=\\S\SHARE"
        // whole.
        if (option.rfind("--", 0) == 0) {
            std::size_t eq = option.find('=');
            if (eq != std::string::npos) {
                inlineValue = option.substr(eq + 1);
                option.resize(eq);
            }
        }
        // Replaced before the duplicate test, so "-h --help" counts as given twice.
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
            // The following argument is taken as the value whatever it looks like, even with a
            // leading dash; the increment keeps the loop from reading it as an option.
            if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
            v = args[++i];
        }
        // Repeatable options keep their order in a list, since the map would hold only the last
        // value.
        if (kRepeatable.count(option))
            repeated.emplace_back(option, v);
        else
            value[option] = v;
    }
    auto given = [&](const char* o) { return value.count(o) != 0; };
    auto conflict = [&](const char* a, const char* b) {
        if (given(a) && given(b)) throw UsageError(std::string(a) + " and " + b + " exclude each other");
    };
    // Help wins over conflicts and a missing package file, which are checked only below. An
    // unknown option or a duplicate has already been refused by then.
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
    // RunMatrix sets these for each cell or has no single run to show them for, so accepting them
    // would silently ignore them. --release-id stays allowed, because it chooses the release of
    // the general Windows 10 row.
    if (cl.matrix) {
        for (const char* o : {"--windows", "--platform", "--service-pack", "--build",
                              "--version-query-fails", "--no-release-id", "--wow64", "--no-wow64",
                              "--no-iswow64process", "--admin", "--standard-user", "--extract",
                              "--log"})
            if (given(o))
                throw UsageError(std::string(o) +
                                 " does not go with --matrix, which sets the machine per cell");
    }
    if (!cl.package) throw UsageError("no package file given");

    // Applied first, because it replaces platform, service pack, build and the facts derived from
    // them. Options further down can then override single values.
    if (given("--windows") && !SetWindows(m, value["--windows"]))
        throw UsageError("unknown Windows version " + Quoted(value["--windows"]) +
                         " (win95 ... win11, or MAJOR.MINOR)");
    if (given("--platform")) {
        m.platformId = ParseCount("--platform", value["--platform"], 0xFFFFFFFFu);
        // The facts depend on the platform: version 6.1 with platform 1 has no IsWow64Process, no
        // DLL restriction and is 32-bit. They are derived again here, before the explicit switches
        // change them.
        ApplyVersionFacts(m);
    }
    if (given("--service-pack"))
        m.servicePack = std::uint16_t(ParseCount("--service-pack", value["--service-pack"], 0xFFFF));
    if (given("--build")) m.build = ParseCount("--build", value["--build"], 0xFFFFFFFFu);
    if (given("--version-query-fails")) m.versionQueryFails = true;
    if (given("--release-id")) m.releaseId = value["--release-id"];
    if (given("--no-release-id")) m.releaseId.reset();
    // A 64-bit Windows must offer the function the stub asks with, so this switch turns on both,
    // even for a version that would not have it.
    if (given("--wow64")) m.wow64 = m.hasIsWow64Process = true;
    if (given("--no-wow64")) m.wow64 = false;
    // Without the function the machine is also made 32-bit, so this switch on the default Windows
    // 10 gives a 32-bit machine. That is why it cannot go together with --wow64.
    if (given("--no-iswow64process")) {
        if (given("--wow64")) throw UsageError("--wow64 and --no-iswow64process exclude each other");
        m.hasIsWow64Process = false;
        m.wow64 = false;
    }
    if (given("--admin")) m.administrator = true;
    if (given("--standard-user")) m.administrator = false;
    if (given("--decline-elevation")) m.declineElevation = true;
    if (given("--codepage")) {
        // The range check comes first so that text that is no number gets its own message;
        // Configure checks the choice again for machines that do not come from here.
        m.codePage = ParseCount("--codepage", value["--codepage"], 0xFFFF);
        if (m.codePage != 1252 && m.codePage != 932)
            throw UsageError("--codepage is 1252 or 932, not " + value["--codepage"]);
    }
    if (given("--temp")) m.tempPath = value["--temp"];
    if (given("--temp-missing")) m.tempMissing = true;
    if (given("--starts-fail")) m.startsFail = true;
    if (given("--starts-need-programs")) m.startsNeedPrograms = true;
    if (given("--raw-command-line")) m.rawCommandLine = value["--raw-command-line"];
    if (given("--stub-path")) {
        m.stubPath = value["--stub-path"];
        if (!IsFullPath(m.stubPath))
            throw UsageError("--stub-path wants a full Windows path such as C:\\Downloads\\setup.exe");
    } else {
        // Only the file name of the package is taken over, not its folder on the host. A path that
        // ends in a separator has no file name and gets "setup.exe".
        std::string name = std::filesystem::path(*cl.package).filename().string();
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
            // The shortest accepted form is a letter, '=' and two backslashes. The backward search
            // from position 2 gives 2 only if the backslashes stand exactly there. "z=\\srv\pub"
            // maps drive Z to "\\srv\pub"; a letter given twice keeps its last share.
            if (v.size() < 4 || v[1] != '=' || !std::isalpha(static_cast<unsigned char>(v[0])) ||
                v.rfind("\\\\", 2) != 2)
                throw UsageError("--map-drive wants LETTER=\\\\SERVER\\SHARE, not " + Quoted(v));
            m.mappedDrives[char(std::toupper(static_cast<unsigned char>(v[0])))] = v.substr(2);
        }
    }
    return cl;
}

// The error text is set only when the result is false, and reads as the end of a sentence after
// the file name. Folders are tested first, because on some systems a stream on a folder opens and
// fails only when it is read.
bool ReadWholeFile(const std::string& path, Bytes& out, std::string& error) {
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
    // Stream buffer iterators pass each byte through, while formatted reading would skip white
    // space and damage the package.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set this flag, so it stands for a real read error.
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

// The name of the temporary copy is preferred, then that of the stub. What comes out is used as a
// single file name below the chosen folder.
std::string ExtractName(const Report& r, const Machine& m) {
    std::string name = NameOf(r.tempPath);
    if (name.empty()) name = NameOf(m.stubPath);
    // A Windows file name may hold bytes a host name should not.
    for (char& ch : name)
        if (ch == '/' || ch == '\0') ch = '_';
    // "." and ".." would name folders instead of a file inside the target folder, so they are
    // replaced as an empty name is.
    return name.empty() || name == "." || name == ".." ? "installer.exe" : name;
}

}  // namespace

// Turns the result into an exit code. Reports go to out and messages to err, so JSON on out stays
// free of messages even if something fails.
int RunStubSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CommandLine cl;
    try {
        cl = Parse(args);
    } catch (const UsageError& e) {
        err << "stubsim: " << e.what() << "\n(stubsim --help shows the options)\n";
        return kExitUsage;
    }
    // Must come before the package is read, since after a request for help there may be no file
    // name to read.
    if (cl.help) {
        out << kUsage;
        return 0;
    }
    Bytes package;
    std::string error;
    if (!ReadWholeFile(*cl.package, package, error)) {
        err << "stubsim: " << *cl.package << ": " << error << "\n";
        return kExitFileError;
    }
    try {
        if (cl.matrix) {
            Matrix matrix = RunMatrix(package, cl.machine);
            matrix.package = std::filesystem::path(*cl.package).filename().string();
            // The table is printed before the page is written, so it is there even if the page
            // cannot be saved.
            out << (cl.json ? FormatMatrixJson(matrix) : FormatMatrixText(matrix));
            if (cl.html) {
                std::ofstream page(*cl.html, std::ios::binary | std::ios::trunc);
                page << FormatMatrixHtml(matrix);
                // Closed before the test, because buffered data may only reach the disk now and a
                // full disk would otherwise go unnoticed.
                page.close();
                if (!page) {
                    err << "stubsim: --html: cannot write " << *cl.html << "\n";
                    return kExitFileError;
                }
            }
            // Tested last: the table and the page are produced for such a file as well, and only
            // the exit code and the message tell the difference.
            if (matrix.noPackage) {
                err << "stubsim: " << *cl.package
                    << " carries no package (no locator at offset 128)\n";
                return kExitNoPackage;
            }
            return 0;
        }

        Report report = Simulate(package, cl.machine);
        // A recorded start decides first. Without one, a missing package has its own code, and
        // everything else, from a box to an abnormal end, shares the third.
        int code = report.start ? kExitStarts : report.noPackage ? kExitNoPackage : kExitNoStart;
        std::string extractError;
        if (cl.extract) {
            // The run supplies an installer from its start record or from a copy left behind.
            // Without either there is nothing to write, which is reported but does not stop the
            // report.
            if (!report.installer) {
                extractError = "nothing to extract: the run wrote no temporary copy";
            } else {
                namespace fs = std::filesystem;
                std::error_code ec;
                // An error here is not examined, because the file below then fails to open and
                // that is reported.
                fs::create_directories(*cl.extract, ec);
                fs::path target = fs::path(*cl.extract) / ExtractName(report, cl.machine);
                // Keeps the output from overwriting the input when the target folder holds the
                // package under the same name. The comparison is by file and not by path, so links
                // and other spellings are caught; it needs an existing target, hence the test
                // before it.
                if (fs::exists(target, ec) && fs::equivalent(target, *cl.package, ec)) {
                    extractError = target.string() + " is the package file itself";
                } else {
                    std::ofstream file(target, std::ios::binary | std::ios::trunc);
                    file.write(reinterpret_cast<const char*>(report.installer->data()),
                               std::streamsize(report.installer->size()));
                    // As with the page, closing first makes late write errors visible in the
                    // stream's state.
                    file.close();
                    if (!file)
                        extractError = "cannot write " + target.string();
                    else
                        report.extractedTo = target.string() + " (" +
                                             std::to_string(report.installer->size()) + " bytes)";
                }
            }
        }
        // Comes after the extraction so that extractedTo is already filled in when the report is
        // formatted.
        out << (cl.json ? FormatJson(report, cl.log) : FormatText(report, cl.log));
        if (report.noPackage)
            err << "stubsim: " << *cl.package << " carries no package (no locator at offset 128)\n";
        if (!extractError.empty()) {
            err << "stubsim: --extract: " << extractError << "\n";
            // A failed extraction replaces only the code for success. If the run itself ended in a
            // box or without a package, that code stays, as it tells more.
            return code == kExitStarts ? kExitFileError : code;
        }
        return code;
    } catch (const std::invalid_argument& e) {
        // Reached for a machine that Configure refuses, such as one with a path the simulation
        // cannot accept. These are mistakes in the options, found only when the machine is set up.
        err << "stubsim: " << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace stubsim
