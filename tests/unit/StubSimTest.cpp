// stubsim: what it reads back from a simulated run (the stage that ended it,
// the box, the variant, the start, the temporary copy), the matrix over the
// version gate, and its command line: JSON output, --extract and the exit
// codes. The packages come from stubpack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "Fixture.h"
#include "StubPack.h"
#include "StubSim.h"

namespace {

using stubsim::Bytes;
using stubsim::Machine;
using stubsim::Report;
using stubsim::Stage;
using stubsim::StageResult;
namespace fs = std::filesystem;

// The pattern is deterministic: byte i is the low eight bits of (i * seed) >> 3, so with seed 7
// byte 10 is 70 >> 3 = 8. The same call gives the same bytes each time, which lets tests compare
// an extracted installer byte for byte.
Bytes Filled(std::size_t size, std::uint8_t seed, std::uint16_t machine) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t((i * seed) >> 3);
    return stub::test::AsProgram(b, machine);
}

// Both size and seed differ between the two installers, so a comparison with the written copy also
// proves which variant the run picked.
const Bytes kInstaller32 = Filled(3000, 7, stub::test::kMachineI386);
const Bytes kInstaller64 = Filled(4000, 11, stub::test::kMachineX64);

// The defaults describe a package that holds both installers and starts on a supported Windows, so
// a test names only what it changes. Callers use designated initialisers, which must follow the
// order of declaration: reordering these fields breaks calls such as {.with64 = false, .windows =
// ..., .elevation = 1}.
struct PackageKind {
    bool with32 = true, with64 = true;
    std::string windows = "all";
    std::uint8_t elevation = 0;
    bool detached = false;
    // The run replaces %USER% with the name of the simulated Windows, so on XP the box reads "This
    // setup does not run on Windows XP."
    std::string windowsMessage = "This setup does not run on %USER%.";
};

// Builds a whole package file in memory from the stub and the chosen installers. Everything
// PackageKind does not cover keeps its value from DefaultPackOptions().
Bytes Pack(const PackageKind& kind = {}) {
    stubpack::PackageInputs in;
    // Damaged() counts its offset from this stub size, so the two must change together.
    in.stub = Bytes(1024, 0);
    in.stub[0] = 'M';
    in.stub[1] = 'Z';
    // An installer that is not assigned stays empty in the inputs, which is how a package for a
    // single bitness is made.
    if (kind.with32) in.installer32 = kInstaller32;
    if (kind.with64) in.installer64 = kInstaller64;
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList(kind.windows);
    o.elevationMode = kind.elevation;
    o.detached = kind.detached;
    o.windowsMessage = kind.windowsMessage;
    o.bitnessMessage = "Needs another processor.";
    return stubpack::BuildPackage(in, o).file;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. An unknown name
// therefore fails the test but still returns a machine, and the message shows which name it was.
Machine OnWindows(const std::string& name) {
    Machine m;
    EXPECT_TRUE(stubsim::SetWindows(m, name)) << name;
    return m;
}

// Returns a reference into r, so the report must outlive the result. When the stage is absent the
// test is marked as failed, and the static fallback keeps the returned reference valid.
const stubsim::StageReport& StageOf(const Report& r, Stage s) {
    for (const auto& sr : r.stages)
        if (sr.stage == s) return sr;
    static stubsim::StageReport none{Stage::Start, {}, {}};
    ADD_FAILURE() << "no stage " << stubsim::StageName(s);
    return none;
}

// The stage at which the run ended (Start when every stage passed).
Stage FailedStage(const Report& r) {
    // The first failed stage in report order wins. Start doubles as the answer for a run without a
    // failure, and the table kEnds uses it in that sense too.
    for (const auto& sr : r.stages)
        if (sr.result == StageResult::Failed) return sr.stage;
    return Stage::Start;
}

TEST(StubSimRun, GoodPackageStartsTheInstallerWithItsCommandLine) {
    Machine m = OnWindows("win10");
    // With both installers in the package, a 64-bit Windows makes the run choose the 64-bit one,
    // hence the variant 64 and kInstaller64 expected below.
    m.wow64 = true;
    // An administrator gets a direct CreateProcessA; a standard user on this Windows would go
    // through the shell instead.
    m.administrator = true;
    // The second argument holds a space, so it must come back in quotes in both command lines,
    // while /s stays bare.
    m.arguments = {"/s", "D:\\my dir"};
    Report r = stubsim::Simulate(Pack(), m);

    EXPECT_EQ(r.commandLine, "\"C:\\Users\\user\\Downloads\\setup.exe\" /s \"D:\\my dir\"");
    for (const auto& s : r.stages)
        EXPECT_EQ(s.result, StageResult::Ok) << stubsim::StageName(s.stage) << ": " << s.detail;
    EXPECT_FALSE(r.box);
    EXPECT_EQ(r.variant, 64);
    EXPECT_EQ(r.tempPath, "C:\\Users\\user\\AppData\\Local\\Temp\\setup.exe");
    ASSERT_TRUE(r.start);
    EXPECT_EQ(r.start->api, "CreateProcessA");
    // The installer's command line has three parts: the temporary copy as the program, then the
    // stub's own path as the first argument, then the user's arguments as they were quoted for the
    // stub.
    EXPECT_EQ(r.start->commandLine,
              "\"C:\\Users\\user\\AppData\\Local\\Temp\\setup.exe\" "
              "\"C:\\Users\\user\\Downloads\\setup.exe\" /s \"D:\\my dir\"");
    // The installer starts in the folder of the stub, not in the temporary folder that holds its
    // copy.
    EXPECT_EQ(r.start->currentDirectory, "C:\\Users\\user\\Downloads\\");
    ASSERT_TRUE(r.installer);
    EXPECT_EQ(*r.installer, kInstaller64);
    // The copy can go only once the installer has ended, so a run that waits also deletes it and
    // leaves nothing behind.
    EXPECT_TRUE(r.waited);
    EXPECT_TRUE(r.deleted);
    EXPECT_FALSE(r.copyLeft);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.Outcome(), "start 64 CreateProcessA");

    // The log lines carry the stage that made them: the version query after
    // the file was opened is the gate's, the start is the launch's.
    ASSERT_EQ(r.log.size(), r.logStages.size());
    // logStages runs parallel to log, one stage per line, and the size check above keeps the
    // indexing in range. One version query made in the gate is enough for gateQuery, whereas
    // launch takes its value from the last CreateProcessA line.
    bool gateQuery = false, launch = false;
    for (std::size_t i = 0; i < r.log.size(); ++i) {
        if (r.log[i].rfind("GetVersionExA", 0) == 0 && r.logStages[i] == Stage::Gate) gateQuery = true;
        if (r.log[i].rfind("CreateProcessA", 0) == 0) launch = r.logStages[i] == Stage::Launch;
    }
    EXPECT_TRUE(gateQuery);
    EXPECT_TRUE(launch);
}

