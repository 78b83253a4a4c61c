// The progress window: none for a run that is done within its second, one
// that shows, moves and goes for a long run, none where nobody sees it or
// the run is silent, gone before any box, and a run that is the same when
// the window cannot be made. The clock is the simulation's: slow rates make
// a small package's run long.
#include <algorithm>
#include <functional>
#include <set>

#include "Fixture.h"
#include "core/ProgressWindow.h"
#include "package/CRC32.h"

namespace stub::test {
namespace {

// An installer large enough for the bar to have steps: the work is
// counted in KiB.
PackageSpec LargeInstaller() {
    return With(&PackageSpec::installer32, SampleInstaller(400000, 32));
}

// A machine that can make threads, with the package as the stub.
void Prepare(sim::SimWindows& m, const std::string& arguments = "",
             const PackageSpec& spec = LargeInstaller()) {
    PlacePackage(m, BuildPackage(spec).bytes, arguments);
    m.canCreateThreads = true;
}

// Every byte of work takes long: the installer and its CRC block take
// seconds of the simulated clock.
void MakeSlow(sim::SimWindows& m) {
    m.crcBytesPerMs = 200;
    m.packedBytesPerMs = 200;
    m.unpackedBytesPerMs = 200;
}

size_t IndexOf(const sim::SimWindows& m, const std::string& call) {
    for (size_t i = 0; i < m.calls.size(); ++i)
        if (m.calls[i].call == call) return i;
    return m.calls.size();
}

// The wait for the installer: the one without a limit.
size_t InstallerWait(const sim::SimWindows& m) {
    for (size_t i = 0; i < m.calls.size(); ++i)
        if (m.calls[i].call == "WaitForSingleObject" && m.calls[i].Arg(1).number == i64(Infinite))
            return i;
    return m.calls.size();
}

bool AnyWindowCall(const sim::SimWindows& m) {
    for (const char* call : {"CallRegisterClass", "CallCreateWindowEx", "CallFindResourceA"})
        if (m.CalledAnyOf(call)) return true;
    return false;
}

std::vector<u8> ResourceOf(const std::u16string& caption, const std::u16string& line) {
    std::vector<u8> bytes(kProgressResourceSize, 0);
    for (size_t i = 0; i < caption.size(); ++i) StoreU16(bytes.data() + 2 * i, caption[i]);
    for (size_t i = 0; i < line.size(); ++i)
        StoreU16(bytes.data() + 2 * (kProgressField + i), line[i]);
    return bytes;
}

// The calls of the main thread, as the log prints them: what a run did
// apart from its window.
std::vector<std::string> MainThreadCalls(const sim::SimWindows& m) {
    std::vector<std::string> calls;
    for (const sim::CallRecord& c : m.calls)
        if (!c.memory && c.thread == 0) calls.push_back(sim::FormatCall(c));
    return calls;
}

// The names of the main thread's calls but those that make, signal, wait
// for and close the window's thread and event: what the run itself did.
std::vector<std::string> MainCallsWithoutTheWindow(const sim::SimWindows& m) {
    std::set<i64> machinery;
    for (const sim::CallRecord& c : m.calls)
        if ((c.call == "CallCreateEventA" || c.call == "CallCreateThread") && c.result)
            machinery.insert(*c.result);
    std::vector<std::string> names;
    for (const sim::CallRecord& c : m.calls) {
        if (c.memory || c.thread != 0) continue;
        if (c.call == "CallCreateEventA" || c.call == "CallCreateThread" || c.call == "CallSetEvent")
            continue;
        if (c.call == "GetProcAddress" &&
            (c.Arg(1).text == "CreateEventA" || c.Arg(1).text == "CreateThread" ||
             c.Arg(1).text == "SetEvent"))
            continue;
        if ((c.call == "WaitForSingleObject" || c.call == "CloseHandle") &&
            machinery.count(c.Arg(0).number))
            continue;
        names.push_back(c.call);
    }
    return names;
}

TEST(ProgressWindow, AShortRunMakesNoWindowCall) {
    sim::SimWindows m;
    Prepare(m);
    Outcome o = RunStubOn(m);
    EXPECT_TRUE(o.boxes.empty());
    EXPECT_EQ(m.starts.size(), 1u);
    EXPECT_EQ(m.threadsMade, 1u);  // it waits its second, and the run is done first
    EXPECT_EQ(m.RunningThreads(), 0u);
    EXPECT_FALSE(AnyWindowCall(m));
    EXPECT_TRUE(m.windows.empty());
    EXPECT_EQ(m.openHandles("event") + m.openHandles("stub thread"), 0u);
}

TEST(ProgressWindow, ALongRunShowsTheWindowWhichMovesAndGoesOnceTheStartHasReturned) {
    sim::SimWindows m;
    Prepare(m);
    MakeSlow(m);
    Outcome o = RunStubOn(m);
    ASSERT_TRUE(o.boxes.empty()) << o.boxes[0].text;
    ASSERT_EQ(m.windows.size(), 1u);
    const auto& w = m.windows[0];
    EXPECT_GE(w.madeAtMs, double(kProgressDelayMs));
    EXPECT_LT(w.madeAtMs, double(kProgressDelayMs) + 200);
    EXPECT_EQ(w.caption, "setup.exe");
    EXPECT_TRUE(w.wide);
    EXPECT_EQ(w.style, WsPopupCaptionVisible);  // a caption, no close button
    EXPECT_EQ(w.exStyle, WsExAppWindow);
    // Centred in the work area.
    EXPECT_EQ(w.x + w.width / 2, (m.workArea.left + m.workArea.right) / 2);
    EXPECT_EQ(w.y + w.height / 2, (m.workArea.top + m.workArea.bottom) / 2);
    ASSERT_GE(w.paints.size(), 3u);
    EXPECT_EQ(w.paints.front().line, "Preparing to install...");
    for (size_t i = 1; i < w.paints.size(); ++i)
        EXPECT_GE(w.paints[i].barPermille, w.paints[i - 1].barPermille) << "paint " << i;
    EXPECT_LT(w.paints.front().barPermille, 500u);
    EXPECT_GT(w.paints.back().barPermille, 900u);
    // Gone after the start call returned and before the wait for the installer.
    size_t start = IndexOf(m, "CreateProcessA");
    size_t destroy = IndexOf(m, "CallDestroyWindow");
    size_t wait = InstallerWait(m);
    ASSERT_LT(destroy, m.calls.size());
    EXPECT_LT(start, destroy);
    EXPECT_LT(destroy, wait);
    ASSERT_TRUE(w.goneAtMs.has_value());
    EXPECT_EQ(m.RunningThreads(), 0u);
    EXPECT_EQ(m.openHandles("event") + m.openHandles("stub thread"), 0u);
}

// Until the header is read the bar takes the CRC block for data that does
// not compress; an installer that unpacks to far more makes the total grow,
// and the bar waits rather than moving back.
TEST(ProgressWindow, TheBarNeverMovesBack) {
    Bytes installer = SampleInstaller(100000, 32);
    installer.resize(installer.size() + (8u << 20), 0);
    sim::SimWindows m;
    Prepare(m, "", With(&PackageSpec::installer32, installer));
    m.crcBytesPerMs = 0.01;  // the window paints during the CRC test
    m.packedBytesPerMs = m.unpackedBytesPerMs = 200;
    RunStubOn(m);
    ASSERT_EQ(m.windows.size(), 1u);
    const auto& paints = m.windows[0].paints;
    ASSERT_GE(paints.size(), 3u);
    for (size_t i = 1; i < paints.size(); ++i)
        EXPECT_GE(paints[i].barPermille, paints[i - 1].barPermille) << "paint " << i;
}

struct NoWindowCase {
    const char* description;
    std::string arguments;
    std::function<void(sim::SimWindows&)> machine;
};

class NoWindow : public ::testing::TestWithParam<NoWindowCase> {};

TEST_P(NoWindow, IsMadeAndNoThreadEither) {
    const NoWindowCase& c = GetParam();
    sim::SimWindows m;
    Prepare(m, c.arguments);
    MakeSlow(m);
    c.machine(m);
    Outcome o = RunStubOn(m);
    EXPECT_EQ(m.threadsMade, 0u) << c.description;
    EXPECT_FALSE(AnyWindowCall(m)) << c.description;
    EXPECT_EQ(m.starts.size(), 1u) << c.description;
}

const auto kNothing = [](sim::SimWindows&) {};

INSTANTIATE_TEST_SUITE_P(
    Runs, NoWindow,
    ::testing::Values(
        NoWindowCase{"/s", "/s", kNothing}, NoWindowCase{"/SILENT first", "/SILENT /x", kNothing},
        NoWindowCase{"/Silent last", "/x /Silent", kNothing},
        NoWindowCase{"a service's window station", "",
                     [](sim::SimWindows& m) { m.windowStationVisible = false; }},
        NoWindowCase{"session 0 on Windows 10", "", [](sim::SimWindows& m) { m.sessionId = 0; }}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ProgressWindow, AFailureAfterTheWindowShowedRemovesItBeforeTheOneBox) {
    sim::SimWindows m;
    Package p = BuildPackage(LargeInstaller());
    p.locator.expectedCrc ^= 1;
    p.Store(false);
    PlacePackage(m, p.bytes);
    m.canCreateThreads = true;
    m.crcBytesPerMs = 1;  // the window shows during the CRC test
    Outcome o = RunStubOn(m);
    ASSERT_EQ(o.boxes.size(), 1u);
    EXPECT_EQ(o.boxes[0].text, FatalText(FatalError::DamagedPackage));
    EXPECT_EQ(o.result.exitCode, 23u);
    ASSERT_EQ(m.windows.size(), 1u);
    EXPECT_LT(IndexOf(m, "CallDestroyWindow"), IndexOf(m, "MessageBoxA"));
    EXPECT_EQ(o.boxes[0].windowsShown, 0u);
    EXPECT_EQ(m.RunningThreads(), 0u);
}

TEST(ProgressWindow, ClosingItByKeyboardChangesNothing) {
    sim::SimWindows slow, pressed;
    for (sim::SimWindows* m : {&slow, &pressed}) {
        Prepare(*m);
        MakeSlow(*m);
    }
    pressed.closeKeyPressed = true;
    RunStubOn(slow);
    Outcome o = RunStubOn(pressed);
    EXPECT_TRUE(o.boxes.empty());
    ASSERT_EQ(pressed.windows.size(), 1u);
    EXPECT_TRUE(pressed.CalledAnyOf("CallDispatchMessage"));
    // Still there at the end: only the run's own end removes it.
    ASSERT_EQ(slow.windows.size(), 1u);
    EXPECT_EQ(pressed.windows[0].goneAtMs, slow.windows[0].goneAtMs);
    EXPECT_EQ(pressed.windows[0].paints.size(), slow.windows[0].paints.size());
    EXPECT_EQ(pressed.Count("CallDestroyWindow"), 1u);
    EXPECT_EQ(MainThreadCalls(pressed), MainThreadCalls(slow));
}

// Each way the window can fail to come: the run does what it does without it.
class WindowCannotBeMade : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowCannotBeMade, LeavesTheRunAsItWas) {
    sim::SimWindows plain, failing;
    for (sim::SimWindows* m : {&plain, &failing}) {
        Prepare(*m);
        MakeSlow(*m);
    }
    plain.canCreateThreads = false;
    failing.FailAt(GetParam(), 1);
    Outcome a = RunStubOn(plain);
    Outcome b = RunStubOn(failing);
    EXPECT_TRUE(b.boxes.empty()) << GetParam();
    EXPECT_EQ(b.result.exitCode, a.result.exitCode) << GetParam();
    EXPECT_EQ(failing.starts.size(), 1u) << GetParam();
    EXPECT_EQ(failing.Count("CallDestroyWindow"), 0u) << GetParam();
    EXPECT_EQ(failing.RunningThreads(), 0u) << GetParam();
    EXPECT_EQ(failing.openHandles("event") + failing.openHandles("stub thread"), 0u) << GetParam();
    EXPECT_EQ(MainCallsWithoutTheWindow(failing), MainCallsWithoutTheWindow(plain)) << GetParam();
    EXPECT_EQ(failing.starts[0].commandLine, plain.starts[0].commandLine) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Calls, WindowCannotBeMade,
                         ::testing::Values("CreateThread", "CreateEventA", "RegisterClass",
                                           "CreateWindowEx", "SystemParametersInfoA"),
                         [](const auto& info) { return std::string(info.param); });

struct TextCase {
    const char* description;
    std::optional<std::vector<u8>> resource;
    const char* caption;
    const char* line;
};

class AuthorsTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(AuthorsTexts, ShowOrFallBackToTheDefaults) {
    const TextCase& c = GetParam();
    for (bool windows98 : {false, true}) {
        sim::SimWindows m;
        Prepare(m);
        MakeSlow(m);
        if (windows98) {
            m.SetVersion(4, 10, VerPlatformWin32Windows);
            m.codePage = 1252;
        }
        m.progressResource = c.resource;
        RunStubOn(m);
        ASSERT_EQ(m.windows.size(), 1u) << c.description;
        const auto& w = m.windows[0];
        EXPECT_EQ(w.wide, !windows98) << c.description;
        EXPECT_EQ(w.caption, c.caption) << c.description << (windows98 ? ", Windows 98" : "");
        ASSERT_FALSE(w.paints.empty());
        EXPECT_EQ(w.paints[0].line, c.line) << c.description << (windows98 ? ", Windows 98" : "");
    }
}

std::vector<u8> Cut(std::vector<u8> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

std::vector<u8> NoEndInItsField() {
    std::vector<u8> bytes = ResourceOf(u"Titel", u"Zeile");
    StoreU16(bytes.data() + 2 * (kProgressField - 1), u'x');
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Resources, AuthorsTexts,
    ::testing::Values(
        TextCase{"none", std::nullopt, "setup.exe", "Preparing to install..."},
        TextCase{"both", ResourceOf(u"Caf\u00e9 Setup", u"Einen Moment, bitte \u00e0 \u00e9"),
                 "Caf\u00e9 Setup", "Einen Moment, bitte \u00e0 \u00e9"},
        TextCase{"the line alone", ResourceOf(u"", u"Just a moment"), "setup.exe",
                 "Just a moment"},
        TextCase{"the longest texts",
                 ResourceOf(std::u16string(kProgressTextLimit, u'C'),
                            std::u16string(kProgressTextLimit, u'L')),
                 "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
                 "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"},
        TextCase{"cut by one byte (odd)", Cut(ResourceOf(u"T", u"L"), 1), "setup.exe",
                 "Preparing to install..."},
        TextCase{"cut by a field", Cut(ResourceOf(u"T", u"L"), 2 * kProgressField), "setup.exe",
                 "Preparing to install..."},
        TextCase{"empty", std::vector<u8>{}, "setup.exe", "Preparing to install..."},
        TextCase{"a caption without its end", NoEndInItsField(), "setup.exe", "Zeile"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ProgressWindow, TheCrcInStepsIsTheCrcOfTheWhole) {
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 131 + (i >> 7));
    for (u32 offset : {0u, 1u, 3u, 7u})
        for (u32 first : {0u, 1u, 7u, 8u, 9u, 4096u, 65535u}) {
            i32 length = i32(data.size() - offset);
            u32 whole = ComputeCrc32ByteWise(data.data() + offset, length);
            u32 split = ContinueCrc32(ContinueCrc32(0, data.data() + offset, i32(first)),
                                      data.data() + offset + first, length - i32(first));
            EXPECT_EQ(split, whole) << "offset " << offset << ", first " << first;
        }
}

}  // namespace
}  // namespace stub::test
