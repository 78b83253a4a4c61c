// Windows' best fit of a character that an ANSI code page lacks.
#pragma once

#include "platform/WindowsServices.h"

namespace stub::sim::codepages {

// For 1252 and 932: the byte, or the pair (lead << 8 | trail), that
// WideCharToMultiByte writes for `unit` when best fit is allowed; false
// where Windows has none and writes the default character.
bool BestFit(u32 codePage, u16 unit, u16& bytes);

}  // namespace stub::sim::codepages
