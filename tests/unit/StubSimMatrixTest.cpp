// stubsim's matrix over the version gate, 32/64-bit, administrator or not,
// silent or not.
#include <gtest/gtest.h>

#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;

// Runs packages over the whole matrix of machines and checks single cells, the rows themselves and
// the printed forms. A test builds a package, hands it to RunMatrix with a base machine, and picks
// rows by Windows name and bitness. The lookup gives the first match as a pointer into the matrix,
// or null, so the matrix has to stay alive while a row is in use. Later tests repeat runs with
// several workers, where the order of cells must not depend on which one finishes first.
const stubsim::MatrixRow* RowOf(const stubsim::Matrix& m, const std::string& windows, int bits) {
    for (const auto& row : m.rows)
        if (row.windows == windows && row.bits == bits) return &row;
    return nullptr;
}

TEST(StubSimMatrix, CoversEveryGateRowWithTheExpectedCells) {
    // The list skips Windows 8 and 8.1, so refusals turn up between allowed versions. With no
    // 64-bit installer in the package, the 64-bit rows start the 32-bit one.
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
            // 18 names at two widths make 36 lookups. The assertion stops the test before a
            // missing row is dereferenced.
            const stubsim::MatrixRow* row = RowOf(matrix, windows, bits);
            ASSERT_TRUE(row) << windows << " " << bits;
            EXPECT_EQ(row->cells.size(), 4u);
        }

    struct Expect {
        const char* windows;
        int bits;
        std::vector<std::string> cells;  // admin, admin /s, user, user /s
    };
    const std::string refusedNt4 = "box: windows message (Windows NT 4)";
    // A refused row reads the same in its four cells because the version gate ends the run before
    // rights or silence matter. On Windows 7 the two administrator cells start directly, while the
    // standard user's go through the shell: without elevation when a prompt may still come from
    // the installer, with runas when silent.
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
        {"Windows 2000 SP0", 32, std::vector<std::string>(4, "box: windows message (Windows 2000 (no Service Pack))")},
    };
    for (const Expect& e : expected) {
        const stubsim::MatrixRow* row = RowOf(matrix, e.windows, e.bits);
        ASSERT_TRUE(row) << e.windows;
        for (std::size_t i = 0; i < e.cells.size(); ++i)
            EXPECT_EQ(row->cells[i].outcome, e.cells[i]) << e.windows << " " << e.bits << " cell " << i;
    }

    std::string text = stubsim::FormatMatrixText(matrix);
    EXPECT_NE(text.find("start 32 shell runas"), std::string::npos);

    // A raw command line is made silent as the arguments are.
    Machine raw;
    // The line holds the path alone, with no switch. The last cell, a silent standard user, can
    // show runas only if the matrix adds the silent switch to this raw line too.
    raw.rawCommandLine = "\"C:\\Users\\user\\Downloads\\setup.exe\"";
    stubsim::Matrix rawMatrix = stubsim::RunMatrix(package, raw);
    const stubsim::MatrixRow* seven = RowOf(rawMatrix, "Windows 7", 32);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->cells[3].outcome, "start 32 shell runas");
    // Two blanks after the widest of a column, "Windows 10 ReleaseId 2009".
    EXPECT_TRUE(text.starts_with("Windows" + std::string(20, ' ') + "bits  admin")) << text;
    // The first column is 27 wide: 25 for the longest name and two blanks. "Windows 7" has 9
    // characters and so gets 18 blanks; "32" gets four to fill the six of the "bits" column.
    EXPECT_NE(text.find("\nWindows 7" + std::string(18, ' ') + "32    start 32 CreateProcessA"),
              std::string::npos)
        << text;
}

