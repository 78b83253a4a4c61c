// The installer's parameters: the package file's universal path, then every
// argument of the stub.
#pragma once

#include "core/AnsiString.h"

namespace stub {

AnsiString UniversalPath(const AnsiString& path);
AnsiString BuildInstallerParameters();
// The full command line for a plain process start.
AnsiString BuildCommandLine(const AnsiString& tempPath, const AnsiString& parameters);

}  // namespace stub
