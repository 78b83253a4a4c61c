// stubpack: its command line: packages built and described, and its refusals.
#include "StubPackFixture.h"

#include <sys/stat.h>

namespace {

using namespace stubpack::test;

TEST_F(StubPackCommandLine, BuildsAPackageAndDescribesIt) {
    ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--installer64=@setup64.exe",
                   "--windows", "winxp,win10", "--win10-range", "1607-2009", "--elevation", "1",
                   "--bitness-message-file", "@message.txt", "--windows-message", "no %user%",
                   "--dict", "64K", "--end-marker", "--company", "Example", "-o", "@out.exe"}),
              0)
        << err_;
    EXPECT_EQ(err_, "");
    const Bytes f = Read("out.exe");
    const std::size_t h = stubpack::RebuildResources(PeStub(), stubpack::DefaultPackOptions()).size();
    EXPECT_EQ(U32(f, kLocator), h);
    EXPECT_EQ(U64(f, h + 5), 0x420u);
    EXPECT_EQ(U32(f, h + 1), 64u * 1024);
    EXPECT_EQ(VersionString(f, u"CompanyName"), u"Example");

    ASSERT_EQ(Run({"--describe", "@out.exe"}), 0) << err_;
    auto d = Described();
    EXPECT_EQ(d["fileLength"], std::to_string(f.size()));
    EXPECT_EQ(d["headerOffset"], std::to_string(h));
    EXPECT_NE(out_.find("block CRC"), std::string::npos);
    EXPECT_NE(out_.find(": matches"), std::string::npos);
    EXPECT_EQ(d["win10MinRelease"], "1607");
    EXPECT_EQ(d["win10MaxRelease"], "2009");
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
    ASSERT_EQ(Run({"--describe", "@bad.exe"}), stubpack::kDamagedPackage) << err_;
    EXPECT_NE(out_.find("\npackage = damaged  # the CRC block runs past the end of the file; "
                        "the file is shorter than expectedFileSize; windowsMessage's text runs past the end "
                        "of the file\n"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("the CRC block runs past the end of the file"), std::string::npos) << out_;
    EXPECT_NE(out_.find("longer than the file"), std::string::npos) << out_;
    EXPECT_EQ(Described()["elevationMode"], "7");
}

// Each value reaches its field, the limits of each option included: every
// row is a package the stub can run, read back through --describe.
TEST_F(StubPackCommandLine, EachOptionReachesItsFieldUpToItsLimits) {
    // The expected property bytes follow (pb * 5 + lp) * 9 + lc: lc 0, lp 4, pb 4 give (20 + 4) *
    // 9 = 216 = 0xd8. The default Windows mask 0x80000000000007ff is bits 0 to 10 and the top bit,
    // which --describe calls "later". A version such as 2.4.1 is kept as a string and also as four
    // numbers, the absent ones being 0, hence 2.4.1.0.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> fields;  // as --describe shows them
    } rows[] = {
        {"the default Windows", {}, {{"supportedWindows", "0x80000000000007ff"}}},
        {"a message of 65535 units", {"--windows-message-file", "@longest.txt"}, {{"windowsMessage.textLength", "65535"}}},
        {"--set given twice", {"--set", "elevationMode=3", "--set", "win10MinRelease=5"},
         {{"elevationMode", "3"}, {"win10MinRelease", "5"}}},
        {"Windows bits with 0X", {"--windows-bits", "0X21"}, {{"supportedWindows", "0x0000000000000021"}}},
        {"Windows bits of 16 digits", {"--windows-bits", "8000000000000001"}, {{"supportedWindows", "0x8000000000000001"}}},
        {"a Windows 10 range of one release", {"--win10-range", "1809-1809"},
         {{"win10MinRelease", "1809"}, {"win10MaxRelease", "1809"}}},
        {"lp and pb at their largest", {"--lc", "0", "--lp", "4", "--pb", "4"}, {{"lzmaProps", "d800000100"}}},
        {"the last preset", {"--preset", "9"}, {{"lzmaProps", "5d00000100"}}},
        {"a number in hexadecimal with 0X", {"--elevation", "0XfF"}, {{"elevationMode", "255"}}},
        {"every version string",
         {"--company", "Co", "--description", "De", "--internal-name", "In", "--copyright", "Le",
          "--trademarks", "Tr", "--original-filename", "Or", "--product-name", "Pr", "--comments", "Cm",
          "--file-version", "2.4.1", "--product-version", "3.1"},
         {{"version.CompanyName", "\"Co\""}, {"version.FileDescription", "\"De\""},
          {"version.InternalName", "\"In\""}, {"version.LegalCopyright", "\"Le\""},
          {"version.LegalTrademarks", "\"Tr\""}, {"version.OriginalFilename", "\"Or\""},
          {"version.ProductName", "\"Pr\""}, {"version.Comments", "\"Cm\""},
          {"version.FileVersion", "\"2.4.1\""}, {"version.fileVersion", "2.4.1.0"},
          {"version.ProductVersion", "\"3.1\""}, {"version.productVersion", "3.1.0.0"}}},
    };
    // 65535 ASCII bytes become 65535 UTF-16 units, the longest message accepted; the refusal tests
    // use one of 65536. There is no final line break, which would be dropped and so not counted.
    Write("longest.txt", Bytes(65535, 'x'));
    for (const Row& r : rows) {
        PackAndDescribe(r.what, r.args);
        // A fatal assertion inside PackAndDescribe returns only from that helper. Without this
        // check the loop would go on and compare fields of a package that was not built or
        // described.
        if (HasFatalFailure()) return;
        auto d = Described();
        // Only the fields a row lists are compared, so a new row needs to name just what its
        // options change.
        for (const auto& [field, value] : r.fields) EXPECT_EQ(d[field], value) << r.what << ": " << field;
    }
}

