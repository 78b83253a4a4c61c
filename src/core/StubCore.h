// The run sequence, the fatal messages and the command line.
#pragma once

#include "core/AnsiString.h"
#include "platform/WindowsServices.h"

namespace stub {

struct MessageRef;

enum class FatalError { DamagedPackage, TruncatedPackage, TempCopyFailed, LaunchFailed };

const char* FatalErrorText(FatalError error);

// Both show one modal box captioned with the stub's own path and, once it is
// closed, end the process with exitCode (core/ExitCodes.h). Where nobody can
// see a box, they show none and end at once. Neither returns.
[[noreturn]] void ShowFatalError(FatalError error, u32 exitCode);
[[noreturn]] void ShowPackageMessage(Handle packageFile, const MessageRef& message,
                                     const char* replacement, u32 exitCode);

// False when the process's window station is not one a person sees (a
// service's), or when it runs in session 0 from Windows Vista on, where no
// user is: a box there waits for ever. True where Windows cannot tell.
bool BoxCanBeSeen();

// The end of the process with exitCode; 0 whatever the code for a package
// whose author asked for the old behaviour.
[[noreturn]] void EndProcess(u32 exitCode);

// The stages of a run, in their order: the process entry's own set-up, then
// RunStub's twelve. Each is told to the Windows layer as it begins
// (EnterStage), which costs the product nothing and lets the simulation
// mark every call with the stage that made it.
enum class RunStage : u32 {
    ProcessStart, Open, Locator, Size, Crc, Header, Variant, WindowsVersion, Extract, TempCopy,
    Release, Parameters, Launch
};
constexpr u32 kRunStageCount = u32(RunStage::Launch) + 1;

// What the process entry runs: the DLL search restriction, the run, and the
// end of the process with the run's exit code.
[[noreturn]] void StubMain();

// Puts every process-wide record back to its state at process start; the
// simulated runs call it between runs.
void ResetProcessState();
void ResetArguments();

// The whole run, from opening the stub's own file to the deletion of the
// installer's temporary copy. Returns only after a successful run, with the
// installer's exit code (0 in detached mode).
u32 RunStub();

// ---- Command line -------------------------------------------------------

// Splits the next argument off the raw command line from p; p is left on the
// separator or NUL that ended it.
AnsiString NextArgument(const char*& p);
i32 ArgumentCount();
// Argument 0 is the stub's full path; beyond the last argument: "".
AnsiString ArgumentAt(i32 index);
AnsiString ModulePath();

// The character after p by the system ANSI code page (CharNextA): one or two
// bytes on, never past the NUL. Never called on the NUL itself. Under UTF-8
// one byte: no byte below 0x80 is ever part of a longer character there, and
// not every part of Windows steps by the process's own code page.
const char* NextCharacter(const char* p);

// The address of a function of a DLL that the stub binds at run time (shell32,
// mpr), or 0 when the DLL or the function is missing. The DLL is loaded by
// its full path in the system folder, never found by the search order,
// which looks in the download folder first: neither is among the DLLs that
// Windows always takes from the system folder. library is a short name
// such as "shell32.dll".
Proc SystemFunction(const char* library, const char* name);
// The same of a DLL that the process has loaded already (kernel32, advapi32,
// user32 and gdi32 come with the exe's imports, ntdll on Windows NT), or 0;
// module names as GetModuleHandleA takes them, the shared ones below.
Proc LoadedFunction(const char* module, const char* name);
extern const char kKernel32[];
extern const char kAdvapi32[];

// Whether the process's ANSI code page is UTF-8 (GetACP, asked once).
bool ProcessUsesUtf8();

// The bytes of a buffer for a path from Windows: classicSize under code pages
// of one or two bytes a character; under UTF-8 room for 260 characters of
// three bytes each and a NUL, since a character of the Basic Multilingual
// Plane takes up to three bytes there, and one beyond it four bytes for its
// two UTF-16 units.
constexpr u32 kUtf8PathBufferSize = 3 * 260 + 1;
u32 PathBufferSize(u32 classicSize);

char UpperAscii(char c);
bool SameTextAscii(const char* a, u32 aLength, const char* b, u32 bLength);
bool SameTextAscii(const AnsiString& a, const char* b);

// Searches arguments last..first down to index 1 for a whole-argument
// switch; returns its index, or 0 when absent.
i32 FindSwitchExact(const char* name);       // byte for byte ("/32")
i32 FindSwitchIgnoreCase(const char* name);  // SameTextAscii
// Is either "/silent" or "/s" among the arguments (each argument compared
// with "/silent" and then with "/s", from the last one down)?
bool HasSilentSwitch();

}  // namespace stub
