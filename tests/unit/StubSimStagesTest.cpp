// stubsim's stages: each call's stage is the one the run had entered when it
// made the call, as the machine recorded it, never a guess from the order of
// the calls. The records of a real run are changed by hand, as a stub whose
// calls came in another order or in another stage would have made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <utility>

#include "Internal.h"
#include "StubSimFixture.h"
#include "core/StubCore.h"
#include "package/StubTypes.h"

namespace {

using namespace stubsim::test;
using stub::RunStage;
using stub::sim::CallRecord;

using CallRecords = std::vector<CallRecord>;

// One whole run of the package on the machine, its records changed before
// they are read.
Report ReadChanged(const Bytes& package, const Machine& machine,
                   const std::function<void(CallRecords&)>& change) {
    stub::sim::SimWindows sim;
    stubsim::Configure(sim, machine, package);
    stub::sim::RunResult run = stub::sim::RunSimulated(sim, {});
    if (change) change(sim.calls);
    return stubsim::ReadRun(sim, machine, package, run);
}

// The first call named call that the stage made (the window's calls aside)
// whose arguments hold text; calls.size() when there is none.
std::size_t Find(const CallRecords& calls, RunStage stage, const std::string& call,
                 const std::string& text = "") {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const CallRecord& c = calls[i];
        if (c.window || c.stage != std::uint32_t(stage) || c.call != call) continue;
        if (text.empty()) return i;
        for (const stub::sim::CallArg& a : c.args)
            if (a.text == text) return i;
    }
    return calls.size();
}

// The report as an author reads it, without the log.
std::string Reading(const Report& r) {
    return stubsim::FormatText(r, false) + stubsim::FormatJson(r, false);
}

// The run enters each stage before the stage's first call: a call that only
// one stage makes is labelled with it, and a whole run never goes back a
// stage. The window's box check at the start of the CRC test and the blocks
// each stage takes are that stage's too.
TEST(StubSimStages, TheRunEntersEachStageBeforeItsOwnCalls) {
    using Is = std::function<bool(const CallRecord&)>;
    auto number = [](std::size_t arg, std::int64_t value) {
        return Is([=](const CallRecord& c) { return c.Arg(arg).number == value; });
    };
    auto text = [](std::size_t arg, std::string value) {
        return Is([=](const CallRecord& c) { return c.Arg(arg).text == value; });
    };
    const Bytes package = Pack();
    const stub::PackageLocator locator =
        stub::ParsePackageLocator(package.data() + stub::PackageLocatorOffset);
    const Machine m = OnWindows("win10");
    const Report r = stubsim::Simulate(package, m);
    std::int64_t packageFile = -1;
    for (const CallRecord& c : r.calls)
        if (c.call == "CreateFileA" && c.Arg(0).text == m.stubPath) packageFile = *c.result;
    struct Case {
        Stage stage;
        const char* call;
        Is is;
    };
    const Case cases[] = {
        {Stage::Start, "CallSetDefaultDllDirectories", {}},
        {Stage::Open, "CreateFileA", text(0, m.stubPath)},
        {Stage::Open, "CallNtAreMappedFilesTheSame", {}},
        {Stage::Locator, "SetFilePointer", number(1, stub::PackageLocatorOffset)},
        {Stage::Size, "GetFileSize", number(0, packageFile)},
        {Stage::Crc, "GetModuleHandleA", text(0, "user32.dll")},
        {Stage::Crc, "HeapAlloc", number(0, locator.crcLength)},
        {Stage::Header, "ReadFile", number(2, stub::PackageHeaderSize)},
        {Stage::Variant, "CallIsWow64Process", {}},
        {Stage::Gate, "RegQueryValueExA", {}},
        {Stage::Extract, "VirtualAlloc", number(2, stub::MemReserve)},
        {Stage::TempCopy, "CallGetTempPath2A", {}},
        {Stage::TempCopy, "WriteFile", {}},
        {Stage::Release, "CloseHandle", number(0, packageFile)},
        {Stage::Parameters, "CallWNetGetUniversalNameA", {}},
        {Stage::Launch, "CallShellExecuteExA", {}},
        {Stage::Launch, "DeleteFileA", {}},
    };
    const std::vector<std::string> log = r.LogLines();
    for (const Case& c : cases) {
        std::size_t found = 0;
        for (std::size_t i = 0; i < r.calls.size(); ++i) {
            const CallRecord& call = r.calls[i];
            if (call.window || call.call != c.call || (c.is && !c.is(call))) continue;
            ++found;
            EXPECT_EQ(r.callStages[i], c.stage) << stubsim::StageName(c.stage) << ": " << log[i];
        }
        EXPECT_GT(found, 0u) << stubsim::StageName(c.stage) << ": no " << c.call;
    }
    Stage reached = Stage::Start;
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        if (r.calls[i].window) continue;
        EXPECT_GE(r.callStages[i], reached) << i << ": " << log[i];
        reached = std::max(reached, r.callStages[i]);
    }
    EXPECT_EQ(reached, Stage::Launch);
}

