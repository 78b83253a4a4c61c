// The product's own memory and string routines against the C library's:
// every placement of a short range in a guarded buffer, so that word and
// byte steps, unaligned ends and overlaps either way all meet the reference.
#include <cstring>
#include <vector>

#include "Fixture.h"
#include "core/MemoryFunctions.h"

namespace stub::test {
namespace {

constexpr size_t kBuffer = 96;
constexpr size_t kMaxOffset = 9;  // more than a word, so every alignment of both ends
constexpr size_t kMaxCount = 41;

std::vector<unsigned char> Pattern() {
    std::vector<unsigned char> b(kBuffer);
    for (size_t i = 0; i < kBuffer; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

// Within one buffer the two ranges overlap whenever the offsets are closer
// than the count: moves up and down by 1 to 9 bytes, and disjoint ones.
TEST(MemoryFunctions, MoveMatchesTheReferenceForEveryPlacement) {
    for (size_t to = 0; to <= kMaxOffset; ++to)
        for (size_t from = 0; from <= kMaxOffset; ++from)
            for (size_t count = 0; count <= kMaxCount; ++count) {
                std::vector<unsigned char> ours = Pattern(), reference = Pattern();
                void* result = MoveBytes(ours.data() + 8 + to, ours.data() + 8 + from, count);
                std::memmove(reference.data() + 8 + to, reference.data() + 8 + from, count);
                ASSERT_EQ(result, ours.data() + 8 + to);
                ASSERT_EQ(ours, reference) << "to +" << to << ", from +" << from << ", "
                                           << count << " bytes";
            }
}

TEST(MemoryFunctions, MoveBetweenSeparateBuffers) {
    for (size_t to = 0; to <= kMaxOffset; ++to)
        for (size_t count = 0; count <= kMaxCount; ++count) {
            std::vector<unsigned char> source = Pattern(), ours(kBuffer, 0xEE), reference(ours);
            MoveBytes(ours.data() + to, source.data() + 3, count);
            std::memcpy(reference.data() + to, source.data() + 3, count);
            ASSERT_EQ(ours, reference) << "to +" << to << ", " << count << " bytes";
        }
    EXPECT_EQ(MoveBytes(nullptr, nullptr, 0), nullptr) << "nothing to move, nothing touched";
}

TEST(MemoryFunctions, FillMatchesTheReference) {
    // Only the low 8 bits of the value count, as for memset.
    for (int value : {0, 0x5A, 0xFF, -1, 0x180})
        for (size_t to = 0; to <= kMaxOffset; ++to)
            for (size_t count = 0; count <= kMaxCount; ++count) {
                std::vector<unsigned char> ours = Pattern(), reference = Pattern();
                void* result = FillBytes(ours.data() + to, value, count);
                std::memset(reference.data() + to, value, count);
                ASSERT_EQ(result, ours.data() + to);
                ASSERT_EQ(ours, reference)
                    << "value " << value << " at +" << to << ", " << count << " bytes";
            }
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(MemoryFunctions, CompareGivesTheReferenceSign) {
    struct Case {
        const char* description;
        const char* a;
        const char* b;
        size_t count;
    };
    const Case cases[] = {
        {"equal", "abcdef", "abcdef", 6},
        {"zero length, different bytes", "a", "b", 0},
        {"first byte smaller", "abc", "bbc", 3},
        {"last byte larger", "abcz", "abca", 4},
        {"difference past the count", "abcX", "abcY", 3},
        {"bytes compare unsigned: 0x80 above 0x01", "\x80", "\x01", 1},
        {"the first difference decides", "az", "ba", 2},
        {"equal words, then a difference in the tail", "abcdefX", "abcdefY", 7},
        {"inside a word the first differing byte decides", "abcdAzzz", "abcdBaaa", 8},
        {"a difference in a later word", "abcdefgh1jkl", "abcdefgh0jkl", 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(CompareBytes(c.a, c.b, c.count)), Sign(std::memcmp(c.a, c.b, c.count)))
            << c.description;
        EXPECT_EQ(Sign(CompareBytes(c.b, c.a, c.count)), Sign(std::memcmp(c.b, c.a, c.count)))
            << c.description << ", reversed";
    }
}

TEST(MemoryFunctions, StringLengthAtEveryAlignment) {
    std::vector<char> text(kBuffer, 'x');
    for (size_t start = 0; start <= kMaxOffset; ++start)
        for (size_t length = 0; length <= kMaxCount; ++length) {
            std::vector<char> t = text;
            t[start + length] = '\0';
            t[start + length + 1] = '\0';
            ASSERT_EQ(StringLength(t.data() + start), std::strlen(t.data() + start));
        }
    EXPECT_EQ(StringLength("\xE4\xF6"), 2u) << "high bytes are characters";
}

}  // namespace
}  // namespace stub::test
