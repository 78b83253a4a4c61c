// The run sequence as Windows sees it: what comes before every other call,
// how the package and the copy are opened, and how each box is made.
#include "Fixture.h"

namespace stub::test {
namespace {

std::string Joined(const sim::SimWindows& m) {
    std::string all;
    for (const std::string& line : m.Log()) all += line + "\n";
    return all;
}

TEST(RunSequence, ThePackageIsSharedForReadingOnlyAndTheCopyMadeAnew) {
    Package p = BuildPackage();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty());
    struct Open {
        std::string name;
        i64 access, share, disposition, attributes;
        bool operator==(const Open&) const = default;
    };
    std::vector<Open> opens;
    for (const sim::CallRecord* c : SeamCalls(m))
        if (c->call == "CreateFileA") {
            EXPECT_TRUE(c->Arg(3).IsNull()) << "no security attributes";
            EXPECT_EQ(c->Arg(6).number, 0) << "no template";
            opens.push_back({c->Arg(0).text, c->Arg(1).number, c->Arg(2).number, c->Arg(4).number,
                             c->Arg(5).number});
        }
    // GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING; the copy's folder, to
    // hold: GENERIC_READ and WRITE_DAC, sharing all but deletion,
    // OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, a link taken as the link it
    // is; then GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
    // FILE_ATTRIBUTE_NORMAL with FILE_FLAG_OPEN_REPARSE_POINT; then the copy
    // again, to hold: GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, a link
    // taken as the link it is.
    const std::string folder = std::string(kTempFolder) + kCopyFolder;
    const std::vector<Open> expected = {
        {"C:\\Downloads\\setup.exe", 0x80000000, 0x1, 3, 0x0},
        {folder, 0x80040000, 0x3, 3, 0x2200000},
        {CopyIn(kTempFolder), 0x40000000, 0x1, 1, 0x200080},
        {CopyIn(kTempFolder), 0x80000000, 0x1, 3, 0x200000},
    };
    EXPECT_TRUE(opens == expected) << Joined(m);
}

struct BufferCase {
    const char* description;
    u32 machinePage;
    bool windows10;  // the process speaks the manifest's UTF-8
    u32 moduleBuffer;  // GetModuleFileNameA's size
    u32 tempBuffer;    // GetTempPathA's length
};

// A path from Windows arrives in a buffer for 260 characters of the process's
// code page: the 261 and 256 bytes kept for one or two bytes a character, three
// times as many (and the NUL) under UTF-8, whatever the machine's own page is.
const BufferCase kBufferCases[] = {
    {"1252", 1252, false, 261, 256},
    {"932", 932, false, 261, 256},
    {"machine 1252, process 65001", 1252, true, 781, 781},
    {"machine 932, process 65001", 932, true, 781, 781},
};

TEST(RunSequence, PathBuffersHold260CharactersOfTheProcesssCodePage) {
    using Kind = sim::CallArg::Kind;
    for (const BufferCase& c : kBufferCases) {
        Package p = BuildPackage();
        sim::SimWindows m;
        m.codePage = c.machinePage;
        m.SetVersion(c.windows10 ? 10 : 6, c.windows10 ? 0 : 1);
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        ASSERT_TRUE(o.boxes.empty()) << c.description << ": " << o.boxes[0].text;
        const std::vector<const sim::CallRecord*> module = SeamCalls(m, "GetModuleFileNameA");
        EXPECT_FALSE(module.empty()) << c.description;
        for (const sim::CallRecord* call : module) {
            // The stub's own module, into a buffer of the size.
            EXPECT_EQ(call->args.size(), 3u) << c.description;
            EXPECT_EQ(call->Arg(0).number, 0) << c.description;
            EXPECT_EQ(call->Arg(1).kind, Kind::Pointer) << c.description;
            EXPECT_EQ(call->Arg(2).number, c.moduleBuffer) << c.description;
        }
        const std::vector<const sim::CallRecord*> temp = SeamCalls(m, "GetTempPathA");
        ASSERT_EQ(temp.size(), 1u) << c.description;
        EXPECT_EQ(temp[0]->args.size(), 2u) << c.description;
        EXPECT_EQ(temp[0]->Arg(0).number, c.tempBuffer) << c.description;
        EXPECT_EQ(temp[0]->Arg(1).kind, Kind::Pointer) << c.description;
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
    const std::vector<const sim::CallRecord*> calls = SeamCalls(m);
    size_t at = 0;
    while (at < calls.size() && calls[at]->call != "CallSetDefaultDllDirectories") ++at;
    if (!c.restricts) {
        EXPECT_EQ(at, calls.size()) << c.description << ": restricted";
        return;
    }
    ASSERT_LT(at, calls.size()) << c.description << ": not restricted\n" << Joined(m);
    // LOAD_LIBRARY_SEARCH_SYSTEM32 alone.
    EXPECT_EQ(calls[at]->Arg(1).number, 0x800) << c.description << ": " << FormatCall(*calls[at]);
    // Only the version query and the call's own lookup come first.
    for (size_t i = 0; i < at; ++i)
        EXPECT_TRUE(calls[i]->call == "GetVersionExA" || calls[i]->call == "GetModuleHandleA" ||
                    calls[i]->call == "GetProcAddress")
            << c.description << ": " << FormatCall(*calls[i]) << " before the restriction";
}

INSTANTIATE_TEST_SUITE_P(Versions, DllSearchTest, ::testing::ValuesIn(kDllSearchCases));

TEST(RunSequence, EveryBoxHasNoOwnerStyle0x10AndACaptionFetchedForIt) {
    for (const BoxEnding& c : BoxEndings()) {
        sim::SimWindows m;
        Outcome o = RunBoxEnding(c, m);
        ASSERT_EQ(o.boxes.size(), 1u) << c.description;
        EXPECT_EQ(o.boxes[0].caption, kStubPath) << c.description;
        EXPECT_EQ(o.boxes[0].style, 0x10u) << c.description;
        const std::vector<const sim::CallRecord*> calls = SeamCalls(m);
        size_t box = calls.size();
        while (box > 0 && calls[box - 1]->call != "MessageBoxA") --box;
        ASSERT_GT(box, 0u) << c.description;
        const sim::CallRecord& call = *calls[box - 1];
        EXPECT_EQ(call.Arg(0).kind, sim::CallArg::Kind::Handle) << c.description;
        EXPECT_EQ(call.Arg(0).number, 0) << c.description << ": no owner";
        EXPECT_EQ(call.Arg(3).number, 0x10) << c.description << ": " << FormatCall(call);
        // The caption is asked for anew: between the last GetModuleFileNameA
        // and the box come only the conversions of the text.
        size_t i = box - 1;
        while (i > 0 && (calls[i - 1]->call == "GetACP" ||
                         calls[i - 1]->call == "WideCharToMultiByte" ||
                         calls[i - 1]->call == "MultiByteToWideChar"))
            --i;
        ASSERT_GT(i, 0u) << c.description;
        EXPECT_EQ(calls[i - 1]->call, "GetModuleFileNameA")
            << c.description << ": " << FormatCall(*calls[i - 1]) << " before the box\n" << Joined(m);
    }
}

TEST(RunSequence, NeitherStreamIsHeldWhileTheInstallerRuns) {
    PackageSpec spec;
    spec.installer32 = SampleInstaller(400000, 32);
    Package p = BuildPackage(spec);
    ASSERT_GT(p.header.installer32.packedSize, 65536u);
    for (bool administrator : {true, false}) {
        sim::SimWindows m;
        m.isAdministrator = administrator;
        PlacePackage(m, p.bytes);
        u64 atStart = 0;
        for (const char* start : {"CreateProcessA", "CallShellExecuteExA"})
            m.After(start, 1, [&atStart](sim::SimWindows& machine) { atStart = machine.committedBytes; });
        Outcome o = RunStubOn(m);
        ASSERT_EQ(m.starts.size(), 1u) << administrator;
        // Far below either stream: what is left is names and the arguments.
        EXPECT_LT(atStart, 65536u) << administrator;
    }
}

}  // namespace
}  // namespace stub::test
