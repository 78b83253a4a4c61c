// Starts the installer, waits for it and deletes its temporary copy.
#pragma once

#include "core/AnsiString.h"
#include "launch/TempCopy.h"

namespace stub {

bool IsAdministrator();

// majorVersion comes from the record the version gate filled (0 when the
// query failed). The copy's and its folder's handles are closed once the
// start has returned, before the wait; after it the copy and its folder go.
// Ends the run with the launch message when the start fails. Returns the
// installer's exit code once it has ended, or 0 in detached mode.
u32 LaunchInstaller(const TempCopy& copy, AnsiString& parameters, u32 majorVersion);

}  // namespace stub
