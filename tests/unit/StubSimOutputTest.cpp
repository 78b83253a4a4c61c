// stubsim's output forms: the matrix as one self-contained page.
#include <gtest/gtest.h>

#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;


// The page: one line per gate row, its 32-bit cells then its 64-bit ones,
// each with the class of its outcome and the detail as its title; nothing
// fetched from anywhere.
TEST(StubSimMatrix, ThePageShowsEveryCellInItsPlaceColouredByOutcome) {
    Bytes package = Pack({.windows = "win2000,winxp,vista,win7,win10", .elevation = 1});
    stubsim::Matrix matrix = stubsim::RunMatrix(package, Machine{});
    matrix.package = "setup <1>.exe";
    const std::string page = stubsim::FormatMatrixHtml(matrix);

    std::vector<std::pair<std::string, std::string>> cells;  // class, title
    for (std::size_t at = page.find("<td class=\"o-"); at != std::string::npos;
         at = page.find("<td class=\"o-", at + 1)) {
        std::size_t cls = at + 11, clsEnd = page.find('"', cls);
        std::size_t title = page.find("title=\"", clsEnd) + 7, titleEnd = page.find('"', title);
        cells.emplace_back(page.substr(cls, clsEnd - cls), page.substr(title, titleEnd - title));
    }
    ASSERT_EQ(cells.size(), matrix.rows.size() * 4);
    auto classOf = [](const std::string& outcome) {
        if (outcome.find("CreateProcessA") != std::string::npos) return "o-direct";
        if (outcome.starts_with("start ")) return "o-shell";
        if (outcome.starts_with("box: windows message")) return "o-windows";
        if (outcome.starts_with("box: bitness message")) return "o-bitness";
        if (outcome.starts_with("box: ")) return "o-fatal";
        return "o-other";
    };
    std::size_t line = 0;
    for (std::size_t r = 0; r < matrix.rows.size(); r += 2, ++line) {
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
    for (const char* outside : {"<script", "src=", "href=", "http", "url(", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

}  // namespace
