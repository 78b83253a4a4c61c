// Heap blocks through the seam, so the simulation can count and fail them.
#include "core/Memory.h"

#include <cstring>

namespace stub {

void OutOfMemory() {
    // No box: there may be no memory left to show one, and a silent
    // installation must not hang on it. The status code tells what happened.
    Os().TerminateProcess(Os().GetCurrentProcess(), StatusNoMemory);
    __builtin_unreachable();
}

void* AllocateOrDie(u32 bytes) {
    if (bytes == 0) return nullptr;
    void* block = Os().HeapAlloc(bytes);
    if (!block) OutOfMemory();
    return block;
}

void* ReallocateOrDie(void* block, u32 bytes) {
    if (!block) return AllocateOrDie(bytes);
    void* moved = Os().HeapReAlloc(block, bytes);
    if (!moved) OutOfMemory();
    return moved;
}

void Release(void* block) {
    if (block) Os().HeapFree(block);
}

void CopyBytes(void* to, const void* from, u32 count) {
    if (count) std::memmove(to, from, count);
}

void FillZero(void* to, u32 count) {
    if (count) std::memset(to, 0, count);
}

}  // namespace stub
