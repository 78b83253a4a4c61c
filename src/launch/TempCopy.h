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

// Returns the temporary path, or ends the run with the temp-copy message.
AnsiString CreateTempCopy(TStream& unpacked, u32 unpackedSize);

}  // namespace stub