// A stub whose calls inside one stage came in another order makes the same
// report, and each call keeps its stage.
TEST(StubSimStages, TwoCallsOfOneStageInTheOtherOrderLeaveTheReportAsItWas) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> machine;
        RunStage stage;
        const char* first;
        const char* firstText;
        const char* second;
    };
    const Case cases[] = {
        {"the image check's lookup before the file is opened", [](Machine&) {}, RunStage::Open,
         "CreateFileA", "", "GetModuleHandleA"},
        {"the process asked for before IsWow64Process is looked up", [](Machine&) {},
         RunStage::Variant, "GetProcAddress", "IsWow64Process", "GetCurrentProcess"},
        {"the release read before the version", [](Machine& m) { m.releaseId = "1909"; },
         RunStage::WindowsVersion, "GetVersionExA", "", "RegOpenKeyExA"},
        {"the rights asked once the copy's folder is made", [](Machine&) {}, RunStage::TempCopy,
         "CreateDirectoryA", "", "CallCheckTokenMembership"},
        {"the package closed before the streams are freed", [](Machine&) {}, RunStage::Release,
         "VirtualFree", "", "CloseHandle"},
        {"the universal name before the stub's path", [](Machine&) {}, RunStage::Parameters,
         "GetModuleFileNameA", "", "CallWNetGetUniversalNameA"},
        {"a refusal's text converted before the box is asked about",
         [](Machine& m) { stubsim::SetWindows(m, "winxp"); }, RunStage::WindowsVersion,
         "GetModuleHandleA", "user32.dll", "MultiByteToWideChar"},
    };
    const Bytes package = Pack({.windows = "win2000,vista,win7,win8,win81,win10,later"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m = OnWindows("win10");
        c.machine(m);
        const Report plain = ReadChanged(package, m, {});
        std::size_t a = 0, b = 0;
        const Report swapped = ReadChanged(package, m, [&](CallRecords& calls) {
            a = Find(calls, c.stage, c.first, c.firstText);
            b = Find(calls, c.stage, c.second);
            ASSERT_LT(a, calls.size()) << c.first;
            ASSERT_LT(b, calls.size()) << c.second;
            std::swap(calls[a], calls[b]);
        });
        EXPECT_EQ(Reading(swapped), Reading(plain));
        ASSERT_EQ(swapped.callStages.size(), plain.callStages.size());
        std::vector<std::size_t> from(plain.callStages.size());
        std::iota(from.begin(), from.end(), 0);
        std::swap(from[a], from[b]);
        for (std::size_t i = 0; i < from.size(); ++i)
            EXPECT_EQ(swapped.callStages[i], plain.callStages[from[i]])
                << i << ": " << swapped.LogLines()[i];
    }
}

// A stub that makes a call one stage later gets it labelled there, in the
// log, in the stage it reports, and in the stage the run ended in.
TEST(StubSimStages, ACallMovedToTheNextStageIsLabelledThere) {
    struct Case {
        const char* what;
        std::function<Bytes()> package;
        RunStage from;
        const char* call;
        const char* text;
        const char* logLine;  // the moved call's line in the log
        Stage failed;         // where the run ends (Start: it ends well)
        Stage detailOf;       // a stage whose detail follows the move
        const char* detail;   // what that detail starts with (null: none to check)
    };
    const Case cases[] = {
        {"the package closed once the parameters are built", [] { return Pack(); },
         RunStage::Release, "CloseHandle", "", "  parameters CloseHandle(256)", Stage::Start,
         Stage::Release, nullptr},
        {"the universal name asked on the way to the start", [] { return Pack(); },
         RunStage::Parameters, "CallWNetGetUniversalNameA", "",
         "  launch     CallWNetGetUniversalNameA(", Stage::Start, Stage::Parameters,
         "no universal-name lookup"},
        {"a download cut short, its end in the CRC test",
         [] {
             Bytes b = Pack();
             b.pop_back();
             return b;
         },
         RunStage::Size, "ExitProcess", "", "  crc        ExitProcess(38)", Stage::Crc, Stage::Crc,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes package = c.package();
        const Machine m = OnWindows("win10");
        const Report plain = ReadChanged(package, m, {});
        std::size_t moved = 0;
        const Report r = ReadChanged(package, m, [&](CallRecords& calls) {
            moved = Find(calls, c.from, c.call, c.text);
            ASSERT_LT(moved, calls.size()) << c.call;
            ++calls[moved].stage;
        });
        ASSERT_EQ(r.callStages.size(), plain.callStages.size());
        for (std::size_t i = 0; i < r.callStages.size(); ++i)
            EXPECT_EQ(r.callStages[i], i == moved ? Stage(int(c.from) + 1) : plain.callStages[i])
                << i << ": " << r.LogLines()[i];
        const std::string log = stubsim::FormatText(r, true);
        EXPECT_NE(log.find("\n" + std::string(c.logLine)), std::string::npos) << log;
        EXPECT_EQ(FailedStage(r), c.failed);
        if (c.detail) {
            EXPECT_EQ(StageOf(r, c.detailOf).detail.rfind(c.detail, 0), 0u)
                << StageOf(r, c.detailOf).detail;
        }
        EXPECT_EQ(r.Outcome(), plain.Outcome());
    }
}

}  // namespace
