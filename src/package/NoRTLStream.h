// TStream: a growable byte stream in one contiguous block. The owner reads
// and writes the block in place through Memory(); capacity grows in steps of
// 128 KiB only.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

constexpr i32 StreamCapacityStep = 131072;

// The address space a stream reserves for a block that is to hold up to
// `largest` bytes: what the capacity rule asks for at that size (its next
// 128 KiB step), on the 64 KiB grain of reservations, and at least 1 MiB.
u32 StreamReservationFor(u32 largest);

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

    // The largest size the stream is to hold: its block is then reserved,
    // when first obtained, for the capacity that size asks for, so that the
    // stream grows to it without ever moving. Changes nothing of the
    // stream's sizes or its capacity steps.
    void ReserveAddressSpace(u32 largest) { reserveHint = largest; }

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
