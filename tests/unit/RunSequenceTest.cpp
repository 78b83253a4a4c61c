// The run sequence as Windows sees it: what comes before every other call,
// how the package and the copy are opened, and how each box is made.
#include "Fixture.h"

namespace stub::test {
namespace {

bool StartsWith(const std::string& line, const std::string& call) {
    return line.rfind(call + "(", 0) == 0;
}

std::vector<std::string> CallsOf(const sim::SimWindows& m, const std::string& call) {
    std::vector<std::string> lines;
    for (const std::string& line : m.log)
        if (StartsWith(line, call)) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

TEST(RunSequence, ThePackageIsSharedForReadingOnlyAndTheCopyMadeAnew) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty());
    // GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING; then GENERIC_WRITE,
    // FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL with
    // FILE_FLAG_OPEN_REPARSE_POINT; then the copy again, to hold: GENERIC_READ,
    // FILE_SHARE_READ, OPEN_EXISTING.
    const std::vector<std::string> expected = {
        "CreateFileA(\"C:\\Downloads\\setup.exe\", 0x80000000, 0x1, null, 3, 0x0, 0)",
        "CreateFileA(\"C:\\Temp\\setup.exe\", 0x40000000, 0x1, null, 1, 0x200080, 0)",
        "CreateFileA(\"C:\\Temp\\setup.exe\", 0x80000000, 0x1, null, 3, 0x0, 0)",
    };
    EXPECT_EQ(CallsOf(m, "CreateFileA"), expected) << Joined(m.log);
}

struct BufferCase {
    const char* description;
    u32 machinePage;
    bool windows10;  // the process speaks the manifest's UTF-8
    const char* moduleName;
    const char* tempPath;
};

// A path from Windows arrives in a buffer for 260 characters of the process's
// code page: the 261 and 256 bytes kept for one or two bytes a character, three
// times as many (and the NUL) under UTF-8, whatever the machine's own page is.
const BufferCase kBufferCases[] = {
    {"1252", 1252, false, "GetModuleFileNameA(0, ptr, 261)", "GetTempPathA(256, ptr)"},
    {"932", 932, false, "GetModuleFileNameA(0, ptr, 261)", "GetTempPathA(256, ptr)"},
    {"machine 1252, process 65001", 1252, true, "GetModuleFileNameA(0, ptr, 781)",
     "GetTempPathA(781, ptr)"},
    {"machine 932, process 65001", 932, true, "GetModuleFileNameA(0, ptr, 781)",
     "GetTempPathA(781, ptr)"},
};

TEST(RunSequence, PathBuffersHold260CharactersOfTheProcesssCodePage) {
    for (const BufferCase& c : kBufferCases) {
        Package p = BuildPackage();
        sim::SimWindows m;
        m.codePage = c.machinePage;
        m.SetVersion(c.windows10 ? 10 : 6, c.windows10 ? 0 : 1);
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
        for (const std::string& line : CallsOf(m, "GetModuleFileNameA"))
            EXPECT_EQ(line, c.moduleName) << c.description;
        EXPECT_EQ(CallsOf(m, "GetTempPathA"), std::vector<std::string>{c.tempPath})
            << c.description;
    }
}

struct DllSearchCase {
    const char* description;
    u32 major, minor;
    bool hasCall;   // kernel32 exports SetDefaultDllDirectories
    bool restricts;
};

const DllSearchCase kDllSearchCases[] = {
    {"Windows 10", 10, 0, true, true},
    {"Windows 7 with the update", 6, 1, true, true},
    {"Windows Vista, which has it, is left alone", 6, 0, true, false},
    {"Windows 7 without the update", 6, 1, false, false},
    {"Windows XP", 5, 1, false, false},
};

class DllSearchTest : public ::testing::TestWithParam<DllSearchCase> {};

TEST_P(DllSearchTest, IsRestrictedToTheSystemFolderBeforeAnythingElse) {
    const DllSearchCase& c = GetParam();
    Package p = BuildPackage();
    sim::SimWindows m;
    m.SetVersion(c.major, c.minor);
    m.hasSetDefaultDllDirectories = c.hasCall;
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    size_t at = 0;
    while (at < m.log.size() && !StartsWith(m.log[at], "CallSetDefaultDllDirectories")) ++at;
    if (!c.restricts) {
        EXPECT_EQ(at, m.log.size()) << c.description << ": restricted";
        return;
    }
    ASSERT_LT(at, m.log.size()) << c.description << ": not restricted\n" << Joined(m.log);
    // LOAD_LIBRARY_SEARCH_SYSTEM32 alone.
    EXPECT_EQ(m.log[at].substr(m.log[at].size() - 8), ", 0x800)") << c.description << ": " << m.log[at];
    // Only the version query and the call's own lookup come first.
    for (size_t i = 0; i < at; ++i)
        EXPECT_TRUE(StartsWith(m.log[i], "GetVersionExA") || StartsWith(m.log[i], "GetModuleHandleA") ||
                    StartsWith(m.log[i], "GetProcAddress"))
            << c.description << ": " << m.log[i] << " before the restriction";
}

INSTANTIATE_TEST_SUITE_P(Versions, DllSearchTest, ::testing::ValuesIn(kDllSearchCases));

TEST(RunSequence, EveryBoxHasNoOwnerStyle0x10AndACaptionFetchedForIt) {
    for (const BoxEnding& c : BoxEndings()) {
        sim::SimWindows m;
        Outcome o = RunBoxEnding(c, m);
        ASSERT_EQ(o.boxes.size(), 1u) << c.description;
        EXPECT_EQ(o.boxes[0].caption, kStubPath) << c.description;
        EXPECT_EQ(o.boxes[0].style, 0x10u) << c.description;
        size_t box = m.log.size();
        while (box > 0 && !StartsWith(m.log[box - 1], "MessageBoxA")) --box;
        ASSERT_GT(box, 0u) << c.description;
        const std::string& line = m.log[box - 1];
        EXPECT_EQ(line.rfind("MessageBoxA(0, ", 0), 0u) << c.description << ": " << line;
        EXPECT_EQ(line.substr(line.size() - 7), ", 0x10)") << c.description << ": " << line;
        // The caption is asked for anew: between the last GetModuleFileNameA
        // and the box come only the conversions of the text.
        size_t i = box - 1;
        while (i > 0 && (StartsWith(m.log[i - 1], "GetACP") ||
                         StartsWith(m.log[i - 1], "WideCharToMultiByte") ||
                         StartsWith(m.log[i - 1], "MultiByteToWideChar")))
            --i;
        ASSERT_GT(i, 0u) << c.description;
        EXPECT_TRUE(StartsWith(m.log[i - 1], "GetModuleFileNameA"))
            << c.description << ": " << m.log[i - 1] << " before the box\n" << Joined(m.log);
    }
}

}  // namespace
}  // namespace stub::test
