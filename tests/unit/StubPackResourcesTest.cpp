// stubpack: the version-block fields and the author's icon in the stub copy.
#include "StubPackFixture.h"

#include "Icon.h"

namespace {

using namespace stubpack::test;

// ---- Version block ---------------------------------------------------------------

TEST(StubPackVersion, FieldsArePaddedOrCutInPlace) {
    struct Row {
        stubpack::VersionField field;
        const char* text;
        std::u16string expected;  // width units, then the NUL that must survive
    } rows[] = {
        {stubpack::CompanyNameField, "Example Ltd", u"Example Ltd" + std::u16string(17, u' ') + u'\0'},
        {stubpack::FileDescriptionField, "", std::u16string(37, u' ') + u'\0'},
        {stubpack::FileVersionField, "1.2.3.4567890", u"1.2.3.4567" + std::u16string(1, u'\0')},
        {stubpack::FileVersionField, "123456789\xF0\x9F\x98\x80", u"123456789 " + std::u16string(1, u'\0')},
        {stubpack::LegalCopyrightField, "\xC2\xA9 M\xC3\xBCller",
         u"\u00A9 M\u00FCller" + std::u16string(30, u' ') + u'\0'},
    };
    for (const Row& r : rows) {
        Bytes image = FixtureStub();
        const Bytes before = image;
        EXPECT_EQ(stubpack::FillVersionField(image, r.field, r.text), 1u) << r.text;
        std::u16string key(r.field.key, r.field.key + std::strlen(r.field.key));
        EXPECT_EQ(ValueAfterKey(image, key, r.field.width), r.expected) << r.text;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < image.size(); ++i) differing += image[i] != before[i];
        EXPECT_LE(differing, 2 * r.field.width) << "only the value changes";
    }
}

TEST(StubPackVersion, AllFourFieldsThroughTheBuild) {
    stubpack::PackOptions o = Options();
    o.versionFields = {{stubpack::CompanyNameField, "A"},
                       {stubpack::FileDescriptionField, "B"},
                       {stubpack::FileVersionField, "C"},
                       {stubpack::LegalCopyrightField, "D"}};
    const Bytes f = Build(Inputs32(), o).file;
    EXPECT_EQ(ValueAfterKey(f, u"CompanyName", 28), u"A" + std::u16string(27, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"FileDescription", 37), u"B" + std::u16string(36, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"FileVersion", 10), u"C" + std::u16string(9, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"LegalCopyright", 38), u"D" + std::u16string(37, u' ') + u'\0');
    EXPECT_EQ(ValueAfterKey(f, u"Comments", 11), u"CompanyName" + std::u16string(1, u'\0'))
        << "the key's name inside another value is no field";
}

TEST(StubPackVersion, RefusesAStubWithoutTheReservedField) {
    Bytes none = Bytes(300, 0);
    EXPECT_THROW(stubpack::FillVersionField(none, stubpack::CompanyNameField, "x"), stubpack::Error);

    Bytes shortField(152, 0);
    PutVersionEntry(shortField, u"CompanyName", u"only twelve!");
    try {
        stubpack::FillVersionField(shortField, stubpack::CompanyNameField, "x");
        ADD_FAILURE() << "a 12-character field was filled with 28";
    } catch (const stubpack::Error& e) {
        EXPECT_NE(std::string(e.what()).find("CompanyName"), std::string::npos) << e.what();
    }
}

// ---- Icon ----------------------------------------------------------------------

TEST(StubPackIcon, TheReservedFormIsTakenFromAnIco) {
    const Bytes reserved = IconImage(32, 8, 256, 0);
    const Bytes wanted = IconImage(32, 8, 256, 7);
    Bytes shortPalette = IconImage(32, 8, 16, 9);
    Bytes padded = shortPalette;  // the palette filled up with black to 256 entries
    padded.insert(padded.begin() + 40 + 64, 4 * 240, 0);
    padded[32] = 0;
    padded[33] = 1;  // 256 colours, as the reserved image says
    Bytes zeroColours = IconImage(32, 8, 256, 11, 0);
    Bytes zeroAsReserved = zeroColours;
    zeroAsReserved[32] = 0;
    zeroAsReserved[33] = 1;
    struct Row {
        const char* what;
        Bytes ico, image;
    } rows[] = {
        {"the only image", Ico({wanted}), wanted},
        {"among other sizes and depths",
         Ico({IconImage(16, 8, 256, 2), IconImage(32, 4, 16, 3), wanted, IconImage(48, 8, 256, 4)}), wanted},
        {"a shorter palette", Ico({shortPalette}), padded},
        {"a colour count of 0 for 256", Ico({zeroColours}), zeroAsReserved},
    };
    for (const Row& r : rows) EXPECT_EQ(stubpack::IconImageFromIco(r.ico, reserved), r.image) << r.what;
}

TEST(StubPackIcon, AnIcoWithoutTheFormIsRefusedNamingIt) {
    const Bytes reserved = IconImage(32, 8, 256, 0);
    Bytes png = Ico({IconImage(32, 8, 256, 1)});
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(signature.begin(), signature.end(), png.begin() + 22);
    Bytes compressed = Ico({IconImage(32, 8, 256, 1)});
    compressed[22 + 16] = 1;
    Bytes cut = Ico({IconImage(32, 8, 256, 1)});
    cut.resize(cut.size() - 1);
    struct Row {
        const char* what;
        Bytes ico;
    } rows[] = {
        {"no bytes", {}},
        {"other bytes", RandomPayload(3000, 4)},
        {"no image", Ico({})},
        {"directory cut short", Bytes(cut.begin(), cut.begin() + 20)},
        {"image cut short", cut},
        {"16 x 16 and 48 x 48 only", Ico({IconImage(16, 8, 256, 1), IconImage(48, 8, 256, 1)})},
        {"4 and 32 bits per pixel only", Ico({IconImage(32, 4, 16, 1), IconImage(32, 32, 0, 1)})},
        {"a PNG image", png},
        {"a compressed bitmap", compressed},
        {"more than 256 colours said", Ico({IconImage(32, 8, 256, 1, 257)})},
    };
    for (const Row& r : rows) {
        try {
            stubpack::IconImageFromIco(r.ico, reserved);
            ADD_FAILURE() << r.what << ": accepted";
        } catch (const stubpack::Error& e) {
            EXPECT_NE(std::string(e.what()).find("32 x 32 image with 8 bits per pixel"), std::string::npos)
                << r.what << ": " << e.what();
        }
    }
    // Any bytes at all: an image of the reserved size, or a refusal.
    Bytes ico = Ico({IconImage(16, 8, 256, 1), IconImage(32, 8, 256, 2)});
    for (std::uint32_t seed = 1; seed < 3000; ++seed) {
        Bytes mutated = ico;
        std::uint32_t x = seed;
        for (int k = 0; k < 3; ++k) {
            x = x * 1103515245u + 12345u;
            mutated[(x >> 8) % 60] = std::uint8_t(x >> 20);
        }
        try {
            EXPECT_EQ(stubpack::IconImageFromIco(mutated, reserved).size(), reserved.size());
        } catch (const stubpack::Error&) {
        }
    }
}


}  // namespace
