// Temporary copy, installer parameters and the launch decision.
#include <functional>

#include "Fixture.h"
#include "launch/TempCopy.h"
#include "sim/SimCodePages.h"

namespace stub::test {
namespace {

// Every expected parameter string begins with this, because the stub hands its own quoted path to
// the installer ahead of the user's arguments.
const std::string kQuotedStub = std::string("\"") + kStubPath + "\"";

// One machine and command line together with the start they must lead to. The api field also
// selects which half of the start record the test checks, so verb stays empty and uncompared in
// the CreateProcessA rows. The noadmin field means that " /noadmin" is appended after the user's
// arguments.
struct LaunchCase {
    const char* description;
    u32 major, minor;
    bool administrator;
    const char* arguments;
    u8 elevationMode;
    const char* api;
    const char* verb;  // ShellExecuteExA only
    bool noadmin;
    bool asksAdministrator;
};

const LaunchCase kLaunchCases[] = {
    // Asked on Windows NT for the copy's folder; the start before Vista ignores it.
    {"XP, silent", 5, 1, false, "/silent", 1, "CreateProcessA", "", false, true},
    {"before 6, standard user", 4, 0, false, "", 0, "CreateProcessA", "", false, false},
    {"Vista, administrator", 6, 0, true, "/s", 1, "CreateProcessA", "", false, true},
    {"Vista, standard user", 6, 0, false, "", 0, "ShellExecuteExA", "open", true, true},
    {"10, administrator", 10, 0, true, "", 2, "CreateProcessA", "", false, true},
    {"10, standard user, not silent", 10, 0, false, "", 1, "ShellExecuteExA", "open", true, true},
    {"10, silent, mode 2", 10, 0, false, "/s", 2, "ShellExecuteExA", "open", true, true},
    {"10, silent, mode 1", 10, 0, false, "/SILENT", 1, "ShellExecuteExA", "runas", false, true},
    {"10, silent, mode 0", 10, 0, false, "/S", 0, "ShellExecuteExA", "open", false, true},
    {"10, silent, mode 3", 10, 0, false, "/Silent", 3, "ShellExecuteExA", "open", false, true},
    {"10, silent, mode 255", 10, 0, false, "/s", 255, "ShellExecuteExA", "open", false, true},
    {"10, /s first of three", 10, 0, false, "/s x y", 1, "ShellExecuteExA", "runas", false, true},
    {"10, /silent between others", 10, 0, false, "a /silent b", 1, "ShellExecuteExA", "runas",
     false, true},
    {"10, not silent: -s and /silentx do not count", 10, 0, false, "-s /silentx /s:", 1,
     "ShellExecuteExA", "open", true, true},
    {"11, standard user", 11, 0, false, "", 0, "ShellExecuteExA", "open", true, true},
};

class LaunchDecision : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchDecision, MakesTheRightStart) {
    const LaunchCase& c = GetParam();
    PackageSpec spec;
    spec.elevationMode = c.elevationMode;
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    m.SetVersion(c.major, c.minor, c.major == 4 ? 1 : 2);
    m.isAdministrator = c.administrator;
    PlacePackage(m, p.bytes, c.arguments);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << c.description;
    const sim::ProcessStart& s = m.starts[0];
    EXPECT_EQ(s.api, c.api) << c.description;
    std::string parameters = kQuotedStub + (*c.arguments ? std::string(" ") + c.arguments : "");
    if (c.noadmin) parameters += " /noadmin";
    const std::string temp = CopyIn(kTempFolder);
    if (s.api == "CreateProcessA") {
        EXPECT_EQ(s.commandLine, "\"" + temp + "\" " + parameters) << c.description;
        EXPECT_EQ(s.currentDirectory, kStubFolder) << c.description;
        EXPECT_FALSE(s.applicationNameGiven) << c.description;
        EXPECT_FALSE(s.securityAttributesGiven) << c.description;
        EXPECT_EQ(s.inheritHandles, 0) << c.description;
        EXPECT_EQ(s.creationFlags, 0u) << c.description;
        EXPECT_FALSE(s.environmentGiven) << c.description;
        EXPECT_EQ(s.cbSize, 68u) << c.description;
    } else {
        EXPECT_EQ(s.verb, c.verb) << c.description;
        EXPECT_EQ(s.file, temp) << c.description;
        EXPECT_EQ(s.parameters, parameters) << c.description;
        EXPECT_EQ(s.directory, "") << c.description;
        EXPECT_EQ(s.cbSize, 60u);
        EXPECT_EQ(s.fMask, 0x440u);  // no box of the shell's own beside the stub's
        EXPECT_EQ(s.nShow, 5u);
        EXPECT_EQ(s.hwnd, 0u) << c.description;
    }
    EXPECT_TRUE(s.otherFieldsZero) << c.description << ": a field left set in the record";
    // Released before the start: the installer may open, replace or delete it.
    EXPECT_EQ(s.openFilesAtStart, 0u) << c.description << ": the package is still open";
    EXPECT_TRUE(s.waitedFor) << c.description;
    EXPECT_FALSE(m.Exists(temp)) << c.description << ": copy deleted after the wait";
    EXPECT_EQ(m.Count("CallAllocateAndInitializeSid") > 0, c.asksAdministrator) << c.description;
    // A null token: the calling thread's, where User Account Control has the
    // group disabled for an administrator without elevation.
    for (const sim::CallRecord* call : SeamCalls(m, "CallCheckTokenMembership"))
        EXPECT_EQ(call->Arg(1).number, 0) << c.description << ": " << FormatCall(*call);
    EXPECT_EQ(o.result.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Decisions, LaunchDecision, ::testing::ValuesIn(kLaunchCases));

// Which use of GetProcAddress, in a plain run as administrator, looks up name.
u32 LookUpUse(const Package& p, const std::string& name) {
    // The machine and package must match those of the failing runs in the test below. The number
    // returned is a position in the sequence of lookups, and it points at the right call only if
    // both runs make the same lookups up to there.
    sim::SimWindows m;
    m.isAdministrator = true;
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    u32 use = 0;
    for (const sim::CallRecord& call : m.calls) {
        if (call.call != "GetProcAddress") continue;
        // Counted before the name is compared, so the first lookup is use 1, the numbering that
        // FailAt is given.
        ++use;
        if (call.Arg(1).text == name) return use;
    }
    ADD_FAILURE() << "no GetProcAddress of " << name;
    return 0;
}

// The user is an administrator on each of these machines, but one step of finding that out is
// broken. The stub must then take the answer as no and go the ShellExecuteExA way instead of
// stopping. The count of CallFreeSid checks that a SID that was obtained is released even when the
// membership check fails, and that nothing is freed when none was obtained.
TEST(Launch, AdministratorAnswerFalseWhenItCannotBeHad) {
    Package p = BuildPackage();
    struct Way {
        const char* description;
        const char* failedCall;  // with its use below
        u32 use;
        bool checksMembership;  // gets as far as a SID, which is then freed
    };
    // Building this table already runs the stub: each LookUpUse does a complete run on a machine
    // of its own before the loop starts.
    const Way ways[] = {
        {"CheckTokenMembership missing", nullptr, 0, true},
        {"AllocateAndInitializeSid not found", "GetProcAddress",
         LookUpUse(p, "AllocateAndInitializeSid"), false},
        {"FreeSid not found", "GetProcAddress", LookUpUse(p, "FreeSid"), false},
        {"AllocateAndInitializeSid fails", "CallAllocateAndInitializeSid", 1, false},
        {"CheckTokenMembership fails", "CallCheckTokenMembership", 1, true},
    };
    for (const Way& w : ways) {
        sim::SimWindows m;
        m.isAdministrator = true;
        // A null failedCall marks the row where the function is absent from the machine, which is
        // set by a flag and not by failing one particular call.
        if (!w.failedCall) m.hasCheckTokenMembership = false;
        else m.FailAt(w.failedCall, w.use);
        PlacePackage(m, p.bytes);
        RunStubOn(m);
        ASSERT_EQ(m.starts.size(), 1u) << w.description;
        EXPECT_EQ(m.starts[0].api, "ShellExecuteExA") << w.description;
        EXPECT_EQ(m.Count("CallFreeSid"), w.checksMembership ? 1u : 0u) << w.description;
    }
}

// A LoadLibraryA of the library by that file name, from any folder.
bool LoadsLibrary(const sim::CallRecord& call, const std::string& name) {
    const std::string& path = call.Arg(0).text;
    // The path must be longer than the name, which keeps the subtraction below from wrapping and
    // leaves room for the backslash. For "C:\Windows\system32\shell32.dll", 31 - 11 - 1 = 19 is
    // the index of the last backslash. A bare "shell32.dll" is refused, and the comparison is
    // case-sensitive.
    return call.call == "LoadLibraryA" && path.size() > name.size() &&
           path.substr(path.size() - name.size() - 1) == "\\" + name;
}

// The use of call in a run on the shell way whose record passes test (0 when
// there is none): the lookups of the shell32 binding.
u32 ShellWayUse(const Package& p, const std::string& call,
                const std::function<bool(const sim::CallRecord&)>& test) {
    // Without administrator rights the run reaches ShellExecuteExA, so the shell32 lookups occur
    // in it. As with LookUpUse, the number is only good for a later run with the same package and
    // setup.
    sim::SimWindows m;
    m.isAdministrator = false;
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    const std::vector<const sim::CallRecord*> calls = SeamCalls(m);
    u32 use = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]->call != call) continue;
        ++use;
        // A GetSystemDirectoryA is told by the call right after it: the
        // LoadLibraryA it serves.
        if (call == "GetSystemDirectoryA") {
            // The bound matters when GetSystemDirectoryA is the last recorded call and nothing
            // follows it. A use whose next call fails the test is still counted, so one that
            // serves another library moves the number on by one.
            if (i + 1 < calls.size() && test(*calls[i + 1])) return use;
        } else if (test(*calls[i])) {
            return use;
        }
    }
    // Unlike LookUpUse, this reports no failure itself, so callers have to check for 0 before they
    // use the result as a position.
    return 0;
}

