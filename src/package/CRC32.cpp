// CRC-32 by slicing by 8: eight bytes folded in per step through eight
// look-up tables, whose look-ups do not wait for one another as a byte-wise
// loop's do. The tables are built in memory by the first call, never stored.
#include "package/CRC32.h"

namespace stub {

namespace {

// Row k gives the CRC register after byte i and k zero bytes. Zero-initialised,
// so its 8 KiB are .bss and no byte of the file: the product is built without
// -fdata-sections, under which GCC for mingw would move it into .data.
u32 g_tables[8][256];

// Entry i of row k follows from entry i of row k - 1 by one zero byte, eight
// steps of the register; row 0 from i itself. The last entry written tells
// that the tables are built: it is not 0.
__attribute__((always_inline)) inline const u32 (*Tables())[256] {
    u32(*t)[256] = g_tables;
    // An empty statement that may change the pointer, as far as the compiler
    // knows: the loops then index from it, in a register, rather than from
    // the tables' absolute addresses, each of which would cost the product an
    // entry in its relocation section.
    asm("" : "+r"(t));
    if (t[7][255] == 0) {
        u32* entry = t[0];
        for (u32 n = 0; n < 8 * 256; ++n) {
            u32 c = n < 256 ? n : entry[n - 256];
            for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            entry[n] = c;
        }
    }
    return t;
}

// Little-endian, byte by byte: GCC makes it one load on x86, at any alignment.
u32 Word(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

}  // namespace

u32 ComputeCrc32(const void* data, i32 length) { return ContinueCrc32(0, data, length); }

u32 ContinueCrc32(u32 crc, const void* data, i32 length) {
    const u32(*t)[256] = Tables();
    const u8* p = static_cast<const u8*>(data);
    crc ^= 0xFFFFFFFFu;
    for (; length >= 8; length -= 8, p += 8) {
        u32 lo = Word(p) ^ crc, hi = Word(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; length > 0; --length) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

u32 ComputeCrc32ByteWise(const void* data, i32 length) {
    const u32* t = Tables()[0];
    const u8* p = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    for (i32 i = 0; i < length; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace stub
