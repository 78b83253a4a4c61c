// The run's exit code, which deployment tools read as its result: the
// installer's own on every way of starting it, a code of each cause where a
// run ends early, and no box where nobody can see one.
#include <functional>

#include "Fixture.h"

namespace stub::test {
namespace {

using Setup = std::function<void(Package&, sim::SimWindows&)>;

enum class Start { CreateProcess, ShellOpen, ShellRunas };

void StartBy(Start way, Package& p, sim::SimWindows& m) {
    // Windows 10: a standard user takes the shell; "/s" with elevation mode 1
    // asks for "runas".
    m.isAdministrator = way == Start::CreateProcess;
    if (way == Start::ShellRunas) {
        p.header.elevationMode = 1;
        p.Store();
        m.commandLine += " /s";
    }
}

struct InstallerCase {
    const char* description;
    Start way;
    u32 installerCode;
    bool detached;
    Setup fault;      // a failure after the start, or nothing
    u32 expected;
};

const Setup kNoFault = [](Package&, sim::SimWindows&) {};

const InstallerCase kInstallerCases[] = {
    {"CreateProcessA, 0", Start::CreateProcess, 0, false, kNoFault, 0},
    {"CreateProcessA, a soft reboot", Start::CreateProcess, 3010, false, kNoFault, 3010},
    {"CreateProcessA, a failed installation", Start::CreateProcess, 1603, false, kNoFault, 1603},
    {"CreateProcessA, all 32 bits", Start::CreateProcess, 0xFFFFFFFFu, false, kNoFault, 0xFFFFFFFFu},
    {"shell open, a hard reboot", Start::ShellOpen, 1641, false, kNoFault, 1641},
    {"shell runas, a failed installation", Start::ShellRunas, 1603, false, kNoFault, 1603},
    {"detached: 0 whatever the installer does", Start::CreateProcess, 1603, true, kNoFault, 0},
    {"detached on the shell way", Start::ShellOpen, 3010, true, kNoFault, 0},
    {"the installer's code cannot be read", Start::CreateProcess, 0, false,
     [](Package&, sim::SimWindows& m) { m.FailAt("GetExitCodeProcess", 1); }, 128},
    {"the wait fails", Start::ShellOpen, 0, false,
     [](Package&, sim::SimWindows& m) { m.FailAt("WaitForSingleObject", 1); }, 128},
    {"the author's flag: a failed installation ends with 0", Start::CreateProcess, 1603, false,
     [](Package& p, sim::SimWindows&) { p.bytes[PackageFlagsOffset] = PackageFlagExitCodeZero; },
     0},
};

void PrintTo(const InstallerCase& c, std::ostream* os) { *os << c.description; }

class InstallerCode : public ::testing::TestWithParam<InstallerCase> {};

TEST_P(InstallerCode, IsPassedOn) {
    const InstallerCase& c = GetParam();
    Package p = BuildPackage(With(&PackageSpec::detached, c.detached));
    sim::SimWindows m;
    m.installerExitCode = c.installerCode;
    c.fault(p, m);
    PlacePackage(m, p.bytes);
    StartBy(c.way, p, m);
    m.FindFile(kStubPath)->data = p.bytes;
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << c.description;
    EXPECT_EQ(m.starts[0].api, c.way == Start::CreateProcess ? "CreateProcessA" : "ShellExecuteExA")
        << c.description;
    EXPECT_EQ(m.starts[0].verb, c.way == Start::ShellRunas ? "runas"
                                : c.way == Start::ShellOpen ? "open"
                                                            : "")
        << c.description;
    EXPECT_FALSE(o.result.abnormal) << c.description;
    EXPECT_EQ(o.result.exitCode, c.expected) << c.description;
    // Never asked for in detached mode, where nobody waits.
    if (c.detached) {
        EXPECT_EQ(m.Count("GetExitCodeProcess"), 0u) << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, InstallerCode, ::testing::ValuesIn(kInstallerCases));

// Every way a run ends early, with its box and its code; and the same run
// where nobody can see a box: no box, the same code, at once.
struct EarlyEnd {
    const char* description;
    PackageSpec spec;
    const char* arguments;
    Setup setup;
    const char* text;  // the box's
    u32 expected;
    // The run ends before the flags after the locator are read: the
    // author's flag cannot count.
    bool beforeFlags = false;
};

PackageSpec Only64() {
    PackageSpec s;
    s.with32 = false;
    s.with64 = true;
    return s;
}

const EarlyEnd kEarlyEnds[] = {
    {"own file cannot be opened: its error", {}, "",
     [](Package&, sim::SimWindows& m) { m.FailAt("CreateFileA", 1, sim::FaultMode::Fail, 5); },
     FatalErrorText(FatalError::DamagedPackage), 5, true},
    {"no package attached", {}, "",
     [](Package& p, sim::SimWindows&) { std::fill(p.bytes.begin() + 128, p.bytes.begin() + 152, 0); },
     FatalErrorText(FatalError::DamagedPackage), 11},
    {"cut short", {}, "", [](Package& p, sim::SimWindows&) { p.bytes.pop_back(); },
     FatalErrorText(FatalError::TruncatedPackage), 38},
    {"a flipped bit", {}, "",
     [](Package& p, sim::SimWindows&) { p.bytes[p.locator.headerOffset + 80] ^= 1; },
     FatalErrorText(FatalError::DamagedPackage), 23},
    {"packed data past the end", {}, "",
     [](Package& p, sim::SimWindows&) {
         p.header.installer32.dataOffset = u32(p.bytes.size()) - 10;
         p.Store();
     },
     FatalErrorText(FatalError::DamagedPackage), 13},
    {"LZMA settings refused", {}, "",
     [](Package& p, sim::SimWindows&) {
         p.header.lzmaProperties[0] = 225;
         p.Store();
     },
     FatalErrorText(FatalError::DamagedPackage), 618},
    {"decoded size one too large", {}, "",
     [](Package& p, sim::SimWindows&) {
         p.header.installer32.unpackedSize += 1;
         p.Store();
     },
     FatalErrorText(FatalError::DamagedPackage), 605},
    {"a message past the end", Only64(), "",
     [](Package& p, sim::SimWindows& m) {
         m.isWow64 = false;
         p.header.bitnessMessage.textOffset = u32(p.bytes.size());
         p.Store();
     },
     FatalErrorText(FatalError::DamagedPackage), 317},
    {"the bitness refused", Only64(), "", [](Package&, sim::SimWindows& m) { m.isWow64 = false; },
     "This installer needs another processor.", 216},
    {"the Windows version refused", With(&PackageSpec::supportedWindows, 0), "",
     [](Package&, sim::SimWindows&) {}, "This installer does not run on Windows 10.", 1654},
    {"a temporary folder that does not exist", {}, "/temp D:\\missing",
     [](Package&, sim::SimWindows&) {}, FatalErrorText(FatalError::TempCopyFailed), 3},
    {"a temporary folder that cannot be written to", {}, "",
     [](Package&, sim::SimWindows& m) { m.FindFile(kTempFolder)->readOnly = true; },
     FatalErrorText(FatalError::TempCopyFailed), 5},
    {"a full disk", {}, "",
     [](Package&, sim::SimWindows& m) { m.FailAt("WriteFile", 1, sim::FaultMode::Fail, 112); },
     FatalErrorText(FatalError::TempCopyFailed), 112},
    {"a write that ends short without an error", {}, "",
     [](Package&, sim::SimWindows& m) { m.FailAt("WriteFile", 1, sim::FaultMode::Short); },
     FatalErrorText(FatalError::TempCopyFailed), 29},
    {"a start that policy blocks", {}, "",
     [](Package&, sim::SimWindows& m) { m.processStartsSucceed = false; },
     FatalErrorText(FatalError::LaunchFailed), 1260},
    {"a declined elevation prompt", With(&PackageSpec::elevationMode, 1), "/s",
     [](Package&, sim::SimWindows& m) {
         m.isAdministrator = false;
         m.userAcceptsElevation = false;
     },
     FatalErrorText(FatalError::LaunchFailed), 1223},
};

void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.description; }

class EarlyEndCode : public ::testing::TestWithParam<EarlyEnd> {
protected:
    Outcome Run(sim::SimWindows& m, const std::function<void(Package&, sim::SimWindows&)>& more) {
        const EarlyEnd& c = GetParam();
        Package p = BuildPackage(c.spec);
        PlacePackage(m, p.bytes, c.arguments);
        c.setup(p, m);
        more(p, m);
        m.FindFile(kStubPath)->data = p.bytes;
        return RunStubOn(m);
    }
};

TEST_P(EarlyEndCode, FollowsTheBox) {
    const EarlyEnd& c = GetParam();
    sim::SimWindows m;
    Outcome o = Run(m, kNoFault);
    ASSERT_EQ(o.boxes.size(), 1u) << c.description;
    EXPECT_EQ(o.boxes[0].text, c.text) << c.description;
    EXPECT_FALSE(o.result.abnormal) << c.description;
    EXPECT_EQ(o.result.exitCode, c.expected) << c.description;
    EXPECT_TRUE(m.starts.empty()) << c.description;
}

// What makes a box unseen: a window station nobody sees, or session 0 from
// Vista on. Session 0 before Vista is the console user's; Windows without the
// calls shows the box as before.
struct Desktop {
    const char* description;
    std::function<void(sim::SimWindows&)> set;
    bool boxShown;
};

const Desktop kDesktops[] = {
    {"a service's window station", [](sim::SimWindows& m) { m.windowStationVisible = false; },
     false},
    {"session 0 on Windows 10", [](sim::SimWindows& m) { m.sessionId = 0; }, false},
    {"session 0 on Windows Vista", [](sim::SimWindows& m) {
         m.SetVersion(6, 0);
         m.sessionId = 0;
     }, false},
    {"session 0 on Windows XP: the console user", [](sim::SimWindows& m) {
         m.SetVersion(5, 1);
         m.sessionId = 0;
     }, true},
    {"session 0 where the version cannot be had", [](sim::SimWindows& m) {
         m.sessionId = 0;
         m.versionQuerySucceeds = false;
     }, true},
    {"no window-station calls, session 1", [](sim::SimWindows& m) {
         m.hasWindowStationCalls = false;
         m.windowStationVisible = false;
     }, true},
    {"no window-station calls, session 0 on Windows 10", [](sim::SimWindows& m) {
         m.hasWindowStationCalls = false;
         m.sessionId = 0;
     }, false},
    {"neither call (Windows 98)", [](sim::SimWindows& m) {
         m.hasWindowStationCalls = false;
         m.hasProcessIdToSessionId = false;
         m.SetNoVisibleDesktop();
     }, true},
    {"a station query that fails", [](sim::SimWindows& m) {
         m.windowStationVisible = false;
         m.FailAt("GetUserObjectInformationA", 0);
     }, true},
};

TEST_P(EarlyEndCode, EndsAtOnceWhereNobodySeesTheBox) {
    const EarlyEnd& c = GetParam();
    for (const Desktop& d : kDesktops) {
        sim::SimWindows m;
        Outcome o = Run(m, [&](Package&, sim::SimWindows& machine) { d.set(machine); });
        // A version that a desktop row poses can take the run another way
        // (no refusal where the version is unknown, no shell before Vista).
        if (!m.starts.empty()) continue;
        EXPECT_EQ(o.boxes.size(), d.boxShown ? 1u : 0u) << c.description << ", " << d.description;
        EXPECT_EQ(m.Count("MessageBoxA"), d.boxShown ? 1u : 0u) << c.description << ", " << d.description;
        EXPECT_EQ(o.result.exitCode, c.expected) << c.description << ", " << d.description;
        EXPECT_TRUE(m.starts.empty()) << c.description << ", " << d.description;
    }
}

TEST_P(EarlyEndCode, IsZeroWithTheAuthorsFlag) {
    const EarlyEnd& c = GetParam();
    for (bool seen : {true, false}) {
        sim::SimWindows m;
        Outcome o = Run(m, [&](Package& p, sim::SimWindows& machine) {
            p.bytes[PackageFlagsOffset] = PackageFlagExitCodeZero;
            if (!seen) machine.SetNoVisibleDesktop();
        });
        EXPECT_EQ(o.boxes.size(), seen ? 1u : 0u) << c.description;
        EXPECT_FALSE(o.result.abnormal) << c.description;
        EXPECT_EQ(o.result.exitCode, c.beforeFlags ? c.expected : 0u) << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, EarlyEndCode, ::testing::ValuesIn(kEarlyEnds));

// The packed data can run out of memory: that end stays abnormal, with its
// status, where a box could be seen or not.
TEST(ExitCode, ExhaustedMemoryEndsAbnormallyWithItsStatus) {
    for (bool seen : {true, false}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        if (!seen) m.SetNoVisibleDesktop();
        m.heapLimit = 1000;
        Outcome o = RunStubOn(m);
        EXPECT_TRUE(o.result.abnormal);
        EXPECT_EQ(o.result.exitCode, StatusNoMemory);
        EXPECT_TRUE(o.boxes.empty());
    }
}

}  // namespace
}  // namespace stub::test
