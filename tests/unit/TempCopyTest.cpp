// The temporary copy against other processes: the folder SYSTEM gets, a
// name planted between the probe and the create, and a copy written over
// between its write and the installer's start.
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
        std::string expected = *arguments == '\0'          ? std::string(c.expected) + "setup.exe"
                               : arguments[5] == ' ' ? "D:\\x\\setup.exe"
                                                     : "C:\\Downloads\\setup2.exe";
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
    return w.account == Account::System ? "C:\\Windows\\Temp\\setup.exe" : "C:\\Temp\\setup.exe";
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
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << w.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << w.description;
    const sim::ProcessStart& s = m.starts[0];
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
        EXPECT_FALSE(m.Exists(std::string(kTempFolder) + "setup.exe")) << failure;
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
        WriteOverAfterTheClose(m, std::string(kTempFolder) + "setup.exe", *planted.bytes, &written,
                               planted.extraZeros);
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(written) << planted.description;
        ASSERT_EQ(o.boxes.size(), 1u) << planted.description;
        EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed)) << planted.description;
        EXPECT_TRUE(m.starts.empty()) << planted.description;
        EXPECT_EQ(o.result.exitCode, 1006u) << planted.description;
    }
}

// ---- A name planted after the probe ---------------------------------------

enum class Plant { File, Folder, Link };

struct NameCase {
    const char* description;
    bool baseTaken;  // setup.exe in the folder before the run
    u32 probe;       // planted right after this use of FindFirstFileA
    const char* planted;
    Plant kind;
    const char* expected;
};

const NameCase kNameCases[] = {
    {"a file after the first probe", false, 1, "setup.exe", Plant::File, "setup2.exe"},
    {"a folder after the first probe", false, 1, "setup.exe", Plant::Folder, "setup2.exe"},
    {"a link after the first probe", false, 1, "setup.exe", Plant::Link, "setup2.exe"},
    {"a file after the second probe", true, 2, "setup2.exe", Plant::File, "setup3.exe"},
    {"a folder after the second probe", true, 2, "setup2.exe", Plant::Folder, "setup3.exe"},
    {"a link after the second probe", true, 2, "setup2.exe", Plant::Link, "setup3.exe"},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.description; }

const char* const kLinkTarget = "C:\\Users\\Planter\\payload.exe";
const Bytes kPlanted = {'p', 'l', 'a', 'n', 't', 'e', 'd'};

void PlantAt(sim::SimWindows& m, const std::string& path, Plant kind) {
    if (kind == Plant::File) m.AddFile(path, kPlanted);
    if (kind == Plant::Folder) m.AddDirectory(path);
    if (kind == Plant::Link) m.AddLink(path, kLinkTarget);
}

class PlantedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlantedName, GivesTheNextNumberAndStaysIntact) {
    const NameCase& c = GetParam();
    Package p = BuildPackage(With(&PackageSpec::detached, true));
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.AddFile(kLinkTarget, kPlanted);
    if (c.baseTaken) m.AddFile("C:\\Temp\\setup.exe", kPlanted);
    const std::string planted = std::string(kTempFolder) + c.planted;
    m.After("FindFirstFileA", c.probe, [&](sim::SimWindows& machine) { PlantAt(machine, planted, c.kind); });
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
    ASSERT_EQ(m.starts.size(), 1u) << c.description;
    EXPECT_EQ(m.starts[0].imagePath, std::string(kTempFolder) + c.expected) << c.description;
    const sim::SimFile* left = m.FindFile(planted);
    ASSERT_NE(left, nullptr) << c.description;
    EXPECT_EQ(left->directory, c.kind == Plant::Folder) << c.description;
    EXPECT_EQ(left->linkTarget, c.kind == Plant::Link ? kLinkTarget : "") << c.description;
    if (c.kind == Plant::File) {
        EXPECT_EQ(left->data, kPlanted) << c.description;
    }
    EXPECT_EQ(m.FindFile(kLinkTarget)->data, kPlanted) << c.description << ": written through the link";
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedName, ::testing::ValuesIn(kNameCases));

TEST(PlantedName, ANamePlantedOnEveryTryEndsTheRun) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    // Each free candidate is taken right after its probe: the probes are uses
    // 1, 2, 3 ... of FindFirstFileA (a failed create is judged by its error,
    // and the search goes on from the next number), for setup.exe,
    // setup2.exe, setup3.exe ...
    u32 planted = 0;
    for (u32 k = 0; k < 200; ++k) {
        m.After("FindFirstFileA", k + 1, [&, k](sim::SimWindows& machine) {
            std::string name = k == 0 ? "setup.exe" : "setup" + std::to_string(k + 1) + ".exe";
            machine.AddFile(std::string(kTempFolder) + name, kPlanted);
            ++planted;
        });
    }
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed));
    EXPECT_TRUE(m.starts.empty());
    EXPECT_EQ(m.Count("CreateFileA"), 1u + 101u) << "the package, then one try and 100 retries";
    EXPECT_EQ(planted, 101u);
    EXPECT_EQ(o.result.exitCode, 80u) << "ERROR_FILE_EXISTS, the last create's";
    for (const std::string& f : m.ListFiles()) {
        if (f != kStubPath) {
            EXPECT_EQ(m.FindFile(f)->data, kPlanted) << f;
        }
    }
}

TEST(PlantedName, ACreateThatFailsWhileTheNameIsFreeEndsTheRun) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    m.FailAt("CreateFileA", 2);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::TempCopyFailed));
    EXPECT_EQ(m.Count("CreateFileA"), 2u) << "no other name is tried";
    EXPECT_EQ(m.ListFiles().size(), 1u);
    EXPECT_EQ(o.result.exitCode, sim::kFaultError);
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
        const std::string copy = std::string(kTempFolder) + "setup.exe";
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
        if (!c.started) EXPECT_EQ(o.result.exitCode, 577u) << c.description;
        if (c.swap && c.started) EXPECT_EQ(m.starts[0].image, kOtherInstaller) << c.description;
        EXPECT_EQ(m.openHandles("mapping"), 0u) << c.description;
        EXPECT_EQ(m.openHandles("view"), 0u) << c.description;
    }
}

}  // namespace
}  // namespace stub::test
