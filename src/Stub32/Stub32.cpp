// The process entry of Stub32.exe. The exe is linked without the C run-time
// start-up and without the C++ run-time library: nothing runs before this
// function, no static constructor and no atexit handler ever runs, and the
// process ends through ExitProcess inside StubMain. The C run-time routines
// that remain are the product's own (CRuntime.cpp). The Windows services
// need no set-up: the seam is resolved at link time.
#include "core/StubCore.h"

// Windows enters with the stack aligned to 4 bytes only; GCC's code expects 16.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void StubEntry() {
    stub::StubMain();
}
