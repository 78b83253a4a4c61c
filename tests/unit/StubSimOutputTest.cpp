// stubsim's output forms: the matrix as one self-contained page.
#include <gtest/gtest.h>

#include <functional>

#include "StubSimFixture.h"
#include "package/StubTypes.h"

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
    // A cell's words leave out what its colour and its row say; a title's
    // quotes do not end it.
    EXPECT_NE(page.find("\">windows message <b>1654</b></td>"), std::string::npos);
    EXPECT_NE(page.find("\">32 CreateProcessA <b>0</b></td>"), std::string::npos);
    EXPECT_NE(page.find("\nexit code 1654\""), std::string::npos) << "each cell's code in its title";
    EXPECT_NE(page.find("\nCreateProcessA &quot;C:\\Users\\"), std::string::npos);
    EXPECT_EQ(page.find("carries no package"), std::string::npos);
    stubsim::Matrix bare = stubsim::RunMatrix(BareStub(), Machine{});
    EXPECT_NE(stubsim::FormatMatrixHtml(bare).find("<p>The file carries no package"), std::string::npos);
}

// For options that PackageKind has no field for. The caller's function runs after the defaults are
// in place, so it names just what differs. The package holds the 32-bit installer alone.
Bytes WithOptions(const std::function<void(stubpack::PackOptions&)>& set) {
    stubpack::PackageInputs in{StubWithManifest(ProductManifest()), kInstaller32, std::nullopt};
    stubpack::PackOptions o = stubpack::DefaultPackOptions();
    set(o);
    return stubpack::BuildPackage(in, o).file;
}

// What the text and the JSON of one run say of its end: the machine, the
// stages by number, the installer's size, the wait, the deletion, the copy
// left on disk, an abnormal end, a file with no package, the box's kind and
// a control character in its text.
TEST(StubSimOutput, TheTextAndTheJsonSayHowTheRunEnded) {
    const std::string installer64 = std::to_string(kInstaller64.size());
    const std::string noMemory = std::to_string(stub::StatusNoMemory) + " (abnormal end)\n";
    const struct {
        const char* what;
        std::function<Bytes()> package;
        std::function<void(Machine&)> machine;
        // Each text part begins a line; the JSON parts lie anywhere.
        std::vector<std::string> text, json;
    } cases[] = {
        {"a run that waits and deletes its copy", [] { return Pack(); }, [](Machine&) {},
         {"   1 open package           ok", "  12 launch installer       ok",
          "  installer:    " + installer64 + " bytes\n", "Wait:       until the installer ends\n",
          "Delete:     the temporary copy\n", "Left:       nothing on disk\n", "Exit code:  0 (the installer's)\n"},
         {"\"waited\": true,", "\"deleted\": true,", "\"copyLeftOnDisk\": false,",
          "\"detached\": false,", "\"abnormalEnd\": false,", "\"noPackage\": false,",
          "\"windowsName\": null,", "\"installerSize\": " + installer64 + "}", "\"moves\": 0,"}},
        {"a detached installer", [] { return Pack({.detached = true}); },
         [](Machine& m) { m.administrator = true; },
         {"Wait:       none (detached)\n", "Delete:     nothing\n",
          "Left:       the temporary copy stays on disk\n"},
         {"\"waited\": false,", "\"deleted\": false,", "\"copyLeftOnDisk\": true,",
          "\"detached\": true,"}},
        {"a dictionary larger than the machine gives",
         [] {
             return WithOptions([](stubpack::PackOptions& o) {
                 o.setBeforeCrc.push_back(stubpack::ParseFieldOverride("lzmaProps=5DFFFFFF7F"));
             });
         },
         [](Machine&) {}, {"Exit code:  " + noMemory, "Start:      none\n"},
         {"\"abnormalEnd\": true,", "\"start\": null,"}},
        {"the installer's own exit code, passed on", [] { return Pack(); },
         [](Machine& m) { m.installerExit = 3010; }, {"Exit code:  3010 (the installer's)\n"},
         {"\"exitCode\": 3010,"}},
        {"a download cut short where nobody sees a box",
         [] {
             Bytes b = Pack();
             b.pop_back();
             return b;
         },
         [](Machine& m) { m.noDesktop = true; },
         {"Box:        none\n", "Exit code:  38 (ERROR_HANDLE_EOF: the package is cut short)\n",
          "Outcome:    no box, exit code 38\n"},
         {"\"box\": null,", "\"exitCode\": 38,"}},
        {"a file with no package", BareStub, [](Machine&) {}, {"Temp copy:  none\n"},
         {"\"noPackage\": true,", "\"tempPath\": null,"}},
        {"Windows 95", [] { return Pack(); }, [](Machine& m) { stubsim::SetWindows(m, "win95"); },
         {}, {"(4.0 build 950, platform 1), 32-bit without IsWow64Process"}},
        {"Windows XP", [] { return Pack(); }, [](Machine& m) { stubsim::SetWindows(m, "winxp"); },
         {}, {", service pack 3), 32-bit, standard user"}},
        {"Windows 11", [] { return Pack(); }, [](Machine& m) { stubsim::SetWindows(m, "win11"); },
         {}, {"(10.0 build 22000, platform 2), ReleaseId"}},
        {"Windows 10.1", [] { return Pack(); }, [](Machine& m) { stubsim::SetWindows(m, "10.1"); },
         {}, {", platform 2), 64-bit (WOW64), standard user"}},
        {"a 64-bit package on 32-bit Windows", [] { return Pack({.with32 = false}); },
         [](Machine& m) { m.wow64 = false; }, {"Box:        bitnessMessage\n"},
         {"\"box\": {\"kind\": \"bitnessMessage\""}},
        {"a control character in the Windows message",
         [] { return Pack({.windows = "win10", .windowsMessage = "a\x1F" "b %USER%"}); },
         [](Machine& m) { stubsim::SetWindows(m, "win7"); }, {},
         {"\"text\": \"a\\u001Fb Windows 7\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m;
        c.machine(m);
        Report r = stubsim::Simulate(c.package(), m);
        const std::string text = "\n" + stubsim::FormatText(r, false);
        for (const std::string& part : c.text)
            EXPECT_NE(text.find("\n" + part), std::string::npos) << part << text;
        const std::string json = stubsim::FormatJson(r, true);
        for (const std::string& part : c.json)
            EXPECT_NE(json.find(part), std::string::npos) << part;
    }
}

}  // namespace

namespace {

// Every code of the stub's own is explained, as the README's table does.
TEST(StubSimOutput, TheStubsOwnCodesAreExplained) {
    const std::pair<std::uint32_t, const char*> codes[] = {
        {577, "577 (ERROR_INVALID_IMAGE_HASH:"}, {145, "145 (ERROR_DIR_NOT_EMPTY:"},
        {23, "23 (ERROR_CRC:"}, {5, "5 (the error of the Windows call that failed)"}};
    for (const auto& [code, said] : codes) {
        stubsim::Report r;
        r.exited = true;
        r.exitCode = code;
        EXPECT_EQ(r.ExitCodeText().rfind(said, 0), 0u) << r.ExitCodeText();
    }
}

}  // namespace
