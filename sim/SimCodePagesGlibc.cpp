// SimCodePageTables.h from glibc itself: its "CP932" converter, which
// follows Microsoft's table (NEC and IBM extensions included) but also writes
// a few characters that Windows does not (SimCodePages.cpp keeps only what
// reads back), and the simple upper case of its C.UTF-8 locale.
#include "sim/SimCodePageTables.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

namespace stub::sim::codepages {

namespace {

bool Lead932(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

void FillPairs(iconv_t cd, std::vector<u16>& pairs) {
    for (u32 lead = 0x81; lead <= 0xFC; ++lead) {
        if (!Lead932(u8(lead))) continue;
        for (u32 trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            char src[2] = {char(lead), char(trail)};
            unsigned char dst[8];
            char* ip = src;
            char* op = reinterpret_cast<char*>(dst);
            size_t il = 2, ol = sizeof dst;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0) continue;
            if (sizeof dst - ol != 2) continue;  // beyond the BMP: not in the page
            pairs[lead * 256 + trail] = u16(dst[0] | (dst[1] << 8));
        }
    }
}

void FillBytes(iconv_t cd, std::vector<u16>& bytes) {
    for (u32 w = 0x80; w <= 0xFFFF; ++w) {
        if (w >= 0xD800 && w <= 0xDFFF) continue;
        unsigned char src[2] = {u8(w), u8(w >> 8)};
        unsigned char dst[8];
        char* ip = reinterpret_cast<char*>(src);
        char* op = reinterpret_cast<char*>(dst);
        size_t il = 2, ol = sizeof dst;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0) continue;
        size_t n = sizeof dst - ol;
        if (n == 1) bytes[w] = dst[0];
        if (n == 2) bytes[w] = u16((dst[0] << 8) | dst[1]);
    }
}

}  // namespace

bool HostFill932(std::vector<u16>& pairs, std::vector<u16>& bytes) {
    iconv_t in = iconv_open("UTF-16LE", "CP932");
    iconv_t out = iconv_open("CP932", "UTF-16LE");
    bool have = in != iconv_t(-1) && out != iconv_t(-1);
    if (have) {
        FillPairs(in, pairs);
        FillBytes(out, bytes);
    }
    if (in != iconv_t(-1)) iconv_close(in);
    if (out != iconv_t(-1)) iconv_close(out);
    return have;
}

u16 HostUpperCase(u16 c) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!utf8) return c;
    wint_t upper = towupper_l(wint_t(c), utf8);
    return upper <= 0xFFFF ? u16(upper) : c;
}

}  // namespace stub::sim::codepages
