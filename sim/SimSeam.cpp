// The host build's seam: each Windows service of the logic, as the table of
// calls lists it, forwards to the installed simulated machine.
#include "sim/SimWindows.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace stub {

namespace {

sim::SimWindows* g_machine = nullptr;

sim::SimWindows& Machine() {
    if (g_machine == nullptr) {
        std::fprintf(stderr,
                     "SimWindows: a Windows service was called with no machine installed "
                     "(sim::Install or sim::RunSimulated)\n");
        std::abort();
    }
    return *g_machine;
}

// The result goes to the record the call made: the logic's side of a call
// is where what it got back is known.
template <class T>
T Noted(T value) {
    if constexpr (std::is_pointer_v<T>)
        Machine().NoteResult(i64(reinterpret_cast<std::uintptr_t>(value)));
    else
        Machine().NoteResult(i64(value));
    return value;
}

// A call that returns nothing (HeapFree) leaves its record without a result.
template <class Result, class Call>
Result Forward(Call call) {
    if constexpr (std::is_void_v<Result>)
        call();
    else
        return Noted(call());
}

}  // namespace

void sim::Install(sim::SimWindows* machine) { g_machine = machine; }

// The linker is told to need this (sim/CMakeLists.txt), so that this file,
// and with it every service of the logic, comes with the simulation even
// where the link line names the simulation before the logic.
extern "C" void stub_sim_seam() {}

// Each call of the table goes to the machine's method of the same name.
#define STUB_WINDOWS_CALL(Result, Name, Parameters, Arguments)               \
    Result WindowsServices::Name Parameters {                                 \
        return Forward<Result>([&] { return Machine().Name Arguments; });     \
    }
#define STUB_WINDOWS_ENDING_CALL(Name, Parameters, Arguments)                 \
    void WindowsServices::Name Parameters { Machine().Name Arguments; }
#define STUB_WINDOWS_BOUND_CALL(Result, Name, Parameters, Arguments)          \
    Result WindowsServices::Call##Name Parameters {                           \
        return Forward<Result>([&] { return Machine().Call##Name Arguments; }); \
    }
#include "platform/WindowsCalls.inc"

void WindowsServices::NoteWork(u32 crcBytes, u32 packedBytes, u32 unpackedBytes) {
    Machine().NoteWork(crcBytes, packedBytes, unpackedBytes);
}

void WindowsServices::EnterStage(u32 stage) { Machine().stage = stage; }

}  // namespace stub
