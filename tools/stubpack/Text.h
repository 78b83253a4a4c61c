// The text of stubpack: numbers and sizes as the command line gives them,
// hexadecimal for --describe, and the conversions between UTF-8 and the
// UTF-16 that Windows and the package hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "StubPack.h"

namespace stubpack {

std::string Quote(std::string_view text);

// Decimal or 0x-hexadecimal, no sign.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);
// The same, refused in words naming what it is for, and above max.
std::uint64_t ParseNumber(std::string_view what, std::string_view text, std::uint64_t max);
// A byte count with an optional K, M or G suffix (powers of 1024).
std::uint64_t ParseSize(std::string_view what, std::string_view text, std::uint64_t max);

std::string Hex(std::uint64_t value, int digits);
std::string HexBytes(const std::uint8_t* bytes, std::size_t count);
std::optional<Bytes> ParseHexBytes(std::string_view text);

std::string Lower(std::string_view text);
std::string_view Trim(std::string_view text);

// Lone surrogates become U+FFFD: --describe shows whatever a file holds.
std::string Utf16ToUtf8Lossy(const std::u16string& text);
// A C-like quoted form, control characters escaped.
std::string Escaped(std::string_view text);
// An ASCII key (of a version block) in UTF-16.
std::u16string Utf16Key(const char* key);

}  // namespace stubpack
