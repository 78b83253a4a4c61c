// The simulated machine's memory: heap blocks and address-space reservations,
// counted for the memory figures and checked for misuse, and the address
// space that a 32-bit process has to hold them.
#include "sim/SimMachine.h"

#include <exception>
#include <new>

namespace stub::sim {

namespace {

constexpr u64 kMiB = 1u << 20;
constexpr u64 kReservationGrain = 65536;

u64 HeapBlockSpace(u64 bytes) { return (bytes + 15) & ~u64(15); }
u64 ReservationSpace(u64 bytes) { return (bytes + kReservationGrain - 1) & ~(kReservationGrain - 1); }

// The simulated Windows had the room (its own limits are checked first); the
// computer running the simulation did not. That is no answer Windows would
// give, so it is not handed to the stub as a failed allocation: the run
// stops with the same exception as the simulation's other host allocations.
[[noreturn]] void HostCannotHold() { throw std::bad_alloc(); }

// What the process holds before the stub asks for anything, as a 32-bit
// process of a small GUI program on a Windows of today has it mapped. The
// DLLs are the ones the simulation answers for, each with what it pulls in.
struct Resident {
    const char* what;
    u64 bytes;
};
constexpr Resident kResident[] = {
    {"the first and the last 64 KiB, never handed out", 2 * 65536},
    {"the exe", 1 * kMiB},
    {"ntdll.dll", 2 * kMiB},
    {"kernel32.dll with kernelbase.dll", 3 * kMiB},
    {"user32.dll with gdi32.dll, win32u.dll and imm32.dll", 4 * kMiB},
    {"advapi32.dll with msvcrt.dll, sechost.dll and rpcrt4.dll", 4 * kMiB},
    {"shell32.dll with shlwapi.dll and combase.dll, for the start", 10 * kMiB},
    {"mpr.dll", 1 * kMiB},
    {"the stack, the process heap, the locale tables, PEB and TEB", 5 * kMiB},
};

}  // namespace

// ---- Address space -----------------------------------------------------------------

u64 SimWindows::AddressSpaceOf(bool wow64) { return wow64 ? 4096 * kMiB : 2048 * kMiB; }

u64 SimWindows::SystemAddressSpace() {
    u64 total = 0;
    for (const Resident& r : kResident) total += r.bytes;
    return total;
}

u64 SimWindows::AvailableAddressSpace() const {
    u64 system = SystemAddressSpace();
    return addressSpace > system ? addressSpace - system : 0;
}

// ---- Memory ------------------------------------------------------------------------

void* SimWindows::HeapAlloc(u32 bytes) {
    if (impl_->Enter("HeapAlloc", {D(bytes)}, true)) return nullptr;
    if (heapLimit && bytes > heapLimit) return nullptr;
    if (!impl_->TakeAddressSpace(HeapBlockSpace(bytes))) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) {
        impl_->GiveAddressSpace(HeapBlockSpace(bytes));
        HostCannotHold();
    }
    std::memset(block, 0xCD, bytes);
    impl_->heap[block] = bytes;
    impl_->CountCommitted(bytes);
    return block;
}

void* SimWindows::HeapReAlloc(void* block, u32 bytes) {
    if (impl_->Enter("HeapReAlloc", {P(block), D(bytes)}, true)) return nullptr;
    auto it = impl_->heap.find(block);
    if (it == impl_->heap.end()) Misuse("HeapReAlloc of a block that is not allocated");
    if (heapLimit && bytes > heapLimit) return nullptr;
    size_t old = it->second;
    u64 grows = HeapBlockSpace(bytes) > HeapBlockSpace(old) ? HeapBlockSpace(bytes) - HeapBlockSpace(old) : 0;
    if (!impl_->TakeAddressSpace(grows)) return nullptr;
    void* moved = std::realloc(block, bytes ? bytes : 1);
    if (!moved) {
        impl_->GiveAddressSpace(grows);
        HostCannotHold();
    }
    if (!grows) impl_->GiveAddressSpace(HeapBlockSpace(old) - HeapBlockSpace(bytes));
    if (bytes > old) std::memset(static_cast<u8*>(moved) + old, 0xCD, bytes - old);
    impl_->heap.erase(it);
    impl_->heap[moved] = bytes;
    impl_->CountCommitted(i64(bytes) - i64(old));
    return moved;
}

