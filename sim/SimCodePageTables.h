// The two answers of the code-page module that come from the host's C
// library: glibc's CP932 converter and its Unicode upper case. On Linux
// SimCodePagesGlibc.cpp asks glibc; a Windows build of the simulation
// (stubsim.exe) has no glibc and compiles SimCodePagesBaked.cpp, whose
// tables tools/codepage-tables wrote from the same glibc calls at build
// time, so that both builds convert and compare names alike.
#pragma once

#include <vector>

#include "sim/SimCodePages.h"

namespace stub::sim::codepages {

// Page 932's double-byte characters, both ways: pairs[lead * 256 + trail]
// -> UTF-16 and bytes[code unit] -> one byte or a pair (lead << 8 | trail),
// 0 where there is none. Leaves both alone and returns false when the host
// has no CP932 converter.
bool HostFill932(std::vector<u16>& pairs, std::vector<u16>& bytes);

// Unicode's simple upper case of a code unit from U+0080 on, outside the
// surrogates; the unit itself when it has none.
u16 HostUpperCase(u16 c);

}  // namespace stub::sim::codepages
