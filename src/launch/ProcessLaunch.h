// Starts the installer, waits for it and deletes its temporary copy.
#pragma once

#include "core/AnsiString.h"

namespace stub {

bool IsAdministrator();

// majorVersion comes from the record the version gate filled (0 when the
// query failed). heldCopy, the temporary copy's read-only handle, is closed
// once the start has returned, before the wait and the deletion. Ends the
// run with the launch message when the start fails. Returns the installer's
// exit code once it has ended, or 0 in detached mode.
u32 LaunchInstaller(const AnsiString& tempPath, Handle heldCopy, AnsiString& parameters,
                    u32 majorVersion);

}  // namespace stub
