// stubsim's run: what it reads back from a simulated run (the stage that
// ended it, the box, the variant, the start, the temporary copy).
#include <gtest/gtest.h>

#include <functional>

#include "StubSimFixture.h"
#include "package/StubTypes.h"

namespace {

using namespace stubsim::test;

TEST(StubSimRun, GoodPackageStartsTheInstallerWithItsCommandLine) {
    Machine m = OnWindows("win10");
    m.wow64 = true;
    m.administrator = true;
    m.arguments = {"/s", "D:\\my dir"};
    Report r = stubsim::Simulate(Pack(), m);

    EXPECT_EQ(r.commandLine, "\"C:\\Users\\user\\Downloads\\setup.exe\" /s \"D:\\my dir\"");
    for (const auto& s : r.stages)
        EXPECT_EQ(s.result, StageResult::Ok) << stubsim::StageName(s.stage) << ": " << s.detail;
    EXPECT_FALSE(r.box);
    EXPECT_EQ(r.variant, 64);
    const std::string copy = std::string("C:\\Users\\user\\AppData\\Local\\Temp\\") + kSimCopyFolder + "setup.exe";
    EXPECT_EQ(r.tempPath, copy);
    ASSERT_TRUE(r.start);
    EXPECT_EQ(r.start->api, "CreateProcessA");
    EXPECT_EQ(r.start->commandLine,
              "\"" + copy + "\" "
              "\"C:\\Users\\user\\Downloads\\setup.exe\" /s \"D:\\my dir\"");
    EXPECT_EQ(r.start->currentDirectory, "C:\\Users\\user\\Downloads\\");
    ASSERT_TRUE(r.installer);
    EXPECT_EQ(*r.installer, kInstaller64);
    EXPECT_TRUE(r.waited);
    EXPECT_TRUE(r.deleted);
    EXPECT_FALSE(r.copyLeft);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.Outcome(), "start 64 CreateProcessA");
    EXPECT_TRUE(r.Detail().ends_with("; waits, then deletes the copy")) << r.Detail();

    // The log lines carry the stage that made them: the version query after
    // the file was opened is the gate's, the start is the launch's.
    ASSERT_EQ(r.calls.size(), r.callStages.size());
    bool gateQuery = false, launch = false, deleteInLaunch = false, extractMemory = false;
    for (std::size_t i = 0; i < r.calls.size(); ++i) {
        const std::string& call = r.calls[i].call;
        if (call == "GetVersionExA" && r.callStages[i] == Stage::Gate) gateQuery = true;
        if (call == "CreateProcessA") launch = r.callStages[i] == Stage::Launch;
        if (call == "DeleteFileA") deleteInLaunch = r.callStages[i] == Stage::Launch;
        // The unpacked stream's memory is the extraction's.
        if (r.calls[i].memory && r.callStages[i] == Stage::Extract) extractMemory = true;
    }
    EXPECT_TRUE(gateQuery);
    EXPECT_TRUE(launch);
    EXPECT_TRUE(deleteInLaunch) << "the copy is deleted after the wait";
    EXPECT_TRUE(extractMemory);
}

TEST(StubSimRun, RefusedWindowsShowsThePackageMessageWithTheVersionName) {
    Report r = stubsim::Simulate(Pack({.windows = "vista,win7,win8,win81,win10"}),
                                 OnWindows("winxp"));
    ASSERT_TRUE(r.box);
    EXPECT_EQ(r.box->kind, stubsim::BoxKind::WindowsMessage);
    EXPECT_EQ(r.box->text, "This setup does not run on Windows XP.");
    EXPECT_EQ(r.box->caption, "C:\\Users\\user\\Downloads\\setup.exe");
    // The style is the error icon with a plain OK button.
    EXPECT_EQ(r.box->style, 0x10u);
    EXPECT_EQ(r.windowsName, "Windows XP");
    EXPECT_EQ(FailedStage(r), Stage::Gate);
    // The variant is chosen before the gate is asked, so it still reads as passed on a refused
    // Windows, while the extraction after the gate is never reached.
    EXPECT_EQ(StageOf(r, Stage::Variant).result, StageResult::Ok);
    EXPECT_EQ(StageOf(r, Stage::Extract).result, StageResult::NotReached);
    EXPECT_FALSE(r.start);
    EXPECT_TRUE(r.tempPath.empty());
    EXPECT_EQ(r.Outcome(), "box: windows message (Windows XP)");
}

