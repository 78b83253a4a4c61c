// The process entry of Stub32.exe. The exe is linked without the C run-time
// start-up and without the C++ run-time library: nothing runs before this
// function, no static constructor and no atexit handler ever runs, and the
// process ends through ExitProcess inside StubMain. msvcrt.dll still
// initialises itself when it is loaded, so its memory functions are usable.
// The Windows services need no set-up: the seam is resolved at link time.
#include <cstddef>
#include <cstdlib>

#include "core/StubCore.h"

// Windows enters with the stack aligned to 4 bytes only; GCC's code expects 16.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void StubEntry() {
    stub::StubMain();
}

// A virtual destructor puts a deleting destructor into its class's vtable,
// and that names operator delete although nothing is ever deleted. These
// match libsupc++'s own, without its unwind tables and without the rest of
// the C++ run-time library, which the product does not link (so a stray
// operator new fails at link time instead of bringing in exceptions).
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
