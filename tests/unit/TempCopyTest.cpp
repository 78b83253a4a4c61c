// The temporary copy against other processes: the folder SYSTEM gets, a
// name planted between the probe and the create, and a copy written over
// between its write and the installer's start.
#include <map>

#include "Fixture.h"
#include "launch/TempCopy.h"

namespace stub::test {
namespace {

using Account = sim::SimWindows::Account;

// ---- The folder -------------------------------------------------------------

struct FolderCase {
    const char* description;
    bool hasTempPath2;  // kernel32 exports GetTempPath2A
    bool tempPath2Fails;
    Account account;
    const char* expected;  // the folder of the copy without "/temp"
};

const FolderCase kFolderCases[] = {
    {"call missing, user", false, false, Account::User, "C:\\Temp\\"},
    {"call missing, SYSTEM: the Windows folder's Temp", false, false, Account::System,
     "C:\\Windows\\Temp\\"},
    {"call present, user: the same folder", true, false, Account::User, "C:\\Temp\\"},
    {"call present, administrator: the same folder", true, false, Account::Administrator,
     "C:\\Temp\\"},
    {"call present, SYSTEM: its own folder", true, false, Account::System,
     "C:\\Windows\\SystemTemp\\"},
    {"call present but failing: the root", true, true, Account::System, "C:\\"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.description; }

class TempFolderByAccount : public ::testing::TestWithParam<FolderCase> {};

TEST_P(TempFolderByAccount, ChoosesTheFolderAndTempStillWins) {
    const FolderCase& c = GetParam();
    for (const char* arguments : {"", "/temp D:\\x", "/temp"}) {
        std::string what = std::string(c.description) + ", arguments \"" + arguments + "\"";
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes, arguments);
        m.SetAccount(c.account);
        m.hasGetTempPath2A = c.hasTempPath2;
        if (c.tempPath2Fails) m.FailAt("GetTempPath2A", 1);
        m.AddDirectory("D:\\x");
        m.AddDirectory("C:\\");
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(o.boxes.empty()) << what << ": " << o.boxes[0].text;
        ASSERT_EQ(m.starts.size(), 1u) << what;
        std::string expected = CopyIn(*arguments == '\0'   ? std::string(c.expected)
                                      : arguments[5] == ' ' ? "D:\\x\\"
                                                            : "C:\\Downloads\\");
        EXPECT_EQ(m.starts[0].imagePath, expected) << what;
        // One of the two calls, never both; none when "/temp" is last.
        bool asked = std::string(arguments) != "/temp";
        EXPECT_EQ(m.Count("CallGetTempPath2A"), asked && c.hasTempPath2 ? 1u : 0u) << what;
        EXPECT_EQ(m.Count("GetTempPathA"), asked && !c.hasTempPath2 ? 1u : 0u) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, TempFolderByAccount, ::testing::ValuesIn(kFolderCases));

// ---- A copy written over before its start ---------------------------------

struct Way {
    const char* description;
    u32 major;
    Account account;
    const char* arguments;
    u8 elevationMode;
    bool detached;
    const char* api;
    const char* verb;
};

const Way kWays[] = {
    {"CreateProcessA as administrator", 10, Account::Administrator, "", 0, false,
     "CreateProcessA", ""},
    {"CreateProcessA as SYSTEM", 10, Account::System, "/s", 1, false, "CreateProcessA", ""},
    {"shell, open", 10, Account::User, "", 0, false, "ShellExecuteExA", "open"},
    {"shell, runas", 10, Account::User, "/s", 1, false, "ShellExecuteExA", "runas"},
    {"detached", 10, Account::Administrator, "", 0, true, "CreateProcessA", ""},
    {"detached, shell", 6, Account::User, "", 0, true, "ShellExecuteExA", "open"},
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.description; }

const Bytes kIntruder = AsProgram(Bytes(5000, 0x66));

void Prepare(sim::SimWindows& m, const Way& w, const Package& p) {
    PlacePackage(m, p.bytes, w.arguments);
    m.SetVersion(w.major, 0);
    m.SetAccount(w.account);
}

Package PackageFor(const Way& w) {
    PackageSpec spec;
    spec.elevationMode = w.elevationMode;
    spec.detached = w.detached;
    // Larger than one piece of the compare, so that it takes several reads.
    spec.installer32 = SampleInstaller(200000, 32);
    return BuildPackage(spec);
}

// The copy's path as the clean run of the way makes it.
std::string CopyPath(const Way& w) {
    return CopyIn(w.account == Account::System ? "C:\\Windows\\Temp\\" : "C:\\Temp\\");
}

// Another process writes bytes over the copy right after the stub has
// closed it from its one write (the close follows the write at once), and
// with extraZeros grows it by that many zero bytes.
void WriteOverAfterTheClose(sim::SimWindows& m, const std::string& copy, const Bytes& bytes,
                            bool* written, u64 extraZeros = 0) {
    m.After("WriteFile", 1, [&m, copy, &bytes, written, extraZeros](sim::SimWindows&) {
        m.After("CloseHandle", m.Count("CloseHandle") + 1,
                [copy, &bytes, written, extraZeros](sim::SimWindows& later) {
                    *written = later.OtherProcessWrite(copy, bytes);
                    if (*written) later.FindFile(copy)->extraZeros = extraZeros;
                });
    });
}

class CopyRace : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override { Prepare(m, GetParam(), p); }
    const Way& w = GetParam();
    Package p = PackageFor(w);
    sim::SimWindows m;
    const std::string copy = CopyPath(w);
};

TEST_P(CopyRace, AWriteBetweenTheCloseAndTheHoldIsCaught) {
    bool planted = false;
    WriteOverAfterTheClose(m, copy, kIntruder, &planted);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(planted) << w.description << ": the other process could not write";
    ASSERT_EQ(o.boxes.size(), 1u) << w.description;
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << w.description;
    EXPECT_TRUE(m.starts.empty()) << w.description << ": the planted program was started";
    EXPECT_FALSE(m.Exists(copy)) << w.description << ": what was planted is left to be run";
    EXPECT_EQ(m.openHandles("file"), 1u) << w.description << ": only the package stays open";
    EXPECT_EQ(o.result.exitCode, 1006u) << w.description << ": ERROR_FILE_INVALID";
}

TEST_P(CopyRace, WritesDuringTheHoldFailAndTheCopyIsStartedAsWritten) {
    // After the copy is opened again, after each read of its compare, and
    // right before the start (the universal name is the last thing asked).
    std::vector<int> tries;  // 1 written, 0 refused
    auto attempt = [&](sim::SimWindows& machine) {
        if (machine.Exists(copy)) tries.push_back(machine.OtherProcessWrite(copy, kIntruder));
    };
    m.After("CreateFileA", 3, attempt);
    for (u32 read = 1; read <= 20; ++read) m.After("ReadFile", read, attempt);
    m.After("WNetGetUniversalNameA", 1, attempt);
    // The files open after each close: the last close before the wait tells
    // what the installer runs beside.
    std::vector<std::pair<size_t, u32>> openAfterClose;
    for (u32 use = 1; use <= 40; ++use)
        m.After("CloseHandle", use, [&](sim::SimWindows& machine) {
            openAfterClose.push_back({machine.calls.size(), machine.openHandles("file")});
        });
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << w.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << w.description;
    const sim::ProcessStart& s = m.starts[0];
    if (!w.detached) {
        size_t wait = 0;
        while (wait < m.calls.size() && m.calls[wait].call != "WaitForSingleObject") ++wait;
        ASSERT_LT(wait, m.calls.size()) << w.description;
        u32 openAtWait = ~0u;
        for (const auto& [at, open] : openAfterClose)
            if (at <= wait) openAtWait = open;
        EXPECT_EQ(openAtWait, 0u) << w.description << ": the copy or its folder held during the wait";
    }
    EXPECT_EQ(s.api, w.api) << w.description;
    EXPECT_EQ(s.verb, w.verb) << w.description;
    // The reopen, four pieces of the compare, the last look before the start.
    EXPECT_EQ(tries.size(), 6u) << w.description;
    for (int written : tries) EXPECT_EQ(written, 0) << w.description << ": written during the hold";
    EXPECT_EQ(s.image, SampleInstaller(200000, 32)) << w.description;
    EXPECT_TRUE(s.imageHeldAtStart) << w.description;
    EXPECT_EQ(s.openFilesAtStart, 0u) << w.description << ": the package is still open";
    // Released once the start has returned: the copy goes after the wait,
    // or stays, unheld, when detached.
    EXPECT_EQ(m.Exists(copy), w.detached) << w.description;
    EXPECT_EQ(m.openHandles("file"), 0u) << w.description;
}

INSTANTIATE_TEST_SUITE_P(Ways, CopyRace, ::testing::ValuesIn(kWays));

TEST(CopyRace, ACopyThatCannotBeOpenedAgainIsDeletedAndNothingStarts) {
    struct Failure {
        const char* what;
        u32 exitCode;  // the failed call's error, or ERROR_FILE_INVALID for a copy unlike the installer
    };
    for (const auto& [failure, exitCode] : {Failure{"open", sim::kFaultError}, Failure{"size", 1006},
                                            Failure{"read", sim::kFaultError},
                                            Failure{"short read", 1006}}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        // The package's size and reads come first; the copy's are the last.
        u32 reads = 0, sizes = 0;
        {
            sim::SimWindows clean;
            PlacePackage(clean, p.bytes);
            RunStubOn(clean);
            reads = clean.Count("ReadFile");
            sizes = clean.Count("GetFileSize");
        }
        if (std::string(failure) == "open") m.FailAt("CreateFileA", 3);
        if (std::string(failure) == "size") m.FailAt("GetFileSize", sizes);
        if (std::string(failure) == "read") m.FailAt("ReadFile", reads);
        if (std::string(failure) == "short read") m.FailAt("ReadFile", reads, sim::FaultMode::Short);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << failure;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << failure;
        EXPECT_TRUE(m.starts.empty()) << failure;
        EXPECT_FALSE(m.Exists(CopyIn(kTempFolder))) << failure;
        EXPECT_EQ(o.result.exitCode, exitCode) << failure;
    }
}

TEST(CopyRace, AByteChangedOrAppendedIsCaught) {
    Package p = BuildPackage();
    Bytes installer = PackageSpec{}.installer32;
    Bytes changed = installer;
    changed[changed.size() - 1] ^= 1;
    Bytes longer = installer;
    longer.push_back(0);
    Bytes shorter(installer.begin(), installer.end() - 1);
    struct Planting {
        const char* description;
        const Bytes* bytes;
        u64 extraZeros;
    };
    const Planting plantings[] = {
        {"the last byte changed", &changed, 0},
        {"a byte appended", &longer, 0},
        {"the last byte cut", &shorter, 0},
        {"4 GiB appended: the size's low half still matches", &installer, u64(1) << 32},
    };
    for (const Planting& planted : plantings) {
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        bool written = false;
        WriteOverAfterTheClose(m, CopyIn(kTempFolder), *planted.bytes, &written,
                               planted.extraZeros);
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(written) << planted.description;
        ASSERT_EQ(o.boxes.size(), 1u) << planted.description;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << planted.description;
        EXPECT_TRUE(m.starts.empty()) << planted.description;
        EXPECT_EQ(o.result.exitCode, 1006u) << planted.description;
    }
}

// ---- The copy's own folder --------------------------------------------------

// The folder's security, written out as SDDL writes it: each ACE's type,
// inheritance, rights and SID.
std::string Sddl(const u8* sd) {
    auto u16at = [](const u8* p) { return u32(p[0] | p[1] << 8); };
    auto u32at = [](const u8* p) { return LoadU32(p); };
    std::string out = "D:";
    if (sd[3] & 0x10) out += "P";  // SE_DACL_PROTECTED
    const u8* acl = sd + u32at(sd + 16);
    u32 count = u16at(acl + 4), at = 8;
    EXPECT_EQ(u16at(acl + 2), kFolderSecuritySize - u32at(sd + 16)) << "the ACL's size";
    for (u32 i = 0; i < count; ++i) {
        const u8* ace = acl + at;
        std::string flags;
        if (ace[1] & 0x01) flags += "OI";
        if (ace[1] & 0x02) flags += "CI";
        if (ace[1] & 0x08) flags += "IO";
        u32 mask = u32at(ace + 4);
        char rights[16];
        std::snprintf(rights, sizeof rights, "0x%X", mask);
        std::string sid = "S-" + std::to_string(ace[8]) + "-" + std::to_string(ace[15]);
        for (u32 k = 0; k < ace[9]; ++k) sid += "-" + std::to_string(u32at(ace + 16 + 4 * k));
        const std::map<std::string, std::string> names = {
            {"S-1-5-32-544", "BA"}, {"S-1-5-18", "SY"}, {"S-1-3-4", "OW"}};
        out += "(" + std::string(ace[0] == 0 ? "A" : "?") + ";" + flags + ";" +
               (mask == 0x1F01FF ? "FA" : rights) + ";;;" +
               (names.count(sid) ? names.at(sid) : sid) + ")";
        at += u16at(ace + 2);
    }
    return out;
}

TEST(OwnFolder, ItsSecurityIsTheOneWrittenInItsComment) {
    EXPECT_EQ(Sddl(kFolderSecurity),
              "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1300A9;;;OW)(A;OIIO;0x1300A9;;;OW)");
    EXPECT_EQ(kFolderSecurity[0], 1) << "revision";
    EXPECT_EQ(kFolderSecurity[3] & 0x80, 0x80) << "self-relative";
    EXPECT_EQ(kFolderSecurity[2] & 0x04, 0x04) << "a DACL present";
}

struct FolderWay {
    const char* description;
    u32 major;
    bool administrator;
    bool detached;
    bool elevatedFolder;  // made closed in one call
    bool closed = true;   // closed at all: before Vista a standard user's is not
};

const FolderWay kFolderWays[] = {
    {"standard user, shell", 10, false, false, false},
    {"elevated administrator", 10, true, false, true},
    {"detached, standard user", 10, false, true, false},
    {"Windows XP administrator", 5, true, false, true},
    {"Windows XP standard user: no OWNER RIGHTS to name the user by", 5, false, false, false, false},
};

void PrintTo(const FolderWay& w, std::ostream* os) { *os << w.description; }

class OwnFolderWay : public ::testing::TestWithParam<FolderWay> {};

TEST_P(OwnFolderWay, IsClosedToOthersHeldAndGoesWithTheCopy) {
    const FolderWay& w = GetParam();
    Package p = BuildPackage(With(&PackageSpec::detached, w.detached));
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.SetVersion(w.major, 1);
    m.isAdministrator = w.administrator;
    const std::string folder = std::string(kTempFolder) + kCopyFolder;
    bool renamed = true, planted = true;
    std::vector<u8> daclAtStart;
    // Once the copy has been read back, the folder is held; and just before
    // the start, another process of the user tries to add a DLL.
    m.After("GetFileSize", 2, [&](sim::SimWindows& machine) {
        renamed = machine.OtherProcessRename(folder, "C:\\Temp\\moved");
    });
    m.After("WNetGetUniversalNameA", 1, [&](sim::SimWindows& machine) {
        planted = machine.OtherProcessCreate(folder + "\\version.dll", {1, 2, 3});
        daclAtStart = machine.FindFile(folder)->dacl;
    });
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << w.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << w.description;
    EXPECT_EQ(m.starts[0].imagePath, CopyIn(kTempFolder)) << w.description;
    EXPECT_FALSE(renamed) << w.description << ": the folder held shares no deletion";
    EXPECT_EQ(planted, !w.closed) << w.description << ": a DLL put beside the installer";
    const std::vector<u8> dacl(kFolderSecurity + 20, kFolderSecurity + kFolderSecuritySize);
    EXPECT_EQ(daclAtStart, w.closed ? dacl : std::vector<u8>{}) << w.description;
    EXPECT_EQ(m.Count("CallSetSecurityInfo"), w.closed && !w.elevatedFolder ? 1u : 0u) << w.description;
    // Detached, the copy stays with its folder; else both go after the wait.
    EXPECT_EQ(m.Exists(CopyIn(kTempFolder)), w.detached) << w.description;
    // A folder another process could put a DLL into stays, with the DLL.
    EXPECT_EQ(m.Exists(folder), w.detached || !w.closed) << w.description;
    EXPECT_EQ(m.openHandles("file"), 0u) << w.description;
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnFolderWay, ::testing::ValuesIn(kFolderWays));

// Windows 95, 98 and ME keep no file security: the folder is made plainly.
TEST(OwnFolder, Windows9xMakesItWithoutSecurity) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.SetVersion(4, 10, 1);
    m.hasIsWow64Process = false;
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << o.boxes[0].text;
    EXPECT_EQ(m.starts[0].imagePath, CopyIn(kTempFolder));
    EXPECT_EQ(m.Count("CallSetSecurityInfo"), 0u);
    EXPECT_EQ(m.Count("CallAllocateAndInitializeSid"), 0u);
}

// What another process puts in the way before the folder is closed to it:
// a folder at the name drawn is passed over for the next; anything in the
// new folder ends the run, and what was planted stays as it was.
struct Intrusion {
    const char* description;
    std::function<void(sim::SimWindows&)> before;  // on the machine before the run
    const char* after;                             // the call after which it plants
    std::string planted;                           // a file, or a folder when it ends in '\\'
    u32 exitCode;                                  // 0: the run starts the installer
    std::string copyFolder;                        // where the copy went, when it started
};

const std::string kFirst = std::string(kTempFolder) + "0000000000000000";
const std::string kSecond = std::string(kTempFolder) + "1010101010101010";

const Intrusion kIntrusions[] = {
    {"a folder at the first name drawn", [](sim::SimWindows& m) {
         m.randomBytes = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
         m.AddDirectory(kFirst);
     }, nullptr, "", 0, kSecond},
    {"the copy's name taken in its new folder", [](sim::SimWindows&) {}, "CreateDirectoryA",
     kFirst + "\\setup.exe", 80, ""},
    {"a DLL beside the copy before the folder is closed", [](sim::SimWindows&) {},
     "CreateDirectoryA", kFirst + "\\version.dll", 145, ""},
    {"a folder beside the copy", [](sim::SimWindows&) {}, "WriteFile", kFirst + "\\sub\\", 145, ""},
    {"every name drawn taken", [](sim::SimWindows& m) { m.AddDirectory(kFirst); }, nullptr, "", 183,
     ""},
};

void PrintTo(const Intrusion& c, std::ostream* os) { *os << c.description; }

class OwnFolderIntrusion : public ::testing::TestWithParam<Intrusion> {};

TEST_P(OwnFolderIntrusion, IsPassedOverOrEndsTheRun) {
    const Intrusion& c = GetParam();
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.isAdministrator = false;
    c.before(m);
    const Bytes kDll = {'d', 'l', 'l'};
    if (c.after)
        m.After(c.after, 1, [&](sim::SimWindows& machine) {
            if (c.planted.back() == '\\')
                machine.AddDirectory(c.planted.substr(0, c.planted.size() - 1));
            else
                machine.AddFile(c.planted, kDll);
        });
    Outcome o = RunStubOn(m);
    EXPECT_EQ(o.result.exitCode, c.exitCode) << c.description;
    if (c.exitCode == 0) {
        ASSERT_EQ(m.starts.size(), 1u) << c.description;
        EXPECT_EQ(m.starts[0].imagePath, c.copyFolder + "\\setup.exe") << c.description;
        EXPECT_TRUE(m.Exists(kFirst)) << c.description << ": the folder in the way stays";
        return;
    }
    ASSERT_EQ(o.boxes.size(), 1u) << c.description;
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << c.description;
    EXPECT_TRUE(m.starts.empty()) << c.description;
    if (!c.planted.empty() && c.planted.back() != '\\') {
        ASSERT_NE(m.FindFile(c.planted), nullptr) << c.description;
        EXPECT_EQ(m.FindFile(c.planted)->data, kDll) << c.description << ": what was planted changed";
    }
    // Nothing of the run's own stays: no copy, and no folder unless another
    // process's entry keeps it.
    for (const std::string& f : m.ListFiles())
        EXPECT_TRUE(f == kStubPath || f == c.planted) << c.description << ": " << f;
    EXPECT_EQ(m.openHandles("file"), 1u) << c.description << ": the package alone";
}

INSTANTIATE_TEST_SUITE_P(Intrusions, OwnFolderIntrusion, ::testing::ValuesIn(kIntrusions));

// The folder cannot be made, held or closed: the run ends with the failed
// call's error, and leaves nothing.
TEST(OwnFolder, FailuresOfItsCallsEndTheRunAndLeaveNothing) {
    for (const char* call : {"CreateDirectoryA", "SetSecurityInfo", "FindFirstFileA", "CreateFileA"}) {
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        m.isAdministrator = false;
        // The package's open is CreateFileA's first use, the folder's the second.
        m.FailAt(call, std::string(call) == "CreateFileA" ? 2 : 1);
        Outcome o = RunStubOn(m);
        ASSERT_EQ(o.boxes.size(), 1u) << call;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << call;
        EXPECT_EQ(o.result.exitCode, sim::kFaultError) << call;
        EXPECT_EQ(m.ListFiles(), std::vector<std::string>{kStubPath}) << call;
        EXPECT_FALSE(m.Exists(std::string(kTempFolder) + kCopyFolder)) << call;
    }
}

// The compare's buffer (64 KiB) is taken before the folder is made: memory
// that cannot be had for it ends the run with nothing on disk.
TEST(OwnFolder, NoMemoryForTheCompareLeavesNothing) {
    Package p = BuildPackage();
    sim::SimWindows clean;
    PlacePackage(clean, p.bytes);
    ASSERT_EQ(RunStubOn(clean).result.exitCode, 0u);
    u32 use = 0, compare = 0;
    for (const sim::CallRecord& r : clean.calls) {
        if (r.call != "HeapAlloc") continue;
        ++use;
        if (r.Arg(0).number == 64 * 1024) compare = use;
    }
    ASSERT_NE(compare, 0u) << "no 64 KiB block in the run";
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.FailAt("HeapAlloc", compare);
    Outcome o = RunStubOn(m);
    EXPECT_TRUE(o.result.abnormal);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(m.Count("CreateDirectoryA"), 0u);
    EXPECT_EQ(m.ListFiles(), std::vector<std::string>{kStubPath});
    EXPECT_FALSE(m.Exists(std::string(kTempFolder) + kCopyFolder));
}

}  // namespace
}  // namespace stub::test