// What --describe says of each field, read as whole lines; a row's package
// is built with the row's options, and some lines must not be there.
TEST_F(StubPackCommandLine, DescribeSaysWhatEachFieldMeans) {
    const std::string h = std::to_string(stubpack::RebuildResources(PeStub(), stubpack::DefaultPackOptions()).size());
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> lines, absent;
        int code = 0;  // --describe's exit code
    } rows[] = {
        {"a plain package", {},
         {"\npackage = whole  # the CRC matches, the file reaches its length, every region lies inside it\n",
          "  # the file reaches it\ndetachedSize = 0  # not detached\n", "signature = none\n",
          "resources = 4\n", "icon = 32x32 8-bit\n", "manifest.description = \"Builder\"\n"},
         {"runs past"}},
        {"untested bits", {"--windows-bits", "0x8000000000010020"},
         {"supportedWindows = 0x8000000000010020  # winxp,later,untested bits 0x10000\n"}, {}},
        {"no Windows", {"--set", "supportedWindows=0"}, {"supportedWindows = 0x0000000000000000  # none\n"}, {}},
        {"a CRC of other bytes", {"--set", "expectedCrc=0x12345678"},
         {"expectedCrc = 0x12345678  # block CRC 0x", ": differs\n"}, {}, stubpack::kDamagedPackage},
        {"LZMA settings", {"--lc", "1", "--lp", "3", "--pb", "1"},
         {"lzmaProps = 4900000100  # lc 1, lp 3, pb 1, dictionary 65536\n"}, {}},
        {"LZMA settings no decoder takes", {"--set", "lzma0=225"},
         {"lzmaProps = e100000100  # lc 0, lp 0, pb 5, dictionary 65536; byte 0 above 224\n"}, {},
         stubpack::kDamagedPackage},
        {"detached", {"--detached"}, {"  # not used: detached\n", "  # detached; the file reaches it\n"}, {}},
        {"a CRC block of 2 GiB", {"--crc-length", "0x80000000"}, {"  # crcLength of 2 GiB or more\n"}, {},
         stubpack::kDamagedPackage},
        {"no 64-bit installer allowed", {"--no64-allowed"},
         {"installer64.dataOffset = 4294967295  # none, and the 32-bit installer must not run on 64-bit Windows\n"}, {}},
        {"a 32-bit installer outside the file", {"--set", "installer32.dataOffset=0xFFFFFFFF"},
         {"installer32.dataOffset = 4294967295  # the packed data runs past the end of the file\n"}, {},
         stubpack::kDamagedPackage},
        {"packed data that ends the file", {"--bitness-message", "", "--windows-message", ""},
         {"installer32.dataOffset = " + std::to_string(std::stoul(h) + 70) + "\n"}, {}},
        {"the header and nothing after it", {"--truncate", std::to_string(std::stoul(h) + 70)},
         {"elevationMode = 0\n", "installer32.dataOffset = " + std::to_string(std::stoul(h) + 70) +
                                     "  # the packed data runs past the end of the file\n"},
         {}, stubpack::kDamagedPackage},
        {"no package attached", {"--set-after-crc", "headerOffset=0"},
         {"headerOffset = 0  # no package attached\n"}, {"elevationMode"}, stubpack::kNoPackage},
        {"an icon of two images", {"--icon", "@two.ico"}, {"icon = 16x16 4-bit, 256x256 1-bit\n"}, {}},
        {"the manifest's description", {"--manifest-description", "A & B"},
         {"manifest.description = \"A &amp; B\"\n"}, {}},
    };
    Write("two.ico", Ico({IconImage(16, 4, 16, 1), IconImage(256, 1, 2, 2)}));
    for (const Row& r : rows) {
        PackAndDescribe(r.what, r.args, r.code);
        if (HasFatalFailure()) return;
        const std::string text = "\n" + out_;
        for (const std::string& line : r.lines) EXPECT_NE(text.find(line), std::string::npos) << r.what << ": " << line << "\n" << out_;
        for (const std::string& part : r.absent) EXPECT_EQ(text.find(part), std::string::npos) << r.what << ": " << part << "\n" << out_;
    }
}

