// Variant selection and the Windows version gate, through whole runs.
#include <utility>

#include "Fixture.h"

namespace stub::test {
namespace {

u32 WowQueries(const sim::SimWindows& m) { return m.Count("IsWow64Process"); }

// Refused stands for the box with the package's bitness message.
enum class Pick { Installer32, Installer64, Refused };

struct VariantCase {
    const char* description;
    bool with32;
    // Present puts a 64-bit installer into the package. NotAllowed puts none in and marks the
    // package as not for 64-bit Windows. None does neither, which for a package with a 32-bit
    // installer means it runs on both.
    enum { None, Present, NotAllowed } sixtyFour;
    const char* arguments;
    bool hasIsWow64;
    // What the query would answer. In rows without IsWow64Process it is true on purpose: the stub
    // cannot ask, and has to behave as on 32-bit Windows.
    bool wow64;
    Pick expected;
    // Zero where the choice is settled without asking, or where the function does not exist.
    u32 queries;
};

// The query is needed unless the package holds only an unrestricted 32-bit installer, or holds
// both and /32 is given. /32 matters only where there is a choice: it neither rescues a package
// with the 64-bit installer alone nor lifts the ban on 64-bit Windows. It has to stand as an
// argument of its own, so /32x, a quoted "/32 " and x/32 leave the 64-bit installer chosen. A
// package with neither installer is treated like one for 64-bit Windows and is refused on 32-bit
// Windows.
const VariantCase kVariantCases[] = {
    {"64 only, 64-bit Windows", false, VariantCase::Present, "", true, true, Pick::Installer64, 1},
    {"64 only, 32-bit Windows", false, VariantCase::Present, "", true, false, Pick::Refused, 1},
    {"64 only ignores /32", false, VariantCase::Present, "/32", true, true, Pick::Installer64, 1},
    {"64 only, no IsWow64Process", false, VariantCase::Present, "", false, true, Pick::Refused, 0},
    {"neither installer: 64 slot taken whatever it holds", false, VariantCase::None, "", true, false,
     Pick::Refused, 1},
    {"32 not on 64-bit, on 32-bit Windows", true, VariantCase::NotAllowed, "", true, false,
     Pick::Installer32, 1},
    {"32 not on 64-bit, on 64-bit Windows", true, VariantCase::NotAllowed, "/32", true, true,
     Pick::Refused, 1},
    {"32 only never asks", true, VariantCase::None, "", true, true, Pick::Installer32, 0},
    {"32 only with /32", true, VariantCase::None, "/32", true, true, Pick::Installer32, 0},
    {"both with /32 never asks", true, VariantCase::Present, "a /32 b", true, true,
     Pick::Installer32, 0},
    {"both with /32 after /temp", true, VariantCase::Present, "/temp /32", true, true,
     Pick::Installer32, 0},
    {"both on 64-bit Windows", true, VariantCase::Present, "", true, true, Pick::Installer64, 1},
    {"both on 32-bit Windows", true, VariantCase::Present, "", true, false, Pick::Installer32, 1},
    {"both, no IsWow64Process", true, VariantCase::Present, "", false, true, Pick::Installer32, 0},
    {"both, /32 with other bytes does not count", true, VariantCase::Present, "/32x \"/32 \" x/32",
     true, true, Pick::Installer64, 1},
};

class VariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantTest, PicksTheInstaller) {
    const VariantCase& c = GetParam();
    PackageSpec spec;
    spec.with32 = c.with32;
    spec.with64 = c.sixtyFour == VariantCase::Present;
    spec.no64Allowed = c.sixtyFour == VariantCase::NotAllowed;
    spec.bitnessMessage = u"Needs 64-bit Windows, %USER% stays.";
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    m.hasIsWow64Process = c.hasIsWow64;
    m.isWow64 = c.wow64;
    PlacePackage(m, p.bytes, c.arguments);
    m.AddDirectory("C:\\32");  // "/temp /32" names it as the temp folder
    Outcome o = RunStubOn(m);
    // ERROR_EXE_MACHINE_TYPE_MISMATCH for a refusal.
    EXPECT_EQ(o.result.exitCode, c.expected == Pick::Refused ? 216u : 0u) << c.description;
    switch (c.expected) {
        case Pick::Refused:
            ASSERT_EQ(o.boxes.size(), 1u) << c.description;
            EXPECT_EQ(o.boxes[0].text, "Needs 64-bit Windows, %USER% stays.") << c.description;
            break;
        case Pick::Installer32:
        case Pick::Installer64:
            ASSERT_EQ(m.starts.size(), 1u) << c.description;
            EXPECT_EQ(m.starts[0].image,
                      c.expected == Pick::Installer32 ? spec.installer32 : spec.installer64)
                << c.description;
            break;
    }
    EXPECT_EQ(WowQueries(m), c.queries) << c.description;
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::ValuesIn(kVariantCases));

TEST(Variant, FailedWow64QueryMeans32Bit) {
    PackageSpec spec;
    spec.with64 = true;
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    // The machine would answer 64-bit, but the call itself fails. The answer must then be left
    // unused, and the 32-bit installer runs although the 64-bit one is in the package.
    m.isWow64 = true;
    m.isWow64CallSucceeds = false;
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    ASSERT_EQ(m.starts.size(), 1u);
    EXPECT_EQ(m.starts[0].image, spec.installer32);
}

TEST(Variant, BitnessWinsOverTheWindowsMessage) {
    PackageSpec spec;
    spec.with32 = false;
    spec.with64 = true;
    // Gives the run a second reason to refuse, since no Windows version is supported. The text
    // checked below is the bitness message that the spec carries by default, so the variant has to
    // be settled before the version gate.
    spec.supportedWindows = 0;
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    m.SetVersion(5, 1);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, "This installer needs another processor.");
}

