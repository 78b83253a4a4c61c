// TStream: sizes, positions and the 128 KiB capacity steps.
#include <functional>

#include "Fixture.h"
#include "package/NoRTLStream.h"

namespace stub::test {
namespace {

// Drives a byte stream through scripted operations and checks its size, position, capacity and
// memory pointer. Table rows feed one parameterised test, which replays a row's steps in order on
// a single stream, so each expectation builds on the state left by the step before. The separate
// tests cover what a row cannot express: content after the block grows, shrinks or moves, how
// often it moves, its release on destruction, and exits on sizes out of range. Those use the
// fixture's simulated machine, which counts heap blocks and moves.
constexpr i32 K = 131072;

// One step of a scenario and the state expected after it.
struct Step {
    enum Op { SetSize, Write, Seek, Read, Clear } op;
    i32 a;      // size, count or offset
    i32 b;      // origin for Seek
    // For Seek this is the resulting position, so a seek with an unknown origin expects the old
    // position back.
    i32 result; // return value of Write/Seek/Read (ignored otherwise)
    i32 size, position, capacity;
};

struct Scenario {
    const char* description;
    std::vector<Step> steps;
};

// Capacity is the size rounded up to a multiple of K: K + 1 bytes need 2 * K. Setting the size it
// already has trims instead, so 1000 twice ends with capacity 1000. The largest multiple of K an
// i32 can hold is 16383 * 131072 = 2147352576; one byte more would round up to 2147483648, which
// does not fit. Origins are 0 for the start, 1 for the current position and 2 for the end, so -3
// from the end of 10 bytes gives 7.
const Scenario kScenarios[] = {
    {"SetSize(1) on an empty stream", {{Step::SetSize, 1, 0, 0, 1, 0, K}}},
    {"SetSize(131072) fits one step", {{Step::SetSize, K, 0, 0, K, 0, K}}},
    {"SetSize(131073) takes two", {{Step::SetSize, K + 1, 0, 0, K + 1, 0, 2 * K}}},
    {"writes grow in steps",
     {{Step::Write, 10, 0, 10, 10, 10, K},
      {Step::Write, K - 10, 0, K - 10, K, K, K},
      {Step::Write, 1, 0, 1, K + 1, K + 1, 2 * K}}},
    {"SetSize to the current size trims exactly",
     {{Step::SetSize, 1000, 0, 0, 1000, 0, K}, {Step::SetSize, 1000, 0, 0, 1000, 0, 1000}}},
    {"SetSize(0) releases", {{Step::SetSize, 5, 0, 0, 5, 0, K}, {Step::SetSize, 0, 0, 0, 0, 0, 0}}},
    {"SetSize below the position moves it",
     {{Step::Write, 20, 0, 20, 20, 20, K}, {Step::SetSize, 7, 0, 0, 7, 7, K},
      {Step::SetSize, 50, 0, 0, 50, 7, K}}},
    {"negative position stops reads and writes",
     {{Step::Seek, -5, 0, -5, 0, -5, 0}, {Step::Read, 1, 0, 0, 0, -5, 0},
      {Step::Write, 1, 0, 0, 0, -5, 0}}},
    {"unknown origin leaves the position", {{Step::Seek, 9, 3, 0, 0, 0, 0}}},
    {"read from the start",
     {{Step::Write, 10, 0, 10, 10, 10, K}, {Step::Seek, 0, 0, 0, 10, 0, K},
      {Step::Read, 4, 0, 4, 10, 4, K}}},
    {"unknown origin leaves a position that is not 0",
     {{Step::Write, 10, 0, 10, 10, 10, K}, {Step::Seek, 3, 7, 10, 10, 10, K}}},
    {"size at the top of the range gets its block",
     {{Step::SetSize, 2147352576, 0, 0, 2147352576, 0, 2147352576}}},
    {"empty write at 0 changes nothing", {{Step::Write, 0, 0, 0, 0, 0, 0}}},
    {"empty write past the end extends the size",
     {{Step::Write, 3, 0, 3, 3, 3, K}, {Step::Seek, 5, 0, 5, 3, 5, K},
      {Step::Write, 0, 0, 0, 5, 5, K}}},
    {"read past what remains returns the rest",
     {{Step::Write, 10, 0, 10, 10, 10, K}, {Step::Seek, 4, 0, 4, 10, 4, K},
      {Step::Read, 100, 0, 6, 10, 10, K}, {Step::Read, 1, 0, 0, 10, 10, K}}},
    {"seek from the end and the current position",
     {{Step::Write, 10, 0, 10, 10, 10, K}, {Step::Seek, -3, 2, 7, 10, 7, K},
      {Step::Seek, 2, 1, 9, 10, 9, K}}},
    {"negative count", {{Step::Write, -1, 0, 0, 0, 0, 0}, {Step::Read, -1, 0, 0, 0, 0, 0}}},
    {"clear", {{Step::Write, 10, 0, 10, 10, 10, K}, {Step::Clear, 0, 0, 0, 0, 0, 0}}},
    {"size beyond the range on an empty stream gets no block",
     {{Step::SetSize, 2147352577, 0, 0, 2147352577, 0, 0}}},
};

class StreamScenario : public SimTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(StreamScenario, KeepsSizePositionAndCapacity) {
    const Scenario& s = GetParam();
    TStream stream;
    // Must hold at least the largest count any row really transfers, since Write reads from it and
    // Read fills it.
    std::vector<u8> buffer(3 * K, 0xAB);
    int n = 0;
    for (const Step& step : s.steps) {
        i32 result = 0;
        switch (step.op) {
            case Step::SetSize: stream.SetSize(step.a); break;
            case Step::Write: result = stream.Write(buffer.data(), step.a); break;
            case Step::Seek: result = stream.Seek(step.a, u8(step.b)); break;
            case Step::Read: result = stream.Read(buffer.data(), step.a); break;
            case Step::Clear: stream.Clear(); break;
        }
        ++n;
        if (step.op == Step::Write || step.op == Step::Seek || step.op == Step::Read) {
            EXPECT_EQ(result, step.result) << s.description << ", step " << n;
        }
        // Seeking 0 from the current position reports the position without changing it. It is
        // taken before GetSize so that the next checks can show GetSize leaves it alone.
        i32 before = stream.Seek(0, 1);
        EXPECT_EQ(stream.GetSize(), step.size) << s.description << ", step " << n;
        EXPECT_EQ(stream.Seek(0, 1), before) << "GetSize moved the position";
        EXPECT_EQ(before, step.position) << s.description << ", step " << n;
        EXPECT_EQ(stream.Capacity(), step.capacity) << s.description << ", step " << n;
        // The pointer is null exactly when the capacity is 0, even if the size is not, as in the
        // last row.
        EXPECT_EQ(stream.Memory() == nullptr, step.capacity == 0) << s.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, StreamScenario, ::testing::ValuesIn(kScenarios));

TEST_F(SimTest, NewStreamIsEmpty) {
    TStream stream;
    u8 byte;
    EXPECT_EQ(stream.GetSize(), 0);
    EXPECT_EQ(stream.Read(&byte, 1), 0);
    EXPECT_EQ(stream.Memory(), nullptr);
}

TEST_F(SimTest, ContentSurvivesGrowthAndShrinking) {
    TStream stream;
    // 1000 does not divide K, so writes straddle the capacity steps: the 132nd runs from 131000 to
    // 132000, across 131072.
    std::vector<u8> data = SampleInstaller(5 * K + 17, 3);
    // Small pieces, so the block is re-sized many times, also past its
    // first reservation.
    for (size_t at = 0; at < data.size(); at += 1000)
        stream.Write(data.data() + at, i32(std::min<size_t>(1000, data.size() - at)));
    ASSERT_EQ(stream.GetSize(), i32(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory()));
    stream.SetSize(K + 1);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + K + 1, stream.Memory()));
    // Only the first K + 1 bytes are compared after growing again, because the shrink gave up the
    // rest and their content is not specified here.
    stream.SetSize(4 * K);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + K + 1, stream.Memory()));
}

