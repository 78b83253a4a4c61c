// Code page conversions of the simulated machine.
//
// 1252 is a table of its own: Windows maps the five bytes that the page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) to the C1 controls of the
// same value, so every byte survives a round trip.
// WideCharToMultiByte without WC_NO_BEST_FIT_CHARS gives a character that
// 1252 or 932 lacks Windows' best fit (SimBestFit.cpp).
//
// 65001 is UTF-8 as Windows converts it: a byte sequence that is not UTF-8
// becomes U+FFFD, and so does a lone surrogate on the way back.
//
// 932 takes its double-byte characters from glibc's "CP932" converter, which
// follows Microsoft's table (NEC and IBM extensions included), so that a test
// can write the Shift-JIS bytes it expects. The single bytes that glibc
// refuses are mapped as Windows maps them: 0x80 -> U+0080, 0xA0 -> U+F8F0,
// 0xFD..0xFF -> U+F8F1..U+F8F3. A lead byte with an undefined or missing
// trail byte gives U+30FB, the page's default Unicode character. glibc also
// writes some characters that the page lacks, as JIS converters do (¥ as
// 0x5C, U+2014 as 0x815C, which reads back as U+2015); Windows writes only
// those that read back as themselves, and best-fits a few of the others.
#include "sim/SimCodePages.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "sim/SimBestFit.h"
#include "sim/SimCodePageTables.h"

namespace stub::sim::codepages {

namespace {

constexpr u16 kDefault932 = 0x30FB;

const u16 k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

u16 Decode1252(u8 b) { return b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : b; }

bool Encode1252(u16 w, u8& b) {
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) {
        b = u8(w);
        return true;
    }
    for (int i = 0; i < 32; ++i) {
        if (k1252High[i] == w) {
            b = u8(0x80 + i);
            return true;
        }
    }
    return false;
}

bool Lead932(u8 b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Both directions of page 932 beyond its single bytes, built once from the
// host's converter (SimCodePageTables.h).
struct Tables932 {
    std::vector<u16> pairs;   // [lead * 256 + trail] -> UTF-16, 0 = undefined
    std::vector<u16> bytes;   // [code unit] -> one byte (< 0x100) or a pair, 0 = none

    Tables932() : pairs(65536, 0), bytes(65536, 0) {
        if (!HostFill932(pairs, bytes))
            std::fprintf(stderr,
                         "SimWindows: glibc's CP932 converter is missing; every double-byte "
                         "character of code page 932 will read as U+30FB\n");
        // Only what reads back as itself, as Windows writes it.
        for (u32 w = 0x80; w <= 0xFFFF; ++w) {
            u16 v = bytes[w];
            if (v && (v < 0x80 || (v >= 0x100 && pairs[v] != w))) bytes[w] = 0;
        }
        for (u32 b = 0xA1; b <= 0xDF; ++b) bytes[0xFF61 + (b - 0xA1)] = u16(b);
        bytes[0x0080] = 0x80;
        bytes[0xF8F0] = 0xA0;
        for (u32 b = 0xFD; b <= 0xFF; ++b) bytes[0xF8F1 + (b - 0xFD)] = u16(b);
    }
};

const Tables932& Tables() {
    static const Tables932 tables;
    return tables;
}

bool Decode932(const u8* text, std::size_t length, bool strict, std::u16string& out) {
    for (std::size_t i = 0; i < length;) {
        u8 b = text[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
        } else if (b == 0x80) {
            out.push_back(0x0080);
            ++i;
        } else if (b == 0xA0) {
            out.push_back(0xF8F0);
            ++i;
        } else if (b >= 0xA1 && b <= 0xDF) {
            out.push_back(u16(0xFF61 + (b - 0xA1)));
            ++i;
        } else if (b >= 0xFD) {
            out.push_back(u16(0xF8F1 + (b - 0xFD)));
            ++i;
        } else if (i + 1 < length && text[i + 1] != 0) {
            // Stepped over as a pair whatever the trail byte, like CharNextA.
            u16 w = Tables().pairs[b * 256u + text[i + 1]];
            if (!w && strict) return false;
            out.push_back(w ? w : kDefault932);
            i += 2;
        } else {
            if (strict) return false;
            out.push_back(kDefault932);
            ++i;
        }
    }
    return true;
}

bool DecodeUtf8(const u8* text, std::size_t length, bool strict, std::u16string& out) {
    for (std::size_t i = 0; i < length;) {
        u8 b = text[i];
        u32 need = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2
                 : b >= 0xF0 && b <= 0xF4 ? 3 : 4;
        u32 c = need == 0 ? b : need == 1 ? b & 0x1F : need == 2 ? b & 0x0F : b & 0x07;
        std::size_t j = i + 1;
        bool good = need < 4;
        for (u32 k = 0; good && k < need; ++k, ++j) {
            if (j >= length || (text[j] & 0xC0) != 0x80) {
                good = false;
                break;
            }
            c = (c << 6) | (text[j] & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond U+10FFFF are no UTF-8.
        if (good && ((need == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                     (need == 3 && (c < 0x10000 || c > 0x10FFFF))))
            good = false;
        if (!good) {
            if (strict) return false;
            out.push_back(0xFFFD);
            i = j > i + 1 ? j : i + 1;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(u16(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(u16(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(u16(c));
        }
        i = j;
    }
    return true;
}

void EncodeUtf8(const u16* wide, std::size_t length, std::string& out) {
    for (std::size_t i = 0; i < length; ++i) {
        u32 c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
}

}  // namespace

bool Supported(u32 codePage) {
    return codePage == 1252 || codePage == 932 || codePage == Utf8;
}

bool IsLeadByte(u32 codePage, u8 b) { return codePage == 932 && Lead932(b); }

bool Decode(u32 codePage, const u8* text, std::size_t length, bool strict, std::u16string& out) {
    out.clear();
    if (codePage == 932) return Decode932(text, length, strict, out);
    if (codePage == Utf8) return DecodeUtf8(text, length, strict, out);
    for (std::size_t i = 0; i < length; ++i) out.push_back(Decode1252(text[i]));
    return true;
}

void Encode(u32 codePage, const u16* wide, std::size_t length, char defaultChar,
            std::string& out, bool& usedDefault, bool bestFit) {
    out.clear();
    usedDefault = false;
    if (codePage == Utf8) return EncodeUtf8(wide, length, out);
    for (std::size_t i = 0; i < length; ++i) {
        u16 w = wide[i];
        // The page's own bytes for w: one, or a pair as lead << 8 | trail.
        u16 v = 0;
        bool held;
        if (codePage == 932) {
            v = w < 0x80 ? w : Tables().bytes[w];
            held = w < 0x80 || v != 0;
        } else {
            u8 b = 0;
            held = Encode1252(w, b);
            v = b;
        }
        if (!held && bestFit) held = BestFit(codePage, w, v);
        if (!held) {
            out.push_back(defaultChar);
            usedDefault = true;
        } else if (v < 0x100) {
            out.push_back(char(v));
        } else {
            out.push_back(char(v >> 8));
            out.push_back(char(v & 0xFF));
        }
    }
}

std::u16string FromUtf8(const std::string& text) {
    std::u16string out;
    DecodeUtf8(reinterpret_cast<const u8*>(text.data()), text.size(), false, out);
    return out;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    EncodeUtf8(reinterpret_cast<const u16*>(text.data()), text.size(), out);
    return out;
}

u16 UpperCase(u16 c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? u16(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    return HostUpperCase(c);
}

}  // namespace stub::sim::codepages
