// What the stub relies on from each Windows service, written once against
// the seam and run on both sides of it: on the simulation in the host build,
// and on the real Win32 layer inside a small program run under Wine.
#pragma once

#include "platform/WindowsServices.h"

namespace stub::contract {

struct Setup {
    // A folder the suite may create and delete one file in, with its
    // trailing backslash.
    const char* scratchFolder;
    // Whether the process runs under WOW64.
    bool wow64;
};

// Called once per check; returns nothing. detail names what differed.
using Report = void (*)(const char* check, bool passed, const char* detail);

// Runs every check; returns the number that failed.
int RunContractSuite(const Setup& setup, Report report);

// The registry value the suite reads: REG_SZ "0123456789" under
// HKLM\Software\Microsoft\Windows NT\CurrentVersion, put there beforehand.
constexpr const char* kValueName = "StubContract";
constexpr const char* kValueText = "0123456789";

// The suite starts a copy of its own program with this argument alone; so
// started, the program ends at once with this exit code (a soft reboot's:
// the code a deployment tool reads from the stub, passed on).
constexpr const char* kChildSwitch = "--child";
constexpr unsigned kChildExitCode = 3010;

// What a call gives when it fails, as Windows gives it. The suite makes each
// fail the way Windows can be made to (a missing file, no handle, a code page
// nobody has) and checks the value; the simulation's injected faults give the
// same (SimWindowsTest), so a fault there is one the stub can meet.
struct Failure {
    const char* call;
    u64 value;
};
constexpr Failure kFailures[] = {
    {"CreateFileA", u64(InvalidHandleValue)}, {"FindFirstFileA", u64(InvalidHandleValue)},
    {"GetFileSize", 0xFFFFFFFFu},             {"GetVersionExA", 0},
    {"GetModuleHandleA", 0},                  {"GetProcAddress", 0},
    {"GetModuleFileNameA", 0},                {"LoadLibraryA", 0},
    {"MultiByteToWideChar", 0},               {"IsWow64Process", 0},
    {"HeapAlloc", 0},                         {"AllocateAndInitializeSid", 0},
};
constexpr u64 FailureOf(const char* call) {
    for (const Failure& f : kFailures) {
        const char *a = f.call, *b = call;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return f.value;
    }
    return 0x5EEDu;  // no row: matches no call's result
}

}  // namespace stub::contract