TEST(Launch, Shell32IsBoundFromTheSystemFolderAndWithoutItTheStartFails) {
    Package p = BuildPackage();
    {
        sim::SimWindows m;
        m.isAdministrator = false;
        PlacePackage(m, p.bytes);
        RunStubOn(m);
        ASSERT_EQ(m.starts.size(), 1u);
        EXPECT_EQ(ShellWayUse(p, "LoadLibraryA",
                              [](const sim::CallRecord& c) {
                                  return c.Arg(0).text == "C:\\Windows\\system32\\shell32.dll";
                              }),
                  2u)
            << "by its full path, after mpr's";
        EXPECT_EQ(m.Count("CallShellExecuteExA"), 1u);
    }
    const auto shell32 = [](const sim::CallRecord& c) { return LoadsLibrary(c, "shell32.dll"); };
    struct Way {
        const char* description;
        const char* failedCall;  // with its use; none: the machine has no shell32
        u32 use;
    };
    const Way ways[] = {
        {"no shell32 on the machine", nullptr, 0},
        {"the system folder unknown", "GetSystemDirectoryA",
         ShellWayUse(p, "GetSystemDirectoryA", shell32)},
        {"shell32 not loaded", "LoadLibraryA", ShellWayUse(p, "LoadLibraryA", shell32)},
        {"ShellExecuteExA not found", "GetProcAddress",
         ShellWayUse(p, "GetProcAddress",
                     [](const sim::CallRecord& c) { return c.Arg(1).text == "ShellExecuteExA"; })},
    };
    for (const Way& w : ways) {
        sim::SimWindows m;
        m.isAdministrator = false;
        if (w.failedCall) {
            ASSERT_NE(w.use, 0u) << w.description;
            m.FailAt(w.failedCall, w.use);
        } else {
            m.shell32Available = false;
        }
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << w.description;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::LaunchFailed)) << w.description;
        EXPECT_TRUE(m.starts.empty()) << w.description;
        EXPECT_EQ(m.Count("CallShellExecuteExA"), 0u) << w.description;
        EXPECT_TRUE(m.Exists(CopyIn(kTempFolder))) << w.description;
        // The error of the call that failed; ERROR_MOD_NOT_FOUND without shell32.
        EXPECT_EQ(o.result.exitCode, w.failedCall ? sim::kFaultError : 126u) << w.description;
    }
}

