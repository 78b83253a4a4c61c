// The two ways a run ends early: one of the stub's four fixed texts, or a
// text the package carries, with the running Windows' name put in; each with
// the exit code of its cause, and without the box where nobody can see it.
#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/ProgressWindow.h"
#include "core/StubCore.h"
#include "package/StubTypes.h"

namespace stub {

namespace {

const char* const kFatalTexts[] = {
    "An error occurred while trying to read the setup package.  It has most likely been "
    "damaged.  Please obtain a new copy from the vendor.",
    "The setup package has been truncated.  You most likely have an incomplete download.  "
    "Try downloading it again.",
    "An error occurred while trying to create a temporary copy of the setup package.  Please "
    "make sure that you have sufficient access rights to this computer to install software "
    "and that the Windows TEMP folder can be written to.  You can make this installer use a "
    "different folder for its temporary files using the /temp command line parameter followed "
    "by the path to a folder you can write to and run applications from.",
    "The temporary copy of the setup package could not be executed.  Your system may have a "
    "software restriction policy in place that blocks executables in the temporary files "
    "folder.  You can make this installer use a different folder for its temporary files "
    "using the /temp command line parameter followed by the path to a folder you can write to "
    "and run applications from.",
};

// A UTF-16 text on the heap.
struct WideText {
    u16* units = nullptr;
    u32 length = 0;
    ~WideText() { Release(units); }
};

const u16 kUpperPlaceholder[6] = {'%', 'U', 'S', 'E', 'R', '%'};
const u16 kLowerPlaceholder[6] = {'%', 'u', 's', 'e', 'r', '%'};

bool PlaceholderAt(const WideText& text, u32 at, const u16* placeholder) {
    if (text.length - at < 6) return false;
    for (u32 i = 0; i < 6; ++i)
        if (text.units[at + i] != placeholder[i]) return false;
    return true;
}

// Replaces every occurrence, left to right; inserted text is not searched.
void ReplaceAll(WideText& text, const u16* placeholder, const WideText& with) {
    u32 found = 0;
    for (u32 i = 0; i + 6 <= text.length;) {
        if (PlaceholderAt(text, i, placeholder)) {
            ++found;
            i += 6;
        } else {
            ++i;
        }
    }
    if (!found) return;
    u64 newLength = u64(text.length) - 6u * found + u64(with.length) * found;
    if (newLength > 0x3FFFFFFFu) OutOfMemory();
    WideText result;
    result.units = static_cast<u16*>(AllocateOrDie(u32(newLength) * 2));
    u32 out = 0;
    for (u32 i = 0; i < text.length;) {
        if (PlaceholderAt(text, i, placeholder)) {
            CopyBytes(result.units + out, with.units, with.length * 2);
            out += with.length;
            i += 6;
        } else {
            result.units[out++] = text.units[i++];
        }
    }
    result.length = out;
    Release(text.units);
    text.units = result.units;
    text.length = result.length;
    result.units = nullptr;
}

void ToWide(const char* text, WideText& wide) {
    u32 length = TextLength(text);
    u32 cp = Os().GetACP();
    i32 needed = Os().MultiByteToWideChar(cp, 0, text, i32(length), nullptr, 0);
    if (needed <= 0) return;
    wide.units = static_cast<u16*>(AllocateOrDie(u32(needed) * 2));
    i32 n = Os().MultiByteToWideChar(cp, 0, text, i32(length), wide.units, needed);
    wide.length = n > 0 ? u32(n) : 0;
}

[[noreturn]] void ShowBox(const char* text, const AnsiString& caption, u32 exitCode) {
    Os().MessageBoxA(0, text, caption.CStr(), MbIconErrorOk);
    EndProcess(exitCode);
}

}  // namespace

bool BoxCanBeSeen() {
    Handle user32 = Os().GetModuleHandleA("user32.dll");
    Proc station = user32 ? Os().GetProcAddress(user32, "GetProcessWindowStation") : 0;
    Proc information = user32 ? Os().GetProcAddress(user32, "GetUserObjectInformationA") : 0;
    if (station && information) {
        UserObjectFlags flags = {};
        u32 needed = 0;
        Handle winsta = Os().CallGetProcessWindowStation(station);
        if (winsta && Os().CallGetUserObjectInformationA(information, winsta, UoiFlags, &flags,
                                                         sizeof flags, &needed) &&
            !(flags.dwFlags & WsfVisible))
            return false;
    }
    // From Vista on, session 0 holds the services alone; before, the first
    // user to log on works in it.
    Proc sessionOf = LoadedFunction(kKernel32, "ProcessIdToSessionId");
    u32 session = 1;
    if (!sessionOf || !Os().CallProcessIdToSessionId(sessionOf, Os().GetCurrentProcessId(), &session) ||
        session != 0)
        return true;
    OsVersionInfoA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return !Os().GetVersionExA(&version) || version.dwMajorVersion < 6;
}

namespace {

// A run that nobody watches (a service, a deployment tool's SYSTEM run) would
// wait in the box until its caller's time limit kills it, with no cause
// recorded: it ends at once instead, and its code tells what happened.
void EndIfUnseen(u32 exitCode) {
    EndProgress();  // the box comes alone
    if (!BoxCanBeSeen()) EndProcess(exitCode);
}

}  // namespace

u32 LastErrorOr(u32 fallback) {
    u32 error = Os().GetLastError();
    return error ? error : fallback;
}

const char* FatalErrorText(FatalError error) { return kFatalTexts[int(error)]; }

void ShowFatalError(FatalError error, u32 exitCode) {
    EndIfUnseen(exitCode);
    ShowBox(FatalErrorText(error), ArgumentAt(0), exitCode);
}

void ShowPackageMessage(Handle packageFile, const MessageRef& message, const char* replacement,
                        u32 exitCode) {
    // Read first, so that a message that cannot be read ends with its own
    // code whether a box can be seen or not.
    WideText text;
    u32 bytes = u32(message.textLength) * 2;
    text.units = static_cast<u16*>(AllocateOrDie(bytes));
    u32 read = ReadPackageBytes(packageFile, message.textOffset, text.units, bytes);
    if (read != bytes) ShowFatalError(FatalError::DamagedPackage, exitcode::MessageUnreadable);
    EndIfUnseen(exitCode);
    text.length = message.textLength;

    if (replacement && replacement[0]) {
        WideText name;
        ToWide(replacement, name);
        ReplaceAll(text, kUpperPlaceholder, name);
        ReplaceAll(text, kLowerPlaceholder, name);
    }

    AnsiString caption = ArgumentAt(0);
    // Every code unit is converted, NULs included; the box stops at the
    // first NUL of the result.
    AnsiString shown;
    if (text.length) {
        u32 cp = Os().GetACP();
        i32 needed = Os().WideCharToMultiByte(cp, 0, text.units, i32(text.length), nullptr, 0,
                                              nullptr, nullptr);
        if (needed > 0) {
            char* buffer = static_cast<char*>(AllocateOrDie(u32(needed)));
            i32 n = Os().WideCharToMultiByte(cp, 0, text.units, i32(text.length), buffer,
                                             needed, nullptr, nullptr);
            if (n > 0) shown.Append(buffer, u32(n));
            Release(buffer);
        }
    }
    ShowBox(shown.CStr(), caption, exitCode);
}

}  // namespace stub