TEST(StubSimRun, RefusedWindowsShowsThePackageMessageWithTheVersionName) {
    // The list leaves out winxp and everything older, so the simulated XP machine is refused by
    // the gate.
    Report r = stubsim::Simulate(Pack({.windows = "vista,win7,win8,win81,win10"}),
                                 OnWindows("winxp"));
    ASSERT_TRUE(r.box);
    EXPECT_EQ(r.box->kind, stubsim::BoxKind::WindowsMessage);
    EXPECT_EQ(r.box->text, "This setup does not run on Windows XP.");
    EXPECT_EQ(r.box->caption, "C:\\Users\\user\\Downloads\\setup.exe");
    EXPECT_EQ(r.box->style, 0x10u);
    EXPECT_EQ(r.windowsName, "Windows XP");
    EXPECT_EQ(FailedStage(r), Stage::Gate);
    // These two lines pin the order of the stages: the variant is already chosen when the gate
    // refuses, and extraction comes after the gate. That is why no temporary path exists either.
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
    // The package allows Windows 10 alone, so the Windows 7 machine below is certain to show the
    // message. The same package and machine serve both runs, and just the code page changes
    // between them.
    Bytes package = Pack({.windows = "win10", .windowsMessage = text});
    Machine m = OnWindows("win7");
    m.codePage = 932;
    Report japanese = stubsim::Simulate(package, m);
    ASSERT_TRUE(japanese.box);
    EXPECT_EQ(japanese.box->text, "\xE3\x81\x93\xE3\x81\xAE Windows 7");
    m.codePage = 1252;
    Report western = stubsim::Simulate(package, m);
    ASSERT_TRUE(western.box);
    // The Japanese part must differ on 1252, but the ASCII name put in for %USER% comes through on
    // both code pages.
    EXPECT_NE(western.box->text, japanese.box->text);
    EXPECT_NE(western.box->text.find("Windows 7"), std::string::npos);
}

