// stubpack: the package's resources written afresh: the resource section
// and the headers that describe it, the version block, the manifest's
// description and the icon group.
#include "StubPackFixture.h"

#include "Icon.h"

namespace {

using namespace stubpack::test;
using stubpack::PeResourceKey;

stubpack::PackageInputs PeInputs() { return {PeStub(), stub::test::AsProgram(TextPayload(5000)), std::nullopt}; }

std::uint32_t Field32(const Bytes& b, std::size_t at) { return U32(b, at); }

// ---- The section and its headers -------------------------------------------------

TEST(StubPackResources, OnlyTheResourcesAndTheHeadersThatDescribeThemChange) {
    const Bytes stubBytes = PeStub();
    stubpack::PackOptions o = Options();
    o.version.strings = {{"CompanyName", std::string(3000, 'C')}};  // the section grows past a page
    const Bytes f = Build({stubBytes, stub::test::AsProgram(TextPayload(5000)), std::nullopt}, o).file;
    const std::size_t rsrc = kSectionsAt + 40, reloc = kSectionsAt + 80;
    const std::uint32_t tree = Field32(f, rsrc + 8), raw = Field32(f, rsrc + 16);
    const std::uint32_t relocRva = Field32(f, reloc + 12);

    // The fields that describe the new section, and nothing else of the headers.
    const std::set<std::size_t> described = {rsrc + 8, rsrc + 16, reloc + 12, reloc + 20, kOptionalAt + 8,
                                             kOptionalAt + 56, kOptionalAt + 96 + 8 * 2 + 4, kOptionalAt + 96 + 8 * 5};
    for (std::size_t i = 0; i < 0x600; ++i) {
        if (i >= 128 && i < 152) continue;
        bool field = false;
        for (std::size_t at : described) field |= i >= at && i < at + 4;
        if (!field) {
            ASSERT_EQ(f[i], stubBytes[i]) << "byte " << i << " of the headers and the code";
        }
    }
    EXPECT_GT(tree, 3000u * 2);
    EXPECT_EQ(raw % 0x200, 0u);
    EXPECT_GE(raw, tree);
    EXPECT_EQ(Field32(f, kOptionalAt + 96 + 8 * 2 + 4), tree) << "the resource directory's size";
    EXPECT_EQ(relocRva, kRsrcRva + (tree + 0xFFF) / 0x1000 * 0x1000) << "the relocations follow on the next page";
    EXPECT_EQ(Field32(f, kOptionalAt + 96 + 8 * 5), relocRva) << "the relocation directory follows its section";
    EXPECT_EQ(Field32(f, reloc + 20), 0x600 + raw);
    EXPECT_EQ(Field32(f, kOptionalAt + 56), relocRva + 0x1000) << "SizeOfImage";
    EXPECT_EQ(Field32(f, kOptionalAt + 8), 0x200 + raw) << "SizeOfInitializedData";
    EXPECT_EQ(Bytes(f.begin() + 0x600 + raw, f.begin() + 0x600 + raw + 12),
              Bytes(stubBytes.end() - 0x200, stubBytes.end() - 0x200 + 12))
        << "the relocations themselves are the stub's";
    EXPECT_EQ(U32(f, kLocator), 0x600 + raw + 0x200) << "the package follows the rebuilt stub";

    // The other resources stay as they were, and the same inputs give the same bytes.
    auto before = FixtureResources(), after = ResourcesOf(f);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].type.id != stubpack::kRtVersion) {
            EXPECT_EQ(after[i].data, before[i].data) << i;
        }
    }
    EXPECT_EQ(Build({stubBytes, stub::test::AsProgram(TextPayload(5000)), std::nullopt}, o).file, f);
}

