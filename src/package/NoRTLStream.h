// TStream: a growable byte stream in one contiguous block. The owner reads
// and writes the block in place through Memory(); capacity grows in steps of
// 128 KiB only.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

constexpr i32 StreamCapacityStep = 131072;

class TStream {
public:
    virtual ~TStream();

    u8* Memory() const { return memory; }
    i32 Read(void* buffer, i32 count);
    i32 Write(const void* buffer, i32 count);
    i32 Seek(i32 offset, u8 origin);
    i32 GetSize();
    void SetSize(i32 newSize);
    void Clear();
    void SetCapacity(i32 newCapacity);

    i32 Capacity() const { return capacity; }

    // Address space to keep for the block when it is first obtained, so that
    // a stream whose final size is known roughly grows without ever moving.
    // Changes nothing of the stream's sizes or its capacity steps.
    void ReserveAddressSpace(u32 bytes) { reserveHint = bytes; }

private:
    u8* AdjustMemory(i32& newCapacity);
    void AttachMemory(u8* block, i32 newSize);
    u8* NewBlock(u32 bytes);
    u8* ResizeBlock(u32 bytes);
    void FreeBlock();
    bool CommitUpTo(u8* base, u32 bytes);

    u8* memory = nullptr;
    i32 size = 0;
    i32 position = 0;
    i32 capacity = 0;
    // The block is a reservation of address space, committed as it grows:
    // a growing block then stays where it is instead of being copied on
    // every step, which for a large installer would copy gigabytes.
    u32 reserved = 0;
    u32 committed = 0;
    u32 reserveHint = 0;
};

}  // namespace stub