// Each row reaches its own refusal: it names the inputs that every check
// before that one takes, and the line must name the row's cause, so a row
// stopped by another refusal fails.
TEST_F(StubPackCommandLine, FailuresExitNonzeroAndLeaveNoOutput) {
    const std::string setup = "--installer32=@setup32.exe";
    struct Row {
        const char* defect;
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {"unknown option", {"--stub", "@stub.exe", "--frobnicate", "-o", "@out.exe"}, "unknown option \"--frobnicate\""},
        {"option without its value", {"--stub", "@stub.exe", "-o", "@out.exe", "--installer32"}, "--installer32 needs a value"},
        {"no stub", {"--installer32", "@setup32.exe", "-o", "@out.exe"}, "no --stub given"},
        {"no output", {"--stub", "@stub.exe"}, "no output given"},
        {"missing stub", {"--stub", "@nosuch.exe", "-o", "@out.exe"}, "cannot open stub \"" + Path("nosuch.exe") + "\""},
        {"missing installer", {"--stub", "@stub.exe", "--installer32", "@nosuch.exe", "-o", "@out.exe"},
         "cannot open 32-bit installer \"" + Path("nosuch.exe") + "\": No such file"},
        {"installer is a folder", {"--stub", "@stub.exe", "--installer32", "@", "-o", "@out.exe"},
         "cannot open 32-bit installer \"" + Path("") + "\": Is a directory"},
        {"missing message file", {"--stub", "@stub.exe", "--windows-message-file", "@nosuch.txt", "-o", "@out.exe"},
         "cannot open Windows message \"" + Path("nosuch.txt") + "\""},
        {"unknown Windows name", {"--stub", "@stub.exe", "--windows", "win11", "-o", "@out.exe"}, "unknown version \"win11\""},
        {"both Windows options", {"--stub", "@stub.exe", "--windows", "all", "--windows-bits", "1", "-o", "@out.exe"},
         "give either --windows or --windows-bits"},
        {"Windows bits not hex", {"--stub", "@stub.exe", "--windows-bits", "xyz", "-o", "@out.exe"},
         "--windows-bits: \"xyz\" is not up to 16 hexadecimal digits"},
        {"Windows bits of 17 digits", {"--stub", "@stub.exe", "--windows-bits", "00000000000000001", "-o", "@out.exe"},
         "--windows-bits: \"00000000000000001\" is not up to 16 hexadecimal digits"},
        {"bad release range", {"--stub", "@stub.exe", "--win10-range", "1809", "-o", "@out.exe"},
         "--win10-range: \"1809\" is not MIN-MAX"},
        {"release above 16 bits", {"--stub", "@stub.exe", "--win10-range", "0-65536", "-o", "@out.exe"},
         "--win10-range: \"65536\" is above the largest value, 65535"},
        {"elevation above 255", {"--stub", "@stub.exe", "--elevation", "256", "-o", "@out.exe"},
         "--elevation: \"256\" is above the largest value, 255"},
        {"negative number", {"--stub", "@stub.exe", "--crc-length", "-1", "-o", "@out.exe"}, "--crc-length: \"-1\" is not a number"},
        {"bad dictionary size", {"--stub", "@stub.exe", "--dict", "8X", "-o", "@out.exe"}, "--dict: \"8X\" is not a size"},
        {"dictionary of 4 GiB", {"--stub", "@stub.exe", "--dict", "4G", "-o", "@out.exe"}, "--dict: \"4G\" is above the largest value"},
        {"lc + lp above 4", {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--lc", "4", "--lp", "1", "-o", "@out.exe"},
         "lc + lp above 4"},
        {"unknown field", {"--stub", "@stub.exe", "--set", "nosuch=1", "-o", "@out.exe"}, "--set: unknown field \"nosuch\""},
        {"field value too big", {"--stub", "@stub.exe", "--set-after-crc", "elevationMode=300", "-o", "@out.exe"},
         "elevationMode: \"300\" is above the largest value, 255"},
        {"64-bit installer and none allowed", {"--stub", "@stub.exe", "--installer64", "@setup64.exe", "--no64-allowed", "-o", "@out.exe"},
         "--no64-allowed says there is no 64-bit installer, yet --installer64 was given"},
        {"message twice", {"--stub", "@stub.exe", "--windows-message", "a", "--windows-message-file", "@message.txt", "-o", "@out.exe"},
         "give either --windows-message or --windows-message-file"},
        {"bitness message twice", {"--stub", "@stub.exe", "--bitness-message-file", "@message.txt", "--bitness-message", "a", "-o", "@out.exe"},
         "give either --bitness-message or --bitness-message-file"},
        {"option twice", {"--stub", "@stub.exe", "--stub", "@stub.exe", "-o", "@out.exe"}, "--stub is given twice"},
        {"flag with a value", {"--stub", "@stub.exe", "--detached=1", "-o", "@out.exe"}, "--detached takes no value"},
        {"truncate beyond the end", {"--stub", "@stub.exe", setup, "--truncate", "99999999", "-o", "@out.exe"},
         "--truncate: the package has only"},
        {"flip beyond the end", {"--stub", "@stub.exe", setup, "--flip-bit", "99999999:0", "-o", "@out.exe"},
         "--flip-bit: offset 99999999 is beyond the package's"},
        {"flip bit 8", {"--stub", "@stub.exe", "--flip-bit", "10:8", "-o", "@out.exe"}, "--flip-bit: \"8\" is above the largest value, 7"},
        {"stub without version fields", {"--stub", "@noversion.exe", setup, "--company", "x", "-o", "@out.exe"},
         "the stub has no version block"},
        {"stub too short", {"--stub", "@message.txt", setup, "-o", "@out.exe"},
         "--stub is 5 bytes, too short to hold the package's locator"},
        {"output folder missing", {"--stub", "@stub.exe", setup, "-o", "@nosuch/out.exe"},
         "cannot create a file beside \"" + Path("nosuch/out.exe") + "\""},
        // Before any input is read: the missing installer would be said first otherwise.
        {"output folder missing, before the work", {"--stub", "@stub.exe", "--installer32", "@nosuch.exe", "-o", "@nosuch/out.exe"},
         "cannot create a file beside \"" + Path("nosuch/out.exe") + "\": No such file or directory"},
        {"output is a folder, before the work", {"--stub", "@stub.exe", "--installer32", "@nosuch.exe", "-o", "@"},
         "cannot create \"" + Path("") + "\": Is a directory"},
        {"describe with other options", {"--describe", "@stub.exe", "--lc", "1"}, "--describe takes a file and no other option"},
        {"describe a missing file", {"--describe", "@nosuch.exe"}, "cannot open package \"" + Path("nosuch.exe") + "\""},
        {"no arguments", {}, "usage:\n  stubpack "},
        {"empty installer", {"--stub", "@stub.exe", "--installer64", "@empty.exe", "-o", "@out.exe"},
         "the 64-bit installer \"" + Path("empty.exe") + "\" is empty"},
        {"installer of 2 GiB", {"--stub", "@stub.exe", "--installer32", "@huge.exe", "-o", "@out.exe"},
         "is 2147483648 bytes: the stub unpacks at most 2 GiB - 1"},
        {"message above 65535 units", {"--stub", "@stub.exe", setup, "--windows-message-file", "@long.txt", "-o", "@out.exe"},
         "the Windows message is 65536 UTF-16 units"},
        {"missing icon", {"--stub", "@stub.exe", "--icon", "@nosuch.ico", "-o", "@out.exe"},
         "cannot open icon \"" + Path("nosuch.ico") + "\""},
        {"icon of other bytes", {"--stub", "@stub.exe", setup, "--icon", "@setup64.exe", "-o", "@out.exe"},
         "--icon: the file is not an .ico file"},
        {"stub with an empty resource section", {"--stub", "@bare.exe", setup, "--icon", "@good.ico", "-o", "@out.exe"},
         "the stub's resources cannot be read"},
        {"stub without an icon", {"--stub", "@noicon.exe", setup, "--icon", "@good.ico", "-o", "@out.exe"},
         "--icon: the stub has no icon group MAINICON"},
        {"icon for a stub without resources", {"--stub", "@norsrc.exe", setup, "--icon", "@good.ico", "-o", "@out.exe"},
         "the stub has no resources for the version block or the icon"},
    };
    WriteUnrunnableInputs();
    Write("good.ico", Ico({IconImage(32, 8, 256, 1)}));
    Write("bare.exe", PeStub({}));
    auto resources = FixtureResources();  // icon, icon group, version block, manifest
    Write("noversion.exe", PeStub({resources[0], resources[1], resources[3]}));
    Write("noicon.exe", PeStub({resources[2], resources[3]}));
    Bytes noResources = PeStub();
    Put32At(noResources, kOptionalAt + 96 + 8 * 2, 0);
    Write("norsrc.exe", noResources);
    const std::set<std::string> before = Files();
    for (const Row& r : rows) {
        EXPECT_NE(Run(r.args), 0) << r.defect;
        EXPECT_TRUE(err_.starts_with("stubpack: ") || err_.starts_with("usage:")) << r.defect << ": " << err_;
        EXPECT_NE(err_.find(r.says), std::string::npos) << r.defect << ": " << err_;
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
        {"lc + lp above 4", {"--lc", "4", "--lp", "1"}, {"lc + lp above 4", "\"damaged\"", "--lc 3 --lp 0"}},
        {"lc of 8 alone", {"--lc", "8"}, {"lc + lp above 4", "\"damaged\""}},
        {"empty installer", {"--installer64", "@empty.exe"}, {"empty", "give the installer"}},
        {"installer of 2 GiB", {"--installer64", "@huge.exe"}, {"2 GiB", "\"damaged\"", "smaller installer"}},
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

// Each refusal that protects the author: the exact line, exit code 1 (2 for a
// command-line mistake), no output, an earlier output and every input as
// they were.
TEST_F(StubPackCommandLine, RefusalsSayWhyAndWhatToUseAndTouchNothing) {
    Bytes x64Stub = PeStub();
    x64Stub[kPeAt + 4] = 0x64, x64Stub[kPeAt + 5] = 0x86;
    Bytes console = PeStub();
    console[kOptionalAt + 68] = 3;
    Bytes dllStub = PeStub();
    dllStub[kPeAt + 4 + 19] |= 0x20;  // IMAGE_FILE_DLL
    Bytes header128 = PeStub();  // a program whose PE header is where the locator goes
    std::copy(header128.begin() + kPeAt, header128.begin() + kPeAt + 248 + 120, header128.begin() + 128);
    Put32At(header128, 0x3C, 128);
    Bytes byte151 = PeStub();  // the locator's last byte taken
    byte151[151] = 1;
    auto testItems = FixtureResources();
    testItems.push_back({{0, std::u16string(stubpack::kTestBuildType)}, {1, std::nullopt}, 1033, 0, {'t'}});
    Bytes dll = stub::test::AsProgram(TextPayload(500));
    dll[0x57] = 0x20;  // IMAGE_FILE_DLL
    Write("x64stub.exe", x64Stub);
    Write("console.exe", console);
    Write("stub.dll", dllStub);
    Write("header128.exe", header128);
    Write("byte151.exe", byte151);
    Write("testbuild.exe", PeStub(testItems));
    Write("text.exe", TextPayload(500));
    Write("setup.dll", dll);
    Write("arm64.exe", stub::test::AsProgram(TextPayload(500), 0xAA64));
    Write("latin1.txt", Bytes{'f', 0xFC, 'r'});
    Write("good.ico", Ico({IconImage(32, 8, 256, 1)}));
    Write("out.exe", Bytes{1, 2, 3});
    fs::create_hard_link(dir_ / "stub.exe", dir_ / "link.exe");
    const std::string giveStub = "; give Stub32.exe as built";
    const std::string noWindows =
        ", so every Windows would show the Windows message and start nothing; name the versions the installer "
        "runs on, such as --windows winxp,vista,win7,win8,win81,win10,later (a package that every Windows "
        "refuses, for a test, is made with --set supportedWindows=0)";
    const std::string releases = "; 19H1, 19H2 and 20H1 store 1903, 1909 and 2004, and every Windows 10 from 20H2 "
                                 "on and every Windows 11 store 2009";
    auto sameFile = [](const std::string& output, const std::string& option, const std::string& input) {
        return "-o \"" + output + "\" is the same file as " + option + " \"" + input +
               "\", which packing would destroy; name another output file";
    };
    struct Row {
        const char* defect;
        std::vector<std::string> args;  // beside --stub @stub.exe and -o @out.exe unless they name their own
        std::string says;
        int code = 1;
    } rows[] = {
        {"-o the stub under another name (a hard link)", {"-o", "@link.exe", "--installer32", "@setup32.exe"},
         sameFile(Path("link.exe"), "--stub", Path("stub.exe"))},
        {"-o the installer by another path", {"-o", Path(".") + "/./setup32.exe", "--installer32", "@setup32.exe"},
         sameFile(Path(".") + "/./setup32.exe", "--installer32", Path("setup32.exe"))},
        {"-o the 64-bit installer", {"-o", "@setup64.exe", "--installer64", "@setup64.exe"},
         sameFile(Path("setup64.exe"), "--installer64", Path("setup64.exe"))},
        {"-o the message file", {"-o", "@latin1.txt", "--installer32", "@setup32.exe", "--windows-message-file", "@latin1.txt"},
         sameFile(Path("latin1.txt"), "--windows-message-file", Path("latin1.txt"))},
        {"-o the bitness message file", {"-o", "@message.txt", "--installer32", "@setup32.exe", "--bitness-message-file", "@message.txt"},
         sameFile(Path("message.txt"), "--bitness-message-file", Path("message.txt"))},
        {"a stub that is no program", {"--stub", "@text.exe", "--installer32", "@setup32.exe"},
         "--stub is not a 32-bit Windows program" + giveStub},
        {"a stub for x64", {"--stub", "@x64stub.exe", "--installer32", "@setup32.exe"},
         "--stub is a program for x64 (machine 0x8664), not a 32-bit x86 one" + giveStub},
        {"a DLL as stub", {"--stub", "@stub.dll", "--installer32", "@setup32.exe"},
         "--stub is a DLL, not a program" + giveStub},
        {"-o the icon", {"-o", "@good.ico", "--installer32", "@setup32.exe", "--icon", "@good.ico"},
         sameFile(Path("good.ico"), "--icon", Path("good.ico"))},
        {"a console stub", {"--stub", "@console.exe", "--installer32", "@setup32.exe"},
         "--stub is not a GUI program (subsystem 3), so every run would open a console" + giveStub},
        {"a program with its PE header at 128", {"--stub", "@header128.exe", "--installer32", "@setup32.exe"},
         "--stub uses bytes 128 to 151, where the package's locator goes (its PE header at 128, or a package "
         "already): it is no stub" + giveStub},
        {"a stub with the locator's last byte set", {"--stub", "@byte151.exe", "--installer32", "@setup32.exe"},
         "--stub uses bytes 128 to 151, where the package's locator goes (its PE header at 256, or a package "
         "already): it is no stub" + giveStub},
        {"the test build", {"--stub", "@testbuild.exe", "--installer32", "@setup32.exe"},
         "--stub is the test build, which takes its administrator answer from the environment" + giveStub},
        {"a text file as installer", {"--installer32", "@text.exe"},
         "the 32-bit installer is not a Windows program (no PE image), so every run would fail to start it; "
         "give the installer's .exe"},
        {"a DLL as installer", {"--installer64", "@setup.dll"},
         "the 64-bit installer is a DLL, which no run can start; give the installer's .exe"},
        {"a 64-bit program in the 32-bit slot", {"--installer32", "@setup64.exe"},
         "the 32-bit installer is a program for x64 (machine 0x8664); give a 32-bit x86 installer, or give it "
         "as --installer64"},
        {"a 32-bit program in the 64-bit slot", {"--installer64", "@setup32.exe"},
         "the 64-bit installer is a program for x86 (machine 0x014c); give an x64 installer, or give it as "
         "--installer32"},
        {"an ARM64 program in the 32-bit slot", {"--installer32", "@arm64.exe"},
         "the 32-bit installer is a program for ARM64 (machine 0xaa64); give a 32-bit x86 installer"},
        {"no installer", {}, "no installer, so every run would show the bitness message; give --installer32, "
                             "--installer64 or both"},
        {"a Windows 10 range upside down", {"--installer32", "@setup32.exe", "--win10-range", "2000-1809"},
         "--win10-range: \"2000-1809\" has its lowest release above its highest, so no Windows 10 could run the "
         "package; give MIN-MAX, such as 1809-2000", 2},
        {"a Windows 10 range upside down, neither end 1809", {"--installer32", "@setup32.exe", "--win10-range", "5000-3000"},
         "--win10-range: \"5000-3000\" has its lowest release above its highest, so no Windows 10 could run the "
         "package; give MIN-MAX, such as 3000-5000", 2},
        {"no Windows allowed", {"--installer32", "@setup32.exe", "--windows", "none"},
         "--windows none allows no Windows" + noWindows, 2},
        {"an empty set of Windows bits", {"--installer32", "@setup32.exe", "--windows-bits", "0"},
         "--windows-bits 0 allows no Windows" + noWindows, 2},
        {"Windows bits the stub does not read", {"--installer32", "@setup32.exe", "--windows-bits", "0x7ffff800"},
         "--windows-bits 0x7ffff800 sets none of the bits the stub reads (0 to 10 and 63)" + noWindows, 2},
        {"a release's name as the lowest", {"--installer32", "@setup32.exe", "--win10-range", "22H2-65535"},
         "--win10-range: \"22H2\" is the name of a release, and the range takes the ReleaseId that Windows "
         "stores: 22H2 stores 2009" + releases + ", so no range tells 22H2 from 20H2; give --win10-range 2009-65535", 2},
        {"a release's name as the highest, in lower case", {"--installer32", "@setup32.exe", "--win10-range", "1809-21h1"},
         "--win10-range: \"21H1\" is the name of a release, and the range takes the ReleaseId that Windows "
         "stores: 21H1 stores 2009" + releases + ", so no range tells 21H1 from 20H2; give --win10-range 1809-2009", 2},
        {"two names of releases before 20H2", {"--installer32", "@setup32.exe", "--win10-range", "19H2-20H1"},
         "--win10-range: \"19H2\" is the name of a release, and the range takes the ReleaseId that Windows "
         "stores: 19H2 stores 1909" + releases + "; give --win10-range 1909-2004", 2},
        {"20H2 itself", {"--installer32", "@setup32.exe", "--win10-range", "20H2-65535"},
         "--win10-range: \"20H2\" is the name of a release, and the range takes the ReleaseId that Windows "
         "stores: 20H2 stores 2009" + releases + "; give --win10-range 2009-65535", 2},
        {"the name of no release", {"--installer32", "@setup32.exe", "--win10-range", "18H2-65535"},
         "--win10-range: \"18H2\" is the name of a release, and the range takes the ReleaseId that Windows "
         "stores: no release of Windows 10 is called 18H2" + releases, 2},
        {"a version number above 65535", {"--installer32", "@setup32.exe", "--file-version", "2.4.65536"},
         "--file-version: \"2.4.65536\": 65536 is above 65535, the largest number a version part holds; Windows "
         "would show another version", 2},
        {"five version numbers", {"--installer32", "@setup32.exe", "--product-version", "1.2.3.4.5"},
         "--product-version: \"1.2.3.4.5\" has more than four numbers; give one to four, such as 2.4.10.1234", 2},
        {"a control character in the manifest's description",
         {"--installer32", "@setup32.exe", "--manifest-description", "A\x01" "B"},
         "--manifest-description: character 2 is U+0001, which XML 1.0 does not allow, so the manifest would "
         "not be well-formed; leave it out (tab, line feed and carriage return are the only control "
         "characters allowed)"},
        {"the last control character, counted after a character beyond 16 bits",
         {"--installer32", "@setup32.exe", "--manifest-description", "\xF0\x9F\x98\x80\x1F"},
         "--manifest-description: character 2 is U+001F, which XML 1.0 does not allow, so the manifest would "
         "not be well-formed; leave it out (tab, line feed and carriage return are the only control "
         "characters allowed)"},
        {"U+FFFE in the manifest's description", {"--installer32", "@setup32.exe", "--manifest-description", "Setup\xEF\xBF\xBE"},
         "--manifest-description: character 6 is U+FFFE, which XML 1.0 does not allow, so the manifest would "
         "not be well-formed; leave it out"},
        {"U+FFFF in the manifest's description", {"--installer32", "@setup32.exe", "--manifest-description", "\xEF\xBF\xBF"},
         "--manifest-description: character 1 is U+FFFF, which XML 1.0 does not allow, so the manifest would "
         "not be well-formed; leave it out"},
        {"a message file that is not UTF-8", {"--installer32", "@setup32.exe", "--windows-message-file", "@latin1.txt"},
         "--windows-message-file \"" + Path("latin1.txt") +
             "\" is not UTF-8 (byte 1); save it as UTF-8, or as UTF-16 with its byte-order mark"},
    };
    auto snapshot = [&] {
        std::map<std::string, Bytes> files;
        for (const std::string& name : Files()) files[name] = Read(name.c_str());
        return files;
    };
    const auto before = snapshot();
    for (const Row& r : rows) {
        std::vector<std::string> args = r.args;
        if (std::find(args.begin(), args.end(), "--stub") == args.end()) args.insert(args.begin(), {"--stub", "@stub.exe"});
        if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", "@out.exe"});
        EXPECT_EQ(Run(args), r.code) << r.defect;
        EXPECT_EQ(err_, "stubpack: " + r.says + "\n") << r.defect;
        EXPECT_EQ(snapshot(), before) << r.defect << ": inputs, the earlier output and the folder unchanged";
    }
    // The same inputs on purpose: the test build and installers of any bytes.
    EXPECT_EQ(Run({"--stub", "@testbuild.exe", "--test-build-stub", "--installer32", "@setup32.exe", "-o", "@t.exe"}), 0)
        << err_;
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--unchecked-installers", "--installer32", "@text.exe", "--installer64",
                   "@setup32.exe", "-o", "@u.exe"}),
              0)
        << err_;
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--unchecked-installers", "-o", "@none.exe"}), 0) << err_;
}

