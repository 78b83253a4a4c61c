// Writes the unpacked installer as a temporary copy under the stub's name.
#pragma once

#include "core/AnsiString.h"
#include "launch/FolderSecurity.h"
#include "package/NoRTLStream.h"

namespace stub {

AnsiString FolderOfPath(const AnsiString& path);
AnsiString NameOfPath(const AnsiString& path);
AnsiString ChooseTempFolder();

// The copy on disk, in a folder of its own, and a handle on each: the copy's
// reads and shares reading only (nobody can write, delete or rename it, and
// the loader can still start it); the folder's shares no deletion (it can be
// neither renamed nor replaced). Both closed once the start has returned.
struct TempCopy {
    AnsiString path;
    Handle held = InvalidHandleValue;
    AnsiString folder;  // without a trailing backslash
    Handle folderHeld = InvalidHandleValue;
    // From Vista on, IsAdministrator's answer, asked once for the folder and
    // for the way of the start.
    bool administrator = false;
};

// The copy, proven equal to the installer in memory and alone in its folder,
// or the run ends with the temp-copy message. On Windows with file security
// (NT, by the version record) the folder is closed to the user's other
// processes.
TempCopy CreateTempCopy(TStream& unpacked, u32 unpackedSize, const OsVersionInfoA& version);

}  // namespace stub
