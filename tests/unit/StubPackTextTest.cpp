// stubpack: the messages stored as UTF-16LE, and text that is not UTF-8.
#include "StubPackFixture.h"

#include "Text.h"

namespace {

using namespace stubpack::test;

// ---- Text ----------------------------------------------------------------------

TEST(StubPackText, MessagesAreStoredAsUtf16Le) {
    struct Row {
        const char* utf8;
        std::vector<std::uint16_t> units;
    } rows[] = {
        {"", {}},
        {"%USER%", {'%', 'U', 'S', 'E', 'R', '%'}},
        {"f\xC3\xBCr", {'f', 0xFC, 'r'}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80!", {0xD83D, 0xDE00, '!'}},
        {"a\r\nb", {'a', '\r', '\n', 'b'}},
    };
    for (const Row& r : rows) {
        stubpack::PackOptions o = Options();
        o.windowsMessage = r.utf8;
        // The leading x keeps this text different from the Windows message, so two swapped offsets
        // in the header would show.
        o.bitnessMessage = std::string("x") + r.utf8;
        const Bytes f = Build(Inputs32(), o).file;
        // The 32-bit number at kLocator is the header's offset. In the header the Windows message
        // has its offset at 64 and its length at 68, the bitness message at 58 and 62. Lengths
        // count UTF-16 units without a terminating NUL: the empty row stores 0 and 1.
        const std::size_t h = U32(f, kLocator);
        std::vector<std::uint16_t> stored;
        for (std::size_t i = 0; i < U16(f, h + 68); ++i) stored.push_back(U16(f, U32(f, h + 64) + 2 * i));
        EXPECT_EQ(stored, r.units) << r.utf8;
        EXPECT_EQ(U16(f, h + 62), r.units.size() + 1);
        EXPECT_EQ(U16(f, U32(f, h + 58)), 'x');
    }
}

TEST(StubPackText, RefusesTextThatIsNotUtf8) {
    const char* rows[] = {
        "\xC3",              // cut inside a sequence
        "\xC0\x80",          // over-long NUL
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
        "ok\x80",
    };
    for (const char* text : rows) {
        // The converter refuses the text by itself, and so does Build when the text is one of its
        // messages. "ok\x80" is valid up to its last byte, so a check of the start alone would
        // miss it.
        EXPECT_THROW(stubpack::Utf8ToUtf16(text), stubpack::Error) << text;
        stubpack::PackOptions o = Options();
        o.bitnessMessage = text;
        EXPECT_THROW(Build(Inputs32(), o), stubpack::Error);
    }
}


TEST(StubPackText, SizesTakeTheirSuffixes) {
    struct Row {
        const char* text;
        std::uint64_t bytes;
    } rows[] = {
        {"64K", 64u << 10}, {"7k", 7u << 10}, {"4KiB", 4096}, {"2M", 2u << 20}, {"3MiB", 3u << 20},
        {"1G", 1u << 30},   {"1GiB", 1u << 30}, {"0x10", 16}, {"4294967295", 0xFFFFFFFFu},
    };
    // The limit itself passes: 4294967295 is taken, while 4G and 4194304K both come to 4294967296
    // and are refused. 17179869184G is 2^34 times 2^30, which would wrap to 0 in 64 bits.
    for (const Row& r : rows) EXPECT_EQ(stubpack::ParseSize("--dict", r.text, 0xFFFFFFFFu), r.bytes) << r.text;
    // A count whose bytes pass 64 bits is as much above the largest as any.
    for (const char* bad : {"K", "8X", "4G", "4194304K", "17179869184G", "-1"})
        EXPECT_THROW(stubpack::ParseSize("--dict", bad, 0xFFFFFFFFu), stubpack::Error) << bad;
}

// What --describe shows of any units: half a character as U+FFFD.
TEST(StubPackText, LossyUtf8ShowsHalfCharactersAsReplacements) {
    struct Row {
        std::u16string units;
        const char* utf8;
    } rows[] = {
        {{u'a', char16_t(0xD800)}, "a\xEF\xBF\xBD"},
        {{char16_t(0xDC00), u'b'}, "\xEF\xBF\xBD" "b"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const Row& r : rows) EXPECT_EQ(toolcommon::Utf8FromUtf16(r.units), r.utf8) << r.utf8;
}

}  // namespace