TEST(StubPackResources, TheTreeKeepsNamedEntriesFirstAndEveryKeyInOrder) {
    std::vector<stubpack::PeResourceItem> items = {
        {{10, std::nullopt}, {7, std::nullopt}, 1033, 0, {1}},
        {{10, std::nullopt}, {0, u"ZED"}, 1033, 0, {2, 2}},
        {{0, u"TESTBUILD"}, {1, std::nullopt}, 1033, 0, {3}},
        {{10, std::nullopt}, {0, u"ALPHA"}, 1031, 0, {4}},
        {{10, std::nullopt}, {0, u"ALPHA"}, 1033, 1252, {5, 5, 5}},
        {{3, std::nullopt}, {2, std::nullopt}, 1033, 0, {6}},
    };
    Bytes stubBytes = PeStub(items);
    auto read = ResourcesOf(stubBytes);
    std::vector<std::tuple<std::u16string, std::uint32_t, std::u16string, std::uint32_t, std::uint32_t, Bytes>> got;
    for (const auto& r : read)
        got.emplace_back(r.type.name.value_or(u""), r.type.id, r.name.name.value_or(u""), r.name.id, r.language, r.data);
    decltype(got) expected = {
        {u"TESTBUILD", 0, u"", 1, 1033, {3}},  {u"", 3, u"", 2, 1033, {6}},
        {u"", 10, u"ALPHA", 0, 1031, {4}},     {u"", 10, u"ALPHA", 0, 1033, {5, 5, 5}},
        {u"", 10, u"ZED", 0, 1033, {2, 2}},    {u"", 10, u"", 7, 1033, {1}},
    };
    EXPECT_EQ(got, expected);
    auto pe = stubpack::ReadPe(stubBytes);
    ASSERT_TRUE(pe);
    auto found = stubpack::FindResource(stubBytes, *pe, 10, 0, u"ZED");
    ASSERT_TRUE(found) << "the lookup by name finds the entry";
    EXPECT_EQ(found->size, 2u);
}

TEST(StubPackResources, AStubLaidOutOtherwiseIsRefused) {
    struct Row {
        const char* defect;
        void (*change)(Bytes&);
        const char* says;
    } rows[] = {
        {"a section after the relocations",
         [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 5, 0x9000); },  // the last section is no longer it
         "followed by sections other than its relocations"},
        {"bytes after the last section", [](Bytes& b) { b.push_back(1); }, "bytes after its last section"},
        {"signed", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 4, 0x9000); }, "signed"},
        {"a directory after the resources", [](Bytes& b) { Put32At(b, kOptionalAt + 96 + 8 * 6, 0x2100); },
         "data directory 6"},
    };
    for (const Row& r : rows) {
        Bytes stubBytes = PeStub();
        r.change(stubBytes);
        try {
            Build({stubBytes, stub::test::AsProgram(TextPayload(100)), std::nullopt}, Options());
            ADD_FAILURE() << r.defect << ": accepted";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << r.defect << ": " << e.what();
        }
    }
}

// ---- Version block ---------------------------------------------------------------