// The bits, as the table below uses them: 0 to 2 are Windows 95, 98 and ME, 3 is NT 4, 4 is 2000,
// 5 is XP, 6 is Vista, 7 is Windows 7, 8 and 9 are 8 and 8.1, 10 is Windows 10.0, and 63 is any
// later version. The shift is done in 64 bits, otherwise bit 63 could not be formed.
constexpr u64 Bit(int n) { return u64(1) << n; }
// Used with one bit taken out: a refusal then shows that the version depends on exactly that bit.
constexpr u64 kAll = ~u64(0);

struct GateCase {
    const char* description;
    // Platform 1 is the Windows 9x family and 2 is NT. It is needed to tell Windows 95 from NT 4,
    // since both report version 4.0.
    u32 major, minor, platform;
    // Decides only on Windows 2000, which needs at least 4 unless the package also allows one of
    // Windows 95, 98 or ME. NT 4's bit does not lift that rule.
    u16 servicePack;
    u64 supported;
    const char* releaseId;  // nullptr: no value
    // Both ends belong to the range, so 1809 to 1809 lets release 1809 run. If the minimum is
    // above the maximum, no release passes.
    u16 minRelease, maxRelease;
    // The name expected in place of %USER% in the message, not the whole text of the box.
    const char* refusedAs;  // nullptr: the run goes on
    bool releaseWithoutNul = false;  // ReleaseId stored without its terminating NUL
};