TEST(StubSimRun, MessagesAreShownInTheMachinesCodePage) {
    // The box is an ANSI box: on code page 932 the Japanese text survives the
    // round trip, on 1252 it does not.
    const std::string text = "\xE3\x81\x93\xE3\x81\xAE %USER%";  // "この %USER%"
    // One package for both runs; the message is stored once and only the machine's code page
    // changes between them.
    Bytes package = Pack({.windows = "win10", .windowsMessage = text});
    Machine m = OnWindows("win7");
    m.codePage = 932;
    Report japanese = stubsim::Simulate(package, m);
    ASSERT_TRUE(japanese.box);
    EXPECT_EQ(japanese.box->text, "\xE3\x81\x93\xE3\x81\xAE Windows 7");
    m.codePage = 1252;
    Report western = stubsim::Simulate(package, m);
    ASSERT_TRUE(western.box);
    // What the lost characters turn into is left open. It is enough that they differ and that the
    // ASCII version name came through.
    EXPECT_NE(western.box->text, japanese.box->text);
    EXPECT_NE(western.box->text.find("Windows 7"), std::string::npos);
}

TEST(StubSimRun, NamesOutsideTheCodePageOpenOnlyWhereTheStubSpeaksUtf8) {
    Bytes package = Pack();
    const std::string path = "C:\\Users\\Иван\\Downloads\\Установка.exe";
    Machine old = OnWindows("win7");
    old.stubPath = path;
    old.arguments = {"/dir", "D:\\Программы"};
    Report seven = stubsim::Simulate(package, old);
    ASSERT_TRUE(seven.box);
    EXPECT_EQ(seven.box->kind, stubsim::BoxKind::DamagedPackage);
    EXPECT_EQ(seven.box->caption, "C:\\Users\\????\\Downloads\\?????????.exe") << "as Windows 7 shows it";
    EXPECT_EQ(seven.commandLine,
              "\"C:\\Users\\????\\Downloads\\?????????.exe\" /dir D:\\?????????");

    Machine now = OnWindows("win10");
    now.stubPath = path;
    now.arguments = old.arguments;
    Report ten = stubsim::Simulate(package, now);
    EXPECT_FALSE(ten.box);
    ASSERT_TRUE(ten.start);
    EXPECT_EQ(ten.tempPath, now.tempPath + kSimCopyFolder + "Установка.exe");
    EXPECT_NE(ten.start->parameters.find("\"" + path + "\" /dir D:\\Программы"), std::string::npos)
        << ten.start->parameters;
}

// Where a run ends, and how the report reads it back.
struct EndCase {
    const char* what;
    std::function<Bytes()> package;
    std::function<void(Machine&)> machine;
    const char* outcome;
    Stage failed;  // Start: no stage failed
    std::uint32_t exitCode;
};

// The locator lies near the front and survives the cut, so the run still finds the package and
// ends at the size test.
Bytes Truncated() {
    Bytes b = Pack();
    b.resize(b.size() - 10);
    return b;
}

// Changes one bit and leaves the length alone, so the size test passes and the CRC test has to
// catch it.
Bytes Damaged() {
    Bytes b = Pack();
    // Inside the CRC block, after the header.
    b[stub::ParsePackageLocator(b.data() + stub::PackageLocatorOffset).headerOffset + 80] ^= 0x04;
    return b;
}

