// stubpack: the version block's numbers and strings as the author gives
// them, and the manifest's description.
#include "StubPackFixture.h"


namespace {

using namespace stubpack::test;

// ---- Version block ---------------------------------------------------------------

TEST(StubPackVersion, NumbersAndStringsAsGiven) {
    const std::string longName = "Example Software Entwicklungsgesellschaft mbH & Co. KG " + std::string(900, 'x');
    using Strings = std::vector<std::pair<std::u16string, std::u16string>>;
    struct Row {
        const char* what;
        std::vector<std::string> args;            // --file-version, --product-version, or KEY=VALUE
        std::uint32_t file[2], product[2];        // VS_FIXEDFILEINFO
        Strings strings;                          // the whole string table, in its order
        const char* refusal;                      // part of the message, when refused
    } rows[] = {
        {"three parts", {"--file-version=2.4.1"}, {0x00020004, 0x00010000}, {0x00010000, 0},
         {{u"FileVersion", u"2.4.1"}}, nullptr},
        {"four parts", {"--file-version=2.4.10.1234"}, {0x00020004, 0x000A04D2}, {0x00010000, 0},
         {{u"FileVersion", u"2.4.10.1234"}}, nullptr},
        {"one part, the largest", {"--file-version=65535", "--product-version=65535.65535.65535.65535"},
         {0xFFFF0000, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {{u"FileVersion", u"65535"}, {u"ProductVersion", u"65535.65535.65535.65535"}}, nullptr},
        {"product version alone", {"--product-version=3.1"}, {0x00010000, 0}, {0x00030001, 0},
         {{u"ProductVersion", u"3.1"}}, nullptr},
        {"above 65535", {"--file-version=2.65536"}, {}, {}, {}, "65536 is above 65535"},
        {"five parts", {"--product-version=1.2.3.4.5"}, {}, {}, {}, "more than four numbers"},
        {"not numbers", {"--file-version=2.x"}, {}, {}, {}, "not one to four numbers"},
        {"an empty part", {"--file-version=2..1"}, {}, {}, {}, "not one to four numbers"},
        {"a sign", {"--file-version=+2"}, {}, {}, {}, "not one to four numbers"},
        // Given in another order than the stub's: the stub's order holds.
        {"long and non-ASCII strings",
         {"OriginalFilename=setup.exe", "CompanyName=" + longName,
          "ProductName=\xC5\x81\xC3\xB3\x64\xC5\xBA \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "Comments="},
         {0x00010000, 0}, {0x00010000, 0},
         {{u"CompanyName", std::u16string(longName.begin(), longName.end())},
          {u"OriginalFilename", u"setup.exe"},
          {u"ProductName", u"\u0141\u00f3d\u017a \u65e5\u672c \U0001F600"},
          {u"Comments", u""}},
         nullptr},
        {"every string",
         {"CompanyName=Co", "FileDescription=De", "--file-version=2.4", "InternalName=In", "LegalCopyright=Le",
          "LegalTrademarks=Tr", "OriginalFilename=Or", "ProductName=Pr", "--product-version=3", "Comments=Cm"},
         {0x00020004, 0}, {0x00030000, 0},
         {{u"CompanyName", u"Co"}, {u"FileDescription", u"De"}, {u"FileVersion", u"2.4"},
          {u"InternalName", u"In"}, {u"LegalCopyright", u"Le"}, {u"LegalTrademarks", u"Tr"},
          {u"OriginalFilename", u"Or"}, {u"ProductName", u"Pr"}, {u"ProductVersion", u"3"},
          {u"Comments", u"Cm"}},
         nullptr},
        {"a block above 64 KiB", {"Comments=" + std::string(33000, 'c')}, {}, {}, {}, "at most 65535"},
        {"a string that is not UTF-8", {"Comments=\xC3"}, {}, {}, {}, "Comments"},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        try {
            for (const std::string& a : r.args) {
                std::size_t eq = a.find('=');
                std::string key = a.substr(0, eq), value = a.substr(eq + 1);
                if (key == "--file-version") o.version.fileVersion = stubpack::ParseVersionNumber(key, value);
                if (key == "--product-version") o.version.productVersion = stubpack::ParseVersionNumber(key, value);
                o.version.strings.emplace_back(key == "--file-version"      ? "FileVersion"
                                               : key == "--product-version" ? "ProductVersion"
                                                                            : key,
                                               value);
            }
            const Bytes f = Build(PeInputs(), o).file;
            ASSERT_FALSE(r.refusal) << r.what << ": accepted";
            auto items = ResourcesOf(f);
            auto block = FindItem(items, stubpack::kRtVersion, {1, std::nullopt});
            ASSERT_TRUE(block) << r.what;
            auto root = stubpack::ParseVersionBlock(block->data);
            ASSERT_TRUE(root) << r.what;
            EXPECT_EQ(U32(root->value, 8), r.file[0]) << r.what;
            EXPECT_EQ(U32(root->value, 12), r.file[1]) << r.what;
            EXPECT_EQ(U32(root->value, 16), r.product[0]) << r.what;
            EXPECT_EQ(U32(root->value, 20), r.product[1]) << r.what;
            EXPECT_EQ(U32(root->value, 24), 0x3Fu) << r.what << ": the flags mask stays";
            EXPECT_EQ(VersionStrings(f), r.strings) << r.what << ": the author's strings alone, none of the stub's";
            // The stub's table and its translation.
            EXPECT_EQ(root->children.at(0).children.at(0).key, u"040904E4") << r.what;
            EXPECT_EQ(root->children.at(1).children.at(0).value, (Bytes{0x09, 0x04, 0xE4, 0x04})) << r.what;
        } catch (const stubpack::Error& e) {
            ASSERT_TRUE(r.refusal) << r.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << r.what << ": " << e.what();
        }
    }
}

// A package whose author gives no string shows none: no StringFileInfo at
// all (an empty table would be written with a value of its own), the fixed
// part and the translation as the stub has them. The stub's own block is
// read as it is.
TEST(StubPackVersion, NoStringGivenLeavesTheStubsStringsOut) {
    const Bytes f = Build(PeInputs(), Options()).file;
    EXPECT_TRUE(VersionStrings(f).empty());
    auto items = ResourcesOf(f);
    auto block = FindItem(items, stubpack::kRtVersion, {1, std::nullopt});
    ASSERT_TRUE(block);
    auto root = stubpack::ParseVersionBlock(block->data);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].key, u"VarFileInfo");
    EXPECT_EQ(root->children[0].children.at(0).value, (Bytes{0x09, 0x04, 0xE4, 0x04}));
    auto stubRoot = stubpack::ParseVersionBlock(FixtureVersionBlock());
    ASSERT_TRUE(stubRoot);
    EXPECT_EQ(root->value, stubRoot->value) << "VS_FIXEDFILEINFO as the stub has it";
    // The stub as built still holds its own.
    const Bytes stubFile = PeStub();
    EXPECT_EQ(VersionString(stubFile, u"InternalName"), u"Setup");
    EXPECT_EQ(VersionString(stubFile, u"Comments"), u"Made with the builder.");
}

// Version blocks as other writers leave them: the strings given land in the
// string table, and none of the stub's others.
TEST(StubPackVersion, StubBlocksOfOtherShapesTakeTheStrings) {
    using stubpack::VersionNode;
    struct Row {
        const char* what;
        void (*change)(VersionNode& root, Bytes& block);
        std::vector<std::u16string> keys;  // the package's, in order
    } rows[] = {
        {"a string the stub lacks",
         [](VersionNode& root, Bytes& block) {
             root.children.at(0).children.at(0).children.pop_back();  // Comments
             block = stubpack::WriteVersionBlock(root);
         },
         {u"CompanyName", u"Comments"}},
        {"the variables before the strings",
         [](VersionNode& root, Bytes& block) {
             std::swap(root.children.at(0), root.children.at(1));
             block = stubpack::WriteVersionBlock(root);
         },
         {u"CompanyName", u"Comments"}},
        {"a text's length counted in bytes",
         [](VersionNode&, Bytes& block) {
             Bytes key;
             PutText(key, u"ProductName");
             auto at = std::search(block.begin(), block.end(), key.begin(), key.end()) - block.begin() - 6;
             block[std::size_t(at) + 2] = 16;  // "Builder" and its NUL: 8 units, 16 bytes
         },
         {u"CompanyName", u"Comments"}},
    };
    for (const Row& r : rows) {
        Bytes block = FixtureVersionBlock();
        auto root = stubpack::ParseVersionBlock(block);
        ASSERT_TRUE(root);
        r.change(*root, block);
        auto items = FixtureResources();
        items[2].data = block;
        stubpack::PackOptions o = Options();
        o.version.strings = {{"Comments", "Built by the author"}, {"CompanyName", "Example"}};
        const Bytes f = Build({PeStub(items), stub::test::AsProgram(TextPayload(100)), std::nullopt}, o).file;
        std::vector<std::u16string> keys;
        for (const auto& [key, value] : VersionStrings(f)) keys.push_back(key);
        EXPECT_EQ(keys, r.keys) << r.what;
        EXPECT_EQ(VersionString(f, u"Comments"), u"Built by the author") << r.what;
        EXPECT_EQ(VersionString(f, u"CompanyName"), u"Example") << r.what;
        EXPECT_EQ(VersionString(f, u"InternalName"), u"<missing>") << r.what;
    }
}

TEST(StubPackVersion, TheManifestDescriptionAloneChanges) {
    // The description is taken as plain text, not as markup: an "&amp;" typed by the author is
    // escaped once more, to "&amp;amp;", so that a reader of the manifest sees what was typed.
    struct Row {
        const char* text;
        const char* stored;
    } rows[] = {
        {"Example Editor setup", "Example Editor setup"},
        {"A & B <setup>", "A &amp; B &lt;setup&gt;"},
        {"a > b &amp; c", "a &gt; b &amp;amp; c"},
        {"", ""},
        // Every character XML 1.0 allows stays as it is: tab and line breaks,
        // DEL, C1 controls, the ends of the planes.
        {"\t\n\r \x7F \xC2\x85 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
         "\t\n\r \x7F \xC2\x85 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.manifestDescription = r.text;
        auto items = ResourcesOf(Build(PeInputs(), o).file);
        auto manifest = FindItem(items, stubpack::kRtManifest, {1, std::nullopt});
        ASSERT_TRUE(manifest);
        std::string expected = kFixtureManifest;
        // The first "Builder" in the fixture, 7 characters long, is the description. As the whole
        // manifest is compared afterwards, a change anywhere else in it would show too.
        expected.replace(expected.find("Builder"), 7, r.stored);
        EXPECT_EQ(std::string(manifest->data.begin(), manifest->data.end()), expected) << r.text;
    }
    auto items = FixtureResources();
    // This manifest has no description element, so the text has no place to go and Build refuses
    // it.
    items[3].data = Bytes{'<', 'a', '/', '>'};
    stubpack::PackOptions o = Options();
    o.manifestDescription = "x";
    EXPECT_THROW(Build({PeStub(items), std::nullopt, std::nullopt}, o), stubpack::Error);
    // What XML 1.0 cannot hold is refused, a NUL (which no command line can
    // pass) and an escape sequence as much as the command line's rows.
    for (const std::string& text : {std::string("a\0b", 3), std::string("\x1B[0m"), std::string("\x08")}) {
        // PeInputs() brings back the manifest that has a description, so it is the text itself
        // that is refused here.
        o.manifestDescription = text;
        EXPECT_THROW(Build(PeInputs(), o), stubpack::Error) << text;
    }
}

}  // namespace
