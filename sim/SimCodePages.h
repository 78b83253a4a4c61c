// The ANSI code pages of the simulated machine: Windows-1252, the
// double-byte Japanese page 932 and UTF-8, converted as Windows converts them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/WindowsServices.h"

namespace stub::sim::codepages {

constexpr u32 Utf8 = 65001;

bool Supported(u32 codePage);

// Whether b starts a two-byte character in the code page (only 932 has any).
bool IsLeadByte(u32 codePage, u8 b);

// Bytes to UTF-16. A byte sequence that the page does not define becomes the
// page's default Unicode character, as Windows does; with strict set it makes
// the conversion fail instead (MB_ERR_INVALID_CHARS).
bool Decode(u32 codePage, const u8* text, std::size_t length, bool strict, std::u16string& out);

// UTF-16 to bytes; a code unit that the page lacks becomes defaultChar, or
// with bestFit set first Windows' best fit where the page has one (ł
// becomes l).
void Encode(u32 codePage, const u16* wide, std::size_t length, char defaultChar,
            std::string& out, bool& usedDefault, bool bestFit = false);

// UTF-8 text, as tests and tools spell names, to UTF-16 and back.
std::u16string FromUtf8(const std::string& text);
std::string ToUtf8(const std::u16string& text);

// The upper case of one UTF-16 code unit, as the file system compares names.
u16 UpperCase(u16 c);

}  // namespace stub::sim::codepages
