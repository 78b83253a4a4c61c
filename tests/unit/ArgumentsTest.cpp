// Splitting of raw command lines, argument look-up and switch comparison.
#include "Fixture.h"
#include "sim/SimCodePages.h"

namespace stub::test {
namespace {

struct SplitCase {
    const char* description;
    const char* commandLine;
    u32 codePage;
    std::vector<std::string> arguments;  // 1..N
    // Windows 10, where the process speaks the manifest's UTF-8 and CharNextA
    // here steps by the machine's page all the same.
    bool utf8Process = false;
};

const SplitCase kSplitCases[] = {
    {"program name only", "setup.exe", 1252, {}},
    {"quoted program name with a space", "\"C:\\My Folder\\setup.exe\" x", 1252, {"x"}},
    {"unquoted program name splits at its space", "C:\\My Folder\\setup.exe x", 1252,
     {"Folder\\setup.exe", "x"}},
    {"plain arguments", "p a bb ccc", 1252, {"a", "bb", "ccc"}},
    {"quoted and unquoted pieces join", "p a\"b c\"d", 1252, {"ab cd"}},
    {"quoted folder ending in a backslash", "p \"C:\\My Folder\\\" next", 1252,
     {"C:\\My Folder\\", "next"}},
    {"empty quote pair between separators yields nothing", "p a \"\" b", 1252, {"a", "b"}},
    {"empty quote pair at the end", "p a \"\"", 1252, {"a"}},
    {"lone quote at the end", "p a \"", 1252, {"a"}},
    {"backslash does not escape a quote", "p a\\\"b c\"", 1252, {"a\\b c"}},
    {"every control byte separates", "p \t a\r\n\x01 b\x1f", 1252, {"a", "b"}},
    {"unclosed quote runs to the end", "p \"unclosed arg  x", 1252, {"unclosed arg  x"}},
    {"empty pair inside an argument", "p a\"\"b", 1252, {"ab"}},
    {"two empty pairs alone", "p \"\"\"\"", 1252, {}},
    {"three quotes open a stretch of nothing", "p \"\"\" x", 1252, {" x"}},
    {"bytes from 128 up belong to arguments", "p \xe9t\xe9 \xa0", 1252, {"\xe9t\xe9", "\xa0"}},
    {"double-byte character swallows a space", "p \x81 x", 932, {"\x81 x"}},
    {"same bytes single-byte", "p \x81 x", 1252, {"\x81", "x"}},
    {"double-byte character swallows a quote", "p \"\x81\" b", 932, {"\x81\" b"}},
    {"lead byte right before the end", "p a\x81", 932, {"a\x81"}},
    {"quoted program name runs on to the next separator", "\"C:\\Downloads\\setup.exe\"/s", 1252,
     {}},
    {"empty pair inside the program name", "set\"\"up.exe x", 1252, {"x"}},
    {"empty pair inside a quoted program name", "\"C:\\My \"\"Folder\\setup.exe\" x", 1252, {"x"}},
    {"switches stay arguments", "p /temp \"D:\\my files\" /S", 1252,
     {"/temp", "D:\\my files", "/S"}},
    // い is E3 81 84 in UTF-8 and ド E3 83 89. Stepped by page 932, E3 81 and
    // E3 83 are pairs, and 84 and 89 lead bytes that would take the separator
    // or quote after them.
    {"machine 932, process 65001: a space after a 932 lead byte separates", "p \xe3\x81\x84 x", 932,
     {"\xe3\x81\x84", "x"}, true},
    {"machine 932, process 65001: a quote after a 932 lead byte closes", "p \"\xe3\x81\x84\" b",
     932, {"\xe3\x81\x84", "b"}, true},
    {"machine 932, process 65001: a tab after a 932 lead byte separates",
     "p \xe3\x83\x89\tx", 932, {"\xe3\x83\x89", "x"}, true},
    {"machine 932, process 65001: a quoted program name ending in a 932 lead byte",
     "\"C:\\\xe3\x81\x84\" /s", 932, {"/s"}, true},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.description; }

class SplitTest : public SimTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, GivesTheArguments) {
    const SplitCase& c = GetParam();
    machine.commandLine = c.commandLine;
    machine.commandLineAsBytes = true;
    machine.codePage = c.codePage;
    // Before Windows 10 1903 the process speaks the machine's own code page.
    machine.SetVersion(c.utf8Process ? 10 : 6, c.utf8Process ? 0 : 1);
    machine.charNextUsesMachineCodePage = true;
    std::vector<std::string> got;
    for (i32 i = 1; i <= ArgumentCount(); ++i) got.push_back(ArgumentAt(i).CStr());
    EXPECT_EQ(got, c.arguments) << c.description;
    EXPECT_STREQ(ArgumentAt(ArgumentCount() + 1).CStr(), "") << c.description;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SplitTest, ::testing::ValuesIn(kSplitCases));

TEST_F(SimTest, NextArgumentStopsOnTheSeparatorBehindIt) {
    machine.commandLine = "x";
    const char* line = "  \"a b\"c  d";
    const char* p = line;
    EXPECT_STREQ(NextArgument(p).CStr(), "a bc");
    EXPECT_EQ(p, line + 8);
    EXPECT_STREQ(NextArgument(p).CStr(), "d");
    EXPECT_EQ(*p, '\0');
    EXPECT_STREQ(NextArgument(p).CStr(), "");
}

TEST_F(SimTest, ArgumentZeroIsTheModulePathAskedAfresh) {
    machine.modulePath = "C:\\Downloads\\setup.exe";
    machine.commandLine = "other.exe a";
    EXPECT_STREQ(ArgumentAt(0).CStr(), "C:\\Downloads\\setup.exe");
    ArgumentAt(0);
    EXPECT_EQ(machine.Count("GetModuleFileNameA"), 2u);
}

struct ModulePathCase {
    const char* description;
    u32 machinePage;        // the machine's own code page
    bool windows10;         // the process speaks the manifest's UTF-8; else Windows 7
    const char* character;  // the path's characters, in UTF-8; "a" makes C:\...\x.exe
    u32 pathLength;         // characters of the module's path
    bool cutWithoutNul;     // Windows XP's form of a cut name; Vista's ends in a NUL
    u32 expected;           // bytes of argument 0: always the path's first ones
};

// Under UTF-8 a character of the Basic Multilingual Plane takes up to three
// bytes, so the buffer holds 260 of them and a NUL; under every other code
// page it keeps its 261 bytes.
const ModulePathCase kModulePathCases[] = {
    {"259 characters", 1252, false, "a", 259, false, 259},
    {"260 characters come back whole", 1252, false, "a", 260, false, 260},
    {"260 characters come back whole, Windows XP", 1252, false, "a", 260, true, 260},
    {"261 characters, Windows XP: the full buffer without a NUL", 1252, false, "a", 261, true, 261},
    {"261 characters, Vista: cut before the NUL in the last place", 1252, false, "a", 261, false,
     260},
    {"300 characters, Windows XP", 1252, false, "a", 300, true, 261},
    {"300 characters, Vista", 1252, false, "a", 300, false, 260},
    {"932: 127 characters of two bytes come back whole", 932, false, "表", 127, false, 254},
    {"932: 131 characters of two bytes are cut at 261 bytes", 932, false, "表", 131, false, 260},
    {"65001: 259 characters of three bytes", 1252, true, "表", 259, false, 777},
    {"65001: 260 characters of three bytes come back whole", 1252, true, "表", 260, false, 780},
    {"65001: 261 characters of three bytes, cut before the NUL in the last place", 1252, true,
     "表", 261, false, 780},
    {"65001: 261 characters of three bytes, the full buffer without a NUL", 1252, true, "表", 261,
     true, 781},
    {"65001: 300 characters of two bytes come back whole", 1252, true, "é", 300, false, 600},
    {"machine 932, process 65001: 261 characters of three bytes", 932, true, "表", 261, false,
     780},
};

class ModulePathTest : public SimTest, public ::testing::WithParamInterface<ModulePathCase> {};

// The host build runs with AddressSanitizer: a read past the buffer, looking
// for a NUL that XP's form does not have, fails the test.
TEST_P(ModulePathTest, ArgumentZeroIsWhatFitsInTheBuffer) {
    const ModulePathCase& c = GetParam();
    std::string path;
    u32 characters = c.pathLength;
    if (std::string(c.character) == "a") {
        path = "C:\\";
        for (u32 i = 3; i + 4 < c.pathLength; ++i) path += char('a' + i % 26);
        path += ".exe";
        ASSERT_EQ(path.size(), c.pathLength);
    } else {
        for (u32 i = 0; i < characters; ++i) path += c.character;
    }
    machine.codePage = c.machinePage;
    machine.SetVersion(c.windows10 ? 10 : 6, c.windows10 ? 0 : 1);
    machine.modulePath = path;
    machine.moduleNameCutWithoutNul = c.cutWithoutNul;
    // The path as the process's code page spells it.
    std::u16string wide = sim::codepages::FromUtf8(path);
    std::string ansi;
    bool usedDefault = false;
    sim::codepages::Encode(machine.ProcessCodePage(), reinterpret_cast<const u16*>(wide.data()),
                           wide.size(), '?', ansi, usedDefault);
    ASSERT_FALSE(usedDefault) << c.description;
    AnsiString a = ArgumentAt(0);
    EXPECT_EQ(std::string(a.CStr(), a.Length()), ansi.substr(0, c.expected)) << c.description;
}

INSTANTIATE_TEST_SUITE_P(ModulePaths, ModulePathTest, ::testing::ValuesIn(kModulePathCases));

TEST_F(SimTest, FailedModuleQueryGivesAnEmptyArgumentZero) {
    machine.FailAt("GetModuleFileNameA", 1);
    EXPECT_STREQ(ArgumentAt(0).CStr(), "");
}

TEST(SameTextAscii, FoldsOnlyAsciiLetters) {
    struct Row {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"/temp", "/TEMP", true}, {"/Silent", "/sILENT", true}, {"", "", true},
        {"/s", "/silent", false}, {"/temp", "/temp ", false}, {"\xc9", "\xe9", false},
        {"\xe9", "\xe9", true},   {"[", "{", false},          {"azAZ", "AZaz", true},
        {"`@", "@`", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SameTextAscii(r.a, TextLength(r.a), r.b, TextLength(r.b)), r.same)
            << r.a << " / " << r.b;
    }
    EXPECT_EQ(UpperAscii('z'), 'Z');
    EXPECT_EQ(UpperAscii('\xe9'), '\xe9');
}

struct SwitchCase {
    const char* arguments;
    i32 exact32;     // index of "/32", 0 if absent
    i32 tempIndex;   // FindSwitchIgnoreCase("/temp")
    bool silent;
};

const SwitchCase kSwitchCases[] = {
    {"", 0, 0, false},
    {"/32 x /32", 3, 0, false},
    {"/temp /32", 2, 1, false},
    {"\"/32 \" /320 //32", 0, 0, false},
    {"/TEMP a /Temp b", 0, 3, false},
    {"/S", 0, 0, true},
    {"/SILENT", 0, 0, true},
    {"-s /s: /silentx", 0, 0, false},
    {"x /sIlEnT y", 0, 0, true},
};

class SwitchTest : public SimTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, FindsWholeArguments) {
    const SwitchCase& c = GetParam();
    machine.commandLine = std::string("setup.exe ") + c.arguments;
    EXPECT_EQ(FindSwitchExact("/32"), c.exact32) << c.arguments;
    EXPECT_EQ(FindSwitchIgnoreCase("/temp"), c.tempIndex) << c.arguments;
    EXPECT_EQ(HasSilentSwitch(), c.silent) << c.arguments;
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest, ::testing::ValuesIn(kSwitchCases));

}  // namespace
}  // namespace stub::test
