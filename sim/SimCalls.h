// The names of the seam's calls, from the one table of Windows calls: how the
// machine records and counts each call, and which of them are bound at run
// time. A fault, an intrusion or a count that names a call the table lacks
// would wait for a call that never comes, so the machine refuses it.
#pragma once

#include <string_view>

#include "platform/WindowsServices.h"

namespace stub::sim {

struct SeamCall {
    std::string_view name;  // as recorded: "CreateFileA", "CallIsWow64Process"
    bool bound;             // reached through an address from GetProcAddress
};

inline constexpr SeamCall kSeamCalls[] = {
#define STUB_WINDOWS_CALL(Result, Name, Parameters, Arguments) {#Name, false},
#define STUB_WINDOWS_BOUND_CALL(Result, Name, Parameters, Arguments) {"Call" #Name, true},
#include "platform/WindowsCalls.inc"
};

inline constexpr std::string_view kBoundPrefix = "Call";

// Whether the table has a call of this recorded name.
constexpr bool IsSeamCall(std::string_view recorded) {
    for (const SeamCall& call : kSeamCalls)
        if (call.name == recorded) return true;
    return false;
}

// The recorded name of a call as a test or a tool names it: a bound call
// also by its Windows name ("IsWow64Process"); empty for a name the table
// lacks.
constexpr std::string_view RecordedName(std::string_view name) {
    for (const SeamCall& call : kSeamCalls)
        if (call.name == name || (call.bound && call.name.substr(kBoundPrefix.size()) == name))
            return call.name;
    return {};
}

// A call's Windows name: "IsWow64Process" for "CallIsWow64Process".
constexpr std::string_view WindowsName(std::string_view recorded) {
    for (const SeamCall& call : kSeamCalls)
        if (call.bound && call.name == recorded) return recorded.substr(kBoundPrefix.size());
    return recorded;
}

// The name a service of the machine records itself under, checked against
// the table as the simulation is compiled.
struct CallName {
    consteval CallName(const char* recorded) : text(recorded) {
        if (!IsSeamCall(recorded)) throw "not a call of the table of Windows calls";
    }
    const char* text;
};

}  // namespace stub::sim
