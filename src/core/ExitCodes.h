// The exit codes of runs that end early. Deployment tools judge a run by its
// code and report it with Windows' own text for it, so each cause has a
// Windows error value whose system text fits it. Where a Windows call failed,
// the code is that call's own error instead (LastErrorOr).
#pragma once

#include "platform/WindowsServices.h"

namespace stub::exitcode {

// The stub's own checks.
constexpr u32 NoPackage = 11;           // ERROR_BAD_FORMAT: no locator, or no package attached
constexpr u32 Truncated = 38;           // ERROR_HANDLE_EOF: shorter than the locator says
constexpr u32 CrcMismatch = 23;         // ERROR_CRC: the CRC block is damaged or cut
constexpr u32 HeaderUnreadable = 1392;  // ERROR_FILE_CORRUPT
constexpr u32 MessageUnreadable = 317;  // ERROR_MR_MID_NOT_FOUND: a package message past the end
constexpr u32 PackedDataUnreadable = 13;     // ERROR_INVALID_DATA
constexpr u32 LzmaPropertiesRefused = 618;   // ERROR_UNSUPPORTED_COMPRESSION
constexpr u32 DecodingFailed = 605;          // ERROR_BAD_COMPRESSION_BUFFER, or the size is wrong
constexpr u32 BitnessRefused = 216;          // ERROR_EXE_MACHINE_TYPE_MISMATCH
constexpr u32 WindowsVersionRefused = 1654;  // ERROR_INSTALL_REJECTED
// The package file that was opened is not the file Windows started: another
// was put at its name.
constexpr u32 NotTheImage = 577;  // ERROR_INVALID_IMAGE_HASH
// The copy read back is not what was written: another process changed it.
constexpr u32 CopyChanged = 1006;  // ERROR_FILE_INVALID
// Something another process put into the copy's own folder before it was
// closed to them.
constexpr u32 ForeignEntry = 145;  // ERROR_DIR_NOT_EMPTY
// The copy's write ended short, and Windows said nothing of why.
constexpr u32 CopyWriteShort = 29;  // ERROR_WRITE_FAULT
// The installer ran, but its own code could not be had (no process handle,
// a failed wait or query).
constexpr u32 InstallerCodeUnknown = 128;  // ERROR_WAIT_NO_CHILDREN
// A Windows call failed and set no error of its own.
constexpr u32 UnidentifiedFailure = 1287;  // ERROR_UNIDENTIFIED_ERROR

}  // namespace stub::exitcode

namespace stub {

// The error the Windows call that just failed set, or fallback when it set
// none. Asked right after the call: any further call may change it.
u32 LastErrorOr(u32 fallback = exitcode::UnidentifiedFailure);

}  // namespace stub
