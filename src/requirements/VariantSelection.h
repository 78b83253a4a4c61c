// Chooses the 32-bit or the 64-bit installer by the bitness of Windows.
#pragma once

#include "package/StubTypes.h"

namespace stub {

// Nonzero when the stub's process runs under WOW64, i.e. on 64-bit Windows.
u32 IsWow64();

// Returns the variant to unpack, or shows the package's bitness message.
InstallerVariant SelectInstallerVariant(const PackageHeader& header, Handle packageFile);

}  // namespace stub
