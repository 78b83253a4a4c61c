// The C library's memory and string routines, as the product's own: the exe
// imports no C run-time DLL, and liblzma and the compiler's own calls land
// here (the definitions in src/Stub32/CRuntime.cpp call these bodies). In a
// header, so that the host build tests these very bodies against the C
// library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stub {

// Whole 32-bit words where there are at least four bytes, then single bytes.
// A word is read before it is written, so the forward copy also serves a
// move to a lower address that overlaps, and the backward one the reverse.
inline void* MoveBytes(void* to, const void* from, std::size_t count) {
    auto* d = static_cast<unsigned char*>(to);
    auto* s = static_cast<const unsigned char*>(from);
    // Unsigned distance: a target below the source wraps to a large number.
    if (std::uintptr_t(d) - std::uintptr_t(s) >= count) {
        for (; count >= 4; count -= 4, d += 4, s += 4) {
            std::uint32_t w;
            __builtin_memcpy(&w, s, 4);
            __builtin_memcpy(d, &w, 4);
        }
        for (; count; --count) *d++ = *s++;
    } else {
        d += count;
        s += count;
        for (; count >= 4; count -= 4) {
            d -= 4;
            s -= 4;
            std::uint32_t w;
            __builtin_memcpy(&w, s, 4);
            __builtin_memcpy(d, &w, 4);
        }
        for (; count; --count) *--d = *--s;
    }
    return to;
}

inline void* FillBytes(void* to, int value, std::size_t count) {
    auto* d = static_cast<unsigned char*>(to);
    const std::uint32_t w = 0x01010101u * static_cast<unsigned char>(value);
    for (; count >= 4; count -= 4, d += 4) __builtin_memcpy(d, &w, 4);
    for (; count; --count) *d++ = static_cast<unsigned char>(value);
    return to;
}

// Equal words are passed over whole (the temporary copy is compared with the
// installer this way); the bytes of the first word that differs decide.
inline int CompareBytes(const void* a, const void* b, std::size_t count) {
    auto* p = static_cast<const unsigned char*>(a);
    auto* q = static_cast<const unsigned char*>(b);
    for (; count >= 4; count -= 4, p += 4, q += 4) {
        std::uint32_t x, y;
        __builtin_memcpy(&x, p, 4);
        __builtin_memcpy(&y, q, 4);
        if (x != y) break;
    }
    for (; count; --count, ++p, ++q)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

inline std::size_t StringLength(const char* text) {
    const char* p = text;
    while (*p) ++p;
    return std::size_t(p - text);
}

}  // namespace stub
