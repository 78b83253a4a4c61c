// Fails every Windows call of a successful run in turn, at each of its uses
// and in each way the simulation can fail it, and checks that every such run
// still ends in exactly one defined outcome.
#include <algorithm>
#include <set>

#include "Fixture.h"

namespace stub::test {
namespace {

struct SweepCase {
    const char* description;
    PackageSpec spec;
    const char* arguments;
    bool wow64;
    bool administrator;
};

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    PackageSpec both;
    both.with64 = true;
    cases.push_back({"both variants, 64-bit Windows, plain start", both, "", true, true});
    cases.push_back({"32-bit variant by /32, shell start", both, "/32 /s", true, false});
    PackageSpec detached;
    detached.detached = true;
    cases.push_back({"detached", detached, "", false, true});
    cases.push_back({"/temp beside the stub", PackageSpec{}, "/temp", false, true});
    PackageSpec elevated;
    elevated.elevationMode = 1;
    elevated.win10MinRelease = 1000;
    cases.push_back({"shell start with runas, release rule", elevated, "/silent", false, false});
    return cases;
}

std::set<std::string> DefinedTexts(const PackageSpec& spec) {
    std::set<std::string> texts;
    for (FatalError e : {FatalError::DamagedPackage, FatalError::TruncatedPackage,
                         FatalError::TempCopyFailed, FatalError::LaunchFailed})
        texts.insert(FatalErrorText(e));
    texts.insert(std::string(spec.bitnessMessage.begin(), spec.bitnessMessage.end()));
    return texts;
}

void Prepare(sim::SimWindows& m, const SweepCase& c, const Package& p) {
    PlacePackage(m, p.bytes, c.arguments);
    m.isWow64 = c.wow64;
    m.isAdministrator = c.administrator;
    m.SetReleaseId("2004");
}

TEST(FaultSweep, EveryFailedCallEndsInADefinedOutcome) {
    for (const SweepCase& c : SweepCases()) {
        Package p = BuildPackage(c.spec);
        sim::SimWindows clean;
        Prepare(clean, c, p);
        Outcome ok = RunStubOn(clean);
        ASSERT_TRUE(ok.boxes.empty()) << c.description << ": " << ok.boxes[0].text;
        ASSERT_EQ(clean.starts.size(), 1u) << c.description;
        const std::string tempCopy = clean.starts[0].api == "CreateProcessA"
                                         ? clean.starts[0].commandLine.substr(1, clean.starts[0].commandLine.find('"', 1) - 1)
                                         : clean.starts[0].file;
        std::set<std::string> defined = DefinedTexts(c.spec);
        u32 runs = 0;
        for (const auto& [call, uses] : clean.callCounts) {
            if (call == "ExitProcess" || call == "TerminateProcess") continue;
            for (u32 use = 1; use <= uses; ++use) {
                for (sim::FaultMode mode : {sim::FaultMode::Fail, sim::FaultMode::Short}) {
                    if (mode == sim::FaultMode::Short && call != "ReadFile" && call != "WriteFile")
                        continue;
                    std::string what = std::string(c.description) + ": " + call + " #" +
                                       std::to_string(use) +
                                       (mode == sim::FaultMode::Short ? " short" : " failed");
                    sim::SimWindows m;
                    Prepare(m, c, p);
                    m.FailAt(call, use, mode);
                    Outcome o = RunStubOn(m);
                    ++runs;
                    ASSERT_TRUE(o.result.exited) << what;
                    bool memory = call == "HeapAlloc" || call == "HeapReAlloc" || call == "VirtualAlloc";
                    if (o.result.abnormal) {
                        // Only memory that cannot be had ends the process otherwise.
                        EXPECT_TRUE(memory) << what;
                        EXPECT_NE(o.result.exitCode, 0u) << what;
                        EXPECT_TRUE(o.boxes.empty()) << what;
                        continue;
                    }
                    ASSERT_LE(o.boxes.size(), 1u) << what;
                    if (o.boxes.empty() && !m.starts.empty()) {
                        // The run went on: the installer's own code (0 here),
                        // or the stub's where that code could not be had.
                        bool codeLost = !c.spec.detached && (call == "WaitForSingleObject" ||
                                                             call == "GetExitCodeProcess");
                        EXPECT_EQ(o.result.exitCode, codeLost ? 128u : 0u) << what;
                    } else {
                        EXPECT_NE(o.result.exitCode, 0u) << what << ": a failed run ends with 0";
                        if (mode == sim::FaultMode::Fail &&
                            (call == "CreateFileA" || call == "CreateProcessA" ||
                             call == "CallShellExecuteExA")) {
                            EXPECT_EQ(o.result.exitCode, sim::kFaultError)
                                << what << ": not the failed call's own error";
                        }
                    }
                    bool copyLeft = m.Exists(tempCopy);
                    if (o.boxes.empty()) {
                        // A run that goes on to the start, or a box that could
                        // not be shown.
                        if (call != "MessageBoxA") {
                            EXPECT_EQ(m.starts.size(), 1u) << what;
                        }
                        if (!c.spec.detached && call != "DeleteFileA" && call != "MessageBoxA" &&
                            call != "CloseHandle" && call != "WaitForSingleObject") {
                            EXPECT_FALSE(copyLeft) << what << ": copy left after the run";
                        }
                        continue;
                    }
                    const std::string& text = o.boxes[0].text;
                    EXPECT_TRUE(defined.count(text)) << what << ": " << text;
                    EXPECT_EQ(o.boxes[0].style, 0x10u) << what;
                    if (text == FatalErrorText(FatalError::LaunchFailed)) {
                        EXPECT_TRUE(copyLeft) << what << ": the copy stays after a failed start";
                    } else if (call == "CloseHandle" &&
                               text == FatalErrorText(FatalError::TempCopyFailed)) {
                        // A close of the writing handle that fails leaves it
                        // open: the copy can be neither held nor deleted.
                    } else {
                        EXPECT_FALSE(copyLeft) << what << ": " << text;
                    }
                }
            }
        }
        EXPECT_GT(runs, 50u) << c.description;
    }
}

// The calls that make a box: its text's conversions, its caption and the box
// itself, and the memory the conversions take.
const char* const kBoxCalls[] = {"MessageBoxA", "MultiByteToWideChar", "WideCharToMultiByte",
                                 "GetModuleFileNameA", "HeapAlloc",
                                 // whether anybody can see the box: a failure leaves it shown
                                 "CallGetProcessWindowStation", "CallGetUserObjectInformationA",
                                 "CallProcessIdToSessionId"};

TEST(FaultSweep, RunsThatEndInABoxEndTheSameWayWhenTheBoxFails) {
    for (const BoxEnding& c : BoxEndings()) {
        sim::SimWindows clean;
        Outcome ok = RunBoxEnding(c, clean);
        Package p = BuildPackage(c.spec);
        ASSERT_EQ(ok.boxes.size(), 1u) << c.description;
        const std::vector<std::string> files = clean.ListFiles();
        std::set<std::string> defined = DefinedTexts(c.spec);
        defined.insert(ok.boxes[0].text);
        // A Windows name that cannot be converted is put in as nothing.
        std::string unnamed(c.spec.windowsMessage.begin(), c.spec.windowsMessage.end());
        unnamed.replace(unnamed.find("%USER%"), 6, "");
        defined.insert(unnamed);
        // The box's own calls: those after the last call of any other kind.
        const std::vector<const sim::CallRecord*> calls = SeamCalls(clean);
        size_t tail = calls.size();
        auto boxCall = [](const sim::CallRecord* c) {
            for (const char* call : {"MessageBoxA", "MultiByteToWideChar", "WideCharToMultiByte",
                                     "GetModuleFileNameA", "GetACP"})
                if (c->call == call) return true;
            return false;
        };
        if (tail > 0 && calls[tail - 1]->call == "ExitProcess") --tail;
        while (tail > 0 && boxCall(calls[tail - 1])) --tail;
        ASSERT_LT(tail + 1, calls.size()) << c.description;
        auto inTail = [&](const std::string& call, u32 use) {
            u32 seen = 0;
            for (size_t i = 0; i < calls.size(); ++i)
                if (calls[i]->call == call && ++seen == use) return i >= tail;
            return false;
        };
        u32 runs = 0;
        for (const char* call : kBoxCalls) {
            for (u32 use = 1; use <= clean.Count(call); ++use) {
                std::string what = std::string(c.description) + ": " + call + " #" + std::to_string(use);
                sim::SimWindows m;
                PlacePackage(m, p.bytes, c.arguments);
                c.machine(m);
                m.FailAt(call, use);
                Outcome o = RunStubOn(m);
                ++runs;
                ASSERT_TRUE(o.result.exited) << what;
                EXPECT_TRUE(m.starts.empty()) << what;
                // Nothing beyond what the run leaves without the fault (an
                // earlier fault may end it before the copy).
                for (const std::string& f : m.ListFiles())
                    EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << what << ": " << f;
                if (o.result.abnormal) {
                    EXPECT_EQ(std::string(call), "HeapAlloc") << what;
                    EXPECT_NE(o.result.exitCode, 0u) << what;
                    EXPECT_TRUE(o.boxes.empty()) << what;
                    continue;
                }
                EXPECT_NE(o.result.exitCode, 0u) << what;
                // A box that cannot be made changes no code.
                if (inTail(call, use)) {
                    EXPECT_EQ(o.result.exitCode, ok.result.exitCode) << what;
                }
                ASSERT_LE(o.boxes.size(), 1u) << what;
                if (std::string(call) == "MessageBoxA" && use == clean.Count(call)) {
                    // The box that fails is shown by nobody; the run still ends.
                    EXPECT_TRUE(o.boxes.empty()) << what;
                    continue;
                }
                ASSERT_EQ(o.boxes.size(), 1u) << what;
                EXPECT_EQ(o.boxes[0].style, 0x10u) << what;
                EXPECT_TRUE(defined.count(o.boxes[0].text) || o.boxes[0].text.empty())
                    << what << ": " << o.boxes[0].text;
                if (inTail(call, use)) {
                    // A fault in the making of the box changes at most its
                    // text's conversion or its caption, never which box it is.
                    EXPECT_TRUE(o.boxes[0].text == ok.boxes[0].text || o.boxes[0].text.empty() ||
                                o.boxes[0].text == unnamed)
                        << what << ": " << o.boxes[0].text;
                }
            }
        }
        EXPECT_GE(runs, 3u) << c.description;
    }
}

TEST(FaultSweep, SuccessfulRunsLeakNothing) {
    for (const SweepCase& c : SweepCases()) {
        Package p = BuildPackage(c.spec);
        sim::SimWindows m;
        Prepare(m, c, p);
        RunStubOn(m);
        sim::Install(&m);
        ResetProcessState();
        sim::Install(nullptr);
        EXPECT_EQ(m.liveHeapBlocks(), 0u) << c.description;
        EXPECT_EQ(m.openHandles(), 0u) << c.description;
    }
}

}  // namespace
}  // namespace stub::test
