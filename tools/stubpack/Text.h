// The text of stubpack: numbers and sizes as the command line gives them,
// and the conversions between UTF-8 and the UTF-16 that Windows and the
// package hold. Quoting, hexadecimal and plain numbers are the tools' own
// (tools/common), worded alike in both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "StubPack.h"
#include "ToolText.h"

namespace stubpack {

using toolcommon::Hex;
using toolcommon::HexBytes;
using toolcommon::ParseUnsigned;
using toolcommon::Quoted;

// Decimal or 0x-hexadecimal, no sign, refused in words naming what it is
// for, and above max.
std::uint64_t ParseNumber(std::string_view what, std::string_view text, std::uint64_t max);
// A byte count with an optional K, M or G suffix (powers of 1024).
std::uint64_t ParseSize(std::string_view what, std::string_view text, std::uint64_t max);

std::optional<Bytes> ParseHexBytes(std::string_view text);

std::string Lower(std::string_view text);
std::string_view Trim(std::string_view text);

// A C-like quoted form, control characters escaped.
std::string Escaped(std::string_view text);
// An ASCII key (of a version block) in UTF-16.
std::u16string Utf16Key(const char* key);

}  // namespace stubpack