TEST(Launch, DetachedLeavesTheCopyAndDoesNotWait) {
    for (bool administrator : {true, false}) {
        Package p = BuildPackage(With(&PackageSpec::detached, true));
        sim::SimWindows m;
        m.isAdministrator = administrator;
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        EXPECT_TRUE(o.boxes.empty());
        ASSERT_EQ(m.starts.size(), 1u);
        EXPECT_FALSE(m.starts[0].waitedFor);
        EXPECT_TRUE(m.Exists(CopyIn(kTempFolder)));
        EXPECT_EQ(m.Count("DeleteFileA"), 0u);
    }
}

TEST(Launch, FailedStartShowsLaunchFailedAndKeepsTheCopy) {
    for (bool administrator : {true, false}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        m.isAdministrator = administrator;
        m.processStartsSucceed = false;
        PlacePackage(m, p.bytes, "/s");
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u);
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::LaunchFailed));
        EXPECT_TRUE(m.Exists(CopyIn(kTempFolder)));
        EXPECT_EQ(o.result.exitCode, 1260u) << "ERROR_ACCESS_DISABLED_BY_POLICY";
    }
}

// ---- Temporary folder and name ------------------------------------------

std::string Repeated(const std::string& text, u32 times) {
    std::string r;
    for (u32 i = 0; i < times; ++i) r += text;
    return r;
}

