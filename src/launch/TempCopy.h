// Writes the unpacked installer as a temporary copy under the stub's name.
#pragma once

#include "core/AnsiString.h"
#include "package/NoRTLStream.h"

namespace stub {

AnsiString FolderOfPath(const AnsiString& path);
AnsiString NameOfPath(const AnsiString& path);
bool PathExists(const char* path);
AnsiString ChooseTempFolder();
AnsiString FindFreePath(const AnsiString& basePath);

// The copy on disk, and a handle on it that reads and shares reading only:
// while it is open nobody can write, delete or rename the copy, and the
// loader can still start it. Closed once the start has returned.
struct TempCopy {
    AnsiString path;
    Handle held = InvalidHandleValue;
};

// The copy, proven equal to the installer in memory, or the run ends with
// the temp-copy message.
TempCopy CreateTempCopy(TStream& unpacked, u32 unpackedSize);

}  // namespace stub
