// stubsim's one run: the stub's own run sequence on a simulated machine, read
// back from what the machine recorded. Nothing here decides what the stub
// does: each call's stage is the one the stub had entered when it made the
// call, as the machine recorded it; the box and the start are the machine's
// records, and the package records are parsed only to describe what a stage
// read.
#include <algorithm>
#include <cstdio>

#include "Internal.h"
#include "core/ExitCodes.h"
#include "core/StubCore.h"
#include "sim/SimCalls.h"
#include "sim/SimCodePages.h"

namespace stubsim {

namespace {

using stub::sim::SimWindows;

using toolcommon::Hex;

// ---- The call records ------------------------------------------------------

// The seam names the calls reached through a looked-up address "Call...";
// the report reads them by the Windows name.
std::string CanonicalName(const std::string& name) {
    return std::string(stub::sim::WindowsName(name));
}

// The tool's stages are the product's, in the same order, with the window's
// calls beside them.
static_assert(int(Stage::Start) == int(stub::RunStage::ProcessStart) &&
                  int(Stage::Gate) == int(stub::RunStage::WindowsVersion) &&
                  int(Stage::TempCopy) == int(stub::RunStage::TempCopy) &&
                  int(Stage::Launch) == int(stub::RunStage::Launch) &&
                  kStageCount == int(stub::kRunStageCount),
              "stubsim's stages are the run's");

// The stage a record was made in; one the run has not got (a record made up
// by hand) counts as the last.
Stage StageOfRecord(const stub::sim::CallRecord& record) {
    return record.stage < stub::kRunStageCount ? Stage(record.stage) : Stage::Launch;
}

// A call of the logic through the seam, by its Windows name, and its stage.
struct Call {
    std::string name;
    const stub::sim::CallRecord* record;
    Stage stage;