// A Windows 10 range that leaves out ReleaseId 2009 leaves out every Windows
// 10 from 20H2 on and every Windows 11: said, before the work (a package that
// then fails says it too), and the package is made.
TEST_F(StubPackCommandLine, AWindows10RangeWithout2009IsWarnedAbout) {
    const std::string reported = ", and every Windows 10 from 20H2 on (21H1, 21H2, 22H2) and every Windows 11 "
                                 "report ReleaseId 2009";
    auto above = [&](const char* range) {
        return std::string("stubpack: warning: --win10-range ") + range + ": its lowest release lies above 2009" +
               reported + " (none reports a higher one), so they would all show the Windows message; give 2009 "
               "as the lowest to let them run\n";
    };
    auto below = [&](const char* range) {
        return std::string("stubpack: warning: --win10-range ") + range + ": its highest release lies below 2009" +
               reported + ", so they would all show the Windows message; give 2009 or more as the highest to let "
               "them run\n";
    };
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string said;
        int code = 0;
    } rows[] = {
        {"a minimum above 2009", {"--win10-range", "2104-65535"}, above("2104-65535")},
        {"a minimum of 2010", {"--win10-range", "2010-2010"}, above("2010-2010")},
        {"a maximum below 2009", {"--win10-range", "1809-2004"}, below("1809-2004")},
        {"a maximum of 0", {"--win10-range", "0-0"}, below("0-0")},
        {"Windows 10 alone, a maximum below 2009", {"--windows", "win10", "--win10-range", "0-1909"}, below("0-1909")},
        {"2009 at the bottom", {"--win10-range", "2009-65535"}, ""},
        {"2009 at the top", {"--win10-range", "1507-2009"}, ""},
        {"the default range", {}, ""},
        {"no Windows 10 allowed", {"--windows", "winxp,win7,later", "--win10-range", "2104-65535"}, ""},
        {"a package whose input is missing", {"--win10-range", "3000-4000", "--icon", "@nosuch.ico"},
         above("3000-4000") + "stubpack: cannot open icon", 1},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {"--stub", "@stub.exe", "--installer32", "@setup32.exe", "-o", "@out.exe"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        fs::remove(dir_ / "out.exe");
        EXPECT_EQ(Run(args), r.code) << r.what << ": " << err_;
        EXPECT_EQ(err_.substr(0, r.said.size()), r.said) << r.what;
        if (r.code == 0) {
            EXPECT_EQ(err_.size(), r.said.size()) << r.what << ": " << err_;
            EXPECT_TRUE(fs::exists(dir_ / "out.exe")) << r.what;
        }
    }
}