TEST_F(SimTest, GrowingPastTheReservationMovesTheBlockRarely) {
    TStream stream;
    std::vector<u8> piece(K, 1);
    u8* first = nullptr;
    int moves = 0;
    for (int i = 0; i < 64; ++i) {  // 8 MiB in 128 KiB writes
        stream.Write(piece.data(), K);
        // The pointer starts null, so the first allocation counts as a move too. Four reservations
        // make 4, leaving one to spare under the limit of 5.
        if (stream.Memory() != first) ++moves, first = stream.Memory();
    }
    EXPECT_LE(moves, 5);  // geometric: 1, 2, 4, 8 MiB reservations
}

TEST_F(SimTest, DestructionReleasesTheBlock) {
    u32 before = machine.liveHeapBlocks();
    {
        // The inner scope ends the stream's lifetime before the blocks are counted again.
        TStream stream;
        stream.SetSize(3 * K);
    }
    EXPECT_EQ(machine.liveHeapBlocks(), before);
}

TEST_F(SimTest, ContentSurvivesAMoveOfTheBlock) {
    TStream stream;
    // Past the first reservation, so the block moves at least once.
    std::vector<u8> data = SampleInstaller(9 * K + 17, 4);
    for (size_t at = 0; at < data.size(); at += 1000)
        stream.Write(data.data() + at, i32(std::min<size_t>(1000, data.size() - at)));
    // Guards the test itself: without a move, the content comparison below would prove nothing
    // about moving.
    ASSERT_GT(machine.blocksMoved, 0u);
    ASSERT_EQ(stream.GetSize(), i32(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory()));
}

// True only if the step ends in an abnormal simulated exit with a nonzero code. A normal return
// gives false, and other exceptions pass through.
bool EndsAsExhaustedMemory(const std::function<void()>& step) {
    try {
        step();
    } catch (const sim::SimulatedExit& e) {
        return e.abnormal && e.exitCode != 0;
    }
    return false;
}

// Sizes past the range: a stream with a block ends as exhausted memory does,
// and so does a write that would need such a block, rather than writing
// through a block that is not there.
TEST_F(SimTest, SizesPastTheRangeEndAsExhaustedMemory) {
    u8 byte = 1;
    TStream held;
    // The small size gives the stream a block first; the same oversized request on an empty stream
    // simply leaves it without one, as the table's last row expects.
    held.SetSize(5);
    EXPECT_TRUE(EndsAsExhaustedMemory([&] { held.SetSize(2147352577); }));
    TStream empty;
    // Seeking allocates nothing, so the failure can only come from the write, which would have to
    // end at 2147352578.
    empty.Seek(2147352577, 0);
    EXPECT_TRUE(EndsAsExhaustedMemory([&] { empty.Write(&byte, 1); }));
}

}  // namespace
}  // namespace stub::test