    std::uint64_t Number(std::size_t i) const { return std::uint64_t(record->Arg(i).number); }
    const std::string& Text(std::size_t i) const { return record->Arg(i).text; }
};

// ---- Reading a run back -----------------------------------------------------

bool IsRead(const stub::InstallerVariant& v, std::uint64_t offset, std::uint64_t count) {
    return v.dataOffset != 0 && v.dataOffset == offset && v.packedSize == count;
}

const char* const kStageIds[kStageCount + 1] = {
    "start", "open", "locator", "size", "crc", "header", "variant",
    "gate", "extract", "tempCopy", "release", "parameters", "launch", "window"};

const char* const kStageNames[kStageCount + 1] = {
    "process start",   "open package",        "read locator",      "check size",
    "check CRC",       "read header",         "select variant",    "check Windows version",
    "extract installer", "temporary copy",    "release package",   "build parameters",
    "launch installer", "progress window"};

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

Records ReadRecords(const Bytes& file) {
    Records r;
    r.fileSize = file.size();
    if (file.size() >= stub::PackageLocatorOffset + stub::PackageLocatorSize) {
        r.hasLocator = true;
        r.locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
        r.locatorZero = std::all_of(file.begin() + stub::PackageLocatorOffset,
                                    file.begin() + stub::PackageLocatorOffset +
                                        stub::PackageLocatorSize,
                                    [](std::uint8_t b) { return b == 0; });
        std::uint64_t at = r.locator.headerOffset;
        if (at + stub::PackageHeaderSize <= file.size()) {
            r.hasHeader = true;
            r.header = stub::ParsePackageHeader(file.data() + at);
        }
    }
    return r;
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

namespace {

// Reads one finished run back into its report: the box, the variant, the
// temporary copy and the start, each stage's detail, the stage of each call.
class RunReader {
public:
    RunReader(SimWindows& sim, const Machine& machine, const Machine& shown,
              const Records& records, const stub::sim::RunResult& run, Report& r)
        : sim_(sim), machine_(machine), shown_(shown), records_(records), r_(r),
          cp_(sim.ProcessCodePage()) {
        // The logic's calls through the seam, each stage's by itself; the
        // window's calls stand beside the stages. The run ended in the last
        // stage that made a call, a memory call included (a block that did
        // not fit).
        for (const stub::sim::CallRecord& record : sim.calls) {
            if (record.window) continue;
            Stage stage = StageOfRecord(record);
            last_ = std::max(last_, stage);
            if (record.memory) continue;
            own_[int(stage)].push_back(calls_.size());
            calls_.push_back({CanonicalName(record.call), &record, stage});
        }
        // A run that ends early without a box (where nobody could see one)
        // has started nothing.
        ended_ = !sim.boxes.empty() || run.abnormal || !run.exited || sim.starts.empty();
        failed_ = last_;
    }

    void Read() {
        ReadBox();
        ReadVariant();
        ReadTempCopyAndStart();
        r_.noPackage = ended_ && failed_ == Stage::Locator;
        for (int s = int(Stage::Open); s <= int(Stage::Launch); ++s)
            r_.stages.push_back(StageOf(Stage(s)));
        PlaceCalls();
    }

private:
    // What the stub passed in its calls is in the process's code page; the
    // machine's own texts are Unicode, shown as the stub's ...A calls see them.
    std::string Utf8(const std::string& s) const { return FromAnsi(cp_, s); }
    std::string Seen(const std::string& s) const { return FromAnsi(cp_, ToAnsi(cp_, s)); }
    const std::vector<std::size_t>& Own(Stage s) const { return own_[int(s)]; }
    bool Has(Stage s, const std::string& name) const {
        for (std::size_t i : Own(s))
            if (calls_[i].name == name) return true;
        return false;
    }
    // Whether the stage looked up the function proc.
    bool LookedUp(Stage s, const std::string& proc) const {
        for (std::size_t i : Own(s))
            if (calls_[i].name == "GetProcAddress" && calls_[i].Text(1) == proc) return true;
        return false;
    }

    // The box, the stage that raised it, and the name a refusal put in.
    void ReadBox() {
        if (!sim_.boxes.empty()) {
            const stub::sim::MessageBoxRecord& b = sim_.boxes.front();
            BoxReport box;
            box.caption = b.caption;
            box.text = b.text;
            box.style = b.style;
            stub::FatalError fixed;
            bool converted = false;
            for (const Call& call : calls_) {
                if (call.name == "WideCharToMultiByte") converted = true;
                if (call.name == "MessageBoxA") break;
            }
            if (!converted && BoxIsFixed(b.text, fixed)) {
                box.kind = fixed == stub::FatalError::DamagedPackage     ? BoxKind::DamagedPackage
                           : fixed == stub::FatalError::TruncatedPackage ? BoxKind::TruncatedPackage
                           : fixed == stub::FatalError::TempCopyFailed   ? BoxKind::TempCopyFailed
                                                                         : BoxKind::LaunchFailed;
            } else {
                box.kind = failed_ == Stage::Variant ? BoxKind::BitnessMessage
                                                     : BoxKind::WindowsMessage;
            }
            r_.box = box;
        }
        for (std::size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i].name == "MultiByteToWideChar" && calls_[i].stage == Stage::Gate) {
                r_.windowsName = Utf8(calls_[i].Text(2));
                break;
            }
    }

    // The variant whose packed data the extraction read.
    void ReadVariant() {
        const stub::PackageHeader& h = records_.header;
        for (std::size_t i : Own(Stage::Extract)) {
            if (calls_[i].name != "SetFilePointer" || i + 1 >= calls_.size()) continue;
            std::uint64_t offset = calls_[i].Number(1);
            std::uint64_t count = calls_[i + 1].Number(2);
            if (records_.hasHeader && IsRead(h.installer64, offset, count) &&
                !IsRead(h.installer32, offset, count))
                r_.variant = 64;
            else if (records_.hasHeader && IsRead(h.installer32, offset, count))
                r_.variant = 32;
        }
    }

    // The temporary copy and what became of it, and the start.
    void ReadTempCopyAndStart() {
        for (std::size_t i : Own(Stage::TempCopy)) {
            const Call& call = calls_[i];
            if (call.name == "CreateDirectoryA") {
                ++folderTries_;
                if (call.record->result.value_or(0)) {
                    folder_ = Utf8(call.Text(0));
                    closedAtOnce_ = !call.record->Arg(1).IsNull();
                }
            }
            if (call.name == "SetSecurityInfo") closedLater_ = call.record->result.value_or(1) == 0;
            if (call.name == "FindFirstFileA") checkedAlone_ = true;
            // The folder's own open holds it; the copy's, create it and hold it.
            if (call.name == "CreateFileA" && !(call.Number(5) & stub::FileFlagBackupSemantics)) {
                tempAnsi_ = call.Text(0);
                held_ = wrote_;  // opened again after the write, to hold and compare
            }
            if (call.name == "WriteFile") {
                written_ = call.Number(2);
                wrote_ = true;
            }
        }
        // The copy exists only where the write followed its creation.
        attempted_ = tempAnsi_;
        if (!wrote_) tempAnsi_.clear();
        r_.tempPath = Utf8(tempAnsi_);
        auto deletesCopy = [this](const Call& call) {
            return call.name == "DeleteFileA" && !tempAnsi_.empty() && call.Text(0) == tempAnsi_;
        };
        std::string startCall;
        for (std::size_t i : Own(Stage::Launch)) {
            const Call& call = calls_[i];
            if (call.name == "CreateProcessA" || call.name == "ShellExecuteExA")
                startCall = FormatCall(*call.record);
            if (call.name == "WaitForSingleObject") r_.waited = true;
            if (deletesCopy(call)) r_.deleted = true;
        }
        for (std::size_t i : Own(Stage::TempCopy))  // a short write's copy
            if (deletesCopy(calls_[i])) r_.deleted = true;
        if (!sim_.starts.empty()) {
            stub::sim::ProcessStart& s = sim_.starts.front();
            StartReport start;
            start.api = s.api;
            start.commandLine = s.commandLine;
            start.currentDirectory = s.currentDirectory;
            start.verb = s.verb;
            start.file = s.file;
            start.parameters = s.parameters;
            start.imageSize = s.imageSize;
            r_.start = start;
            if (sim_.keepStartedImages) r_.installer = std::move(s.image);
            r_.detached = !r_.waited;
        } else if (!startCall.empty()) {
            r_.failedStart = Utf8(startCall);
        }
        if (!tempAnsi_.empty() && sim_.Exists(tempAnsi_)) {
            r_.copyLeft = true;
            if (!r_.installer && sim_.keepStartedImages) {
                stub::sim::SimFile* f = sim_.FindFile(tempAnsi_);
                if (f && !f->directory) r_.installer = f->Bytes();
            }
        }
    }

    // A stage from the opening of the file to the launch, and what it did.
    StageReport StageOf(Stage stage) const {
        const stub::PackageLocator& loc = records_.locator;
        const stub::PackageHeader& hdr = records_.header;
        StageReport sr{stage, StageResult::NotReached, {}};
        if (!ended_ || stage < failed_)
            sr.result = StageResult::Ok;
        else if (stage == failed_)
            sr.result = StageResult::Failed;
        if (sr.result == StageResult::NotReached) return sr;
        std::string& d = sr.detail;
        switch (stage) {
        case Stage::Open:
            d = "CreateFileA " + Quoted(Seen(sim_.modulePath)) + " for reading";
            if (sr.result == StageResult::Failed) d += ": cannot be opened";
            break;
        case Stage::Locator:
            if (!records_.hasLocator)
                d = "the file has only " + std::to_string(records_.fileSize) +
                    " bytes, too few for the 24 bytes at offset 128";
            else if (records_.locatorZero)
                d = "no package attached: bytes 128 to 151 are all zero";
            else
                d = "headerOffset " + std::to_string(loc.headerOffset) + ", crcLength " +
                    std::to_string(loc.crcLength) + ", expectedCrc " + Hex(loc.expectedCrc, 8) +
                    ", expectedFileSize " + std::to_string(loc.expectedFileSize) +
                    ", detachedSize " + std::to_string(loc.detachedSize);
            break;
        case Stage::Size:
            d = "file " + std::to_string(records_.fileSize) + " bytes; expectedFileSize " +
                std::to_string(loc.expectedFileSize) + ", detachedSize " +
                std::to_string(loc.detachedSize);
            break;
        case Stage::Crc:
            d = std::to_string(loc.crcLength) + " bytes from offset " +
                std::to_string(loc.headerOffset) + ", expectedCrc " + Hex(loc.expectedCrc, 8);
            if (sr.result == StageResult::Failed && !r_.box)
                d += "; the block does not fit in memory";
            break;
        case Stage::Header:
            if (records_.hasHeader)
                d = "supportedWindows " + Hex(hdr.supportedWindows, 16) + ", Windows 10 releases " +
                    std::to_string(hdr.win10MinRelease) + "-" + std::to_string(hdr.win10MaxRelease) +
                    ", elevationMode " + std::to_string(hdr.elevationMode) + "; installer32 " +
                    VariantText(hdr.installer32) + "; installer64 " + VariantText(hdr.installer64);
            else
                d = "70 bytes at offset " + std::to_string(loc.headerOffset) +
                    " lie beyond the end of the file";
            break;
        case Stage::Variant:
            if (Has(stage, "IsWow64Process"))
                d = std::string("IsWow64Process answers ") +
                    (machine_.wow64 ? "TRUE" : "FALSE");
            else if (LookedUp(stage, "IsWow64Process"))
                d = "IsWow64Process not found: 32-bit Windows";
            else
                d = "no WOW64 query";
            if (r_.box && r_.box->kind == BoxKind::BitnessMessage)
                d += "; refused with the bitness message";
            else if (sr.result == StageResult::Failed)
                d += "; refused, but the bitness message's text cannot be read (offset " +
                     std::to_string(hdr.bitnessMessage.textOffset) + ", " +
                     std::to_string(hdr.bitnessMessage.textLength) + " code units)";
            else if (r_.variant)
                d += "; the " + std::to_string(r_.variant) + "-bit installer";
            break;
        case Stage::Gate: {
            bool extended = false, releaseRead = false, keyOpened = false;
            for (std::size_t i : Own(stage)) {
                if (calls_[i].name == "GetVersionExA" &&
                    calls_[i].record->Arg(0).At("size").number == 156)
                    extended = true;
                if (calls_[i].name == "RegOpenKeyExA") keyOpened = true;
                if (calls_[i].name == "RegQueryValueExA") releaseRead = true;
            }
            d = "GetVersionExA: " + VersionText(shown_);
            if (extended) d += "; service pack asked: " + std::to_string(machine_.servicePack);
            if (releaseRead)
                d += machine_.releaseId ? "; ReleaseId read: " + Quoted(*machine_.releaseId)
                                       : "; ReleaseId asked, missing";
            else if (keyOpened)
                d += "; the CurrentVersion key cannot be opened";
            if (!r_.windowsName.empty())
                d += "; refused as " + Quoted(r_.windowsName);
            else if (sr.result == StageResult::Failed)
                d += "; refused, but the windows message's text cannot be read (offset " +
                     std::to_string(hdr.windowsMessage.textOffset) + ", " +
                     std::to_string(hdr.windowsMessage.textLength) + " code units)";
            else if (sr.result == StageResult::Ok)
                d += "; allowed";
            break;
        }
        case Stage::Extract:
            if (r_.variant) {
                const stub::InstallerVariant& v =
                    r_.variant == 64 ? hdr.installer64 : hdr.installer32;
                d = "the " + std::to_string(r_.variant) + "-bit installer: " +
                    std::to_string(v.packedSize) + " packed bytes at offset " +
                    std::to_string(v.dataOffset) + ", " + std::to_string(v.unpackedSize) +
                    " bytes expected";
            } else {
                d = "the packed installer";
            }
            if (sr.result == StageResult::Failed)
                d += r_.box ? "; read short, or the data does not decode to that size"
                           : "; does not fit in memory";
            break;
        case Stage::TempCopy:
            if (Has(stage, "GetTempPath2A"))
                d = "GetTempPath2A gives " +
                    Quoted(Seen(machine_.system ? sim_.systemTempPath : sim_.tempPath)) + "; ";
            if (Has(stage, "GetTempPathA")) {
                d = "GetTempPathA gives " + Quoted(Seen(sim_.tempPath)) + "; ";
                if (machine_.system && r_.tempPath.rfind(Seen(sim_.tempPath), 0) == 0)
                    d += "as SYSTEM without GetTempPath2A this folder is open to planting (every "
                         "user may create files there): deploy with /temp and a folder only "
                         "administrators can write to; ";
            }
            if (!folder_.empty()) {
                d += "a folder of its own, " + Quoted(folder_) +
                     (folderTries_ > 1 ? " (" + std::to_string(folderTries_ - 1) + " names taken)" : "") +
                     (closedAtOnce_ ? ", made closed to all but Administrators and SYSTEM" : "");
            } else if (folderTries_) {
                d += "no folder of its own could be made";
            }
            if (!tempAnsi_.empty())
                d += "; created " + Quoted(r_.tempPath);
            else if (!attempted_.empty())
                d += "; " + Quoted(Utf8(attempted_)) + " cannot be created";
            if (wrote_) d += "; " + std::to_string(written_) + " bytes written";
            if (held_)
                d += sr.result == StageResult::Failed
                         ? "; held again to compare, which failed (the copy could not be read "
                           "back, or another process changed it): deleted"
                         : "; held, sharing reading only, and found equal to the installer";
            if (closedLater_) d += "; the folder closed to all but Administrators and SYSTEM";
            if (checkedAlone_ && sr.result != StageResult::Failed) d += "; the copy alone in it";
            else if (sr.result == StageResult::Failed && !tempAnsi_.empty())
                d += "; the write came short, the copy was deleted";
            break;
        case Stage::Release:
            d = "package file closed";
            break;
        case Stage::Parameters:
            d = Has(stage, "WNetGetUniversalNameA")
                    ? "universal name asked for " + Quoted(Seen(sim_.modulePath)) +
                          (sim_.mappedDrives.empty() ? "" : " (mapped drives present)")
                    : "no universal-name lookup";
            break;
        case Stage::Launch:
            // Asked from Vista on, with the copy's folder, which it decides too.
            d = Has(Stage::TempCopy, "CheckTokenMembership") || Has(stage, "CheckTokenMembership")
                    ? std::string("administrator check: ") + (machine_.administrator ? "yes" : "no")
                    : "no administrator check";
            if (r_.start)
                d += "; " + r_.start->api + (r_.start->api == "ShellExecuteExA"
                                                ? " verb " + Quoted(r_.start->verb)
                                                : std::string());
            else if (!r_.failedStart.empty())
                d += "; the start fails";
            break;
        case Stage::Start:
            break;
        }
        return sr;
    }

    // Each call's stage, as recorded; the window's calls apart.
    void PlaceCalls() {
        for (const stub::sim::CallRecord& record : sim_.calls)
            r_.callStages.push_back(record.window ? Stage::Window : StageOfRecord(record));
    }

    SimWindows& sim_;
    const Machine& machine_;
    const Machine& shown_;
    const Records& records_;
    Report& r_;
    const std::uint32_t cp_;
    std::vector<Call> calls_;
    std::vector<std::size_t> own_[kStageCount];  // each stage's calls, as indices of calls_
    Stage last_ = Stage::Start;                  // the last stage that made a call
    bool ended_ = false;
    Stage failed_ = Stage::Start;
    std::string tempAnsi_, attempted_, folder_;
    int folderTries_ = 0;
    bool closedAtOnce_ = false, closedLater_ = false, checkedAlone_ = false;
    std::uint64_t written_ = 0;
    bool wrote_ = false, held_ = false;
};

}  // namespace

Report Simulate(const Bytes& package, const Machine& machine) {
    SimWindows sim;
    Configure(sim, machine, package);
    stub::sim::RunResult run = stub::sim::RunSimulated(sim, {});
    return ReadRun(sim, machine, package, run);
}

Report ReadRun(SimWindows& sim, const Machine& machine, const Bytes& package,
               const stub::sim::RunResult& run) {
    const std::uint32_t cp = sim.ProcessCodePage();
    Report r;
    Machine shown = machine;  // with the build number the machine reports
    shown.build = sim.version.base.dwBuildNumber & (machine.platformId == 2 ? ~0u : 0xFFFFu);
    r.machine = DescribeMachine(shown, cp == stub::sim::codepages::Utf8);
    r.commandLine = FromAnsi(cp, ToAnsi(cp, sim.commandLine));

    r.exited = run.exited;
    r.abnormal = run.abnormal;
    r.exitCode = run.exitCode;
    r.memory = ReadMemory(sim);
    r.progress.thread = sim.threadsMade > 0;
    r.progress.workMs = sim.clockMs;
    if (!sim.windows.empty()) {
        const auto& w = sim.windows.front();
        r.progress.shown = true;
        r.progress.shownAtMs = w.madeAtMs;
        r.progress.goneAtMs = w.goneAtMs.value_or(sim.clockMs);
        r.progress.caption = w.caption;
        r.progress.paints = w.paints.size();
        if (!w.paints.empty()) {
            r.progress.line = w.paints.front().line;
            r.progress.lastBarPermille = w.paints.back().barPermille;
        }
    }
    Records records = ReadRecords(package);
    RunReader(sim, machine, shown, records, run, r).Read();
    r.calls = std::move(sim.calls);
    r.codePage = cp;
    return r;
}

std::vector<std::string> Report::LogLines() const {
    std::vector<std::string> lines;
    for (const stub::sim::CallRecord& call : calls)
        lines.push_back(FromAnsi(codePage, stub::sim::FormatCall(call)));
    return lines;
}

std::string Report::ProgressText() const {
    char text[96];
    if (progress.shown) {
        std::snprintf(text, sizeof text, "shown at %.2f s, gone at %.2f s, %zu paints, the bar at %u.%u %%: ",
                      progress.shownAtMs / 1000, progress.goneAtMs / 1000, progress.paints,
                      progress.lastBarPermille / 10, progress.lastBarPermille % 10);
        return text + ("\"" + progress.caption + "\", \"" + progress.line + "\"");
    }
    if (progress.thread) {
        std::snprintf(text, sizeof text, "none: the work took %.2f s, less than the second it waits",
                      progress.workMs / 1000);
        return text;
    }
    return "none: the run is silent, nobody can see a window, or it ended before its CRC test";
}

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
    if (!start) return exitCode ? "no box, exit code " + std::to_string(exitCode) : "no start";
    std::string s = "start " + (variant ? std::to_string(variant) : std::string("?")) + " ";
    if (start->api == "ShellExecuteExA") {
        s += "shell " + start->verb;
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

std::string Report::ExitCodeText() const {
    struct Known {
        std::uint32_t code;
        const char* text;
    };
    // The stub's own codes; a Windows call's error names itself.
    namespace exitcode = stub::exitcode;
    static const Known kKnown[] = {
        {exitcode::NoPackage, "ERROR_BAD_FORMAT: no package in the file"},
        {exitcode::Truncated, "ERROR_HANDLE_EOF: the package is cut short"},
        {exitcode::CrcMismatch, "ERROR_CRC: the package is damaged"},
        {exitcode::HeaderUnreadable, "ERROR_FILE_CORRUPT: the package header cannot be read"},
        {exitcode::MessageUnreadable, "ERROR_MR_MID_NOT_FOUND: a package message cannot be read"},
        {exitcode::PackedDataUnreadable, "ERROR_INVALID_DATA: the packed installer cannot be read"},
        {exitcode::LzmaPropertiesRefused,
         "ERROR_UNSUPPORTED_COMPRESSION: LZMA settings the stub cannot decode"},
        {exitcode::DecodingFailed, "ERROR_BAD_COMPRESSION_BUFFER: the packed installer does not decode"},
        {exitcode::BitnessRefused, "ERROR_EXE_MACHINE_TYPE_MISMATCH: no installer for this processor"},
        {exitcode::WindowsVersionRefused, "ERROR_INSTALL_REJECTED: the package refuses this Windows"},
        {exitcode::NotTheImage, "ERROR_INVALID_IMAGE_HASH: the package opened is not the file started"},
        {exitcode::CopyChanged, "ERROR_FILE_INVALID: the temporary copy was changed"},
        {exitcode::ForeignEntry, "ERROR_DIR_NOT_EMPTY: another process put something beside the copy"},
        {exitcode::CopyWriteShort, "ERROR_WRITE_FAULT: the temporary copy was written short"},
        {exitcode::InstallerCodeUnknown, "ERROR_WAIT_NO_CHILDREN: the installer's exit code cannot be had"},
        {exitcode::UnidentifiedFailure,
         "ERROR_UNIDENTIFIED_ERROR: a Windows call failed without saying why"},
    };
    std::string s = std::to_string(exitCode);
    if (abnormal) return s + " (abnormal end)";
    if (start) return s + (detached ? " (detached)" : " (the installer's)");
    for (const Known& k : kKnown)
        if (k.code == exitCode) return s + " (" + k.text + ")";
    return s + (exitCode ? " (the error of the Windows call that failed)" : "");
}

std::string Report::Detail() const {
    if (box) return box->caption + ": " + box->text;
    if (abnormal && exitCode == stub::StatusNoMemory)
        return "the process ends abnormally for want of memory, exit code " +
               std::to_string(exitCode) + "; the stub's process has " +
               std::to_string(memory.addressSpace >> 20) + " MiB of address space here";
    if (abnormal) return "the process ends abnormally, exit code " + std::to_string(exitCode);
    if (!start && !box && exitCode)
        return "no box, since nobody would see it; exit code " + ExitCodeText();
    if (!start) return failedStart.empty() ? "nothing is started" : "fails: " + failedStart;
    std::string s = start->api + " ";
    if (start->api == "CreateProcessA")
        s += start->commandLine + " in " + start->currentDirectory;
    else
        s += "verb " + start->verb + ", " + start->file + " " + start->parameters;
    s += detached ? "; detached" : waited ? "; waits, then deletes the copy" : "";
    return s;
}

}  // namespace stubsim
