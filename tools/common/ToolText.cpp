#include "ToolText.h"

#include <cstdint>

#include "sim/SimCodePages.h"

namespace toolcommon {

// The simulation's own conversion, which is Windows' (a lone surrogate
// becomes U+FFFD), so that the command line reads as the tools' tests expect.
std::string Utf8FromUtf16(std::u16string_view text) {
    return stub::sim::codepages::ToUtf8(std::u16string(text));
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