TEST_F(StubPackCommandLine, MessageFilesInUtf8OrUtf16LoseOneFinalLineBreak) {
    // CR LF counts as one line break in either encoding, and of two breaks only the last is
    // dropped. In the UTF-16LE row the units D83D DE00 are a surrogate pair for U+1F600, which
    // --describe prints as the UTF-8 bytes F0 9F 98 80, and 00FC becomes C3 BC.
    struct Row {
        const char* what;
        Bytes file;
        const char* text;  // as --describe shows it
    } rows[] = {
        {"UTF-8", Bytes{'h', 'i', '\n'}, "\"hi\""},
        {"UTF-8 with its mark and CR LF", Bytes{0xEF, 0xBB, 0xBF, 'h', 'i', '\r', '\n'}, "\"hi\""},
        {"two line breaks keep one", Bytes{'h', 'i', '\n', '\n'}, "\"hi\\n\""},
        {"UTF-16LE with its mark", Bytes{0xFF, 0xFE, 'h', 0, 0xFC, 0, 0x3D, 0xD8, 0x00, 0xDE, '\n', 0}, "\"h\xC3\xBC\xF0\x9F\x98\x80\""},
        {"UTF-16BE with its mark", Bytes{0xFE, 0xFF, 0, 'h', 0, 'i', 0, '\r', 0, '\n'}, "\"hi\""},
    };
    // Each round rewrites message.txt and packs over the previous m.exe, so a successful run must
    // be able to replace an existing output.
    for (const Row& r : rows) {
        Write("message.txt", r.file);
        ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--bitness-message-file",
                       "@message.txt", "-o", "@m.exe"}),
                  0)
            << r.what << ": " << err_;
        ASSERT_EQ(Run({"--describe", "@m.exe"}), 0);
        EXPECT_EQ(Described()["bitnessMessage.text"], r.text) << r.what;
    }
    // Three kinds of broken UTF-16: half a unit at the end, a low surrogate (DC00) with nothing
    // before it, and, in big-endian order, a high surrogate (D800) with nothing after it. The
    // byte-order mark is right in each, so only the text that follows can cause the refusal.
    for (const Bytes& bad : {Bytes{0xFF, 0xFE, 'h'}, Bytes{0xFF, 0xFE, 0x00, 0xDC}, Bytes{0xFE, 0xFF, 0xD8, 0x00}}) {
        Write("message.txt", bad);
        EXPECT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--bitness-message-file",
                       "@message.txt", "-o", "@m2.exe"}),
                  1);
        EXPECT_NE(err_.find("save it as UTF-8, or as UTF-16 with its byte-order mark"), std::string::npos) << err_;
    }
}