const EndCase kEnds[] = {
    {"a stub without a package", BareStub, [](Machine&) {}, "box: damaged", Stage::Locator, 11},
    {"a name the code page lacks", [] { return Pack(); },
     [](Machine& m) {
         stubsim::SetWindows(m, "win7");
         m.stubPath = "C:\\Users\\Иван\\setup.exe";
     },
     "box: damaged", Stage::Open, 123},
    {"a file shorter than the locator", [] { return Bytes(100, 'x'); }, [](Machine&) {},
     "box: damaged", Stage::Locator, 11},
    {"a download cut short", Truncated, [](Machine&) {}, "box: truncated", Stage::Size, 38},
    {"a flipped bit", Damaged, [](Machine&) {}, "box: damaged", Stage::Crc, 23},
    {"a 64-bit package on 32-bit Windows", [] { return Pack({.with32 = false}); },
     [](Machine& m) { m.wow64 = false; }, "box: bitness message", Stage::Variant, 216},
    {"a missing temp folder", [] { return Pack(); }, [](Machine& m) { m.tempMissing = true; },
     "box: temp copy failed", Stage::TempCopy, 3},
    {"process starts that fail", [] { return Pack(); }, [](Machine& m) { m.startsFail = true; },
     "box: launch failed", Stage::Launch, 1260},
    {"a declined elevation prompt", [] { return Pack({.elevation = 1}); },
     [](Machine& m) {
         m.arguments = {"/S"};
         m.declineElevation = true;
     },
     "box: launch failed", Stage::Launch, 1223},
    {"a silent standard user with elevation mode 1", [] { return Pack({.elevation = 1}); },
     [](Machine& m) { m.arguments = {"/silent"}; }, "start 64 shell runas", Stage::Start, 0},
    {"the 32-bit installer asked for", [] { return Pack(); },
     [](Machine& m) { m.arguments = {"/32"}; }, "start 32 shell open /noadmin", Stage::Start, 0},
    {"a detached package", [] { return Pack({.detached = true}); },
     [](Machine& m) { m.administrator = true; }, "start 64 CreateProcessA detached", Stage::Start, 0},
    {"Windows 2000 without its service pack", [] { return Pack({.windows = "win2000,winxp"}); },
     [](Machine& m) {
         stubsim::SetWindows(m, "win2000");
         m.servicePack = 3;
     },
     "box: windows message (Windows 2000 Service Pack 3)", Stage::Gate, 1654},
    {"a release id that a full range allows", [] { return Pack({.windows = "win10"}); },
     [](Machine& m) { m.releaseId = "1909"; }, "start 64 shell open /noadmin", Stage::Start, 0},
};

// The flag that stubpack --exit-code-zero writes: the package's every run
// ends with 0, as before the exit codes; without it the codes tell.
TEST(StubSimRun, StubpacksFlagKeepsEveryRunAtZero) {
    struct Case {
        const char* what;
        std::function<Bytes(bool)> package;
        std::function<void(Machine&)> machine;
        std::uint32_t withoutFlag;
    };
    const Case cases[] = {
        {"an installer that fails", [](bool zero) { return Pack({.exitCodeZero = zero}); },
         [](Machine& m) { m.installerExit = 1603; }, 1603},
        {"a download cut short",
         [](bool zero) {
             Bytes b = Pack({.exitCodeZero = zero});
             b.pop_back();
             return b;
         },
         [](Machine&) {}, 38},
        {"a refused Windows, nobody to see the box",
         [](bool zero) { return Pack({.windows = "win7", .exitCodeZero = zero}); },
         [](Machine& m) { m.noDesktop = true; }, 1654},
    };
    for (const Case& c : cases) {
        for (bool zero : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (zero ? ", with the flag" : ""));
            Bytes package = c.package(zero);
            EXPECT_EQ(package[stub::PackageFlagsOffset], zero ? 1 : 0);
            Machine m = OnWindows("win10");
            c.machine(m);
            Report r = stubsim::Simulate(package, m);
            EXPECT_EQ(r.exitCode, zero ? 0u : c.withoutFlag);
        }
    }
}

TEST(StubSimRun, EachEndIsReadBackFromTheRun) {
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.what);
        Machine m = OnWindows("win10");
        c.machine(m);
        Report r = stubsim::Simulate(c.package(), m);
        EXPECT_EQ(r.Outcome(), c.outcome);
        EXPECT_EQ(FailedStage(r), c.failed);
        EXPECT_EQ(r.noPackage, c.failed == Stage::Locator);
        EXPECT_EQ(r.exitCode, c.exitCode);
        bool pastFailure = false;
        for (const auto& s : r.stages) {
            if (pastFailure) {
                EXPECT_EQ(s.result, StageResult::NotReached) << stubsim::StageName(s.stage);
            }
            if (s.result == StageResult::Failed) pastFailure = true;
        }
        // The copy stays exactly where no deletion followed its creation.
        if (!r.tempPath.empty()) {
            EXPECT_EQ(r.copyLeft, !r.deleted) << r.tempPath;
        }
    }
}

