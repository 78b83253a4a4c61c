// Text as both tools write it: names quoted alike in every message, numbers
// read and hexadecimal written alike, and UTF-16 to UTF-8 as Windows converts
// (a lone surrogate becomes U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace toolcommon {

// A name or a value a message gives: between double quotes, which no Windows
// name can hold, so that a blank or a quote of its own stays plain.
std::string Quoted(std::string_view text);

// "0x" and at least `digits` hexadecimal digits, in lower case.
std::string Hex(std::uint64_t value, int digits = 1);
// Two lower-case digits a byte, nothing between.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count);

// Decimal digits, or "0x" and hexadecimal ones where hexadecimal is allowed;
// no sign, no blank. None for anything else, and for a value past 64 bits.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, bool hexadecimal = true);

std::string Utf8FromUtf16(std::u16string_view text);
// wchar_t is UTF-16 on Windows; elsewhere each unit is taken as one.
std::string Utf8FromWide(const wchar_t* text);

}  // namespace toolcommon