// Runs a failing and then a succeeding command on the same output path: the first must keep the
// old bytes, the second must replace them.
TEST_F(StubPackCommandLine, AFailedRunLeavesAnOldOutputAlone) {
    Write("out.exe", Bytes{1, 2, 3});
    // --truncate can be checked only against the finished package's length, so this run fails
    // late, after the package has been put together.
    EXPECT_NE(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "--truncate", "99999999", "-o", "@out.exe"}),
              0);
    // Makes sure the run failed for that late reason; an earlier refusal would leave the file
    // alone too and prove less.
    EXPECT_NE(err_.find("--truncate: the package has only"), std::string::npos) << err_;
    EXPECT_EQ(Read("out.exe"), (Bytes{1, 2, 3}));
    EXPECT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "-o", "@out.exe"}), 0) << err_;
    EXPECT_EQ(U32(Read("out.exe"), kLocator), stubpack::RebuildResources(PeStub(), stubpack::DefaultPackOptions()).size());
    // The fixture's four inputs (stub.exe, setup32.exe, setup64.exe and message.txt) and out.exe
    // make five. An input added to the fixture changes this number.
    EXPECT_EQ(Files().size(), 5u) << "no temporary left beside the output";
}

TEST_F(StubPackCommandLine, HelpNamesEveryField) {
    EXPECT_EQ(Run({"--help"}), 0);
    for (const std::string& name : stubpack::FieldNames()) {
        // For a dotted name only the part before the dot is looked for, so the help may describe a
        // group once. Without a dot, find returns npos and substr keeps the whole name.
        std::string shown = name.substr(0, name.find('.'));
        EXPECT_NE(out_.find(shown), std::string::npos) << name;
    }
}

