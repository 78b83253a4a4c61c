// Refuses Windows versions that the package does not allow.
#pragma once

#include "core/AnsiString.h"
#include "package/StubTypes.h"

namespace stub {

// Fills the version record (zero-filled first; left zero when the query
// fails) and returns only when this Windows is allowed.
void CheckWindowsVersion(const PackageHeader& header, Handle packageFile,
                         OsVersionInfoA& version);

// The Windows 2000 service-pack rule; reads the process-wide header.
void CheckWin2000ServicePack(Handle packageFile);

// The name shown for a refused version, "" when the version row allows it
// (the Windows 2000 and Windows 10 rules aside). Exposed for the tests.
AnsiString VersionName(u32 major, u32 minor, u32 platformId);

}  // namespace stub
