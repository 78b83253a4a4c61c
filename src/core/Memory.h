// Heap blocks for the stub's own use. Memory that cannot be had ends the
// process abnormally with a nonzero exit code, never with a message box.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

[[noreturn]] void OutOfMemory();

// A block of the given size, or the abnormal end. A request of 0 gives null.
void* AllocateOrDie(u32 bytes);
void* ReallocateOrDie(void* block, u32 bytes);
void Release(void* block);

void CopyBytes(void* to, const void* from, u32 count);
void FillZero(void* to, u32 count);

}  // namespace stub