void SimWindows::HeapFree(void* block) {
    impl_->Enter("HeapFree", {P(block)}, true);
    if (!block) return;
    auto it = impl_->heap.find(block);
    if (it == impl_->heap.end())
        Misuse("HeapFree of a block that is not allocated (freed twice?)");
    impl_->CountCommitted(-i64(it->second));
    impl_->GiveAddressSpace(HeapBlockSpace(it->second));
    impl_->heap.erase(it);
    std::free(block);
}

void* SimWindows::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    if (impl_->Enter("VirtualAlloc", {P(address), D(size), X(allocationType), X(protect)}, true))
        return nullptr;
    if (size == 0 || (heapLimit && size > heapLimit)) return nullptr;
    using addressspace::Access;
    Access prot = protect == PageReadWrite ? Access::ReadWrite
                  : protect == PageReadOnly ? Access::ReadOnly
                                            : Access::None;
    bool reserve = allocationType & MemReserve;
    bool commit = allocationType & MemCommit;
    if (!reserve && !commit) return nullptr;
    if (reserve || !address) {
        // A fresh reservation; the simulation cannot place one at a chosen address.
        if (address) return nullptr;
        size_t length = (size_t(size) + PageSize - 1) & ~size_t(PageSize - 1);
        if (!impl_->TakeAddressSpace(ReservationSpace(length))) return nullptr;
        void* base = addressspace::Reserve(length, commit, prot);
        if (!base) {
            impl_->GiveAddressSpace(ReservationSpace(length));
            HostCannotHold();
        }
        impl_->reservations[reinterpret_cast<std::uintptr_t>(base)] = length;
        impl_->reservationOrder[reinterpret_cast<std::uintptr_t>(base)] = impl_->nextReservation++;
        impl_->committedPages[reinterpret_cast<std::uintptr_t>(base)].assign(length / PageSize,
                                                                            commit);
        if (commit) impl_->CountCommitted(i64(length));
        ++reservationsMade;
        return base;
    }
    // Commit pages of an existing reservation.
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t start = a & ~std::uintptr_t(PageSize - 1);
    std::uintptr_t end = (a + size + PageSize - 1) & ~std::uintptr_t(PageSize - 1);
    auto it = impl_->reservations.upper_bound(start);
    if (it == impl_->reservations.begin()) return nullptr;
    --it;
    if (end > it->first + it->second) return nullptr;
    if (!addressspace::Commit(reinterpret_cast<void*>(start), end - start, prot)) HostCannotHold();
    impl_->MarkPages(it->first, start, end, true);
    return reinterpret_cast<void*>(start);
}

i32 SimWindows::VirtualFree(void* address, u32 size, u32 freeType) {
    if (impl_->Enter("VirtualFree", {P(address), D(size), X(freeType)}, true)) return 0;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    if (freeType == MemRelease) {
        auto it = impl_->reservations.find(a);
        if (size != 0 || it == impl_->reservations.end()) return 0;
        u64 held = 0;
        for (bool page : impl_->committedPages[a]) held += page ? PageSize : 0;
        u64 order = impl_->reservationOrder[a];
        // Releases on the way out of an ended run are the simulation's own
        // unwinding, which a real process never does.
        bool unwinding = std::uncaught_exceptions() > 0;
        for (const auto& [base, length] : impl_->reservations)
            if (!unwinding && base != a && impl_->reservationOrder[base] > order && held &&
                length >= held) {
                ++blocksMoved;
                bytesMoved += held;
                break;
            }
        impl_->GiveAddressSpace(ReservationSpace(it->second));
        impl_->reservationOrder.erase(a);
        addressspace::Release(address, it->second);
        impl_->MarkPages(a, a, a + it->second, false);
        impl_->committedPages.erase(a);
        impl_->reservations.erase(it);
        return 1;
    }
    if (freeType == MemDecommit) {
        std::uintptr_t start = a & ~std::uintptr_t(PageSize - 1);
        auto it = impl_->reservations.upper_bound(start);
        if (it == impl_->reservations.begin()) return 0;
        --it;
        std::uintptr_t end = size == 0 ? it->first + it->second
                                       : (a + size + PageSize - 1) & ~std::uintptr_t(PageSize - 1);
        if (end > it->first + it->second) return 0;
        // Decommitted pages read as zeros when committed again, as on Windows.
        void* p = reinterpret_cast<void*>(start);
        if (!addressspace::Decommit(p, end - start)) return 0;
        impl_->MarkPages(it->first, start, end, false);
        return 1;
    }
    return 0;
}

}  // namespace stub::sim
