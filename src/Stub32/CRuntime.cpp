// The few C and C++ run-time routines that the product's code, liblzma and
// the compiler call, defined here so that the exe imports no C run-time DLL
// (not every Windows 95 has msvcrt.dll, and an import the loader cannot
// resolve stops the exe before any message box). Allocation is on the
// process heap. Built with loop-to-call rewriting off: the compiler must
// not turn these loops into calls to themselves.
#include <cstddef>

#include "core/MemoryFunctions.h"
#include "platform/WindowsServices.h"

using stub::Os;

extern "C" {

void* memcpy(void* to, const void* from, std::size_t count) {
    return stub::MoveBytes(to, from, count);
}
void* memmove(void* to, const void* from, std::size_t count) {
    return stub::MoveBytes(to, from, count);
}
void* memset(void* to, int value, std::size_t count) { return stub::FillBytes(to, value, count); }
int memcmp(const void* a, const void* b, std::size_t count) {
    return stub::CompareBytes(a, b, count);
}
std::size_t strlen(const char* text) { return stub::StringLength(text); }

// liblzma falls back on these only when it is given no allocator, and the
// stub always gives it one; they are here so that nothing links msvcrt's.
void* malloc(std::size_t bytes) { return Os().HeapAlloc(bytes ? stub::u32(bytes) : 1); }
void* calloc(std::size_t count, std::size_t size) {
    const unsigned long long bytes = (unsigned long long)count * size;
    if (bytes > 0xFFFFFFFFu) return nullptr;
    void* block = malloc(std::size_t(bytes));
    return block ? stub::FillBytes(block, 0, std::size_t(bytes)) : nullptr;
}
void free(void* block) { Os().HeapFree(block); }

}  // extern "C"

// A virtual destructor puts a deleting destructor into its class's vtable,
// and that names operator delete although nothing is ever deleted. These
// match libsupc++'s own, without its unwind tables and without the rest of
// the C++ run-time library, which the product does not link (so a stray
// operator new fails at link time instead of bringing in exceptions).
void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