TEST(StubPackVersion, NumbersAndStringsAsGiven) {
    const std::string longName = "Example Software Entwicklungsgesellschaft mbH & Co. KG " + std::string(900, 'x');
    struct Row {
        const char* what;
        std::vector<std::string> args;            // --file-version, --product-version, or KEY=VALUE
        std::uint32_t file[2], product[2];        // the fixed part
        std::vector<std::pair<std::u16string, std::u16string>> strings;  // expected among them
        const char* refusal;                      // part of the message, when refused
    } rows[] = {
        {"three parts", {"--file-version=2.4.1"}, {0x00020004, 0x00010000}, {0x00010000, 0},
         {{u"FileVersion", u"2.4.1"}, {u"ProductVersion", u"1.0"}}, nullptr},
        {"four parts", {"--file-version=2.4.10.1234"}, {0x00020004, 0x000A04D2}, {0x00010000, 0},
         {{u"FileVersion", u"2.4.10.1234"}}, nullptr},
        {"one part, the largest", {"--file-version=65535", "--product-version=65535.65535.65535.65535"},
         {0xFFFF0000, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {{u"FileVersion", u"65535"}, {u"ProductVersion", u"65535.65535.65535.65535"}}, nullptr},
        {"product version alone", {"--product-version=3.1"}, {0x00010000, 0}, {0x00030001, 0},
         {{u"ProductVersion", u"3.1"}, {u"FileVersion", u"1.0.0.0"}}, nullptr},
        {"above 65535", {"--file-version=2.65536"}, {}, {}, {}, "65536 is above 65535"},
        {"five parts", {"--product-version=1.2.3.4.5"}, {}, {}, {}, "more than four numbers"},
        {"not numbers", {"--file-version=2.x"}, {}, {}, {}, "not one to four numbers"},
        {"an empty part", {"--file-version=2..1"}, {}, {}, {}, "not one to four numbers"},
        {"a sign", {"--file-version=+2"}, {}, {}, {}, "not one to four numbers"},
        {"long and non-ASCII strings",
         {"CompanyName=" + longName, "ProductName=\xC5\x81\xC3\xB3\x64\xC5\xBA \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
          "Comments=", "OriginalFilename=setup.exe"},
         {0x00010000, 0}, {0x00010000, 0},
         {{u"CompanyName", std::u16string(longName.begin(), longName.end())},
          {u"ProductName", u"\u0141\u00f3d\u017a \u65e5\u672c \U0001F600"},
          {u"Comments", u""}, {u"OriginalFilename", u"setup.exe"},
          {u"FileDescription", u"Product setup"}, {u"InternalName", u"Setup"}},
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
            for (const auto& [key, value] : r.strings) EXPECT_EQ(VersionString(f, key), value) << r.what;
            // The keys keep the stub's order, and its translation.
            std::vector<std::u16string> keys;
            for (const auto& [key, value] : VersionStrings(f)) keys.push_back(key);
            EXPECT_EQ(keys, (std::vector<std::u16string>{u"CompanyName", u"FileDescription", u"FileVersion",
                                                        u"InternalName", u"LegalCopyright", u"LegalTrademarks",
                                                        u"OriginalFilename", u"ProductName", u"ProductVersion",
                                                        u"Comments"}))
                << r.what;
            EXPECT_EQ(root->children.at(0).children.at(0).key, u"040904E4") << r.what;
            EXPECT_EQ(root->children.at(1).children.at(0).value, (Bytes{0x09, 0x04, 0xE4, 0x04})) << r.what;
        } catch (const stubpack::Error& e) {
            ASSERT_TRUE(r.refusal) << r.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << r.what << ": " << e.what();
        }
    }
}

TEST(StubPackVersion, TheStubsValuesLoseTheirPaddingAndNothingElse) {
    const Bytes f = Build(PeInputs(), Options()).file;
    EXPECT_EQ(VersionStrings(f), (std::vector<std::pair<std::u16string, std::u16string>>{
                                     {u"CompanyName", u"Company name"}, {u"FileDescription", u"Product setup"},
                                     {u"FileVersion", u"1.0.0.0"}, {u"InternalName", u"Setup"},
                                     {u"LegalCopyright", u"Copyright"}, {u"LegalTrademarks", u""},
                                     {u"OriginalFilename", u""}, {u"ProductName", u"Builder"},
                                     {u"ProductVersion", u"1.0"}, {u"Comments", u"Made with the builder."}}));
}

TEST(StubPackVersion, TheManifestDescriptionAloneChanges) {
    struct Row {
        const char* text;
        const char* stored;
    } rows[] = {
        {"Example Editor setup", "Example Editor setup"},
        {"A & B <setup>", "A &amp; B &lt;setup&gt;"},
        {"", ""},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.manifestDescription = r.text;
        auto items = ResourcesOf(Build(PeInputs(), o).file);
        auto manifest = FindItem(items, stubpack::kRtManifest, {1, std::nullopt});
        ASSERT_TRUE(manifest);
        std::string expected = kFixtureManifest;
        expected.replace(expected.find("Builder"), 7, r.stored);
        EXPECT_EQ(std::string(manifest->data.begin(), manifest->data.end()), expected) << r.text;
    }
    auto items = FixtureResources();
    items[3].data = Bytes{'<', 'a', '/', '>'};
    stubpack::PackOptions o = Options();
    o.manifestDescription = "x";
    EXPECT_THROW(Build({PeStub(items), std::nullopt, std::nullopt}, o), stubpack::Error);
}

// ---- Icon ----------------------------------------------------------------------

Bytes Png(std::uint32_t side, std::uint8_t colourType = 6) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {side, side}) for (int k = 3; k >= 0; --k) b.push_back(std::uint8_t(v >> (8 * k)));
    b.insert(b.end(), {8, colourType, 0, 0, 0, 1, 2, 3, 4});
    for (int i = 0; i < 40; ++i) b.push_back(std::uint8_t(i));
    return b;
}

