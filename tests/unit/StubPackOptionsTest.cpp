// stubpack: its command line: packages built and described, and its refusals.
#include "StubPackFixture.h"

namespace {

using namespace stubpack::test;

TEST_F(StubPackCommandLine, BuildsAPackageAndDescribesIt) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--installer64=@setup64.exe",
                   "--windows", "winxp,win10", "--win10-range", "1607-1809", "--elevation", "1",
                   "--bitness-message-file", "@message.txt", "--windows-message", "no %user%",
                   "--dict", "64K", "--end-marker", "--company", "Example", "-o", "@out.exe"}),
              0)
        << err_;
    EXPECT_EQ(err_, "");
    const Bytes f = Read("out.exe");
    const std::size_t h = FixtureStub().size();
    EXPECT_EQ(U32(f, kLocator), h);
    EXPECT_EQ(U64(f, h + 5), 0x420u);
    EXPECT_EQ(U32(f, h + 1), 64u * 1024);
    EXPECT_EQ(ValueAfterKey(f, u"CompanyName", 28), u"Example" + std::u16string(21, u' ') + u'\0');

    ASSERT_EQ(Run({"--describe", "@out.exe"}), 0) << err_;
    auto d = Described();
    EXPECT_EQ(d["fileLength"], std::to_string(f.size()));
    EXPECT_EQ(d["headerOffset"], std::to_string(h));
    EXPECT_NE(out_.find("block CRC"), std::string::npos);
    EXPECT_NE(out_.find(": matches"), std::string::npos);
    EXPECT_EQ(d["win10MinRelease"], "1607");
    EXPECT_EQ(d["win10MaxRelease"], "1809");
    EXPECT_EQ(d["elevationMode"], "1");
    EXPECT_EQ(d["lzmaProps"], "5d00000100");
    EXPECT_EQ(d["installer32.unpackedSize"], "12000");
    EXPECT_EQ(d["installer64.unpackedSize"], "2000");
    EXPECT_EQ(d["bitnessMessage.text"], "\"hi\"") << "the byte-order mark is dropped";
    EXPECT_EQ(d["windowsMessage.text"], "\"no %user%\"");
}

TEST_F(StubPackCommandLine, DescribeShowsTheDefects) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--set-after-crc",
                   "elevationMode=7", "--truncate", "-3", "-o", "@bad.exe"}),
              0)
        << err_;
    ASSERT_EQ(Run({"--describe", "@bad.exe"}), 0) << err_;
    EXPECT_NE(out_.find("the CRC block runs past the end of the file"), std::string::npos) << out_;
    EXPECT_NE(out_.find("longer than the file"), std::string::npos) << out_;
    EXPECT_EQ(Described()["elevationMode"], "7");
}

