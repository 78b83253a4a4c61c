// The two tests made on the package file before anything in it is believed:
// its length (an incomplete download) and the CRC-32 of its CRC block.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

// Ends the run with the damaged-package message when the file opened is not
// the one whose image the process runs; goes on where Windows cannot tell.
void CheckPackageIsImage(Handle packageFile);

// Ends the run with the truncated-package message when the file is shorter
// than the locator requires.
void CheckPackageSize(Handle packageFile);

// Ends the run with the damaged-package message when the CRC block cannot be
// read whole or its CRC-32 differs from the locator's.
void CheckPackageCrc(Handle packageFile);

// The length test on its own: true when a file of this length passes.
bool PackageLengthSuffices(u32 sizeLow, u32 sizeHigh);

}  // namespace stub