TEST_F(StubPackCommandLine, WithoutArgumentsTheUsageIsAMistake) {
    ASSERT_EQ(Run({"--help"}), 0);
    // Copied because the next Run replaces out_. The same text must then arrive on standard error,
    // with exit code 2 and nothing on standard output.
    const std::string usage = out_;
    EXPECT_EQ(Run({}), 2);
    EXPECT_EQ(err_, usage);
    EXPECT_EQ(out_, "");
}

// The package is a program like the stub: it gets the stub's permissions,
// less what the umask takes.
TEST_F(StubPackCommandLine, TheOutputTakesTheStubsPermissions) {
    // umask can be read only by setting it, so it is set to 0 and put back at once, before any
    // file is created.
    const mode_t umaskBits = ::umask(0);
    ::umask(umaskBits);
    // 0751 has bits for group and others that a umask can take: with 027 the output would get
    // 0750. The second round packs over an out.exe made under 0700, so it also shows that the mode
    // comes from the stub and not from the file being replaced.
    for (unsigned mode : {0700u, 0751u}) {
        fs::permissions(dir_ / "stub.exe", fs::perms(mode));
        ASSERT_EQ(Run({"--stub", "@stub.exe", "--installer32", "@setup32.exe", "-o", "@out.exe"}), 0) << err_;
        EXPECT_EQ(unsigned(fs::status(dir_ / "out.exe").permissions()), mode & ~unsigned(umaskBits)) << std::oct << mode;
    }
}


}  // namespace