TEST(StubPackIcon, EveryImageOfTheIcoBecomesPartOfTheGroup) {
    struct Image {
        Bytes data;
        std::uint8_t width, height, colours;
        std::uint16_t bits;
    };
    struct Row {
        const char* what;
        std::vector<Image> images;
    } rows[] = {
        {"one image", {{IconImage(32, 8, 256, 7), 32, 32, 0, 8}}},
        {"four sizes, one a PNG",
         {{IconImage(16, 4, 16, 1), 16, 16, 16, 4},
          {IconImage(32, 32, 0, 2), 32, 32, 0, 32},
          {IconImage(48, 8, 256, 3), 48, 48, 0, 8},
          {Png(256), 0, 0, 0, 32}}},
        {"a monochrome image and a 24-bit PNG", {{IconImage(24, 1, 2, 5), 24, 24, 2, 1}, {Png(64, 2), 64, 64, 0, 24}}},
    };
    for (const Row& r : rows) {
        std::vector<Bytes> datas;
        for (const Image& i : r.images) datas.push_back(i.data);
        stubpack::PackOptions o = Options();
        o.icon = Ico(datas);
        auto items = ResourcesOf(Build(PeInputs(), o).file);
        auto group = FindItem(items, stubpack::kRtGroupIcon, {0, u"MAINICON"});
        ASSERT_TRUE(group) << r.what;
        const Bytes& g = group->data;
        ASSERT_EQ(g.size(), 6 + 14 * r.images.size()) << r.what;
        EXPECT_EQ(U16(g, 0), 0);
        EXPECT_EQ(U16(g, 2), 1) << "an icon group";
        EXPECT_EQ(U16(g, 4), r.images.size());
        EXPECT_EQ(group->language, 1033u);
        std::size_t icons = 0;
        for (const auto& item : items) icons += item.type.id == stubpack::kRtIcon;
        EXPECT_EQ(icons, r.images.size()) << r.what << ": the stub's own image is gone";
        for (std::size_t i = 0; i < r.images.size(); ++i) {
            const std::size_t e = 6 + 14 * i;
            const Image& want = r.images[i];
            EXPECT_EQ(g[e], want.width) << r.what << " " << i;
            EXPECT_EQ(g[e + 1], want.height) << r.what << " " << i;
            EXPECT_EQ(g[e + 2], want.colours) << r.what << " " << i;
            EXPECT_EQ(g[e + 3], 0) << r.what << " " << i;
            EXPECT_EQ(U16(g, e + 4), 1) << r.what << " " << i << ": planes";
            EXPECT_EQ(U16(g, e + 6), want.bits) << r.what << " " << i;
            EXPECT_EQ(U32(g, e + 8), want.data.size()) << r.what << " " << i;
            auto image = FindItem(items, stubpack::kRtIcon, {U16(g, e + 12), std::nullopt});
            ASSERT_TRUE(image) << r.what << " " << i;
            EXPECT_EQ(image->data, want.data) << r.what << " " << i;
        }
    }
}

TEST(StubPackIcon, AnIcoWithAnImageOfNoUsableFormIsRefusedNamingIt) {
    Bytes compressed = IconImage(32, 8, 256, 1);
    compressed[16] = 1;
    Bytes cut = Ico({IconImage(32, 8, 256, 1)});
    cut.resize(cut.size() - 1);
    Bytes tooLarge = IconImage(32, 8, 256, 1);
    tooLarge[5] = 2;  // 544 wide
    Bytes cutPng = Png(32);
    cutPng.resize(20);
    struct Row {
        const char* what;
        Bytes ico;
        const char* says;
    } rows[] = {
        {"no bytes", {}, "not an .ico file"},
        {"other bytes", RandomPayload(3000, 4), "not an .ico file"},
        {"no image", Ico({}), "holds no image"},
        {"directory cut short", Bytes(cut.begin(), cut.begin() + 20), "directory is cut short"},
        {"image cut short", cut, "image 1 of 1 runs past the end"},
        {"a compressed bitmap among good ones", Ico({IconImage(16, 8, 256, 1), compressed}), "image 2 of 2 is of no usable form"},
        {"wider than 256", Ico({tooLarge}), "image 1 of 1 is of no usable form"},
        {"a PNG of 512", Ico({Png(512)}), "image 1 of 1 is 512 x 512"},
        {"a PNG cut inside its header", Ico({cutPng}), "no usable form"},
        {"more colours than bits", Ico({IconImage(32, 4, 16, 1, 17)}), "no usable form"},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.icon = r.ico;
        try {
            Build(PeInputs(), o);
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << r.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("up to 256 x 256"), std::string::npos) << r.what << ": " << e.what();
        }
    }
    // Any bytes at all: images of the bytes given, or a refusal.
    Bytes ico = Ico({IconImage(16, 8, 256, 1), Png(32)});
    for (std::uint32_t seed = 1; seed < 3000; ++seed) {
        Bytes mutated = ico;
        std::uint32_t x = seed;
        for (int k = 0; k < 3; ++k) {
            x = x * 1103515245u + 12345u;
            mutated[(x >> 8) % 80] = std::uint8_t(x >> 20);
        }
        try {
            for (const auto& image : stubpack::ImagesOfIco(mutated)) EXPECT_LE(image.width, 256u);
        } catch (const stubpack::Error&) {
        }
    }
}

TEST(StubPackIcon, AStubWithoutTheGroupIsRefused) {
    auto items = FixtureResources();
    items.erase(items.begin() + 1);
    stubpack::PackOptions o = Options();
    o.icon = Ico({IconImage(32, 8, 256, 1)});
    EXPECT_THROW(Build({PeStub(items), std::nullopt, std::nullopt}, o), stubpack::Error);
}

}  // namespace
