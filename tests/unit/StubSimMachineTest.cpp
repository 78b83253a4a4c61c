// stubsim's machine: whether the package's own manifest asks for UTF-8, and
// what that does to a run on a Windows that honours it.
#include <gtest/gtest.h>

#include "Internal.h"
#include "StubSimFixture.h"

namespace {

using namespace stubsim::test;

// Checks how the manifest inside a package decides whether a run uses UTF-8. The first test asks
// the manifest reader directly, with the bare stub and with a package built from it. The second
// simulates a whole run on one machine with two packages that differ in a single manifest element.
// Both take the product's real manifest and cut that element out, and the cut reports a failure if
// the text is not there, so a reworded manifest cannot quietly turn a negative case into a
// positive one.
std::string Without(std::string text, const std::string& part) {
    std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
}

// Has to match the product's manifest byte for byte, namespace and quotes included, since it is
// searched for as plain text.
const std::string kElement =
    "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
    "</activeCodePage>";

// Declares no namespaces, not even for the ws: prefix one case uses, so a positive answer cannot
// depend on a prefix being resolved.
std::string Manifest(const std::string& settings) {
    return "<?xml version=\"1.0\"?><assembly><application><windowsSettings>" + settings +
           "</windowsSettings></application></assembly>";
}

TEST(StubSimMachine, TheManifestsOwnWordDecidesUtf8) {
    const struct {
        const char* what;
        Bytes stub;
        bool utf8;
    } cases[] = {
        {"the product's manifest", StubWithManifest(ProductManifest()), true},
        {"the product's manifest without the element",
         StubWithManifest(Without(ProductManifest(), kElement)), false},
        {"a prefixed element in lower case",
         StubWithManifest(Manifest("<ws:activeCodePage>  utf-8 </ws:activeCodePage>")), true},
        {"another code page", StubWithManifest(Manifest("<activeCodePage>Legacy</activeCodePage>")),
         false},
        {"the element in a comment",
         StubWithManifest(Manifest("<!-- <activeCodePage>UTF-8</activeCodePage> -->")), false},
        {"an empty element", StubWithManifest(Manifest("<activeCodePage/>UTF-8")), false},
        {"no PE file", BareStub(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stubsim::ManifestAsksForUtf8(c.stub), c.utf8) << c.what;
        // The package builder copies the stub whole: the package file answers alike.
        EXPECT_EQ(stubsim::ManifestAsksForUtf8(Pack({.stub = c.stub})), c.utf8) << c.what;
    }
}

TEST(StubSimMachine, WithoutTheSettingWindows10SpeaksTheMachinesCodePage) {
    Machine m = OnWindows("win10");
    m.stubPath = "C:\\Users\\Иван\\Downloads\\setup.exe";
    Report asked = stubsim::Simulate(Pack(), m);
    EXPECT_TRUE(asked.start) << asked.Outcome();
    EXPECT_NE(asked.machine.find("UTF-8"), std::string::npos) << asked.machine;

    // Same machine and same path as above. Without the element the Cyrillic folder name is lost on
    // the way to the stub, which then cannot open its own file.
    Report plain =
        stubsim::Simulate(Pack({.stub = StubWithManifest(Without(ProductManifest(), kElement))}), m);
    EXPECT_EQ(plain.Outcome(), "box: damaged") << "the name comes as ????";
    EXPECT_EQ(plain.machine.find("UTF-8"), std::string::npos) << plain.machine;
}

}  // namespace