// The length is 3 + 48 * 2 * 3 + 1 = 292 bytes, or 293 with the terminating zero, more than
// MAX_PATH's 260. It must stay defined above kTempCases, which reads it during initialisation and
// keeps its c_str() pointer; objects in one source file are initialised in the order they are
// written.
const std::string kLongTemp = "C:\\" + Repeated("一時", 48) + "\\";

struct TempCase {
    const char* description;
    const char* arguments;
    std::vector<std::string> taken;  // names already in the folder
    const char* tempPath;            // what GetTempPathA gives
    std::string expected;            // the folder in which the copy's own folder is made
    bool hasTempPath2 = false;       // kernel32 has GetTempPath2A, which gives tempPath instead
};

const TempCase kTempCases[] = {
    {"no arguments", "", {}, "C:\\Temp\\", "C:\\Temp\\"},
    // The copy's own folder is new: the names in the temporary folder play no part.
    {"name taken", "", {"C:\\Temp\\setup.exe"}, "C:\\Temp\\", "C:\\Temp\\"},
    {"two names taken, one a folder", "", {"C:\\Temp\\setup.exe", "C:\\Temp\\setup2.exe\\"},
     "C:\\Temp\\", "C:\\Temp\\"},
    {"temp path without its backslash", "", {}, "C:\\Temp", "C:\\Temp\\"},
    {"empty temp path", "", {}, "", "C:\\"},
    {"/temp folder", "/temp D:\\x", {}, "C:\\Temp\\", "D:\\x\\"},
    {"/temp folder with its backslash", "/temp D:\\x\\", {}, "C:\\Temp\\", "D:\\x\\"},
    {"/TEMP in capitals", "/TEMP D:\\x", {}, "C:\\Temp\\", "D:\\x\\"},
    {"rightmost /temp with a folder", "/temp D:\\a /temp D:\\b", {}, "C:\\Temp\\", "D:\\b\\"},
    {"/temp last: beside the stub", "/temp D:\\a /temp", {}, "C:\\Temp\\", "C:\\Downloads\\"},
    {"single /temp", "/temp", {}, "C:\\Temp\\", "C:\\Downloads\\"},
    {"the argument after /temp whatever it holds", "/temp /silent D:\\x", {}, "C:\\Temp\\",
     "/silent\\"},
    // 293 bytes under the manifest's UTF-8, where the machine's own page
    // would have needed fewer than 256.
    {"65001: a temp folder of 96 characters of three bytes", "", {}, kLongTemp.c_str(), kLongTemp},
    {"65001: the same folder through GetTempPath2A", "", {}, kLongTemp.c_str(), kLongTemp, true},
};

class TempFolderTest : public ::testing::TestWithParam<TempCase> {};

