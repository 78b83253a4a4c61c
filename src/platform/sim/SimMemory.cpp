// The simulated machine's memory: heap blocks and address-space reservations,
// counted for the memory figures and checked for misuse.
#include "platform/sim/SimMachine.h"

namespace stub::sim {

// ---- Memory ------------------------------------------------------------------------

void* SimWindows::HeapAlloc(u32 bytes) {
    if (impl_->Enter("HeapAlloc", {D(bytes)}, true)) return nullptr;
    if (heapLimit && bytes > heapLimit) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) return nullptr;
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
    void* moved = std::realloc(block, bytes ? bytes : 1);
    if (!moved) return nullptr;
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
        void* base = addressspace::Reserve(length, commit, prot);
        if (!base) return nullptr;
        impl_->reservations[reinterpret_cast<std::uintptr_t>(base)] = length;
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
    if (!addressspace::Commit(reinterpret_cast<void*>(start), end - start, prot)) return nullptr;
    impl_->MarkPages(it->first, start, end, true);
    return reinterpret_cast<void*>(start);
}

i32 SimWindows::VirtualFree(void* address, u32 size, u32 freeType) {
    if (impl_->Enter("VirtualFree", {P(address), D(size), X(freeType)}, true)) return 0;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    if (freeType == MemRelease) {
        auto it = impl_->reservations.find(a);
        if (size != 0 || it == impl_->reservations.end()) return 0;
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