TEST_F(StubPackCommandLine, FailuresExitNonzeroAndLeaveNoOutput) {
    struct Row {
        const char* defect;
        std::vector<std::string> args;
    } rows[] = {
        {"unknown option", {"--stub", "@stub.exe", "--frobnicate", "-o", "@out.exe"}},
        {"option without its value", {"--stub", "@stub.exe", "-o", "@out.exe", "--installer32"}},
        {"no stub", {"--installer32", "@setup32.exe", "-o", "@out.exe"}},
        {"no output", {"--stub", "@stub.exe"}},
        {"missing stub", {"--stub", "@nosuch.exe", "-o", "@out.exe"}},
        {"missing installer", {"--stub", "@stub.exe", "--installer32", "@nosuch.exe", "-o", "@out.exe"}},
        {"installer is a folder", {"--stub", "@stub.exe", "--installer32", "@", "-o", "@out.exe"}},
        {"missing message file", {"--stub", "@stub.exe", "--windows-message-file", "@nosuch.txt", "-o", "@out.exe"}},
        {"unknown Windows name", {"--stub", "@stub.exe", "--windows", "win11", "-o", "@out.exe"}},
        {"both Windows options", {"--stub", "@stub.exe", "--windows", "all", "--windows-bits", "1", "-o", "@out.exe"}},
        {"Windows bits not hex", {"--stub", "@stub.exe", "--windows-bits", "xyz", "-o", "@out.exe"}},
        {"bad release range", {"--stub", "@stub.exe", "--win10-range", "1809", "-o", "@out.exe"}},
        {"release above 16 bits", {"--stub", "@stub.exe", "--win10-range", "0-65536", "-o", "@out.exe"}},
        {"elevation above 255", {"--stub", "@stub.exe", "--elevation", "256", "-o", "@out.exe"}},
        {"negative number", {"--stub", "@stub.exe", "--crc-length", "-1", "-o", "@out.exe"}},
        {"bad dictionary size", {"--stub", "@stub.exe", "--dict", "8X", "-o", "@out.exe"}},
        {"dictionary of 4 GiB", {"--stub", "@stub.exe", "--dict", "4G", "-o", "@out.exe"}},
        {"lc + lp above 4", {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--lc", "4", "--lp", "1", "-o", "@out.exe"}},
        {"unknown field", {"--stub", "@stub.exe", "--set", "nosuch=1", "-o", "@out.exe"}},
        {"field value too big", {"--stub", "@stub.exe", "--set-after-crc", "elevationMode=300", "-o", "@out.exe"}},
        {"64-bit installer and none allowed", {"--stub", "@stub.exe", "--installer64", "@setup64.exe", "--no64-allowed", "-o", "@out.exe"}},
        {"message twice", {"--stub", "@stub.exe", "--windows-message", "a", "--windows-message-file", "@message.txt", "-o", "@out.exe"}},
        {"option twice", {"--stub", "@stub.exe", "--stub", "@stub.exe", "-o", "@out.exe"}},
        {"flag with a value", {"--stub", "@stub.exe", "--detached=1", "-o", "@out.exe"}},
        {"truncate beyond the end", {"--stub", "@stub.exe", "--truncate", "99999999", "-o", "@out.exe"}},
        {"flip beyond the end", {"--stub", "@stub.exe", "--flip-bit", "99999999:0", "-o", "@out.exe"}},
        {"flip bit 8", {"--stub", "@stub.exe", "--flip-bit", "10:8", "-o", "@out.exe"}},
        {"stub without version fields", {"--stub", "@setup32.exe", "--company", "x", "-o", "@out.exe"}},
        {"stub too short", {"--stub", "@message.txt", "-o", "@out.exe"}},
        {"output folder missing", {"--stub", "@stub.exe", "-o", "@nosuch/out.exe"}},
        {"describe with other options", {"--describe", "@stub.exe", "--lc", "1"}},
        {"describe a missing file", {"--describe", "@nosuch.exe"}},
        {"describe a file too short", {"--describe", "@message.txt"}},
        {"no arguments", {}},
        {"empty installer", {"--stub", "@stub.exe", "--installer64", "@empty.exe", "-o", "@out.exe"}},
        {"installer of 2 GiB", {"--stub", "@stub.exe", "--installer32", "@huge.exe", "-o", "@out.exe"}},
        {"message above 65535 units", {"--stub", "@stub.exe", "--windows-message-file", "@long.txt", "-o", "@out.exe"}},
        {"missing icon", {"--stub", "@stub.exe", "--icon", "@nosuch.ico", "-o", "@out.exe"}},
        {"icon of other bytes", {"--stub", "@stub.exe", "--icon", "@setup64.exe", "-o", "@out.exe"}},
        {"stub without an icon", {"--stub", "@stub.exe", "--icon", "@good.ico", "-o", "@out.exe"}},
    };
    WriteUnrunnableInputs();
    Write("good.ico", Ico({IconImage(32, 8, 256, 1)}));
    const std::set<std::string> before = Files();
    for (const Row& r : rows) {
        EXPECT_NE(Run(r.args), 0) << r.defect;
        EXPECT_TRUE(err_.starts_with("stubpack: ") || err_.starts_with("usage:")) << r.defect << ": " << err_;
        if (!r.args.empty()) {
            EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << r.defect << ": " << err_;
        }
        EXPECT_EQ(Files(), before) << r.defect << ": nothing written, no temporary left";
    }
}

// A package that every run would refuse is no package: each such refusal
// says why and what to give instead.
TEST_F(StubPackCommandLine, RefusesWhatTheStubCannotRunSayingWhatToUse) {
    struct Row {
        const char* defect;
        std::vector<std::string> args;
        std::vector<const char*> says;
    } rows[] = {
        {"lc + lp above 4", {"--lc", "4", "--lp", "1"}, {"lc + lp above 4", "'damaged'", "--lc 3 --lp 0"}},
        {"lc of 8 alone", {"--lc", "8"}, {"lc + lp above 4", "'damaged'"}},
        {"empty installer", {"--installer64", "@empty.exe"}, {"empty", "give the installer"}},
        {"installer of 2 GiB", {"--installer64", "@huge.exe"}, {"2 GiB", "'damaged'", "smaller installer"}},
        {"message above 65535 units", {"--bitness-message-file", "@long.txt"}, {"65536", "65535", "shorten"}},
    };
    WriteUnrunnableInputs();
    for (const Row& r : rows) {
        std::vector<std::string> args = {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "-o", "@out.exe"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        EXPECT_EQ(Run(args), 1) << r.defect;
        for (const char* part : r.says) EXPECT_NE(err_.find(part), std::string::npos) << r.defect << ": " << err_;
    }
    // The same settings stay writable on purpose, through the record itself.
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--set", "lzma0=0xE0", "-o",
                   "@out.exe"}),
              0)
        << err_;
}

TEST_F(StubPackCommandLine, AFailedRunLeavesAnOldOutputAlone) {
    Write("out.exe", Bytes{1, 2, 3});
    EXPECT_NE(Run({"--stub", "@stub.exe", "--truncate", "99999999", "-o", "@out.exe"}), 0);
    EXPECT_EQ(Read("out.exe"), (Bytes{1, 2, 3}));
    EXPECT_EQ(Run({"--stub", "@stub.exe", "-o", "@out.exe"}), 0) << err_;
    EXPECT_EQ(U32(Read("out.exe"), kLocator), FixtureStub().size());
    EXPECT_EQ(Files().size(), 5u) << "no temporary left beside the output";
}

TEST_F(StubPackCommandLine, HelpNamesEveryField) {
    EXPECT_EQ(Run({"--help"}), 0);
    for (const std::string& name : stubpack::FieldNames()) {
        std::string shown = name.substr(0, name.find('.'));
        EXPECT_NE(out_.find(shown), std::string::npos) << name;
    }
}


}  // namespace
