// UTF-16 to UTF-8, as Windows converts: a lone surrogate becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace toolcommon {

std::string Utf8FromUtf16(std::u16string_view text);
// wchar_t is UTF-16 on Windows; elsewhere each unit is taken as one.
std::string Utf8FromWide(const wchar_t* text);

}  // namespace toolcommon