namespace stub::test {
namespace {

// ---- The copy opened again is the file written ------------------------------

// Another process puts something else at the copy's name right after the
// stub has closed it: a new file with the installer's very bytes, or a link
// to one. The compare alone cannot tell; the file's identity can.
TEST(CopyRace, ANameThatLeadsToAnotherFileIsCaught) {
    enum class Put { SameBytes, LinkToSameBytes };
    for (Put put : {Put::SameBytes, Put::LinkToSameBytes}) {
        const char* what = put == Put::SameBytes ? "a new file with the same bytes"
                                                 : "a link to a file with the same bytes";
        Package p = BuildPackage();
        sim::SimWindows m;
        PlacePackage(m, p.bytes);
        const std::string copy = CopyIn(kTempFolder);
        const Bytes installer = PackageSpec{}.installer32;
        bool replaced = false;
        m.After("WriteFile", 1, [&](sim::SimWindows&) {
            m.After("CloseHandle", m.Count("CloseHandle") + 1, [&](sim::SimWindows& later) {
                replaced = later.Remove(copy);
                if (put == Put::SameBytes) {
                    later.AddFile(copy, installer);
                } else {
                    later.AddFile("C:\\Users\\Planter\\same.exe", installer);
                    later.AddLink(copy, "C:\\Users\\Planter\\same.exe");
                }
            });
        });
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(replaced) << what;
        ASSERT_EQ(o.boxes.size(), 1u) << what;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << what;
        EXPECT_TRUE(m.starts.empty()) << what << ": another file was started";
        EXPECT_EQ(o.result.exitCode, 1006u) << what;
    }
}

// ---- The package is the file Windows started --------------------------------

// Another process renames the running package and puts another, whole and
// with a valid CRC, at its name, between the process start and the stub's
// open of its own file.
void SwapThePackage(sim::SimWindows& m, const Bytes& other, bool* swapped) {
    m.After("GetModuleFileNameA", 1, [&other, swapped](sim::SimWindows& machine) {
        *swapped = machine.OtherProcessRename(kStubPath, "C:\\Downloads\\moved.exe");
        machine.AddFile(kStubPath, other);
    });
}

const Bytes kOtherInstaller = SampleInstaller(3000, 99);

Bytes OtherPackage() {
    PackageSpec spec;
    spec.installer32 = kOtherInstaller;
    return BuildPackage(spec).bytes;
}

TEST(ImageCheck, AnotherPackagePutAtTheStubsNameIsNeverStarted) {
    Package p = BuildPackage();
    const Bytes other = OtherPackage();
    for (bool detached : {false, true}) {
        sim::SimWindows m;
        PlacePackage(m, BuildPackage(With(&PackageSpec::detached, detached)).bytes);
        bool swapped = false;
        SwapThePackage(m, other, &swapped);
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(swapped);
        ASSERT_EQ(o.boxes.size(), 1u) << detached;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::DamagedPackage));
        EXPECT_EQ(o.result.exitCode, 577u) << "ERROR_INVALID_IMAGE_HASH";
        EXPECT_TRUE(m.starts.empty());
        EXPECT_EQ(m.openHandles("mapping"), 0u);
        EXPECT_EQ(m.openHandles("view"), 0u);
    }
}

