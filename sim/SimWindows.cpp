// The simulated Windows machine: its construction, what a test configures
// of it beyond files and the registry, fault injection, the call counts, and
// one run of the stub on it. The services live in one file per section.
#include "sim/SimMachine.h"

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

// How faults, intrusions and counts name a call: as the machine records it,
// a bound call also by its Windows name. A name the table lacks (a typo,
// a call the stub does not make) is refused here rather than never met.
std::string RecordedCall(const std::string& call, const char* use) {
    std::string_view recorded = RecordedName(call);
    if (recorded.empty())
        Misuse("%s names \"%s\", which is no call of the table of Windows calls", use,
               call.c_str());
    return std::string(recorded);
}

}  // namespace

// ---- Call records ---------------------------------------------------------------

const CallArg& CallArg::At(const std::string& name) const {
    static const CallArg none;
    for (const Field& f : fields)
        if (f.name == name) return f.value;
    return none;
}

const CallArg& CallRecord::Arg(size_t i) const {
    static const CallArg none;
    return i < args.size() ? args[i] : none;
}

namespace {

std::string FormatArg(const CallArg& a) {
    using Kind = CallArg::Kind;
    char b[24];
    switch (a.kind) {
    case Kind::Null: return "null";
    case Kind::Text: {
        std::string r = "\"";
        for (char c : a.text) {
            if (c == '\0')
                r += "\\0";
            else
                r += c;
        }
        return r + "\"";
    }
    case Kind::Wide: {
        std::string r = "L\"";
        for (char16_t c : a.wide) {
            if (c >= 0x20 && c < 0x7F) {
                r += char(c);
            } else {
                std::snprintf(b, sizeof b, "\\u%04X", unsigned(c));
                r += b;
            }
        }
        return r + "\"";
    }
    case Kind::Number: return std::to_string(a.number);
    case Kind::Flags:
        std::snprintf(b, sizeof b, "0x%X", unsigned(a.number));
        return b;
    case Kind::Handle: return a.number == -1 ? "-1" : std::to_string(u64(a.number));
    case Kind::Pointer: return "ptr";
    case Kind::InOut: return "&" + std::to_string(a.number);
    case Kind::Ordinal: return "#" + std::to_string(a.number);
    case Kind::Word: return a.text;
    case Kind::Record:
    case Kind::Array: {
        std::string r = "{";
        for (size_t i = 0; i < a.fields.size(); ++i) {
            if (i) r += a.kind == Kind::Record ? ", " : ",";
            if (a.kind == Kind::Record) r += a.fields[i].name + "=";
            r += FormatArg(a.fields[i].value);
        }
        return r + "}";
    }
    }
    return "";
}

}  // namespace

std::string FormatCall(const CallRecord& call) {
    std::string line = call.call + "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        if (i) line += ", ";
        line += FormatArg(call.args[i]);
    }
    return line + ")";
}

std::vector<std::string> SimWindows::Log() const {
    std::vector<std::string> lines;
    for (const CallRecord& c : calls)
        if (!c.memory) lines.push_back(FormatCall(c));
    return lines;
}

void SimWindows::NoteResult(i64 value) {
    if (impl_->openCall < calls.size()) calls[impl_->openCall].result = value;
    impl_->openCall = ~size_t(0);
}

SimWindows::SimWindows() : impl_(new Impl(*this)) {
    SetVersion(10, 0);
    AddDirectory("C:\\Downloads");
    AddDirectory("C:\\Temp");
    AddDirectory("C:\\Windows\\system32");
}

SimWindows::~SimWindows() {
    impl_->EndThreads();
    impl_->DeleteWindowing();
    impl_->ReleaseEverything();
    delete impl_;
}

// ---- Faults and what happened -----------------------------------------------------

void SimWindows::FailAt(const std::string& call, u32 use, FaultMode mode, u32 error) {
    faults.push_back(Fault{RecordedCall(call, "FailAt"), use, mode, error});
}

void SimWindows::After(const std::string& call, u32 use, std::function<void(SimWindows&)> action) {
    intrusions.push_back(Intrusion{RecordedCall(call, "After"), use, std::move(action)});
}

u32 SimWindows::Count(const std::string& call) const {
    auto it = callCounts.find(RecordedCall(call, "Count"));
    return it == callCounts.end() ? 0 : it->second;
}

bool SimWindows::CalledAnyOf(const std::string& call) const {
    return callCounts.count(RecordedCall(call, "CalledAnyOf")) != 0;
}

u32 SimWindows::liveHeapBlocks() const {
    return u32(impl_->heap.size() + impl_->sids.size() + impl_->reservations.size());
}

u32 SimWindows::openHandles() const { return u32(impl_->handles.size()); }

u32 SimWindows::openHandles(const std::string& kind) const {
    static const std::pair<const char*, Impl::Kind> kinds[] = {
        {"file", Impl::Kind::File},         {"find", Impl::Kind::Find},
        {"registry", Impl::Kind::Registry}, {"process", Impl::Kind::Process},
        {"thread", Impl::Kind::Thread},     {"mapping", Impl::Kind::Mapping},
        {"event", Impl::Kind::Event},       {"stub thread", Impl::Kind::StubThread}};
    if (kind == "view") return u32(impl_->views.size());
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
        machine.EndStubThreads();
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
    // What the unwinding and those releases call after the process end is
    // the harness's: on Windows the process is gone.
    if (result.exited) {
        auto end = std::find_if(machine.calls.rbegin(), machine.calls.rend(), [](const CallRecord& c) {
            return c.call == "ExitProcess" || c.call == "TerminateProcess";
        });
        machine.calls.erase(end.base(), machine.calls.end());
    }
    Install(nullptr);
    return result;
}

}  // namespace stub::sim
