// Numbers and text for stubpack's command line and its --describe.
#include "Text.h"

#include <cstdio>
#include <utility>

namespace stubpack {

std::uint64_t ParseNumber(std::string_view what, std::string_view text, std::uint64_t max) {
    auto value = ParseUnsigned(text);
    if (!value) throw Error(std::string(what) + ": " + Quoted(text) + " is not a number");
    if (*value > max)
        throw Error(std::string(what) + ": " + Quoted(text) + " is above the largest value, " +
                    std::to_string(max));
    return *value;
}

std::uint64_t ParseSize(std::string_view what, std::string_view text, std::uint64_t max) {
    static constexpr std::pair<std::string_view, std::uint64_t> kSuffixes[] = {
        {"KiB", 1u << 10}, {"MiB", 1u << 20}, {"GiB", 1u << 30}, {"K", 1u << 10},
        {"M", 1u << 20},   {"G", 1u << 30},   {"k", 1u << 10},
    };
    std::uint64_t unit = 1;
    std::string_view digits = text;
    for (const auto& [suffix, factor] : kSuffixes)
        if (digits.size() > suffix.size() && digits.ends_with(suffix)) {
            digits.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    auto value = ParseUnsigned(digits);
    if (!value) throw Error(std::string(what) + ": " + Quoted(text) + " is not a size");
    if (*value > max / unit)
        throw Error(std::string(what) + ": " + Quoted(text) + " is above the largest value, " +
                    std::to_string(max));
    return *value * unit;
}

std::optional<Bytes> ParseHexBytes(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto value = ParseUnsigned("0x" + std::string(text.substr(i, 2)));
        if (!value) return std::nullopt;
        bytes.push_back(std::uint8_t(*value));
    }
    return bytes;
}
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}
std::string Escaped(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::u16string Utf16Key(const char* key) {
    std::u16string wide;
    for (const char* p = key; *p; ++p) wide += char16_t(static_cast<unsigned char>(*p));
    return wide;
}
// ---- UTF-8 and UTF-16 ---------------------------------------------------------

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    auto bad = [&](std::size_t at) {
        return Error("text is not valid UTF-8 (byte " + std::to_string(at) + ")");
    };
    while (i < text.size()) {
        std::uint32_t c = static_cast<unsigned char>(text[i]);
        std::size_t start = i++;
        std::size_t more;
        std::uint32_t least;
        if (c < 0x80) { out += char16_t(c); continue; }
        if ((c & 0xE0) == 0xC0) { more = 1; least = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { more = 2; least = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { more = 3; least = 0x10000; c &= 0x07; }
        else throw bad(start);
        for (std::size_t k = 0; k < more; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                throw bad(start);
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw bad(start);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

Bytes Utf16LeBytes(const std::u16string& text) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(std::uint8_t(unit));
        bytes.push_back(std::uint8_t(unit >> 8));
    }
    return bytes;
}
}  // namespace stubpack