TEST(ImageCheck, TheStubsOwnFileCannotBeRenamedOnceOpened) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    bool renamed = true;
    m.After("CreateFileA", 1, [&](sim::SimWindows& machine) {
        renamed = machine.OtherProcessRename(kStubPath, "C:\\Downloads\\moved.exe");
    });
    Outcome o = RunStubOn(m);
    EXPECT_FALSE(renamed) << "the package's handle shares no deletion";
    ASSERT_EQ(m.starts.size(), 1u);
    EXPECT_EQ(m.starts[0].image, PackageSpec{}.installer32);
    EXPECT_EQ(m.openHandles("mapping"), 0u);
    EXPECT_EQ(m.openHandles("view"), 0u);
}

// Where Windows cannot tell (no such call in ntdll, a view that cannot be
// had), the run goes on as before; a check that fails ends it.
TEST(ImageCheck, WhereWindowsCannotTellTheRunGoesOn) {
    const Bytes other = OtherPackage();
    struct Case {
        const char* description;
        std::function<void(sim::SimWindows&)> set;
        bool swap;
        bool started;
    };
    const Case cases[] = {
        {"no NtAreMappedFilesTheSame: the swap goes unseen, as on Windows 98",
         [](sim::SimWindows& m) { m.hasNtAreMappedFilesTheSame = false; }, true, true},
        {"no mapping", [](sim::SimWindows& m) { m.FailAt("CreateFileMappingA", 1); }, false, true},
        {"no view", [](sim::SimWindows& m) { m.FailAt("MapViewOfFile", 1); }, false, true},
        {"the check itself fails", [](sim::SimWindows& m) { m.FailAt("NtAreMappedFilesTheSame", 1); },
         false, false},
    };
    for (const Case& c : cases) {
        sim::SimWindows m;
        PlacePackage(m, BuildPackage().bytes);
        bool swapped = false;
        if (c.swap) SwapThePackage(m, other, &swapped);
        c.set(m);
        Outcome o = RunStubOn(m);
        EXPECT_EQ(m.starts.size(), c.started ? 1u : 0u) << c.description;
        if (!c.started) {
            EXPECT_EQ(o.result.exitCode, 577u) << c.description;
        }
        if (c.swap && c.started) {
            EXPECT_EQ(m.starts[0].image, kOtherInstaller) << c.description;
        }
        EXPECT_EQ(m.openHandles("mapping"), 0u) << c.description;
        EXPECT_EQ(m.openHandles("view"), 0u) << c.description;
    }
}

}  // namespace
}  // namespace stub::test