// A CRC block too large for the process: the run ends at the CRC test,
// abnormally, whether or not the Windows would ask about WOW64 next, and the
// log puts the failed allocation and the process end there too.
TEST(StubSimRun, ACrcBlockThatCannotBeHeldEndsTheRunAtTheCrcTest) {
    Bytes package = Pack();
    // Written into the finished package. The value comes back in the log as the size asked for,
    // 2147483647 bytes.
    stub::StoreU32(package.data() + stub::PackageLocatorOffset + 4, 0x7FFFFFFFu);
    for (bool wow64 : {false, true}) {
        SCOPED_TRACE(wow64 ? "WOW64" : "32-bit Windows");
        Machine m = OnWindows("win10");
        m.wow64 = wow64;
        Report r = stubsim::Simulate(package, m);
        EXPECT_EQ(r.Outcome(), "out of memory");
        EXPECT_EQ(FailedStage(r), Stage::Crc);
        for (const auto& st : r.stages) {
            if (st.stage == Stage::Crc) {
                EXPECT_NE(st.detail.find("the block does not fit in memory"), std::string::npos)
                    << st.detail;
            }
        }
        std::string text = stubsim::FormatText(r, true);
        for (const char* call : {"HeapAlloc(2147483647)", "GetCurrentProcess()", "TerminateProcess("}) {
            std::size_t at = text.find(call);
            ASSERT_NE(at, std::string::npos) << call;
            // Steps back to the start of the line the call stands on. If no newline comes before
            // it, npos + 1 wraps to 0, the start of the text.
            std::size_t line = text.rfind('\n', at) + 1;
            EXPECT_EQ(text.substr(line, 6), "  crc ") << text.substr(line, at - line) << call;
        }
    }
}

// The copy goes into a new folder of its own: names taken in the temporary
// folder play no part, and a folder at the name drawn is passed over.
TEST(StubSimRun, TakenNamesLeaveTheCopyInAFolderOfItsOwn) {
    Machine m = OnWindows("win10");
    const std::string temp = "C:\\Users\\user\\AppData\\Local\\Temp\\";
    m.taken = {"setup.exe", temp + "setup2.exe"};
    Report r = stubsim::Simulate(Pack(), m);
    EXPECT_EQ(r.tempPath, temp + kSimCopyFolder + "setup.exe");
    m.folders = {temp + std::string(kSimCopyFolder, 16)};
    Report next = stubsim::Simulate(Pack(), m);
    ASSERT_TRUE(next.start);
    EXPECT_NE(next.tempPath, r.tempPath);
    EXPECT_EQ(next.tempPath.substr(0, temp.size()), temp);
    EXPECT_NE(StageOf(next, Stage::TempCopy).detail.find("(1 names taken)"), std::string::npos)
        << StageOf(next, Stage::TempCopy).detail;
    ASSERT_TRUE(r.start);
    EXPECT_EQ(r.start->file, r.tempPath);
}

// The report says how the copy's folder was closed: in one call by an
// elevated stub, through its handle by any other, not at all on Windows 9x.
TEST(StubSimRun, TheCopysFolderIsReportedAsItWasClosed) {
    struct Case {
        const char* windows;
        bool administrator;
        const char* said;  // nullptr: nothing said of closing it
    };
    const Case cases[] = {
        {"win10", true, ", made closed to all but Administrators and SYSTEM"},
        {"win10", false, "; the folder closed to all but Administrators and SYSTEM"},
        {"win98", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.windows) + (c.administrator ? ", administrator" : ""));
        Machine m = OnWindows(c.windows);
        m.administrator = c.administrator;
        Report r = stubsim::Simulate(Pack({.with64 = false}), m);
        ASSERT_TRUE(r.start);
        const std::string& detail = StageOf(r, Stage::TempCopy).detail;
        EXPECT_NE(detail.find("a folder of its own"), std::string::npos) << detail;
        if (c.said) {
            EXPECT_NE(detail.find(c.said), std::string::npos) << detail;
        } else {
            EXPECT_EQ(detail.find("closed to all"), std::string::npos) << detail;
        }
    }
}

