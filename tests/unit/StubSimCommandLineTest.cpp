// stubsim's command line: JSON output, --extract, the matrix page and the
// exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Internal.h"
#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;

namespace fs = std::filesystem;

// Runs the command line inside the test process. Each test gets a folder of its own, Write puts
// package files into it, and Run passes arguments to RunStubSim with string streams in place of
// stdout and stderr.
class StubSimProgram : public ::testing::Test {
protected:
    // The folder's name joins a random number and the test's name, so that parallel runs do not
    // delete each other's files.
    void SetUp() override {
        // Other builds may run the same test at the same time.
        dir_ = fs::temp_directory_path() /
               ("stubsim-test-" + std::to_string(std::random_device{}()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left under the same name; for a path that does not
        // exist, remove_all does nothing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Google Test calls this after a failed ASSERT as well, so the folder goes away in that case
    // too.
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the full path, ready to use as an argument. The stream is a temporary, closed at the
    // end of the statement, so the file is complete before the program opens it. Binary mode keeps
    // bytes of value 10 from becoming line breaks of two bytes on Windows.
    std::string Write(const std::string& name, const Bytes& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.string();
    }

    // Both streams are emptied first, so out_ and err_ hold the output of the latest run only.
    // Read what a run printed before starting the next.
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
    explicit JsonChecker(const std::string& s) : s_(s) {}
    // Exactly one value is allowed, with white space around it. Anything left over, as in "{} x",
    // stops i_ short of the end and fails.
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
    bool Value() {
        Space();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') return String();
        if (c == '{') {
            ++i_;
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
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        auto digits = [&] {
            std::size_t from = i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            return i_ > from;
        };
        if (!digits()) return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        return i_ > start;
    }
    const std::string& s_;
    std::size_t i_ = 0;
};

TEST_F(StubSimProgram, JsonIsWellFormedAndCarriesTheReport) {
    // The message has quotes, a placeholder and a backslash at its end, each of which needs care
    // on the way to JSON. The nt4 row expects %USER% replaced by "Windows NT 4", with the quotes
    // and the backslash escaped.
    std::string package =
        Write("setup.exe", Pack({.windows = "win10", .windowsMessage = "Say \"no\" to %USER%\\"}));
    std::string bare = Write("bare.exe", BareStub());
    struct Case {
        std::vector<std::string> args;
        int exit;
        // Pieces of the output as it is written, so spacing, escapes and the order of neighbouring
        // members count.
        std::vector<std::string> keys;
    } cases[] = {
        {{"--json", "--log", package, "--", "/s", "a \"b\""}, 0,
         {"\"stages\"", "\"variant\": 64", "\"box\": null", "\"tempPath\"", "\"start\"",
          "\"waited\": true", "\"deleted\": true", "\"exitCode\": 0", "\"outcome\"", "\"log\"",
          // The memory calls are in the log, each with the stage it serves.
          "{\"stage\": \"extract\", \"call\": \"HeapAlloc(", "\"call\": \"HeapFree(ptr)\""}},
        {{"--json", "--windows", "nt4", package}, 3,
         {"\"box\": {\"kind\": \"windowsMessage\"",
          "\"text\": \"Say \\\"no\\\" to Windows NT 4\\\\\"", "\"start\": null",
          "\"windowsName\": \"Windows NT 4\""}},
        {{"--json", "--matrix", package}, 0,
         {"\"rows\"", "\"outcome\"", "\"silent\": true",
          "\"cells\": [{\"administrator\": true, \"silent\": false, ",
          "}, {\"administrator\": false, \"silent\": true, "}},
        {{"--json", "--matrix", bare}, 4, {"\"noPackage\": true"}},
        {{"--json", "--log", bare}, 4, {"\"noPackage\": true", "\"kind\": \"DamagedPackage\""}},
        {{"--json", "--account", "administrator", package}, 0, {"\"outcome\": \"start 64 CreateProcessA\""}},
        {{"--json", "--no-iswow64process", package}, 0, {"32-bit without IsWow64Process"}},
        // An empty argument and one with a tab keep their place on the stub's line.
        {{"--json", package, "--", "", "a\tb"}, 0, {R"(setup.exe\" \"\" \"a\tb\"",)"}},
        // A platform brings the facts that go with it.
        {{"--json", "--platform", "1", package}, 0, {"32-bit without IsWow64Process"}},
        // The installer hears of the package by its share's name.
        {{"--json", "--stub-path", "Z:\\setup.exe", "--map-drive", "z=\\\\server\\share", package}, 0,
         {R"(\\\\server\\share\\setup.exe)"}},
    };
    for (const Case& c : cases) {
        // Uses the second and third argument, so a row needs at least three.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        EXPECT_EQ(Run(c.args), c.exit) << err_.str();
        std::string json = out_.str();
        EXPECT_TRUE(JsonChecker(json).Valid()) << json;
        for (const std::string& key : c.keys) EXPECT_NE(json.find(key), std::string::npos) << key;
    }
}

// The progress line goes to a terminal only; the output is the same either way.
TEST_F(StubSimProgram, NoProgressLineWhereStderrIsNoTerminal) {
    std::string package = Write("setup.exe", Pack());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--matrix", "--json", package}, {"--json", package}}) {
        out_.str("");
        err_.str("");
        // The last argument says whether stderr is a terminal. With false, err_ must stay empty;
        // with true only stdout is compared, which must match byte for byte.
        EXPECT_EQ(stubsim::RunStubSim(args, out_, err_, false), 0);
        EXPECT_EQ(err_.str(), "") << args[0];
        std::string plain = out_.str();
        out_.str("");
        EXPECT_EQ(stubsim::RunStubSim(args, out_, err_, true), 0);
        EXPECT_EQ(out_.str(), plain) << args[0];
    }
}

TEST_F(StubSimProgram, ExtractWritesTheInstallerTheRunWrote) {
    std::string package = Write("setup.exe", Pack());
    fs::path out = dir_ / "out";
    // Both runs extract into the same folder. The second must replace the setup.exe of the first,
    // or the 64-bit installer would still be read where the 32-bit one is expected.
    for (const auto& [bitness, expected] :
         {std::pair<const char*, const Bytes*>{"--wow64", &kInstaller64}, {"--no-wow64", &kInstaller32}}) {
        ASSERT_EQ(Run({package, bitness, "--extract", out.string()}), stubsim::kExitStarts) << err_.str();
        std::ifstream in(out / "setup.exe", std::ios::binary);
        // The extra parentheses around the first argument keep this a variable; without them it
        // would declare a function.
        Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, *expected) << bitness;
        EXPECT_NE(out_.str().find("Extracted:"), std::string::npos);
    }
    // A run that writes no copy has nothing to extract.
    EXPECT_EQ(Run({package, "--windows", "6.4", "--extract", out.string()}), stubsim::kExitNoStart);
    EXPECT_NE(err_.str().find("nothing to extract"), std::string::npos);
}

TEST_F(StubSimProgram, ExitCodesTellTheOutcome) {
    std::string good = Write("setup.exe", Pack());
    std::string refused = Write("refused.exe", Pack({.windows = "win10"}));
    std::string bare = Write("bare.exe", BareStub());
    // A file where --extract wants a folder.
    std::string blocker = Write("blocker", {1});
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
        // The matrix's workers' own option, to whoever types it.
        {{"--cells-worker=1:1"}, stubsim::kExitUsage, "unknown option --cells-worker"},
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
        {{"-h"}, 0, ""},
        {{"-"}, stubsim::kExitFileError, "does not exist"},  // a file's name, not an option
        {{good, "--json=yes"}, stubsim::kExitUsage, "--json takes no value"},
        {{good, "--admin", "--standard-user"}, stubsim::kExitUsage, "exclude each other"},
        {{good, "--matrix", "--log"}, stubsim::kExitUsage, "--log does not go with --matrix"},
        {{good, "--service-pack", "65535"}, stubsim::kExitStarts, ""},
        {{good, "--service-pack", "65536"}, stubsim::kExitUsage, "from 0 to 65535"},
        {{good, "--build", "0x1DB1"}, stubsim::kExitUsage, "--build wants a number from 0 to 4294967295, not \"0x1DB1\""},
        {{good, "--taken", "setup.exe", "--taken", "setup2.exe"}, stubsim::kExitStarts, ""},
        {{good, "--map-drive", "Z:\\\\server\\share"}, stubsim::kExitUsage, "LETTER="},
        {{good, "--extract", ""}, stubsim::kExitUsage, "--extract needs a folder"},
        {{good, "--extract", blocker}, stubsim::kExitFileError, "--extract: cannot write"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(Run(c.args), c.exit);
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
        if (c.exit == stubsim::kExitUsage) {
            EXPECT_TRUE(out_.str().empty());
        }
    }
}

// Every option the usage names is one the command line takes, with a value
// where the usage shows one; the options that set the machine, and --log and
// --extract, are refused beside --matrix, and those of the matrix alone
// without it.
TEST_F(StubSimProgram, EveryOptionOfTheUsageIsTakenAndKeepsItsPlaceBesideTheMatrix) {
    std::string good = Write("setup.exe", Pack());
    const std::map<std::string, std::string> sample = {
        {"--windows", "win7"},       {"--platform", "2"},          {"--service-pack", "1"},
        {"--build", "7601"},         {"--release-id", "1809"},      {"--account", "user"},
        {"--codepage", "1252"},      {"--temp", "C:\\T\\"},        {"--taken", "x.exe"},
        {"--folder", "C:\\F"},       {"--map-drive", "Z=\\\\s\\share"}, {"--installer-exit", "0"},
        {"--stub-path", "C:\\s.exe"}, {"--raw-command-line", "s.exe"}, {"--html", (dir_ / "p.html").string()},
        {"--extract", (dir_ / "x").string()}, {"--require-start", "win10"}};
    const std::set<std::string> notWithMatrix = {
        "--windows", "--platform", "--service-pack", "--build", "--version-query-fails", "--no-release-id",
        "--wow64", "--no-wow64", "--no-iswow64process", "--admin", "--standard-user", "--account",
        "--log", "--extract"};
    const std::set<std::string> matrixOnly = {"--html", "--fail-if-no-start", "--require-start"};

    ASSERT_EQ(Run({"--help"}), 0);
    std::istringstream usage(out_.str());
    std::set<std::string> named;
    for (std::string line; std::getline(usage, line);) {
        if (!line.starts_with("  --")) continue;
        // The left column, the words that begin before the help's column:
        // "--name WORD", or "--a | --b" for a pair.
        std::vector<std::string> column;
        for (std::size_t at = line.find_first_not_of(' '); at < 26 && at != std::string::npos;
             at = line.find_first_not_of(' ', at)) {
            std::size_t end = std::min(line.find(' ', at), line.size());
            column.push_back(line.substr(at, end - at));
            at = end;
        }
        for (std::size_t i = 0; i < column.size(); ++i) {
            const std::string option = column[i];
            if (!option.starts_with("--") || option == "--help") continue;
            named.insert(option);
            SCOPED_TRACE(option);
            const bool takesValue = i + 1 < column.size() && column[i + 1] != "|";
            std::vector<std::string> args = {good, option};
            if (takesValue) {
                ASSERT_TRUE(sample.count(option)) << "a sample value for the new option";
                args.push_back(sample.at(option));
                ++i;
            }
            std::vector<std::string> inMatrix = args;
            if (option != "--matrix") inMatrix.push_back("--matrix");
            EXPECT_EQ(stubsim::MatrixMachine(inMatrix).has_value(), !notWithMatrix.count(option));
            EXPECT_EQ(Run(args) == stubsim::kExitUsage, matrixOnly.count(option) != 0) << err_.str();
            if (matrixOnly.count(option)) {
                EXPECT_NE(err_.str().find(option + " goes with --matrix"), std::string::npos) << err_.str();
            }
        }
    }
    for (const std::set<std::string>* set : {&notWithMatrix, &matrixOnly})
        for (const std::string& option : *set) EXPECT_TRUE(named.count(option)) << option << " in the usage";
}

// Where the output cannot go, nothing is run: the line comes at once, and
// stdout stays empty.
TEST_F(StubSimProgram, OutputPathsAreCheckedBeforeTheRun) {
    std::string good = Write("setup.exe", Pack());
    std::string blocker = Write("blocker", {1});
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{good, "--matrix", "--html", (dir_ / "no" / "page.html").string()}, "--html: cannot write"},
        {{good, "--matrix", "--html", dir_.string()}, "--html: cannot write"},
        {{good, "--matrix", "--html", (dir_ / "blocker" / "page.html").string()}, "--html: cannot write"},
        {{good, "--extract", blocker}, "--extract: cannot write into"},
        {{good, "--extract", (dir_ / "blocker" / "deeper").string()}, "--extract: cannot write into"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        EXPECT_EQ(Run(c.args), stubsim::kExitFileError);
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
        EXPECT_EQ(out_.str(), "") << "nothing was run";
    }
    // A folder that does not exist yet is made where it can be.
    fs::path made = dir_ / "new" / "folder";
    EXPECT_EQ(Run({good, "--extract", made.string()}), stubsim::kExitStarts) << err_.str();
    EXPECT_TRUE(fs::is_regular_file(made / "setup.exe")) << "the copy's own name";
}

// What a build can test of a matrix: that some allowed Windows starts the
// installer, or that named ones do in every cell.
TEST_F(StubSimProgram, TheMatrixFailsABuildWhereStartsAreMissing) {
    std::string all = Write("all.exe", Pack());
    std::string only64 = Write("only64.exe", Pack({.with32 = false, .windows = "win7,win10"}));
    // Every cell that passes the gate runs out of memory for the decoder.
    stubpack::PackageInputs in{StubWithManifest(ProductManifest()), kInstaller32, std::nullopt};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.setBeforeCrc.push_back(stubpack::ParseFieldOverride("lzmaProps=5DFFFFFF7F"));
    std::string none = Write("none.exe", stubpack::BuildPackage(in, o).file);
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* message;  // in stderr, or "" for none expected
    } cases[] = {
        {{"--matrix", all}, 0, ""},
        {{"--matrix", none}, 0, ""},
        {{"--matrix", "--fail-if-no-start", all}, 0, ""},
        {{"--matrix", "--fail-if-no-start", only64}, 0, ""},
        {{"--matrix", "--fail-if-no-start", none}, stubsim::kExitNoStart, "no Windows of the matrix"},
        {{"--matrix", "--require-start", "win7,win10", all}, 0, ""},
        {{"--matrix", "--require-start", "win7:64,win10:64", only64}, 0, ""},
        {{"--matrix", "--require-start", "win10", only64}, stubsim::kExitNoStart,
         "win10 would not start the installer in 4 of 8 cells (Windows 10 ReleaseId 2009 32-bit"},
        {{"--matrix", "--require-start", "winxp:64", only64}, stubsim::kExitNoStart,
         "winxp:64 would not start the installer in 4 of 4 cells"},
        {{"--matrix", "--require-start", "win2000", all}, 0, ""},
        {{"--matrix", "--require-start", "win11", all}, stubsim::kExitUsage, "not \"win11\""},
        {{"--matrix", "--require-start", "win7:16", all}, stubsim::kExitUsage, "32 or 64"},
        {{"--matrix", "--require-start", "", all}, stubsim::kExitUsage, "not \"\""},
        {{"--fail-if-no-start", all}, stubsim::kExitUsage, "goes with --matrix"},
        {{"--require-start", "win7", all}, stubsim::kExitUsage, "goes with --matrix"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(Run(c.args), c.exit);
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
        if (c.exit != stubsim::kExitUsage) {
            EXPECT_NE(out_.str().find("Windows 7"), std::string::npos) << "the matrix is shown";
        }
    }
}

TEST_F(StubSimProgram, TheMatrixPageIsWrittenBesideTheMatrixOfTheSameRun) {
    std::string package = Write("setup.exe", Pack({.windows = "win10"}));
    const std::string page = (dir_ / "matrix.html").string();
    ASSERT_EQ(Run({"--matrix", "--json", "--html", page, package}), 0) << err_.str();
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html.find("<h1>setup.exe</h1>"), std::string::npos);
    EXPECT_NE(out_.str().find("\"rows\""), std::string::npos) << "stdout keeps the JSON matrix";
    // Every cell the JSON names is on the page, in the same order.
    std::vector<std::string> json, shown;
    // Collects the text after each "outcome": " marker, which is 12 characters long, up to the
    // next quote. For the cell texts below the marker is 8 characters long, and the outcome is the
    // first line of the title.
    for (std::size_t at = out_.str().find("\"outcome\": \""); at != std::string::npos;
         at = out_.str().find("\"outcome\": \"", at + 1)) {
        std::size_t from = at + 12;
        json.push_back(out_.str().substr(from, out_.str().find('"', from) - from));
    }
    for (std::size_t at = html.find(" title=\""); at != std::string::npos; at = html.find(" title=\"", at + 1)) {
        std::size_t from = at + 8;
        shown.push_back(html.substr(from, html.find('\n', from) - from));
    }
    // 18 Windows versions, each with 2 bitnesses, and 4 cells for administrator or not and silent
    // or not: 144. A new version in the matrix changes the 18.
    ASSERT_EQ(json.size(), 18u * 2 * 4);
    ASSERT_EQ(shown.size(), json.size());
    std::vector<std::string> byLine;  // the JSON's rows are per bitness; a page line holds both
    // A step of two rows with eight cells: r = 0 takes json[0] to json[7], both bitnesses of the
    // first version, r = 2 takes json[8] to json[15], and so on.
    for (std::size_t r = 0; r < json.size() / 4; r += 2)
        for (std::size_t k = 0; k < 8; ++k) byLine.push_back(json[4 * r + k]);
    EXPECT_EQ(shown, byLine);
}

TEST_F(StubSimProgram, TheRawCommandLineReachesTheStubUnchanged) {
    std::string package = Write("setup.exe", Pack());
    ASSERT_EQ(Run({package, "--admin", "--raw-command-line", "setup a\"b c\"d \"\" /temp"}), 0);
    // "/temp" last puts the copy's folder beside the stub; the quoted and
    // unquoted pieces join; the empty pair is no argument.
    EXPECT_NE(out_.str().find("command line: \"C:\\Users\\user\\Downloads\\" + std::string(kSimCopyFolder) +
                              "setup.exe\" "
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
    const Case cases[] = {
        {{"--windows", "win11", "--account", "system"}, "C:\\Windows\\SystemTemp\\setup.exe", false},
        {{"--windows", "win10", "--account", "system"}, "C:\\Windows\\SystemTemp\\setup.exe", false},
        {{"--windows", "win10", "--account", "system", "--no-temppath2"},
         "C:\\Windows\\Temp\\setup.exe", true},
        {{"--windows", "win7", "--account", "system"}, "C:\\Windows\\Temp\\setup.exe", true},
        // GetTempPath2A came with Windows 10 1607, build 14393.
        {{"--windows", "win10", "--build", "10240", "--account", "system"},
         "C:\\Windows\\Temp\\setup.exe", true},
        {{"--windows", "win10", "--build", "14393", "--account", "system"},
         "C:\\Windows\\SystemTemp\\setup.exe", false},
        {{"--windows", "win11", "--account", "user"},
         "C:\\Users\\user\\AppData\\Local\\Temp\\setup.exe", false},
        {{"--windows", "win7", "--account", "system", "--", "/temp", "D:\\Deploy"},
         "D:\\Deploy\\setup.exe", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {package, "--folder", "D:\\Deploy"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string what;
        for (const std::string& a : c.options) what += a + " ";
        ASSERT_EQ(Run(args), 0) << what << err_.str() << out_.str();
        std::string copy = c.copy;
        copy.insert(copy.rfind('\\') + 1, kSimCopyFolder);
        EXPECT_NE(out_.str().find("Temp copy:  " + copy + "\n"), std::string::npos)
            << what << out_.str();
        EXPECT_EQ(out_.str().find("open to planting") != std::string::npos, c.openToPlanting)
            << what << out_.str();
    }
    EXPECT_EQ(Run({package, "--account", "root"}), 2);
    EXPECT_EQ(Run({package, "--account", "system", "--admin"}), 2);
}

}  // namespace
