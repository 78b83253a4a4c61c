// TStream: sizes, positions and the 128 KiB capacity rule, over a block of
// reserved address space that is committed page by page as it grows.
#include "package/NoRTLStream.h"

#include "core/Memory.h"

namespace stub {

namespace {

constexpr u32 kPage = 4096;
constexpr u32 kGranularity = 65536;  // reservations start on 64 KiB boundaries
constexpr u32 kFirstReservation = 1u << 20;
constexpr i64 kLargestCapacity = 2147352576;  // 2^31 - 131072

u32 RoundUp(u32 n, u32 unit) { return u32((u64(n) + unit - 1) / unit * unit); }

}  // namespace

u32 StreamReservationFor(u32 largest) {
    // The step above the largest size, not the size itself: the last growth
    // asks for that whole step, and a reservation short of it would make the
    // block move, copying the whole installer, at the very end.
    u32 wanted = RoundUp(RoundUp(largest, u32(StreamCapacityStep)), kGranularity);
    return wanted < kFirstReservation ? kFirstReservation : wanted;
}

TStream::~TStream() { Clear(); }

i32 TStream::Read(void* buffer, i32 count) {
    if (position < 0 || count < 0) return 0;
    i32 available = size - position;
    if (available <= 0) return 0;
    i32 n = count < available ? count : available;
    CopyBytes(buffer, memory + position, u32(n));
    position += n;
    return n;
}

i32 TStream::Write(const void* buffer, i32 count) {
    if (position < 0 || count < 0) return 0;
    i32 end = i32(u32(position) + u32(count));  // wraps past 2^31 - 1
    if (end <= 0) return 0;
    if (end > size) {
        if (end > capacity) {
            SetCapacity(end);
            if (!memory) OutOfMemory();
        }
        size = end;
    }
    CopyBytes(memory + position, buffer, u32(count));
    position = end;
    return count;
}

i32 TStream::Seek(i32 offset, u8 origin) {
    switch (origin) {
        case 0: position = offset; break;
        case 1: position = i32(u32(position) + u32(offset)); break;
        case 2: position = i32(u32(size) + u32(offset)); break;
        default: break;
    }
    return position;
}

i32 TStream::GetSize() {
    i32 saved = Seek(0, 1);
    i32 result = Seek(0, 2);
    Seek(saved, 0);
    return result;
}

void TStream::SetSize(i32 newSize) {
    i32 old = position;
    SetCapacity(newSize);
    size = newSize;
    if (newSize < old) position = size;
}

void TStream::Clear() {
    SetCapacity(0);
    size = 0;
    position = 0;
}

void TStream::SetCapacity(i32 newCapacity) {
    u8* block = AdjustMemory(newCapacity);
    AttachMemory(block, size);
    capacity = newCapacity;
}

void TStream::AttachMemory(u8* block, i32 newSize) {
    memory = block;
    size = newSize;
}

u8* TStream::AdjustMemory(i32& n) {
    bool inRange = n >= 0 && n <= kLargestCapacity;
    if (n > 0 && n != size && inRange) n = i32((i64(n) + 131071) & ~i64(131071));
    if (!inRange) {
        // Outside the stream's range. A stream with a block fails as
        // exhausted memory does; an empty one stays without a block.
        if (capacity != 0) OutOfMemory();
        n = 0;
    }
    u8* block = memory;
    if (n != capacity) {
        if (n == 0) {
            FreeBlock();
            block = nullptr;
        } else if (capacity == 0) {
            block = NewBlock(u32(n));
        } else {
            block = ResizeBlock(u32(n));
        }
    }
    return block;
}

bool TStream::CommitUpTo(u8* base, u32 bytes) {
    u32 wanted = RoundUp(bytes, kPage);
    if (wanted > committed) {
        if (!Os().VirtualAlloc(base + committed, wanted - committed, MemCommit, PageReadWrite))
            return false;
    } else if (wanted < committed) {
        Os().VirtualFree(base + wanted, committed - wanted, MemDecommit);
    }
    committed = wanted;
    return true;
}

u8* TStream::NewBlock(u32 bytes) {
    u32 wanted = StreamReservationFor(bytes > reserveHint ? bytes : reserveHint);
    void* base = Os().VirtualAlloc(nullptr, wanted, MemReserve, PageNoAccess);
    // Without a size to hold, the first reservation is only a guess and a
    // smaller one will do. With one, a smaller one would not: the stream must
    // reach that size in one piece, and nothing is released on the way.
    if (!base && !reserveHint && wanted > RoundUp(bytes, kGranularity)) {
        wanted = RoundUp(bytes, kGranularity);
        base = Os().VirtualAlloc(nullptr, wanted, MemReserve, PageNoAccess);
    }
    if (!base) OutOfMemory();
    reserved = wanted;
    committed = 0;
    if (!CommitUpTo(static_cast<u8*>(base), bytes)) OutOfMemory();
    return static_cast<u8*>(base);
}

u8* TStream::ResizeBlock(u32 bytes) {
    if (bytes <= reserved) {
        if (!CommitUpTo(memory, bytes)) OutOfMemory();
        return memory;
    }
    // Outgrown: move once into a reservation twice as large, so that the
    // copying over a whole growth stays linear in the final size.
    u64 doubled = u64(reserved) * 2;
    u32 wanted = RoundUp(u32(doubled > 0x80000000u ? 0x80000000u : doubled), kGranularity);
    if (wanted < bytes) wanted = RoundUp(bytes, kGranularity);
    void* base = Os().VirtualAlloc(nullptr, wanted, MemReserve, PageNoAccess);
    if (!base) {
        wanted = RoundUp(bytes, kGranularity);
        base = Os().VirtualAlloc(nullptr, wanted, MemReserve, PageNoAccess);
    }
    if (!base) OutOfMemory();
    u8* old = memory;
    u32 keep = u32(size) < bytes ? u32(size) : bytes;
    committed = 0;
    reserved = wanted;
    if (!CommitUpTo(static_cast<u8*>(base), bytes)) OutOfMemory();
    CopyBytes(base, old, keep);
    Os().VirtualFree(old, 0, MemRelease);
    return static_cast<u8*>(base);
}

void TStream::FreeBlock() {
    if (memory) Os().VirtualFree(memory, 0, MemRelease);
    reserved = 0;
    committed = 0;
}

}  // namespace stub
