// What the host tools share: SHA-256 against the published test vectors,
// UTF-16 to UTF-8 as Windows converts the command line, whole-file reads
// and the atomic write, and where a tool looks for its installed stub.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Sha256.h"
#include "ToolPlatform.h"
#include "ToolFiles.h"
#include "ToolText.h"
#include "ToolVersion.h"

namespace {

namespace fs = std::filesystem;

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the block, a second one follows.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolcommon::Sha256Hex(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()),
                  c.digest)
            << c.input.size() << " bytes";
}

TEST(ToolText, Utf16ToUtf8AsWindowsConverts) {
    struct Case {
        std::u16string input;
        std::string utf8;
    };
    const Case cases[] = {
        {u"setup.exe", "setup.exe"},
        {u"C:\\Users\\Иван\\Установка.exe", "C:\\Users\\Иван\\Установка.exe"},
        {u"表ソ", "表ソ"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},   // a lone high surrogate
        {std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD"},   // a lone low surrogate
        {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the wrong order
    };
    for (const Case& c : cases) EXPECT_EQ(toolcommon::Utf8FromUtf16(c.input), c.utf8);
}

// Both tools read their numbers alike: decimal, or 0x and hexadecimal where
// an option takes it (stubpack's do, stubsim's counts do not); nothing past
// 64 bits, no sign, no blank.
TEST(ToolText, NumbersAreReadAlikeInBothTools) {
    const std::optional<std::uint64_t> none;
    const struct {
        const char* text;
        std::optional<std::uint64_t> any, decimal;  // hexadecimal allowed, decimal only
    } rows[] = {
        {"0", 0, 0},
        {"7601", 7601, 7601},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", none, none},
        {"0x1DB1", 7601, none},
        {"0Xffffffffffffffff", UINT64_MAX, none},
        {"0x10000000000000000", none, none},
        {"0x", none, none},
        {"", none, none},
        {"-1", none, none},
        {"1 ", none, none},
        {"12a", none, none},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toolcommon::ParseUnsigned(r.text), r.any) << r.text;
        EXPECT_EQ(toolcommon::ParseUnsigned(r.text, false), r.decimal) << r.text;
    }
    EXPECT_EQ(toolcommon::Hex(0x14c, 4), "0x014c");
    EXPECT_EQ(toolcommon::Quoted("a 'b'"), "\"a 'b'\"");
}

// The Windows entry's arguments come as wchar_t, which is UTF-16 there and
// UTF-32 here: a character beyond the first plane becomes a surrogate pair
// on the way, and one beyond Unicode becomes U+FFFD.
TEST(ToolText, WideToUtf8FromEitherWidth) {
    struct Case {
        std::wstring input;
        std::string utf8;
    };
    const Case cases[] = {
        {L"setup.exe", "setup.exe"},
        {std::wstring{wchar_t(0xFFFF)}, "\xEF\xBF\xBF"},
        {std::wstring{wchar_t(0x10000)}, "\xF0\x90\x80\x80"},
        {std::wstring{wchar_t(0x1F600)}, "\xF0\x9F\x98\x80"},
        {std::wstring{wchar_t(0x10FFFF)}, "\xF4\x8F\xBF\xBF"},
        {std::wstring{wchar_t(0x110000), L'x'}, "\xEF\xBF\xBDx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolcommon::Utf8FromWide(c.input.c_str()), c.utf8) << std::uint32_t(c.input[0]);
}

class ToolFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tool-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string At(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_F(ToolFiles, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
    const toolcommon::Bytes first{1, 2, 3}, second(200000, 0x5A);
    ASSERT_FALSE(toolcommon::WriteFileAtomically(At("Установка.exe"), first));
    ASSERT_FALSE(toolcommon::WriteFileAtomically(At("Установка.exe"), second));
    toolcommon::Bytes read{9, 9};  // what it held is replaced
    ASSERT_FALSE(toolcommon::ReadWholeFile(At("Установка.exe"), read));
    EXPECT_EQ(read, second);
    EXPECT_EQ(Names(), std::vector<std::string>{"Установка.exe"});
}

TEST_F(ToolFiles, AtomicWriteSetsTheModeLessTheUmask) {
    mode_t old = umask(022);
    auto failure = toolcommon::WriteFileAtomically(At("setup.exe"), {1}, 0777);
    umask(old);
    ASSERT_FALSE(failure);
    EXPECT_EQ(fs::status(At("setup.exe")).permissions(), fs::perms(0755));
}

// The atomic write's temporary file is always a new one: a file or a link
// planted at its name in a shared folder is neither written nor followed.
TEST_F(ToolFiles, ANewFileIsNeverOneThatWasThere) {
    std::ofstream(At("planted.exe")) << "kept";
    fs::create_symlink(At("planted.exe"), At("link.exe"));
    fs::create_symlink(At("absent.exe"), At("dangling.exe"));
    for (const char* name : {"planted.exe", "link.exe", "dangling.exe"}) {
        errno = 0;
        std::FILE* file = toolcommon::CreateNewFile(At(name));
        EXPECT_EQ(file, nullptr) << name;
        if (file) std::fclose(file);
        EXPECT_EQ(errno, EEXIST) << name;
    }
    toolcommon::Bytes kept;
    ASSERT_FALSE(toolcommon::ReadWholeFile(At("planted.exe"), kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
    EXPECT_FALSE(fs::exists(At("absent.exe")));
}

TEST_F(ToolFiles, RefusalsNameWhatFailedAndWhy) {
    struct Case {
        const char* what;
        std::string path;
        bool write;
        const char* action;
        const char* reason;
    };
    fs::create_directory(dir_ / "folder");
    const Case cases[] = {
        {"a missing file", At("missing.exe"), false, "cannot open", "No such file or directory"},
        // Linux opens a folder and fails the read; Windows fails the open.
        // Both tools must say the same.
        {"a folder", At("folder"), false, "cannot open", "Is a directory"},
        {"into a missing folder", At("none/setup.exe"), true, "cannot create a file beside",
         "No such file or directory"},
        {"over a folder", At("folder"), true, "cannot create", "Is a directory"},
        {"an empty name", "", true, "cannot create", "No such file or directory"},
    };
    for (const Case& c : cases) {
        toolcommon::Bytes bytes{1, 2};
        auto failure = c.write ? toolcommon::WriteFileAtomically(c.path, bytes)
                               : toolcommon::ReadWholeFile(c.path, bytes);
        ASSERT_TRUE(failure) << c.what;
        EXPECT_EQ(failure->action, c.action) << c.what;
        EXPECT_EQ(failure->reason, c.reason) << c.what;
        // The check before the work says what the write at its end would.
        if (!c.write) continue;
        auto early = toolcommon::CheckOutputFile(c.path);
        ASSERT_TRUE(early) << c.what << ": passed the early check";
        EXPECT_EQ(early->action, c.action) << c.what;
        EXPECT_EQ(early->reason, c.reason) << c.what;
    }
    // No temporary file stays behind a failed write.
    EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

// The early check of an output leaves nothing behind, and an earlier file
// of that name as it was.
TEST_F(ToolFiles, TheOutputCheckMakesNothing) {
    EXPECT_FALSE(toolcommon::CheckOutputFile(At("Установка.exe")));
    std::ofstream(At("earlier.exe")) << "kept";
    EXPECT_FALSE(toolcommon::CheckOutputFile(At("earlier.exe")));
    toolcommon::Bytes kept;
    ASSERT_FALSE(toolcommon::ReadWholeFile(At("earlier.exe"), kept));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
    EXPECT_EQ(Names(), std::vector<std::string>{"earlier.exe"});
}

TEST(ToolVersion, TheStubBesideTheProgramThenTheSharedFolder) {
    auto candidates = toolcommon::StubCandidates(fs::path("/opt/stub32/bin/stubpack"));
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], fs::path("/opt/stub32/bin/Stub32.exe"));
    EXPECT_EQ(candidates[1], fs::path("/opt/stub32/share/stub32/Stub32.exe"));
}

TEST(ToolVersion, VersionRequestIsTheOptionAlone) {
    EXPECT_TRUE(toolcommon::IsVersionRequest({"--version"}));
    EXPECT_FALSE(toolcommon::IsVersionRequest({"--version", "x"}));
    EXPECT_FALSE(toolcommon::IsVersionRequest({}));
    EXPECT_EQ(std::string(toolcommon::ProjectVersion()).find('.') != std::string::npos, true);
}

}  // namespace