TEST(StubSimMatrix, APackageThatNarrowsWindows10GetsRowsAtTheEdges) {
    stubpack::PackageInputs in{Bytes(1024, 0), kInstaller32, std::nullopt};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList("win10");
    // Each bound brings its own row and the one just outside it: 1808 and 1809 at the lower end,
    // 1909 and 1910 at the upper. Release 2009 has its row anyway and is now refused.
    o.win10MinRelease = 1809;
    o.win10MaxRelease = 1909;
    stubsim::Matrix matrix = stubsim::RunMatrix(stubpack::BuildPackage(in, o).file, Machine{});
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
        EXPECT_EQ(row->cells[0].outcome, e.adminCell) << e.windows;
    }

    // Only the newest release narrowed, to the one the matrix has already:
    // an edge above it, and that release's row once.
    o.win10MinRelease = 0;
    o.win10MaxRelease = 2009;
    stubsim::Matrix upTo = stubsim::RunMatrix(stubpack::BuildPackage(in, o).file, Machine{});
    EXPECT_TRUE(RowOf(upTo, "Windows 10 ReleaseId 2010", 32));
    std::size_t rows2009 = 0;
    // The comparison counts as 0 or 1. Two is the right sum, one row for 32-bit and one for
    // 64-bit; a duplicated edge would make it four.
    for (const auto& row : upTo.rows) rows2009 += row.windows == "Windows 10 ReleaseId 2009";
    EXPECT_EQ(rows2009, 2u);
}

}  // namespace

// Side by side, every cell is the serial run's, in its place; progress hears
// of every cell once, counting up.
TEST(StubSimMatrix, CellsSideBySideGiveTheSerialMatrix) {
    Bytes package = Pack({.windows = "win2000,winxp,vista,win7,win10", .elevation = 1});
    stubsim::Matrix serial =
        stubsim::RunMatrix(package, Machine{}, {.workers = 1, .progress = {}, .commandLine = {}, .lap = {}, .timeLeft = {}});
    std::vector<std::size_t> heard;
    std::size_t total = 0;
    stubsim::Matrix parallel = stubsim::RunMatrix(
        package, Machine{}, {.workers = 4, .progress = [&](std::size_t done, std::size_t all) {
                                 if (heard.empty() || heard.back() != done) heard.push_back(done);
                                 total = all;
                             },
                             .commandLine = {}, .lap = {}, .timeLeft = {}});
    EXPECT_EQ(stubsim::FormatMatrixJson(parallel), stubsim::FormatMatrixJson(serial));
    EXPECT_EQ(stubsim::FormatMatrixText(parallel), stubsim::FormatMatrixText(serial));
    EXPECT_EQ(stubsim::FormatMatrixHtml(parallel), stubsim::FormatMatrixHtml(serial));
    ASSERT_EQ(total, serial.rows.size() * 4);
    ASSERT_EQ(heard.size(), total);
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], i + 1);
}

// A package whose dictionary asks for more than the machine gives: every cell
// that reaches the extraction ends as the stub would, abnormally and with no
// box, side by side as in series, and the matrix is whole.
TEST(StubSimMatrix, ACellThatCannotGetItsMemoryEndsAbnormally) {
    stubpack::PackageInputs in{StubWithManifest(ProductManifest()), kInstaller32, std::nullopt};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    o.supportedWindows = stubpack::ParseWindowsList("win10");
    o.setBeforeCrc.push_back(stubpack::ParseFieldOverride("lzmaProps=5DFFFFFF7F"));
    Bytes package = stubpack::BuildPackage(in, o).file;
    for (unsigned workers : {1u, 4u}) {
        stubsim::Matrix m = stubsim::RunMatrix(
            package, Machine{}, {.workers = workers, .progress = {}, .commandLine = {}, .lap = {}, .timeLeft = {}});
        const stubsim::MatrixRow* row = RowOf(m, "Windows 10 ReleaseId 2009", 64);
        ASSERT_TRUE(row) << workers;
        for (const auto& cell : row->cells)
            EXPECT_EQ(cell.outcome, "out of memory") << workers;
        EXPECT_EQ(RowOf(m, "Windows 7", 64)->cells[0].outcome, "box: windows message (Windows 7)");
    }
}
