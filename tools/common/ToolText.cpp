#include "ToolText.h"

#include <cstdint>

namespace toolcommon {

namespace {

void Append(std::string& out, std::uint32_t c) {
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

bool High(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool Low(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf8FromUtf16(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (High(c) && i + 1 < text.size() && Low(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (High(c) || Low(c)) {
            c = 0xFFFD;
        }
        Append(out, c);
    }
    return out;
}

std::string Utf8FromWide(const wchar_t* text) {
    std::u16string units;
    for (; *text; ++text) {
        std::uint32_t c = std::uint32_t(*text);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            units.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(c > 0x10FFFF ? u'\uFFFD' : char16_t(c));
        }
    }
    return Utf8FromUtf16(units);
}

}  // namespace toolcommon