// The same Cyrillic path is run on two systems. On Windows 7 it cannot be expressed in the code
// page, so the stub looks for a name that does not exist and reports a damaged package; on Windows
// 10 the name stays whole and the installer starts.
TEST(StubSimRun, NamesOutsideTheCodePageOpenOnlyWhereTheStubSpeaksUtf8) {
    Bytes package = Pack();
    const std::string path = "C:\\Users\\Иван\\Downloads\\Установка.exe";
    Machine old = OnWindows("win7");
    old.stubPath = path;
    old.arguments = {"/dir", "D:\\Программы"};
    Report seven = stubsim::Simulate(package, old);
    ASSERT_TRUE(seven.box);
    EXPECT_EQ(seven.box->kind, stubsim::BoxKind::DamagedPackage);
    // Each letter that is lost becomes one question mark: four for the user's folder, nine for the
    // file name. ASCII parts of the path are untouched.
    EXPECT_EQ(seven.box->caption, "C:\\Users\\????\\Downloads\\?????????.exe") << "as Windows 7 shows it";
    EXPECT_EQ(seven.commandLine,
              "\"C:\\Users\\????\\Downloads\\?????????.exe\" /dir D:\\?????????");

    Machine now = OnWindows("win10");
    now.stubPath = path;
    now.arguments = old.arguments;
    Report ten = stubsim::Simulate(package, now);
    EXPECT_FALSE(ten.box);
    // The pointer-like members below are read only after this check, since a run that ends in a
    // box has no start.
    ASSERT_TRUE(ten.start);
    EXPECT_EQ(ten.tempPath, now.tempPath + "Установка.exe");
    // This machine is not an administrator, so the start goes through the shell, which takes the
    // file and its parameters separately. The text is searched for, not compared whole, because a
    // shell start can carry an extra /noadmin.
    EXPECT_NE(ten.start->parameters.find("\"" + path + "\" /dir D:\\Программы"), std::string::npos)
        << ten.start->parameters;
}

// Where a run ends, and how the report reads it back.
struct EndCase {
    // One row of kEnds: how to make the package, how to change a Windows 10 machine, and what the
    // report must say afterwards.
    const char* what;
    // A function and not the bytes themselves, so each package is built when its case runs and not
    // while the table is being initialised.
    std::function<Bytes()> package;
    // Receives the machine after it was set to Windows 10 and may override any part of it, even
    // the Windows version.
    std::function<void(Machine&)> machine;
    const char* outcome;
    Stage failed;  // Start: no stage failed
};

// Ten bytes off the end still leave the locator readable, so the run gets past that stage and
// fails at the size check instead.
Bytes Truncated() {
    Bytes b = Pack();
    b.resize(b.size() - 10);
    return b;
}

Bytes Damaged() {
    Bytes b = Pack();
    // Pack() uses a stub of 1024 bytes, so the offset lies 80 bytes into the package. The XOR
    // flips a single bit and leaves the file size alone, which lets the run pass the size check
    // and fail at the CRC.
    b[1024 + 80] ^= 0x04;  // inside the CRC block, after the header
    return b;
}

// All zeros, so there is no locator to find, though the file is long enough to hold one.
Bytes BareStub() { return Bytes(4096, 0); }

// Each row ends the run in its own way. Rows whose last field is Stage::Start are runs that reach
// the installer, and their outcome also names the variant and the way it was started.
const EndCase kEnds[] = {
    {"a stub without a package", BareStub, [](Machine&) {}, "box: damaged", Stage::Locator},
    {"a file shorter than the locator", [] { return Bytes(100, 'x'); }, [](Machine&) {},
     "box: damaged", Stage::Locator},
    {"a download cut short", Truncated, [](Machine&) {}, "box: truncated", Stage::Size},
    {"a flipped bit", Damaged, [](Machine&) {}, "box: damaged", Stage::Crc},
    {"a 64-bit package on 32-bit Windows", [] { return Pack({.with32 = false}); },
     [](Machine& m) { m.wow64 = false; }, "box: bitness message", Stage::Variant},
    {"a missing temp folder", [] { return Pack(); }, [](Machine& m) { m.tempMissing = true; },
     "box: temp copy failed", Stage::TempCopy},
    {"process starts that fail", [] { return Pack(); }, [](Machine& m) { m.startsFail = true; },
     "box: launch failed", Stage::Launch},
    {"a declined elevation prompt", [] { return Pack({.elevation = 1}); },
     [](Machine& m) {
         // A silent run is needed to get to the prompt: with elevation mode 1 a standard user is
         // elevated through runas only when silent, and otherwise starts through "shell open
         // /noadmin", where there is nothing to decline.
         m.arguments = {"/S"};
         m.declineElevation = true;
     },
     "box: launch failed", Stage::Launch},
    {"a silent standard user with elevation mode 1", [] { return Pack({.elevation = 1}); },
     [](Machine& m) { m.arguments = {"/silent"}; }, "start 64 shell runas", Stage::Start},
    {"the 32-bit installer asked for", [] { return Pack(); },
     [](Machine& m) { m.arguments = {"/32"}; }, "start 32 shell open /noadmin", Stage::Start},
    {"a detached package", [] { return Pack({.detached = true}); },
     [](Machine& m) { m.administrator = true; }, "start 64 CreateProcessA detached", Stage::Start},
    {"Windows 2000 without its service pack", [] { return Pack({.windows = "win2000,winxp"}); },
     [](Machine& m) {
         // The service pack is set after the version, so the 3 stands whatever SetWindows fills
         // in. With Service Pack 4 the same Windows would be let through, as the matrix test
         // shows.
         stubsim::SetWindows(m, "win2000");
         m.servicePack = 3;
     },
     "box: windows message (Windows 2000 Service Pack 3)", Stage::Gate},
    {"a release id that a full range allows", [] { return Pack({.windows = "win10"}); },
     [](Machine& m) { m.releaseId = "1909"; }, "start 64 shell open /noadmin", Stage::Start},
};