TEST_P(TempFolderTest, ChoosesThePath) {
    const TempCase& c = GetParam();
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes, c.arguments);
    m.tempPath = c.tempPath;
    m.hasGetTempPath2A = c.hasTempPath2;
    m.AddDirectory("D:\\x");
    m.AddDirectory("D:\\b");
    m.AddDirectory("C:\\");
    m.AddDirectory("/silent");
    if (std::string(c.tempPath).size() > 3) m.AddDirectory(c.tempPath);
    for (const std::string& t : c.taken) {
        if (t.back() == '\\')
            m.AddDirectory(t.substr(0, t.size() - 1));
        else
            m.AddFile(t, {1});
    }
    m.isAdministrator = true;
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u);
    const std::string copy = CopyIn(c.expected);
    EXPECT_EQ(m.starts[0].commandLine.substr(0, copy.size() + 2), "\"" + copy + "\"") << c.description;
}

INSTANTIATE_TEST_SUITE_P(TempFolders, TempFolderTest, ::testing::ValuesIn(kTempCases));

// ---- Names outside ASCII --------------------------------------------------
// Windows 7, before the manifest's UTF-8 applies: the stub's calls speak the
// machine's own code page. Under 932 the trail byte of 表 (0x95 0x5C), ソ
// (0x83 0x5C) and 予 (0x97 0x5C) is a backslash byte, and no separator.

struct NameCase {
    const char* description;
    u32 codePage;
    std::string stubPath;   // UTF-8
    const char* arguments;  // UTF-8
    std::string copy;       // the temporary copy's folder and name, UTF-8: in its own folder there
    // Windows 10, where the process speaks the manifest's UTF-8 and CharNextA
    // here steps by the machine's page all the same.
    bool windows10 = false;
};

// 127 characters, 299 bytes in UTF-8 and 213 in Shift-JIS.
const std::string kLongJapaneseFolder = "C:\\users\\Public\\Downloads\\packages\\" +
                                        Repeated("ダウンロード", 7) + "\\" +
                                        Repeated("ソフトウェア", 7) + "\\";

const NameCase kNameCases[] = {
    {"932: a name ending in a 0x5C trail byte", 932, "C:\\Downloads\\表.exe", "",
     "C:\\Temp\\表.exe"},
    {"932: folder and name with 0x5C trail bytes", 932, "C:\\ソフト\\予定.exe", "",
     "C:\\Temp\\予定.exe"},
    {"932: /temp folder ending in a 0x5C trail byte", 932, "C:\\Downloads\\setup.exe",
     "/temp C:\\表", "C:\\表\\setup.exe"},
    {"932: the copy beside the stub", 932, "C:\\ソフト\\予定.exe", "/temp",
     "C:\\ソフト\\予定.exe"},
    {"1252: accented names", 1252, "C:\\Téléchargements\\Été.exe", "/temp C:\\Données",
     "C:\\Données\\Été.exe"},
    {"1252: the copy beside the stub", 1252, "C:\\Téléchargements\\Été.exe", "/temp",
     "C:\\Téléchargements\\Été.exe"},
    // UTF-8 bytes of ダ, ウ, ン and ド (E3 83 80, E3 82 A6, ...) are lead
    // bytes of 932: stepped by that page, the backslash after ド is swallowed.
    {"machine 932, process 65001: UTF-8 bytes that are lead bytes of 932", 932,
     "C:\\ダウンロード\\表ソ.exe", "", "C:\\Temp\\表ソ.exe", true},
    {"machine 932, process 65001: the copy beside the stub", 932, "C:\\ダウンロード\\表ソ.exe",
     "/temp", "C:\\ダウンロード\\表ソ.exe", true},
    {"932: a path of 127 Japanese characters", 932, kLongJapaneseFolder + "表ソ.exe", "",
     "C:\\Temp\\表ソ.exe"},
    {"machine 1252, process 65001: a path of 127 Japanese characters", 1252,
     kLongJapaneseFolder + "表ソ.exe", "/dir D:\\予定", "C:\\Temp\\表ソ.exe", true},
    {"machine 932, process 65001: a path of 127 Japanese characters", 932,
     kLongJapaneseFolder + "表ソ.exe", "/temp", kLongJapaneseFolder + "表ソ.exe", true},
};

