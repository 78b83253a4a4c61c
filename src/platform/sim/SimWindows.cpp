// The simulated Windows machine: its construction, what a test configures
// of it beyond files and the registry, fault injection, the call counts, and
// one run of the stub on it. The services live in one file per section.
#include "platform/sim/SimMachine.h"

#include <cstdarg>

#include "core/StubCore.h"

namespace stub::sim {

[[noreturn]] void Misuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "SimWindows: misuse: %s\n", text);
    throw SimulationMisuse(text);
}

namespace {

std::string CanonicalCall(const std::string& call) {
    static const char* const late[] = {"IsWow64Process", "CheckTokenMembership",
                                       "SetDefaultDllDirectories", "WNetGetUniversalNameA",
                                       "AllocateAndInitializeSid", "FreeSid", "ShellExecuteExA",
                                       "GetTempPath2A"};
    for (const char* name : late)
        if (call == name) return std::string("Call") + name;
    if (call == "WNetGetUniversalName") return "CallWNetGetUniversalNameA";
    return call;
}

}  // namespace

SimWindows::SimWindows() : impl_(new Impl(*this)) {
    SetVersion(10, 0);
    AddDirectory("C:\\Downloads");
    AddDirectory("C:\\Temp");
    AddDirectory("C:\\Windows\\system32");
}

SimWindows::~SimWindows() {
    impl_->ReleaseEverything();
    delete impl_;
}

// ---- Faults and what happened -----------------------------------------------------

void SimWindows::FailAt(const std::string& call, u32 use, FaultMode mode) {
    faults.push_back(Fault{CanonicalCall(call), use, mode});
}

void SimWindows::After(const std::string& call, u32 use, std::function<void(SimWindows&)> action) {
    intrusions.push_back(Intrusion{CanonicalCall(call), use, std::move(action)});
}

u32 SimWindows::Count(const std::string& call) const {
    auto it = callCounts.find(call);
    return it == callCounts.end() ? 0 : it->second;
}

u32 SimWindows::liveHeapBlocks() const {
    return u32(impl_->heap.size() + impl_->sids.size() + impl_->reservations.size());
}

u32 SimWindows::openHandles() const { return u32(impl_->handles.size()); }

u32 SimWindows::openHandles(const std::string& kind) const {
    static const std::pair<const char*, Impl::Kind> kinds[] = {
        {"file", Impl::Kind::File},         {"find", Impl::Kind::Find},
        {"registry", Impl::Kind::Registry}, {"process", Impl::Kind::Process},
        {"thread", Impl::Kind::Thread}};
    for (const auto& [name, k] : kinds) {
        if (kind != name) continue;
        u32 n = 0;
        for (const auto& [h, rec] : impl_->handles) n += rec.kind == k;
        return n;
    }
    Misuse("no handle kind \"%s\"", kind.c_str());
}

// ---- Runs ----------------------------------------------------------------------------

RunResult RunSimulated(SimWindows& machine, const std::function<void()>& body) {
    Install(&machine);
    ResetProcessState();
    RunResult result;
    try {
        if (body)
            body();
        else
            StubMain();
        result.returned = true;
    } catch (const SimulatedExit& exit) {
        result.exited = true;
        result.abnormal = exit.abnormal;
        result.exitCode = exit.exitCode;
    } catch (...) {
        try {
            ResetProcessState();
        } catch (...) {
        }
        Install(nullptr);
        throw;
    }
    // The process ends here: its records give their heap blocks back to this
    // machine, so that what is left afterwards is what the run lost.
    ResetProcessState();
    Install(nullptr);
    return result;
}

}  // namespace stub::sim