// What a stage says it did, as the text and the JSON show it.
TEST(StubSimRun, EachStageSaysWhatItDid) {
    // Each case changes at most one thing on a Windows 10 machine and looks for part of one
    // stage's detail, so the rest of the wording can change without breaking it.
    const struct {
        const char* what;
        std::function<void(Machine&)> machine;
        Stage stage;
        const char* detail;  // a part of the stage's detail
    } cases[] = {
        {"64-bit Windows", [](Machine&) {}, Stage::Variant,
         "IsWow64Process answers TRUE; the 64-bit installer"},
        {"32-bit Windows", [](Machine& m) { m.wow64 = false; }, Stage::Variant,
         "IsWow64Process answers FALSE; the 32-bit installer"},
        {"Windows 2000", [](Machine& m) { stubsim::SetWindows(m, "win2000"); }, Stage::Variant,
         "IsWow64Process not found: 32-bit Windows; the 32-bit installer"},
        {"the service pack", [](Machine& m) { stubsim::SetWindows(m, "win2000"); }, Stage::Gate,
         "platform 2, service pack 4; allowed"},
        {"the release", [](Machine& m) { m.releaseId = "1909"; }, Stage::Gate,
         "; ReleaseId read: \"1909\"; allowed"},
        {"an administrator", [](Machine& m) { m.administrator = true; }, Stage::Launch,
         "administrator check: yes; CreateProcessA"},
        {"a standard user", [](Machine&) {}, Stage::Launch,
         "administrator check: no; ShellExecuteExA verb \"open\""},
    };
    // Built once for all cases. It carries both installers, so the variant stage has a real choice
    // to report.
    Bytes package = Pack();
    for (const auto& c : cases) {
        Machine m = OnWindows("win10");
        c.machine(m);
        Report r = stubsim::Simulate(package, m);
        // A reference into the report, which lives until the end of this pass of the loop.
        const std::string& detail = StageOf(r, c.stage).detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.what << ": " << detail;
    }
}

}  // namespace

namespace {

// The progress window on the simulated clock: a quick run says why none
// shows; a slow one says when it shows and goes, and its calls are the
// window's in the log, while the stages read as they do without it.
TEST(StubSimRun, TheReportSaysWhetherAndWhenTheProgressWindowShows) {
    Machine quick = OnWindows("win10");
    Report fast = stubsim::Simulate(Pack(), quick);
    EXPECT_FALSE(fast.progress.shown);
    EXPECT_TRUE(fast.progress.thread);
    EXPECT_NE(fast.ProgressText().find("less than the second it waits"), std::string::npos)
        << fast.ProgressText();

    Machine slow = quick;
    slow.slowness = 1e6;
    Report r = stubsim::Simulate(Pack(), slow);
    ASSERT_TRUE(r.progress.shown) << r.ProgressText();
    EXPECT_GE(r.progress.shownAtMs, 1000.0);
    EXPECT_GT(r.progress.goneAtMs, r.progress.shownAtMs);
    EXPECT_EQ(r.progress.caption, "setup.exe");
    EXPECT_EQ(r.progress.line, "Preparing to install...");
    EXPECT_NE(r.ProgressText().find("shown at 1.00 s"), std::string::npos) << r.ProgressText();
    EXPECT_EQ(r.Outcome(), fast.Outcome());
    ASSERT_EQ(r.stages.size(), fast.stages.size());
    for (size_t i = 0; i < r.stages.size(); ++i) {
        EXPECT_EQ(r.stages[i].result, fast.stages[i].result) << i;
        EXPECT_EQ(r.stages[i].detail, fast.stages[i].detail) << i;
    }
    const std::vector<std::string> log = r.LogLines();
    bool created = false;
    for (size_t i = 0; i < log.size(); ++i) {
        bool windowCall = log[i].rfind("CallCreateWindowEx", 0) == 0 || log[i].rfind("CallDestroyWindow", 0) == 0 ||
                          log[i].rfind("CallCreateThread", 0) == 0;
        if (windowCall) EXPECT_EQ(r.callStages[i], stubsim::Stage::Window) << log[i];
        created |= log[i].rfind("CallCreateWindowEx", 0) == 0;
    }
    EXPECT_TRUE(created);

    Machine silent = slow;
    silent.arguments = {"/silent"};
    Report s = stubsim::Simulate(Pack(), silent);
    EXPECT_FALSE(s.progress.thread);
    EXPECT_NE(s.ProgressText().find("silent"), std::string::npos);
}

}  // namespace