// GoogleTest finds this through the namespace of NameCase, so the two must stay in the same one.
// Without it the parameter is printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.description; }

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, CopyAndFolderKeepWholeCharacters) {
    const NameCase& c = GetParam();
    ASSERT_EQ(sim::codepages::FromUtf8(kLongJapaneseFolder + "表ソ.exe").size(), 127u);
    Package p = BuildPackage();
    sim::SimWindows m;
    m.SetVersion(c.windows10 ? 10 : 6, c.windows10 ? 0 : 1);
    m.codePage = c.codePage;
    m.charNextUsesMachineCodePage = true;
    m.isAdministrator = true;  // CreateProcessA, with the stub's folder
    std::string folder = c.stubPath;
    folder.erase(folder.rfind('\\') + 1);
    m.modulePath = c.stubPath;
    m.currentDirectory = folder;
    m.commandLine = std::string("\"") + c.stubPath + "\"" + (*c.arguments ? " " : "") + c.arguments;
    m.AddFile(c.stubPath, p.bytes);
    m.AddDirectory("C:\\表");
    m.AddDirectory("C:\\Données");
    m.randomBytes = {0};
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << c.description;
    const sim::ProcessStart& s = m.starts[0];
    const size_t cut = c.copy.rfind('\\') + 1;
    const std::string copy = CopyIn(c.copy.substr(0, cut), c.copy.substr(cut));
    EXPECT_EQ(s.imagePath, copy) << c.description;
    EXPECT_EQ(s.commandLine, "\"" + copy + "\" \"" + c.stubPath + "\"" +
                                 (*c.arguments ? " " : "") + c.arguments)
        << c.description;
    EXPECT_EQ(s.currentDirectory, folder) << c.description;
    EXPECT_FALSE(m.Exists(copy)) << c.description << ": deleted after the wait";
    EXPECT_FALSE(m.Exists(c.copy.substr(0, cut) + kCopyFolder)) << c.description << ": its folder too";
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, ::testing::ValuesIn(kNameCases));

TEST(TempCopy, FolderThatCannotBeWrittenLeavesNothing) {
    // The first folder does not exist, and the second is the stub's own file used as a folder. The
    // single file left afterwards is the package itself.
    for (const char* arguments : {"/temp D:\\missing", "/temp C:\\Downloads\\setup.exe"}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes, arguments);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << arguments;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << arguments;
        EXPECT_EQ(m.ListFiles().size(), 1u) << arguments;
    }
}

TEST(TempCopy, ShortWriteDeletesThePartialCopy) {
    Package p = BuildPackage();
    sim::SimWindows m;
    m.FailAt("WriteFile", 1, sim::FaultMode::Short);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed));
    EXPECT_FALSE(m.Exists(CopyIn(kTempFolder)));
    // Closed before it is deleted.
    size_t write = 0, close = 0, remove = 0;
    const std::vector<const sim::CallRecord*> calls = SeamCalls(m);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]->call == "WriteFile") write = i;
        if (calls[i]->call == "CloseHandle" && write && !close) close = i;
        if (calls[i]->call == "DeleteFileA") remove = i;
    }
    EXPECT_LT(close, remove);
}

// ---- Parameters ---------------------------------------------------------

struct ParameterCase {
    const char* description;
    const char* arguments;
    std::string expected;  // after the quoted stub path
};

// Quotes are not copied from the command line but decided anew for each argument once it has been
// split off: a space calls for them, a tab does not. Thus x"y z" is read as xy z and passed on as
// "xy z". The expected text begins with the space that separates it from the stub path.
const ParameterCase kParameterCases[] = {
    {"no arguments", "", ""},
    {"an argument with a space is quoted", "\"D:\\my files\" /s", " \"D:\\my files\" /s"},
    {"a tab does not quote", "\"a\tb\"", " a\tb"},
    {"a space at either end quotes", "\" a\" \"b \"", " \" a\" \"b \""},
    {"partly quoted argument loses its inner quotes", "x\"y z\"", " \"xy z\""},
    {"order and case kept, switches passed on", "/TEMP D:\\x /32 /Silent", " /TEMP D:\\x /32 /Silent"},
};

class ParameterTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterTest, PassesEveryArgument) {
    const ParameterCase& c = GetParam();
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes, c.arguments);
    m.AddDirectory("D:\\x");
    RunStubOn(m);
    ASSERT_EQ(m.starts.size(), 1u) << c.description;
    const std::string& line = m.starts[0].commandLine;
    std::string prefix = "\"" + CopyIn(kTempFolder) + "\" ";
    if (std::string(c.arguments).find("D:\\x") != std::string::npos)
        prefix = "\"" + CopyIn("D:\\x\\") + "\" ";
    EXPECT_EQ(line, prefix + kQuotedStub + c.expected) << c.description;
}

INSTANTIATE_TEST_SUITE_P(Parameters, ParameterTest, ::testing::ValuesIn(kParameterCases));

TEST(Parameters, MappedDriveGivesTheUniversalPath) {
    // The record and its text share a buffer of 2000 bytes.
    for (const std::string& share : {std::string("\\\\server\\share"),
                                     "\\\\server\\" + std::string(1900, 's')}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        // With C: mapped, C:\Downloads\setup.exe has to arrive as the share plus
        // \Downloads\setup.exe. For the long share that is 9 + 1900 + 20 = 1929 characters, close
        // to the buffer's limit but still leaving room for the record and the terminating zero.
        m.mappedDrives['C'] = share;
        PlacePackage(m, p.bytes);
        RunStubOn(m);
        ASSERT_EQ(m.starts.size(), 1u);
        const std::string& line = m.starts[0].commandLine;
        // The space and quote in front tie the match to the start of an argument, and the closing
        // quote to its end, so a truncated path is not accepted.
        EXPECT_NE(line.find(" \"" + share + "\\Downloads\\setup.exe\""), std::string::npos) << line;
        // mpr.dll comes from the system folder by its full path.
        bool loaded = false;
        for (const sim::CallRecord* c : SeamCalls(m, "LoadLibraryA"))
            if (c->Arg(0).text == "C:\\Windows\\system32\\mpr.dll") loaded = true;
        EXPECT_TRUE(loaded);
    }
}

TEST(Parameters, UniversalPathIsNotAskedForAUncPath) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.modulePath = "\\\\server\\share\\setup.exe";
    m.AddFile(m.modulePath, p.bytes);
    RunStubOn(m);
    EXPECT_EQ(m.Count("WNetGetUniversalNameA"), 0u);
    ASSERT_EQ(m.starts.size(), 1u);
    EXPECT_NE(m.starts[0].commandLine.find("\" \"\\\\server\\share\\setup.exe\""), std::string::npos);
}

TEST(Parameters, WithoutMprThePathStaysLocal) {
    Package p = BuildPackage();
    sim::SimWindows m;
    m.mprAvailable = false;
    // The drive is mapped on purpose: with mpr present the path would change, so finding the local
    // one shows that a missing library is tolerated and the start goes ahead.
    m.mappedDrives['C'] = "\\\\server\\share";
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    ASSERT_EQ(m.starts.size(), 1u);
    EXPECT_NE(m.starts[0].commandLine.find(kQuotedStub), std::string::npos);
}

TEST(Run, SuccessfulRunReleasesEverything) {
    Package p = BuildPackage(With(&PackageSpec::with64, true));
    sim::SimWindows m;
    m.isWow64 = true;
    PlacePackage(m, p.bytes, "/s x");
    Outcome o = RunStubOn(m);
    EXPECT_TRUE(o.result.exited);
    EXPECT_FALSE(o.result.abnormal);
    EXPECT_EQ(o.result.exitCode, 0u);
    // The argument list lives as long as the process; drop it first.
    sim::Install(&m);
    // The argument list's memory is counted by m, so this has to run while m is installed and
    // before the counts below are read.
    ResetProcessState();
    sim::Install(nullptr);
    EXPECT_EQ(m.liveHeapBlocks(), 0u);
    EXPECT_EQ(m.openHandles(), 0u);
    // What remains is the package, so the temporary copy is gone.
    EXPECT_EQ(m.ListFiles().size(), 1u);
}

}  // namespace
}  // namespace stub::test
