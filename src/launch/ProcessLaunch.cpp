// Starts the installer: a plain process start with the stub's own rights,
// or through the shell, where the stub can ask for elevation or tell the
// installer that it runs without administrator rights.
#include "launch/ProcessLaunch.h"

#include "core/StubCore.h"
#include "launch/InstallerParameters.h"
#include "launch/TempCopy.h"
#include "package/StubTypes.h"

namespace stub {

namespace {
// Looked up once per process; while it is not found, a later call tries again.
Proc g_checkTokenMembership = 0;
}  // namespace

void ResetLaunchState() { g_checkTokenMembership = 0; }

bool IsAdministrator() {
    const u8 ntAuthority[6] = {0, 0, 0, 0, 0, 5};
    void* administrators = nullptr;
    // The built-in domain (32) and its Administrators alias (544).
    if (!Os().AllocateAndInitializeSid(ntAuthority, 2, 32, 544, 0, 0, 0, 0, 0, 0,
                                       &administrators))
        return false;
    if (!g_checkTokenMembership) {
        Handle advapi32 = Os().GetModuleHandleA("advapi32.dll");
        if (advapi32) g_checkTokenMembership = Os().GetProcAddress(advapi32, "CheckTokenMembership");
    }
    bool answer = false;
    if (g_checkTokenMembership) {
        // A null token is the calling thread's: under User Account Control a
        // filtered administrator token has the group disabled and counts as
        // no administrator.
        i32 member = 0;
        if (Os().CallCheckTokenMembership(g_checkTokenMembership, 0, administrators, &member))
            answer = member != 0;
    }
    Os().FreeSid(administrators);
    return answer;
}

void LaunchInstaller(const AnsiString& tempPath, AnsiString& parameters, u32 majorVersion) {
    bool detached = IsDetached();
    if (majorVersion < 6 || IsAdministrator()) {
        StartupInfoA startup = {};
        startup.cb = StartupInfoSize;
        ProcessInformation process = {};
        AnsiString commandLine = BuildCommandLine(tempPath, parameters);
        AnsiString folder = FolderOfPath(ArgumentAt(0));
        if (!Os().CreateProcessA(nullptr, commandLine.Data(), nullptr, nullptr, 0, 0, nullptr,
                                 folder.CStr(), &startup, &process))
            ShowFatalError(FatalError::LaunchFailed);
        Os().CloseHandle(process.hThread);
        if (!detached) Os().WaitForSingleObject(process.hProcess, Infinite);
        Os().CloseHandle(process.hProcess);
        if (!detached) Os().DeleteFileA(tempPath.CStr());
        return;
    }

    ShellExecuteInfoA execute = {};
    execute.cbSize = ShellExecuteInfoSize;
    execute.fMask = SeeMaskNoCloseProcess;
    execute.lpFile = tempPath.CStr();
    execute.nShow = SwShow;
    execute.lpVerb = "open";
    u8 elevationMode = Header().elevationMode;
    if (!HasSilentSwitch() || elevationMode == 2)
        parameters.Append(" /noadmin");
    else if (elevationMode == 1)
        execute.lpVerb = "runas";
    execute.lpParameters = parameters.CStr();
    if (!Os().ShellExecuteExA(&execute)) ShowFatalError(FatalError::LaunchFailed);
    if (!detached) Os().WaitForSingleObject(execute.hProcess, Infinite);
    if (execute.hProcess) Os().CloseHandle(execute.hProcess);
    if (!detached) Os().DeleteFileA(tempPath.CStr());
}

}  // namespace stub