TEST(StubSimRun, EachEndIsReadBackFromTheRun) {
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh Windows 10 machine, so no change leaks from one row into
        // the next.
        Machine m = OnWindows("win10");
        c.machine(m);
        Report r = stubsim::Simulate(c.package(), m);
        EXPECT_EQ(r.Outcome(), c.outcome);
        EXPECT_EQ(FailedStage(r), c.failed);
        // Only a missing locator counts as no package. A cut or damaged file still has one and is
        // reported by its own box.
        EXPECT_EQ(r.noPackage, c.failed == Stage::Locator);
        // The simulated exit code is 0 even when the run ends in a box, so it cannot be used to
        // tell success from refusal.
        EXPECT_EQ(r.exitCode, 0u);
        // Once a stage has failed, every later one must be NotReached. The flag is set after the
        // check, so the failed stage itself is not held to that.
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

TEST(StubSimRun, TakenNamesNumberTheTemporaryCopy) {
    Machine m = OnWindows("win10");
    // The plain name is tried first and numbering starts at 2, so with setup.exe and setup2.exe
    // taken the copy becomes setup3.exe.
    m.taken = {"setup.exe", "setup2.exe"};
    Report r = stubsim::Simulate(Pack(), m);
    EXPECT_EQ(r.tempPath, "C:\\Users\\user\\AppData\\Local\\Temp\\setup3.exe");
    ASSERT_TRUE(r.start);
    EXPECT_EQ(r.start->file, r.tempPath);
}

// ---- The matrix ---------------------------------------------------------------

const stubsim::MatrixRow* RowOf(const stubsim::Matrix& m, const std::string& windows, int bits) {
    // The result points into m.rows, so it is valid only while the matrix lives and is not
    // changed. Null means there is no such row; callers must check before they use it.
    for (const auto& row : m.rows)
        if (row.windows == windows && row.bits == bits) return &row;
    return nullptr;
}

TEST(StubSimMatrix, CoversEveryGateRowWithTheExpectedCells) {
    // Three choices shape the expected cells: only a 32-bit installer, so 64-bit rows also start
    // 32; Windows 8 and 8.1 left out of the list; and elevation mode 1, which makes the silent
    // user's cell differ.
    Bytes package = Pack({.with64 = false, .windows = "win2000,winxp,vista,win7,win10",
                          .elevation = 1});
    stubsim::Matrix matrix = stubsim::RunMatrix(package, Machine{});
    EXPECT_FALSE(matrix.noPackage);

    for (const char* windows :
         {"Windows 95", "Windows 98", "Windows ME", "Windows NT 4", "Windows 2000 SP0",
          "Windows 2000 SP3", "Windows 2000 SP4", "Windows XP", "Windows Vista", "Windows 7",
          "Windows 8", "Windows 8.1", "Windows 6.4", "Windows 10 ReleaseId 2009",
          "Windows 10 no ReleaseId", "Windows 10.1", "Windows 11.0 (major 11)",
          "GetVersionExA fails"})
        for (int bits : {32, 64}) {
            const stubsim::MatrixRow* row = RowOf(matrix, windows, bits);
            ASSERT_TRUE(row) << windows << " " << bits;
            // The cells are later addressed by number, in the order admin, admin /s, user, user
            // /s.
            EXPECT_EQ(row->cells.size(), 4u);
        }

    struct Expect {
        const char* windows;
        int bits;
        std::vector<std::string> cells;  // admin, admin /s, user, user /s
    };
    const std::string refusedNt4 = "box: windows message (Windows NT 4)";
    // Where all four cells agree, a vector of four equal strings is used. Windows 2000 and XP
    // start directly even for a standard user; on Windows 7 the account and the silent switch both
    // count. When the version query fails, the package is let through and started directly.
    const Expect expected[] = {
        {"Windows NT 4", 32, {refusedNt4, refusedNt4, refusedNt4, refusedNt4}},
        {"Windows 2000 SP3", 32, std::vector<std::string>(4, "box: windows message (Windows 2000 Service Pack 3)")},
        {"Windows 2000 SP4", 32, std::vector<std::string>(4, "start 32 CreateProcessA")},
        {"Windows XP", 64, std::vector<std::string>(4, "start 32 CreateProcessA")},
        {"Windows 7", 32,
         {"start 32 CreateProcessA", "start 32 CreateProcessA", "start 32 shell open /noadmin",
          "start 32 shell runas"}},
        {"Windows 8", 64, std::vector<std::string>(4, "box: windows message (Windows 8)")},
        {"Windows 6.4", 32, std::vector<std::string>(4, "box: windows message (Windows 6.4)")},
        {"GetVersionExA fails", 32, std::vector<std::string>(4, "start 32 CreateProcessA")},
    };
    // Only the rows listed above are compared cell by cell; the loop before this one has already
    // checked that the others exist.
    for (const Expect& e : expected) {
        const stubsim::MatrixRow* row = RowOf(matrix, e.windows, e.bits);
        ASSERT_TRUE(row) << e.windows;
        for (std::size_t i = 0; i < e.cells.size(); ++i)
            EXPECT_EQ(row->cells[i].outcome, e.cells[i]) << e.windows << " " << e.bits << " cell " << i;
    }

    std::string text = stubsim::FormatMatrixText(matrix);
    EXPECT_NE(text.find("start 32 shell runas"), std::string::npos);
}

// The page: one line per gate row, its 32-bit cells then its 64-bit ones,
// each with the class of its outcome and the detail as its title; nothing
// fetched from anywhere.
TEST(StubSimMatrix, ThePageShowsEveryCellInItsPlaceColouredByOutcome) {
    Bytes package = Pack({.windows = "win2000,winxp,vista,win7,win10", .elevation = 1});
    stubsim::Matrix matrix = stubsim::RunMatrix(package, Machine{});
    // The name is replaced after the run, so its angle brackets test the escaping in the page's
    // heading and nothing else.
    matrix.package = "setup <1>.exe";
    const std::string page = stubsim::FormatMatrixHtml(matrix);

    std::vector<std::pair<std::string, std::string>> cells;  // class, title
    // Reads the cells back in page order. The search text is 13 characters long, and at + 11
    // points just behind the opening quote, so the class keeps its "o-". The title begins 7
    // characters after the start of title=" and ends at the next quote, which requires quotes
    // inside it to be escaped.
    for (std::size_t at = page.find("<td class=\"o-"); at != std::string::npos;
         at = page.find("<td class=\"o-", at + 1)) {
        std::size_t cls = at + 11, clsEnd = page.find('"', cls);
        std::size_t title = page.find("title=\"", clsEnd) + 7, titleEnd = page.find('"', title);
        cells.emplace_back(page.substr(cls, clsEnd - cls), page.substr(title, titleEnd - title));
    }
    // Has to be an ASSERT: the loops below index cells by calculation and would read past the end
    // if one were missing.
    ASSERT_EQ(cells.size(), matrix.rows.size() * 4);
    // The order of the tests matters. A direct start also begins with "start ", and the two
    // message boxes also begin with "box: ", so the narrower patterns must come before the general
    // ones.
    auto classOf = [](const std::string& outcome) {
        if (outcome.find("CreateProcessA") != std::string::npos) return "o-direct";
        if (outcome.starts_with("start ")) return "o-shell";
        if (outcome.starts_with("box: windows message")) return "o-windows";
        if (outcome.starts_with("box: bitness message")) return "o-bitness";
        if (outcome.starts_with("box: ")) return "o-fatal";
        return "o-other";
    };
    // Rows come in pairs, 32-bit then 64-bit, and a pair fills one page line of eight cells. For r
    // = 4, half = 1 and c = 2 the line is 2 and the index 8 * 2 + 4 + 2 = 22.
    std::size_t line = 0;
    for (std::size_t r = 0; r < matrix.rows.size(); r += 2, ++line) {
        // The pairing is an assumption of the index calculation, so it is checked for each pair
        // before the cells are compared.
        ASSERT_EQ(matrix.rows[r].windows, matrix.rows[r + 1].windows);
        for (std::size_t half = 0; half < 2; ++half)
            for (std::size_t c = 0; c < 4; ++c) {
                const stubsim::MatrixCell& cell = matrix.rows[r + half].cells[c];
                const auto& [cls, title] = cells[8 * line + 4 * half + c];
                EXPECT_EQ(cls, classOf(cell.outcome)) << matrix.rows[r].windows << " cell " << c;
                EXPECT_TRUE(title.starts_with(cell.outcome)) << title;
            }
    }
    const std::string refusal = "This setup does not run on Windows NT 4.";
    EXPECT_NE(page.find(refusal), std::string::npos) << "a box's text is its cell's title";
    EXPECT_NE(page.find("<h1>setup &lt;1&gt;.exe</h1>"), std::string::npos);
    EXPECT_NE(page.find("<td>supportedWindows</td>"), std::string::npos);
    // None of these may occur anywhere in the page, not even in plain text, so a title or heading
    // containing "http" would fail here too.
    for (const char* outside : {"<script", "src=", "href=", "http", "url(", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

TEST(StubSimMatrix, APackageThatNarrowsWindows10GetsRowsAtTheEdges) {
    // Built directly because PackageKind has no fields for the release limits. The empty third
    // input leaves out the 64-bit installer.
    stubpack::PackageInputs in{Bytes(1024, 0), kInstaller32, std::nullopt};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList("win10");
    o.win10MinRelease = 1809;
    o.win10MaxRelease = 1909;
    stubsim::Matrix matrix = stubsim::RunMatrix(stubpack::BuildPackage(in, o).file, Machine{});
    // Both limits are inclusive, so 1809 and 1909 start while 1808 and 1910, one step outside, are
    // refused. The 2009 row, which a package without limits also gets, now lies above the range.
    const struct {
        const char* windows;
        const char* adminCell;
    } edges[] = {
        {"Windows 10 ReleaseId 1808", "box: windows message (Windows 10 1808)"},
        {"Windows 10 ReleaseId 1809", "start 32 CreateProcessA"},
        {"Windows 10 ReleaseId 1909", "start 32 CreateProcessA"},
        {"Windows 10 ReleaseId 1910", "box: windows message (Windows 10 1910)"},
        {"Windows 10 ReleaseId 2009", "box: windows message (Windows 10 2009)"},
    };
    for (const auto& e : edges) {
        const stubsim::MatrixRow* row = RowOf(matrix, e.windows, 32);
        ASSERT_TRUE(row) << e.windows;
        // Cell 0 is the administrator without /s, whose start is direct, so the outcome depends on
        // the gate alone.
        EXPECT_EQ(row->cells[0].outcome, e.adminCell) << e.windows;
    }
}

// ---- The program --------------------------------------------------------------

class StubSimProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Other builds may run the same test at the same time.
        dir_ = fs::temp_directory_path() /
               ("stubsim-test-" + std::to_string(std::random_device{}()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run may have left under this name, so each test begins with
        // an empty folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary and closes at the end of its statement, so the file is complete
    // before its path is returned. Binary mode keeps line feed bytes in the package from being
    // translated on Windows.
    std::string Write(const std::string& name, const Bytes& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.string();
    }

    // Empties both streams first, so out_ and err_ hold the text of the latest run alone. The
    // arguments come without a program name.
    int Run(const std::vector<std::string>& args) {
        out_.str("");
        err_.str("");
        return stubsim::RunStubSim(args, out_, err_);
    }

    fs::path dir_;
    std::ostringstream out_, err_;
};

// Just enough of JSON to tell a well-formed document from a broken one.
class JsonChecker {
public:
    // Keeps a reference, so the string must outlive the checker.
    explicit JsonChecker(const std::string& s) : s_(s) {}
    // The value must use up the whole text: anything but white space after it makes the document
    // invalid. The position is not reset, so a checker serves for one call.
    bool Valid() {
        Space();
        if (!Value()) return false;
        Space();
        return i_ == s_.size();
    }

private:
    void Space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Skips white space and takes c if it comes next. On a mismatch only the white space is
    // passed, so callers can go on to try another character.
    bool Eat(char c) {
        Space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool String() {
        if (!Eat('"')) return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            // JSON does not allow raw control characters inside a string; a line break, for
            // example, has to arrive as an escape.
            if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
            if (s_[i_] == '\\') {
                if (++i_ >= s_.size()) return false;
                if (s_[i_] == 'u') i_ += 4;
                else if (std::string("\"\\/bfnrt").find(s_[i_]) == std::string::npos) return false;
            }
            ++i_;
        }
        return Eat('"');
    }
    // Chooses by the first character and calls itself for nested values, leaving the position just
    // behind the value it accepted.
    bool Value() {
        Space();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') return String();
        if (c == '{') {
            ++i_;
            // The empty object is handled first because the loop demands at least one member. For
            // the same reason a trailing comma fails: after it a further name is required.
            if (Eat('}')) return true;
            do {
                if (!String() || !Eat(':') || !Value()) return false;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            ++i_;
            if (Eat(']')) return true;
            do {
                if (!Value()) return false;
            } while (Eat(','));
            return Eat(']');
        }
        for (const char* word : {"true", "false", "null"})
            if (s_.compare(i_, std::strlen(word), word) == 0) {
                i_ += std::strlen(word);
                return true;
            }
        // Whole numbers only. In 1.5 the 1 is taken and the point is then refused by the caller,
        // as it is neither a comma nor a closing bracket. If nothing was taken, the text is no
        // value at all.
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        return i_ > start;
    }
    const std::string& s_;
    std::size_t i_ = 0;
};

TEST_F(StubSimProgram, JsonIsWellFormedAndCarriesTheReport) {
    // The quotes and the closing backslash in the message are there to test escaping: in the JSON
    // they must come out as \" and \\, as the second case expects.
    std::string package =
        Write("setup.exe", Pack({.windows = "win10", .windowsMessage = "Say \"no\" to %USER%\\"}));
    // Arguments after "--" belong to the simulated stub, and one of them carries quotes that the
    // output must escape too. The second case is refused on NT 4 and so ends with 3, yet still
    // prints a full report.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> keys;
    } cases[] = {
        {{"--json", "--log", package, "--", "/s", "a \"b\""}, 0,
         {"\"stages\"", "\"variant\": 64", "\"box\": null", "\"tempPath\"", "\"start\"",
          "\"waited\": true", "\"deleted\": true", "\"exitCode\": 0", "\"outcome\"", "\"log\""}},
        {{"--json", "--windows", "nt4", package}, 3,
         {"\"box\": {\"kind\": \"windowsMessage\"",
          "\"text\": \"Say \\\"no\\\" to Windows NT 4\\\\\"", "\"start\": null",
          "\"windowsName\": \"Windows NT 4\""}},
        {{"--json", "--matrix", package}, 0, {"\"rows\"", "\"outcome\"", "\"silent\": true"}},
    };
    for (const Case& c : cases) {
        // Reads the second and third argument, so each case needs at least three.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        EXPECT_EQ(Run(c.args), c.exit) << err_.str();
        std::string json = out_.str();
        EXPECT_TRUE(JsonChecker(json).Valid()) << json;
        for (const std::string& key : c.keys) EXPECT_NE(json.find(key), std::string::npos) << key;
    }
}

TEST_F(StubSimProgram, ExtractWritesTheInstallerTheRunWrote) {
    std::string package = Write("setup.exe", Pack());
    // The folder is not created here, so the program has to do it.
    fs::path out = dir_ / "out";
    // One package and two bitnesses: the switch alone decides which installer is written. The
    // second run writes over the file of the first.
    for (const auto& [bitness, expected] :
         {std::pair<const char*, const Bytes*>{"--wow64", &kInstaller64}, {"--no-wow64", &kInstaller32}}) {
        ASSERT_EQ(Run({package, bitness, "--extract", out.string()}), stubsim::kExitStarts) << err_.str();
        std::ifstream in(out / "setup.exe", std::ios::binary);
        Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, *expected) << bitness;
        EXPECT_NE(out_.str().find("Extracted:"), std::string::npos);
    }
    // A run that writes no copy has nothing to extract.
    EXPECT_EQ(Run({package, "--windows", "6.4", "--extract", out.string()}), stubsim::kExitNoStart);
    // Windows 6.4 is refused even by a package packed for "all", so the run ends before a copy is
    // made.
    EXPECT_NE(err_.str().find("nothing to extract"), std::string::npos);
}

TEST_F(StubSimProgram, ExitCodesTellTheOutcome) {
    std::string good = Write("setup.exe", Pack());
    std::string refused = Write("refused.exe", Pack({.windows = "win10"}));
    std::string bare = Write("bare.exe", BareStub());
    // The cases cover outcomes of the run, files that cannot be read or written, and options that
    // are wrong or clash. In the last one the folder "no" does not exist, and the program must
    // report that and not create it.
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* message;  // in stderr, or "" for none expected
    } cases[] = {
        {{good}, stubsim::kExitStarts, ""},
        {{refused, "--windows", "win7"}, stubsim::kExitNoStart, ""},
        {{bare}, stubsim::kExitNoPackage, "carries no package"},
        {{"--matrix", bare}, stubsim::kExitNoPackage, "carries no package"},
        {{(dir_ / "missing.exe").string()}, stubsim::kExitFileError, "does not exist"},
        {{dir_.string()}, stubsim::kExitFileError, "is a folder"},
        {{}, stubsim::kExitUsage, "no package file"},
        {{good, "--bogus"}, stubsim::kExitUsage, "unknown option --bogus"},
        {{good, "--windows", "win3"}, stubsim::kExitUsage, "unknown Windows version"},
        {{good, "--windows"}, stubsim::kExitUsage, "needs a value"},
        {{good, "--codepage", "437"}, stubsim::kExitUsage, "1252 or 932"},
        {{good, "--wow64", "--no-wow64"}, stubsim::kExitUsage, "exclude each other"},
        {{good, "--json", "--json"}, stubsim::kExitUsage, "given twice"},
        {{good, "--matrix", "--windows", "winxp"}, stubsim::kExitUsage, "does not go with --matrix"},
        {{good, good}, stubsim::kExitUsage, "more than one package"},
        {{good, "--stub-path", "setup.exe"}, stubsim::kExitUsage, "full Windows path"},
        {{good, "--raw-command-line", "x", "--", "/s"}, stubsim::kExitUsage, "exclude each other"},
        {{good, "--html", (dir_ / "page.html").string()}, stubsim::kExitUsage, "--html goes with --matrix"},
        {{good, "--matrix", "--html", (dir_ / "no" / "page.html").string()}, stubsim::kExitFileError,
         "--html: cannot write"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(Run(c.args), c.exit);
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
        // A usage error goes to stderr alone, so nothing half-finished reaches a reader of stdout.
        if (c.exit == stubsim::kExitUsage) {
            EXPECT_TRUE(out_.str().empty());
        }
    }
}

TEST_F(StubSimProgram, TheMatrixPageIsWrittenBesideTheMatrixOfTheSameRun) {
    std::string package = Write("setup.exe", Pack({.windows = "win10"}));
    const std::string page = (dir_ / "matrix.html").string();
    // All three options in one run, so the page and the JSON must describe the same matrix.
    ASSERT_EQ(Run({"--matrix", "--json", "--html", page, package}), 0) << err_.str();
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html.find("<h1>setup.exe</h1>"), std::string::npos);
    EXPECT_NE(out_.str().find("\"rows\""), std::string::npos) << "stdout keeps the JSON matrix";
    // Every cell the JSON names is on the page, in the same order.
    std::vector<std::string> json, shown;
    for (std::size_t at = out_.str().find("\"outcome\": \""); at != std::string::npos;
         at = out_.str().find("\"outcome\": \"", at + 1)) {
        // The search text is 12 characters long, so this is the first character of the outcome,
        // which runs to the next quote.
        std::size_t from = at + 12;
        json.push_back(out_.str().substr(from, out_.str().find('"', from) - from));
    }
    for (std::size_t at = html.find(" title=\""); at != std::string::npos; at = html.find(" title=\"", at + 1)) {
        std::size_t from = at + 8;
        // A title holds the outcome on its first line and the detail below it, so cutting at the
        // line break leaves just the outcome to compare with the JSON.
        shown.push_back(html.substr(from, html.find('\n', from) - from));
    }
    // 18 gate rows, two bitnesses and four cells make 144. The package allows all of Windows 10,
    // so no edge rows are added.
    ASSERT_EQ(json.size(), 18u * 2 * 4);
    ASSERT_EQ(shown.size(), json.size());
    std::vector<std::string> byLine;  // the JSON's rows are per bitness; a page line holds both
    // r counts matrix rows of four cells and moves on by a pair. For r = 2 the indexes run from 8
    // to 15, the 32-bit and 64-bit cells of the second Windows version.
    for (std::size_t r = 0; r < json.size() / 4; r += 2)
        for (std::size_t k = 0; k < 8; ++k) byLine.push_back(json[4 * r + k]);
    EXPECT_EQ(shown, byLine);
}

TEST_F(StubSimProgram, TheRawCommandLineReachesTheStubUnchanged) {
    std::string package = Write("setup.exe", Pack());
    // The first word stands in the place of the program name and is not passed on. With --admin
    // the start is direct, so the whole command line can be read from one place in the output.
    ASSERT_EQ(Run({package, "--admin", "--raw-command-line", "setup a\"b c\"d \"\" /temp"}), 0);
    // "/temp" last puts the copy beside the stub, numbered; the quoted and
    // unquoted pieces join; the empty pair is no argument.
    EXPECT_NE(out_.str().find("command line: \"C:\\Users\\user\\Downloads\\setup2.exe\" "
                              "\"C:\\Users\\user\\Downloads\\setup.exe\" \"ab cd\" /temp\n"),
              std::string::npos)
        << out_.str();
}

TEST_F(StubSimProgram, AnAccountOfSystemShowsWhereItsCopyGoes) {
    std::string package = Write("setup.exe", Pack());
    struct Case {
        std::vector<std::string> options;
        const char* copy;
        bool openToPlanting;
    };
    // The system account gets SystemTemp on Windows 10 and 11, and falls back to C:\Windows\Temp
    // on Windows 7 or with --no-temppath2; only those fallbacks carry the remark. A folder given
    // to the stub with /temp wins over the account's own.
    const Case cases[] = {
        {{"--windows", "win11", "--account", "system"}, "C:\\Windows\\SystemTemp\\setup.exe", false},
        {{"--windows", "win10", "--account", "system"}, "C:\\Windows\\SystemTemp\\setup.exe", false},
        {{"--windows", "win10", "--account", "system", "--no-temppath2"},
         "C:\\Windows\\Temp\\setup.exe", true},
        {{"--windows", "win7", "--account", "system"}, "C:\\Windows\\Temp\\setup.exe", true},
        {{"--windows", "win11", "--account", "user"},
         "C:\\Users\\user\\AppData\\Local\\Temp\\setup.exe", false},
        {{"--windows", "win7", "--account", "system", "--", "/temp", "D:\\Deploy"},
         "D:\\Deploy\\setup.exe", false},
    };
    for (const Case& c : cases) {
        // The options of the case go last, because one of them contains "--" and everything after
        // that is handed to the stub.
        std::vector<std::string> args = {package, "--folder", "D:\\Deploy"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string what;
        for (const std::string& a : c.options) what += a + " ";
        ASSERT_EQ(Run(args), 0) << what << err_.str() << out_.str();
        EXPECT_NE(out_.str().find(std::string("Temp copy:  ") + c.copy + "\n"), std::string::npos)
            << what << out_.str();
        // Compares presence with the expected flag, so a remark that appears where it should not
        // fails just like a missing one.
        EXPECT_EQ(out_.str().find("open to planting") != std::string::npos, c.openToPlanting)
            << what << out_.str();
    }
    // An unknown account name is refused, and so is --admin combined with the system account.
    EXPECT_EQ(Run({package, "--account", "root"}), 2);
    EXPECT_EQ(Run({package, "--account", "system", "--admin"}), 2);
}

}  // namespace