// Digits are built by adding to '0' in one byte. Major 300 gives 300 / 10 = 30, and 48 + 30 = 78
// is 'N', then 300 % 10 gives '0'; minor 260 gives 48 + 260 = 308, which wraps to 52, '4'. So
// 300.260 reads N0.4. Releases are compared by their low 16 bits but named by the 32-bit number:
// 67043 - 65536 = 1507 passes a range of 1507 to 1507, yet is shown as 67043 because the table of
// names has no such entry.
const GateCase kGateCases[] = {
    {"Windows 95", 4, 0, 1, 0, Bit(0), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 95 refused", 4, 0, 1, 0, kAll & ~Bit(0), nullptr, 0, 0xFFFF, "Windows 95"},
    {"4.3 counts as 95", 4, 3, 1, 0, Bit(1) | Bit(2), nullptr, 0, 0xFFFF, "Windows 95"},
    {"Windows 98", 4, 10, 1, 0, kAll & ~Bit(1), nullptr, 0, 0xFFFF, "Windows 98"},
    {"Windows ME", 4, 90, 1, 0, Bit(0) | Bit(1), nullptr, 0, 0xFFFF, "Windows ME"},
    {"4.4 counts as ME", 4, 4, 1, 0, Bit(2), nullptr, 0, 0xFFFF, nullptr},
    {"4.11 counts as ME", 4, 11, 1, 0, kAll & ~Bit(2), nullptr, 0, 0xFFFF, "Windows ME"},
    {"NT 4 by bit 3 alone", 4, 0, 2, 6, Bit(3), nullptr, 0, 0xFFFF, nullptr},
    {"NT 4 not allowed by the 9x bits", 4, 0, 2, 6, Bit(0) | Bit(1) | Bit(2), nullptr, 0, 0xFFFF,
     "Windows NT 4"},
    {"Windows 2000 with bit 4 clear", 5, 0, 2, 4, kAll & ~Bit(4), nullptr, 0, 0xFFFF, "Windows 2000"},
    {"Windows 2000 SP4", 5, 0, 2, 4, Bit(4), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 SP3", 5, 0, 2, 3, Bit(4), nullptr, 0, 0xFFFF, "Windows 2000 Service Pack 3"},
    {"Windows 2000 SP5: at least 4 is enough", 5, 0, 2, 5, Bit(4), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 SP 65535", 5, 0, 2, 0xFFFF, Bit(4), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 no SP", 5, 0, 2, 0, Bit(4), nullptr, 0, 0xFFFF, "Windows 2000 (no Service Pack)"},
    {"Windows 2000 no SP, package allows 98", 5, 0, 2, 0, Bit(4) | Bit(1), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 no SP, package allows 95", 5, 0, 2, 0, Bit(4) | Bit(0), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 no SP, package allows ME", 5, 0, 2, 0, Bit(4) | Bit(2), nullptr, 0, 0xFFFF, nullptr},
    {"Windows 2000 no SP, NT 4 is no 9x bit", 5, 0, 2, 0, Bit(4) | Bit(3), nullptr, 0, 0xFFFF,
     "Windows 2000 (no Service Pack)"},
    {"Windows 2000 SP1, NT 4 and 2000 together", 5, 0, 2, 1, Bit(3) | Bit(4) | Bit(5), nullptr, 0,
     0xFFFF, "Windows 2000 Service Pack 1"},
    {"Windows XP", 5, 1, 2, 3, kAll & ~Bit(5), nullptr, 0, 0xFFFF, "Windows XP"},
    {"5.2 counts as XP", 5, 2, 2, 2, Bit(5), nullptr, 0, 0xFFFF, nullptr},
    {"Vista", 6, 0, 2, 0, kAll & ~Bit(6), nullptr, 0, 0xFFFF, "Windows Vista"},
    {"7", 6, 1, 2, 1, kAll & ~Bit(7), nullptr, 0, 0xFFFF, "Windows 7"},
    {"8", 6, 2, 2, 0, kAll & ~Bit(8), nullptr, 0, 0xFFFF, "Windows 8"},
    {"8.1", 6, 3, 2, 0, kAll & ~Bit(9), nullptr, 0, 0xFFFF, "Windows 8.1"},
    {"6.4 always refused", 6, 4, 2, 0, kAll, nullptr, 0, 0xFFFF, "Windows 6.4"},
    {"10 needs bit 10, not 63", 10, 0, 2, 0, kAll & ~Bit(10), nullptr, 0, 0xFFFF, "Windows 10"},
    {"10.1 needs bit 63", 10, 1, 2, 0, kAll & ~Bit(63), nullptr, 0, 0xFFFF, "Windows 10.1"},
    {"10.1 with bit 63", 10, 1, 2, 0, Bit(63), nullptr, 0, 0xFFFF, nullptr},
    {"11.0 by bit 63 alone", 11, 0, 2, 0, Bit(63), nullptr, 0, 0xFFFF, nullptr},
    {"11.0 refused", 11, 0, 2, 0, kAll & ~Bit(63), nullptr, 0, 0xFFFF, "Windows 11.0"},
    {"7.0 takes two digits", 7, 0, 2, 0, 0, nullptr, 0, 0xFFFF, "Windows 07.0"},
    {"digits wrap modulo 256", 300, 260, 2, 0, 0, nullptr, 0, 0xFFFF, "Windows N0.4"},
    {"release in range", 10, 0, 2, 0, Bit(10), "1809", 1809, 1809, nullptr},
    {"no release rule on 10.1", 10, 1, 2, 0, Bit(63), "1809", 1900, 2000, nullptr},
    {"ReleaseId without its NUL, in range", 10, 0, 2, 0, Bit(10), "1809", 1809, 1809, nullptr, true},
    {"ReleaseId without its NUL, named from the table", 10, 0, 2, 0, Bit(10), "1903", 0, 1000,
     "Windows 10 1903 (May 2019 Update)", true},
    {"ReleaseId without its NUL, named by its text", 10, 0, 2, 0, Bit(10), "2004", 0, 1000,
     "Windows 10 2004", true},
    {"64 digits without a NUL, named by all of them", 10, 0, 2, 0, Bit(10),
     "1111111111111111111111111111111111111111111111111111111111111111", 1, 0,
     "Windows 10 1111111111111111111111111111111111111111111111111111111111111111", true},
    {"release 1511 named", 10, 0, 2, 0, Bit(10), "1511", 0, 0, "Windows 10 1511 (November Update)"},
    {"release 1607 named", 10, 0, 2, 0, Bit(10), "1607", 0, 0, "Windows 10 1607 (Anniversary Update)"},
    {"release 1703 named", 10, 0, 2, 0, Bit(10), "1703", 0, 0, "Windows 10 1703 (Creators Update)"},
    {"release 1709 named", 10, 0, 2, 0, Bit(10), "1709", 0, 0,
     "Windows 10 1709 (Fall Creators Update)"},
    {"release 1803 named", 10, 0, 2, 0, Bit(10), "1803", 0, 0, "Windows 10 1803 (April 2018 Update)"},
    {"release 1903 named", 10, 0, 2, 0, Bit(10), "1903", 0, 0, "Windows 10 1903 (May 2019 Update)"},
    {"release 1809 out of range", 10, 0, 2, 0, Bit(10), "1809", 1900, 2000,
     "Windows 10 1809 (October 2018 Update)"},
    {"release 1909 named by its text", 10, 0, 2, 0, Bit(10), "1909", 2000, 3000, "Windows 10 1909"},
    {"trailing letters parse as the number", 10, 0, 2, 0, Bit(10), "1507xyz", 1600, 3000,
     "Windows 10 1507 (Original Release)"},
    {"no leading digit parses as 0", 10, 0, 2, 0, Bit(10), "H21", 0, 0, nullptr},
    {"no leading digit refused", 10, 0, 2, 0, Bit(10), "H21", 1, 0xFFFF, "Windows 10 H21"},
    {"range test on the low 16 bits", 10, 0, 2, 0, Bit(10), "67043", 1507, 1507, nullptr},
    {"named by the whole number", 10, 0, 2, 0, Bit(10), "67043", 1600, 1700, "Windows 10 67043"},
    // 4294969305 is 2^32 + 2009, and 4294969105 is 2^32 + 1809.
    {"digits past 2^32 wrap while they are read", 10, 0, 2, 0, Bit(10), "4294969305", 2009, 2009,
     nullptr},
    {"a wrapped number is named from the table", 10, 0, 2, 0, Bit(10), "4294969105", 1900, 2000,
     "Windows 10 1809 (October 2018 Update)"},
    {"value longer than 64 bytes cannot be read", 10, 0, 2, 0, Bit(10),
     "1111111111111111111111111111111111111111111111111111111111111111111", 2, 1, nullptr},
    {"reversed range refuses every release", 10, 0, 2, 0, Bit(10), "2004", 3000, 1000,
     "Windows 10 2004"},
    {"missing value lets Windows 10 run", 10, 0, 2, 0, Bit(10), nullptr, 2, 1, nullptr},
    {"release rule only with bit 10", 10, 0, 2, 0, kAll & ~Bit(10), "1809", 0, 0xFFFF, "Windows 10"},
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, AllowsOrNamesTheVersion) {
    const GateCase& c = GetParam();
    PackageSpec spec;
    spec.supportedWindows = c.supported;
    spec.win10MinRelease = c.minRelease;
    spec.win10MaxRelease = c.maxRelease;
    spec.windowsMessage = u"Not on %USER%.";
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    m.SetVersion(c.major, c.minor, c.platform, c.servicePack);
    if (c.releaseId) m.SetReleaseId(c.releaseId);
    if (c.releaseId && c.releaseWithoutNul) {
        for (auto& [key, values] : m.registry)
            for (auto& [name, value] : values)
                if (name == "ReleaseId") value.data.pop_back();
    }
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    // ERROR_INSTALL_REJECTED for a refusal.
    EXPECT_EQ(o.result.exitCode, c.refusedAs ? 1654u : 0u) << c.description;
    if (c.refusedAs) {
        ASSERT_EQ(o.boxes.size(), 1u) << c.description;
        EXPECT_EQ(o.boxes[0].text, std::string("Not on ") + c.refusedAs + ".") << c.description;
    } else {
        EXPECT_TRUE(o.boxes.empty()) << c.description << ": " << (o.boxes.empty() ? "" : o.boxes[0].text);
        EXPECT_EQ(m.starts.size(), 1u) << c.description;
        // The key is closed whenever the run goes on.
        EXPECT_EQ(m.Count("RegCloseKey"), c.major == 10 && c.minor == 0 && c.releaseId ? 1u : 0u)
            << c.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, GateTest, ::testing::ValuesIn(kGateCases));

TEST(Gate, ReleaseKeyOpenedForReading) {
    Package p = BuildPackage();
    sim::SimWindows m;
    // Release 10.0 is the version for which the gate reads ReleaseId; on others the key would not
    // be opened and the search below would find nothing.
    m.SetVersion(10, 0);
    m.SetReleaseId("1809");
    PlacePackage(m, p.bytes);
    RunStubOn(m);
    // KEY_READ (0x20019), no more.
    bool found = false;
    // The loop looks for one matching call among all that open a key. Argument 1 is the subkey and
    // argument 3 the access asked for.
    for (const sim::CallRecord* c : SeamCalls(m, "RegOpenKeyExA"))
        if (c->Arg(1).text == "Software\\Microsoft\\Windows NT\\CurrentVersion" &&
            c->Arg(3).number == 0x20019)
            found = true;
    EXPECT_TRUE(found);
}

TEST(Gate, FailedQueryLetsEveryWindowsRunAndLaunchesPlainly) {
    // With no version supported, any successful query would end in a box. A started installer
    // therefore shows that the failed query skipped the gate.
    Package p = BuildPackage(With(&PackageSpec::supportedWindows, 0));
    sim::SimWindows m;
    // Without administrator rights a start could go through ShellExecuteExA instead. With the
    // version unknown the stub has to use CreateProcessA all the same.
    m.isAdministrator = false;
    // The entry's own query is the first use; the gate's the second.
    m.FailAt("GetVersionExA", 2);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    EXPECT_TRUE(o.boxes.empty());
    ASSERT_EQ(m.starts.size(), 1u);
    EXPECT_EQ(m.starts[0].api, "CreateProcessA");
}

TEST(Gate, FailedServicePackQueryAllowsWindows2000) {
    Package p = BuildPackage(With(&PackageSpec::supportedWindows, Bit(4)));
    sim::SimWindows m;
    // Windows 2000 without a service pack is refused in the table above under these same supported
    // bits, so the run goes on here only because of the failed query.
    m.SetVersion(5, 0, 2, 0);
    // The third use is the query for the service pack, after the entry's and the gate's own. One
    // more version query earlier in the run would make this number hit the wrong call.
    m.FailAt("GetVersionExA", 3);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    EXPECT_TRUE(o.boxes.empty());
}

TEST(Gate, UnreadableReleaseKeyAllowsWindows10) {
    // The range 2 to 1 refuses every release that can be read. A run without a box therefore shows
    // that the release was never compared.
    Package p = BuildPackage(With(With(&PackageSpec::win10MinRelease, 2), &PackageSpec::win10MaxRelease, 1));
    // Opening the key and reading the value can fail separately, and each failure has to let the
    // run go on. Each gets a machine of its own, so the first failure cannot affect the second.
    for (const char* call : {"RegOpenKeyExA", "RegQueryValueExA"}) {
        sim::SimWindows m;
        m.SetVersion(10, 0);
        m.SetReleaseId("1809");
        m.FailAt(call, 1);
        PlacePackage(m, p.bytes);
        Outcome o = RunStubOn(m);
        EXPECT_TRUE(o.boxes.empty()) << call;
    }
}

// ---- The package's messages ------------------------------------------------

struct MessageCase {
    const char* description;
    // A string with a length of its own, so that a text can carry a NUL in the middle. A plain
    // literal would end there: "before\0after" has to be given with its 12 units.
    std::u16string text;
    std::string shown;
};

// Placeholders count only in all capitals or all small letters. In %USER%user% the first six
// characters are replaced and the search goes on behind the inserted name, so the remaining user%
// has no opening percent sign and stays.
const MessageCase kMessageCases[] = {
    {"both placeholders, three times", u"%USER% and %USER%, %user%!",
     "Windows XP and Windows XP, Windows XP!"},
    {"other letter cases stay", u"%User% %USER %uSER% %user", "%User% %USER %uSER% %user"},
    {"inserted text is not searched again", u"%USER%user%", "Windows XPuser%"},
    {"empty message", u"", ""},
    {"cut at the first NUL", std::u16string(u"before\0after", 12), "before"},
    // Windows XP: code page 1252; the box shows what the conversion left.
    {"characters outside the code page", u"caf\u00e9 \u4e2d", "caf\u00e9 ?"},
    // Flags 0: Windows' best fit first, the default character only where
    // there is none.
    {"a best fit where Windows has one", u"\u0141\u00f3d\u017a, Wroc\u0142aw \u4e2d",
     "L\u00f3dz, Wroclaw ?"},
    // The host build runs with AddressSanitizer: a placeholder test that
    // looks one unit past the end of the text fails here.
    {"a placeholder cut short by the end stays", u"On %USER% not %USER", "On Windows XP not %USER"},
    {"the same in small letters", u"On %user% not %user", "On Windows XP not %user"},
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, ShowsTheConvertedText) {
    const MessageCase& c = GetParam();
    PackageSpec spec;
    spec.supportedWindows = 0;
    spec.windowsMessage = c.text;
    Package p = BuildPackage(spec);
    sim::SimWindows m;
    m.SetVersion(5, 1);
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u) << c.description;
    EXPECT_EQ(o.boxes[0].text, c.shown) << c.description;
    EXPECT_EQ(o.boxes[0].caption, kStubPath);
    EXPECT_EQ(o.boxes[0].style, 0x10u);
    EXPECT_EQ(o.result.exitCode, 1654u);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageTest, ::testing::ValuesIn(kMessageCases));

TEST(Messages, TextPastTheEndOfTheFileIsDamaged) {
    PackageSpec spec;
    spec.supportedWindows = 0;
    Package p = BuildPackage(spec);
    // The message ends where the file ends, so one more unit already reaches past it.
    p.header.windowsMessage.textLength += 1;
    // Storing also brings the CRC up to date with the changed header. The damaged box then comes
    // from reading the message and not from the CRC test, which would show the same text.
    p.Store();
    sim::SimWindows m;
    PlacePackage(m, p.bytes);
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalErrorText(FatalError::DamagedPackage));
    Package far = BuildPackage(spec);
    // So close to 2^32 that adding a length of 16 in 32 bits would come out as 0, which would look
    // like a place inside the file.
    far.header.windowsMessage.textOffset = 0xFFFFFFF0u;
    far.Store();
    sim::SimWindows m2;
    PlacePackage(m2, far.bytes);
    Outcome o2 = RunStubOn(m2);
    ASSERT_EQ(o2.boxes.size(), 1u);
    EXPECT_EQ(o2.boxes[0].text, FatalErrorText(FatalError::DamagedPackage));
}

TEST(Messages, FatalTextsAreExact) {
    // Written out here, not taken from the product: a changed byte (a lost
    // double blank, say) keeps the length but not the text.
    const std::pair<FatalError, std::string> texts[] = {
        {FatalError::DamagedPackage,
         "An error occurred while trying to read the setup package.  It has most likely been "
         "damaged.  Please obtain a new copy from the vendor."},
        {FatalError::TruncatedPackage,
         "The setup package has been truncated.  You most likely have an incomplete download.  "
         "Try downloading it again."},
        {FatalError::TempCopyFailed,
         "An error occurred while trying to create a temporary copy of the setup package.  "
         "Please make sure that you have sufficient access rights to this computer to install "
         "software and that the Windows TEMP folder can be written to.  You can make this "
         "installer use a different folder for its temporary files using the /temp command line "
         "parameter followed by the path to a folder you can write to and run applications from."},
        {FatalError::LaunchFailed,
         "The temporary copy of the setup package could not be executed.  Your system may have a "
         "software restriction policy in place that blocks executables in the temporary files "
         "folder.  You can make this installer use a different folder for its temporary files "
         "using the /temp command line parameter followed by the path to a folder you can write "
         "to and run applications from."},
    };
    // In the order of the texts above. The lengths are checked against the literals in this test
    // and not against the product, so a slip made while editing a literal here shows up on its
    // own.
    const size_t lengths[] = {134, 110, 417, 370};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FatalErrorText(texts[i].first), texts[i].second) << i;
        EXPECT_EQ(texts[i].second.size(), lengths[i]) << i;
    }
}

}  // namespace
}  // namespace stub::test
