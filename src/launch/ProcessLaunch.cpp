// Starts the installer: a plain process start with the stub's own rights,
// or through the shell, where the stub can ask for elevation or tell the
// installer that it runs without administrator rights.
#include "launch/ProcessLaunch.h"

#include "core/ExitCodes.h"
#include "core/ProgressWindow.h"
#include "core/StubCore.h"
#include "launch/InstallerParameters.h"
#include "launch/TempCopy.h"
#include "package/StubTypes.h"

namespace stub {

namespace {
// The security calls, bound at run time: they serve this test alone, from
// Vista on, and a static import of them is one more thing that can stop the
// exe from loading on an old Windows. Looked up once per process; while one
// is not found, a later call tries again.
struct SecurityCalls {
    Proc allocateSid, checkTokenMembership, freeSid;
};
SecurityCalls g_security = {};

Proc LookUp(Proc& cached, Handle module, const char* name) {
    if (!cached && module) cached = Os().GetProcAddress(module, name);
    return cached;
}

// Waits for the installer and takes its exit code, which deployment tools
// read as the run's result (3010, a reboot; 1603, a failure). The shell
// hands over no process when another program made the start for it.
u32 WaitForExitCode(Handle process) {
    u32 code = 0;
    if (!process || Os().WaitForSingleObject(process, Infinite) != WaitObject0 ||
        !Os().GetExitCodeProcess(process, &code))
        return exitcode::InstallerCodeUnknown;
    return code;
}
}  // namespace

void ResetLaunchState() { g_security = {}; }

bool IsAdministrator() {
    Handle advapi32 = Os().GetModuleHandleA(kAdvapi32);
    Proc allocateSid = LookUp(g_security.allocateSid, advapi32, "AllocateAndInitializeSid");
    Proc freeSid = LookUp(g_security.freeSid, advapi32, "FreeSid");
    if (!allocateSid || !freeSid) return false;
    const u8 ntAuthority[6] = {0, 0, 0, 0, 0, 5};
    void* administrators = nullptr;
    // The built-in domain (32) and its Administrators alias (544).
    if (!Os().CallAllocateAndInitializeSid(allocateSid, ntAuthority, 2, 32, 544, 0, 0, 0, 0, 0, 0,
                                           &administrators))
        return false;
    Proc checkTokenMembership =
        LookUp(g_security.checkTokenMembership, advapi32, "CheckTokenMembership");
    bool answer = false;
    if (checkTokenMembership) {
        // A null token is the calling thread's: under User Account Control a
        // filtered administrator token has the group disabled and counts as
        // no administrator.
        i32 member = 0;
        if (Os().CallCheckTokenMembership(checkTokenMembership, 0, administrators, &member))
            answer = member != 0;
    }
    Os().CallFreeSid(freeSid, administrators);
    return answer;
}

namespace {

// Once the start has returned, the image is mapped, which keeps it from
// being written, and the folder is closed to the user's other processes;
// the progress window goes, the installer's own windows take over.
void LetGo(const TempCopy& copy) {
    EndProgress();
    Os().CloseHandle(copy.held);
    Os().CloseHandle(copy.folderHeld);
}

// After the wait: the copy and its folder go; a folder that another process
// put something into stays.
void Remove(const TempCopy& copy) {
    Os().DeleteFileA(copy.path.CStr());
    Os().RemoveDirectoryA(copy.folder.CStr());
}

}  // namespace

u32 LaunchInstaller(const TempCopy& copy, AnsiString& parameters, u32 majorVersion) {
    const AnsiString& tempPath = copy.path;
    bool detached = IsDetached();
    u32 exitCode = 0;
    if (majorVersion < 6 || copy.administrator) {
        StartupInfoA startup = {};
        startup.cb = StartupInfoSize;
        ProcessInformation process = {};
        AnsiString commandLine = BuildCommandLine(tempPath, parameters);
        AnsiString folder = FolderOfPath(ArgumentAt(0));
        if (!Os().CreateProcessA(nullptr, commandLine.Data(), nullptr, nullptr, 0, 0, nullptr,
                                 folder.CStr(), &startup, &process))
            ShowFatalError(FatalError::LaunchFailed, LastErrorOr());
        LetGo(copy);
        Os().CloseHandle(process.hThread);
        if (!detached) exitCode = WaitForExitCode(process.hProcess);
        Os().CloseHandle(process.hProcess);
        if (!detached) Remove(copy);
        return exitCode;
    }

    ShellExecuteInfoA execute = {};
    execute.cbSize = ShellExecuteInfoSize;
    // Without SEE_MASK_FLAG_NO_UI the shell reports a start it cannot make
    // (a file that is no program, say) in a box of its own, and the user
    // would see two boxes for one failure. The elevation prompt is no error
    // box: "runas" still asks.
    execute.fMask = SeeMaskNoCloseProcess | SeeMaskFlagNoUi;
    execute.lpFile = tempPath.CStr();
    execute.nShow = SwShow;
    execute.lpVerb = "open";
    u8 elevationMode = Header().elevationMode;
    if (!HasSilentSwitch() || elevationMode == 2)
        parameters.Append(" /noadmin");
    else if (elevationMode == 1)
        execute.lpVerb = "runas";
    execute.lpParameters = parameters.CStr();
    // shell32 is bound on the way to its one call, not loaded with the exe:
    // with the DLLs it brings along it is a good part of a start's cost, and
    // most runs start the installer without the shell. Without it the start
    // fails as any start the shell cannot make.
    Proc shellExecute = SystemFunction("shell32.dll", "ShellExecuteExA");
    // A declined elevation prompt is ERROR_CANCELLED (1223), a start that
    // policy blocks ERROR_ACCESS_DISABLED_BY_POLICY (1260).
    if (!shellExecute || !Os().CallShellExecuteExA(shellExecute, &execute))
        ShowFatalError(FatalError::LaunchFailed, LastErrorOr());
    LetGo(copy);
    if (!detached) exitCode = WaitForExitCode(execute.hProcess);
    if (execute.hProcess) Os().CloseHandle(execute.hProcess);
    if (!detached) Remove(copy);
    return exitCode;
}

}  // namespace stub
