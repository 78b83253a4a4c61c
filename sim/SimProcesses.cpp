// The simulated machine's processes and modules: the module path, the command
// line, process starts, waits, module handles and the process's end.
#include "sim/SimMachine.h"

#include "sim/SimCodePages.h"

namespace stub::sim {

// ---- Processes and modules ------------------------------------------------------

u32 SimWindows::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    bool fails = bool(impl_->Enter("GetModuleFileNameA", {H(module), P(buffer), D(size)}));
    std::string path;
    if (module == 0) {
        path = impl_->ToAnsiFromUtf8(modulePath);
    } else {
        static const std::pair<Handle, const char*> dlls[] = {
            {ModuleExe, nullptr},          {ModuleKernel32, "kernel32.dll"},
            {ModuleAdvapi32, "advapi32.dll"}, {ModuleUser32, "user32.dll"},
            {ModuleShell32, "shell32.dll"},   {ModuleNtdll, "ntdll.dll"},
            {ModuleMpr, "mpr.dll"}};
        bool known = false;
        for (const auto& [h, dll] : dlls) {
            if (h != module) continue;
            known = true;
            path = impl_->ToAnsiFromUtf8(dll ? systemDirectory + "\\" + dll : modulePath);
        }
        if (!known) fails = true;
    }
    if (fails || size == 0) {
        if (size) buffer[0] = '\0';
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return u32(path.size());
    }
    // Too long: cut to size characters, the last one a NUL since Windows
    // Vista, and report size either way.
    if (moduleNameCutWithoutNul) {
        std::memcpy(buffer, path.data(), size);
    } else {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
    }
    return size;
}

const char* SimWindows::GetCommandLineA() {
    impl_->Enter("GetCommandLineA", {});
    if (commandLineAsBytes) return commandLine.c_str();
    // Made once from the command line, so that what the process holds stays valid.
    if (impl_->ansiCommandLine.empty() || impl_->commandLineSource != commandLine) {
        impl_->commandLineSource = commandLine;
        impl_->ansiCommandLine = impl_->ToAnsiFromUtf8(commandLine);
    }
    return impl_->ansiCommandLine.c_str();
}

const char* SimWindows::CharNextA(const char* p) {
    impl_->Enter("CharNextA", {p ? X(u8(*p)) : CallArg{}});
    if (!p || *p == '\0') return p;
    u32 page = charNextUsesMachineCodePage ? codePage : ProcessCodePage();
    if (codepages::IsLeadByte(page, u8(p[0])) && p[1] != '\0') return p + 2;
    return p + 1;
}

i32 SimWindows::CreateProcessA(const char* applicationName, char* commandLineText,
                               void* processAttributes, void* threadAttributes,
                               i32 inheritHandles, u32 creationFlags, void* environment,
                               const char* currentDirectoryText, StartupInfoA* startupInfo,
                               ProcessInformation* processInformation) {
    CallArg startup;
    if (startupInfo) startup = Fields(CallArg::Kind::Record, {{"cb", D(startupInfo->cb)}});
    if (impl_->Enter("CreateProcessA",
                     {Q(applicationName), Q(commandLineText), P(processAttributes),
                      P(threadAttributes), D(inheritHandles), X(creationFlags), P(environment),
                      Q(currentDirectoryText), startup, P(processInformation)}))
        return 0;
    if (!processInformation || !startupInfo || (!applicationName && !commandLineText))
        return impl_->Fail(u32(ErrorInvalidParameter), 0);
    if (!processStartsSucceed) return impl_->Fail(ErrorAccessDisabledByPolicy, 0);

    std::string program;
    if (applicationName) {
        program = applicationName;
    } else {
        // The program is the first token: quoted, or up to the first blank.
        const char* p = commandLineText;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '"') {
            const char* end = std::strchr(p + 1, '"');
            program = end ? std::string(p + 1, end) : std::string(p + 1);
        } else {
            const char* end = p + std::strcspn(p, " \t");
            program = std::string(p, end);
        }
        if (BaseName(program).find('.') == std::string::npos) program += ".exe";
    }
    ProcessStart start;
    if (!impl_->Startable(impl_->FromAnsi(program.c_str()), impl_->CurrentDirectory(), start))
        return 0;
    if (currentDirectoryText) {
        // ERROR_DIRECTORY: the new process's folder must exist.
        Resolved folder;
        if (!impl_->Resolve(currentDirectoryText, folder) || !impl_->IsFolder(folder))
            return impl_->Fail(ErrorDirectory, 0);
    }

    start.api = "CreateProcessA";
    start.commandLine = codepages::ToUtf8(impl_->FromAnsi(commandLineText));
    start.currentDirectory = codepages::ToUtf8(impl_->FromAnsi(currentDirectoryText));
    start.cbSize = startupInfo->cb;
    start.applicationNameGiven = applicationName != nullptr;
    start.securityAttributesGiven = processAttributes || threadAttributes;
    start.inheritHandles = inheritHandles;
    start.creationFlags = creationFlags;
    start.environmentGiven = environment != nullptr;
    start.exitCode = installerExitCode;
    const StartupInfoA& si = *startupInfo;
    start.otherFieldsZero = !si.lpReserved && !si.lpDesktop && !si.lpTitle && !si.dwX && !si.dwY &&
                            !si.dwXSize && !si.dwYSize && !si.dwXCountChars &&
                            !si.dwYCountChars && !si.dwFillAttribute && !si.dwFlags &&
                            !si.wShowWindow && !si.cbReserved2 && !si.lpReserved2 &&
                            !si.hStdInput && !si.hStdOutput && !si.hStdError;
    size_t index = starts.size();
    Impl::HandleRecord process{Impl::Kind::Process};
    process.start = index;
    Impl::HandleRecord thread{Impl::Kind::Thread};
    thread.start = index;
    start.processHandle = impl_->NewHandle(process);
    start.threadHandle = impl_->NewHandle(thread);
    processInformation->hProcess = start.processHandle;
    processInformation->hThread = start.threadHandle;
    processInformation->dwProcessId = impl_->nextProcessId;
    processInformation->dwThreadId = impl_->nextProcessId + 4;
    impl_->nextProcessId += 8;
    starts.push_back(std::move(start));
    return 1;
}

i32 SimWindows::CallShellExecuteExA(Proc fn, ShellExecuteInfoA* info) {
    CallArg record;
    if (info)
        record = Fields(CallArg::Kind::Record,
                        {{"cbSize", D(info->cbSize)}, {"fMask", X(info->fMask)},
                         {"hwnd", H(info->hwnd)}, {"lpVerb", Q(info->lpVerb)},
                         {"lpFile", Q(info->lpFile)}, {"lpParameters", Q(info->lpParameters)},
                         {"lpDirectory", Q(info->lpDirectory)}, {"nShow", D(info->nShow)}});
    bool fails = bool(impl_->Enter("CallShellExecuteExA", {D(i64(fn)), record}));
    if (fn != ProcShellExecuteExA)
        Misuse("CallShellExecuteExA with Proc %llu, which is not the address GetProcAddress gave "
               "for ShellExecuteExA", static_cast<unsigned long long>(fn));
    if (!info) return 0;
    info->hProcess = 0;
    info->hInstApp = 2;  // SE_ERR_FNF
    if (fails || info->cbSize != ShellExecuteInfoSize || !info->lpFile) return 0;
    // A start the shell cannot make is reported in a box of the shell's own,
    // unless the caller asked for none; a cancelled elevation is no error.
    auto refuse = [&](u32 error) {
        if (!(info->fMask & SeeMaskFlagNoUi))
            boxes.push_back(MessageBoxRecord{kShellErrorBoxText, "", MbIconErrorOk});
        return impl_->Fail(error, 0);
    };
    if (!processStartsSucceed) return refuse(ErrorAccessDisabledByPolicy);
    std::string verb = info->lpVerb ? info->lpVerb : "";
    bool runas = SameText(verb, "runas");
    if (!verb.empty() && !SameText(verb, "open") && !runas) return refuse(ErrorNoAssociation);
    if (runas && !userAcceptsElevation) return impl_->Fail(ErrorCancelled, 0);

    ProcessStart start;
    Name folder = info->lpDirectory ? impl_->FromAnsi(info->lpDirectory) : impl_->CurrentDirectory();
    if (!impl_->Startable(impl_->FromAnsi(info->lpFile), folder, start)) return refuse(lastError);
    start.api = "ShellExecuteExA";
    start.verb = verb;
    start.file = codepages::ToUtf8(impl_->FromAnsi(info->lpFile));
    start.parameters = codepages::ToUtf8(impl_->FromAnsi(info->lpParameters));
    start.directory = codepages::ToUtf8(impl_->FromAnsi(info->lpDirectory));
    start.fMask = info->fMask;
    start.nShow = u32(info->nShow);
    start.cbSize = info->cbSize;
    start.hwnd = info->hwnd;
    start.otherFieldsZero = !info->lpIDList && !info->lpClass && !info->hkeyClass &&
                            !info->dwHotKey && !info->hIconOrMonitor;
    if (info->fMask & SeeMaskNoCloseProcess) {
        Impl::HandleRecord process{Impl::Kind::Process};
        process.start = starts.size();
        start.processHandle = impl_->NewHandle(process);
    }
    start.exitCode = installerExitCode;
    info->hProcess = start.processHandle;
    info->hInstApp = 42;  // above 32: success
    starts.push_back(std::move(start));
    return 1;
}

u32 SimWindows::WaitForSingleObject(Handle object, u32 milliseconds) {
    if (impl_->Enter("WaitForSingleObject", {H(object), X(milliseconds)})) return WaitFailed;
    if (impl_->Find(object, Impl::Kind::StubThread) || impl_->Find(object, Impl::Kind::Event)) {
        impl_->MarkWindowCall();
        return impl_->WaitForStubObject(object, milliseconds);
    }
    Impl::HandleRecord* rec = impl_->Find(object, Impl::Kind::Process);
    if (!rec) rec = impl_->Find(object, Impl::Kind::Thread);
    if (!rec) return WaitFailed;
    ProcessStart& start = starts[rec->start];
    // The started program never ends by itself: only a wait without limit sees it end.
    if (start.running && milliseconds != Infinite) return WaitTimeout;
    start.running = false;
    start.waitedFor = true;
    return WaitObject0;
}

i32 SimWindows::GetExitCodeProcess(Handle process, u32* exitCode) {
    if (impl_->Enter("GetExitCodeProcess", {H(process), P(exitCode)})) return 0;
    Impl::HandleRecord* rec = impl_->Find(process, Impl::Kind::Process);
    if (!rec || !exitCode) return impl_->Fail(ErrorInvalidHandle, 0);
    const ProcessStart& start = starts[rec->start];
    *exitCode = start.running ? StillActive : start.exitCode;
    return 1;
}

u32 SimWindows::GetCurrentProcessId() {
    impl_->Enter("GetCurrentProcessId", {});
    return CurrentProcessId;
}

u32 SimWindows::GetTickCount() {
    impl_->Enter("GetTickCount", {});
    return impl_->ticks += 16;
}

u32 SimWindows::GetLastError() {
    impl_->Enter("GetLastError", {});
    return lastError;
}

Handle SimWindows::GetModuleHandleA(const char* moduleName) {
    if (impl_->Enter("GetModuleHandleA", {Q(moduleName)})) return 0;
    if (!moduleName) return ModuleExe;
    std::string name = UpperText(BaseName(moduleName));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DLL") == 0)
        name.resize(name.size() - 4);
    if (name == "KERNEL32") return ModuleKernel32;
    if (name == "ADVAPI32") return ModuleAdvapi32;
    if (name == "USER32") return ModuleUser32;
    if (name == "SHELL32" && impl_->shell32Loaded) return ModuleShell32;
    if (name == "NTDLL") return ModuleNtdll;
    if (name == "GDI32") return ModuleGdi32;
    if (name == "MPR" && impl_->mprLoaded) return ModuleMpr;
    return 0;
}

Handle SimWindows::LoadLibraryA(const char* fileName) {
    if (impl_->Enter("LoadLibraryA", {Q(fileName)})) return 0;
    if (!fileName) return impl_->Fail(u32(ErrorInvalidParameter), Handle(0));
    std::string name = UpperText(BaseName(fileName));
    if (name == "MPR.DLL" || name == "MPR") {
        if (!mprAvailable) return impl_->Fail(ErrorModNotFound, Handle(0));
        impl_->mprLoaded = true;
        return ModuleMpr;
    }
    if (name == "SHELL32.DLL" || name == "SHELL32") {
        if (!shell32Available) return impl_->Fail(ErrorModNotFound, Handle(0));
        impl_->shell32Loaded = true;
        return ModuleShell32;
    }
    if (name == "KERNEL32.DLL" || name == "KERNEL32") return ModuleKernel32;
    if (name == "ADVAPI32.DLL" || name == "ADVAPI32") return ModuleAdvapi32;
    return impl_->Fail(ErrorModNotFound, Handle(0));
}

u32 SimWindows::GetSystemDirectoryA(char* buffer, u32 size) {
    if (impl_->Enter("GetSystemDirectoryA", {P(buffer), D(size)})) return 0;
    std::string path = impl_->ToAnsiFromUtf8(systemDirectory);
    u32 length = u32(path.size());
    if (length + 1 > size) return length + 1;
    std::memcpy(buffer, path.c_str(), length + 1);
    return length;
}

Proc SimWindows::GetProcAddress(Handle module, const char* procName) {
    // A "name" below 0x10000 is an ordinal.
    bool ordinal = reinterpret_cast<std::uintptr_t>(procName) < 0x10000;
    CallArg name = ordinal ? Number(CallArg::Kind::Ordinal,
                                    i64(reinterpret_cast<std::uintptr_t>(procName)))
                           : Q(procName);
    if (impl_->Enter("GetProcAddress", {H(module), name})) return 0;
    if (ordinal) return 0;
    std::string proc = procName;  // exported names compare with case
    if (module == ModuleKernel32 && proc == "IsWow64Process" && hasIsWow64Process)
        return ProcIsWow64Process;
    if (module == ModuleKernel32 && proc == "SetDefaultDllDirectories" &&
        hasSetDefaultDllDirectories)
        return ProcSetDefaultDllDirectories;
    if (module == ModuleKernel32 && proc == "GetTempPath2A" && hasGetTempPath2A)
        return ProcGetTempPath2A;
    if (module == ModuleAdvapi32 && proc == "CheckTokenMembership" && hasCheckTokenMembership)
        return ProcCheckTokenMembership;
    // Offered whatever the version: the stub asks for them from Vista on only.
    if (module == ModuleAdvapi32 && proc == "AllocateAndInitializeSid")
        return ProcAllocateAndInitializeSid;
    if (module == ModuleAdvapi32 && proc == "FreeSid") return ProcFreeSid;
    if (module == ModuleAdvapi32 && proc == "SystemFunction036" && hasRtlGenRandom)
        return ProcRtlGenRandom;
    if (module == ModuleAdvapi32 && proc == "SetSecurityInfo") return ProcSetSecurityInfo;
    if (module == ModuleMpr && impl_->mprLoaded && proc == "WNetGetUniversalNameA")
        return ProcWNetGetUniversalNameA;
    if (module == ModuleShell32 && impl_->shell32Loaded && proc == "ShellExecuteExA")
        return ProcShellExecuteExA;
    if (module == ModuleUser32 && hasWindowStationCalls && proc == "GetProcessWindowStation")
        return ProcGetProcessWindowStation;
    if (module == ModuleUser32 && hasWindowStationCalls && proc == "GetUserObjectInformationA")
        return ProcGetUserObjectInformationA;
    if (module == ModuleKernel32 && hasProcessIdToSessionId && proc == "ProcessIdToSessionId")
        return ProcProcessIdToSessionId;
    if (module == ModuleNtdll && hasNtAreMappedFilesTheSame && proc == "NtAreMappedFilesTheSame")
        return ProcNtAreMappedFilesTheSame;
    if (Proc windowing = WindowingProc(module, proc)) {
        // The module's lookup right before belongs to the window as well.
        impl_->MarkWindowCall();
        size_t at = impl_->openCall;
        if (at != ~size_t(0) && at > 0 && calls[at - 1].call == "GetModuleHandleA" &&
            calls[at - 1].thread == calls[at].thread)
            calls[at - 1].window = true;
        if (proc == "CreateThread" && !canCreateThreads)
            return impl_->Fail(ErrorProcNotFound, Proc(0));
        return windowing;
    }
    return impl_->Fail(ErrorProcNotFound, Proc(0));
}

Handle SimWindows::GetCurrentProcess() {
    impl_->Enter("GetCurrentProcess", {});
    return CurrentProcessPseudo;
}

void SimWindows::ExitProcess(u32 exitCode) {
    impl_->Enter("ExitProcess", {D(exitCode)});
    impl_->EndThreads();
    throw SimulatedExit{exitCode, false};
}

void SimWindows::TerminateProcess(Handle process, u32 exitCode) {
    impl_->Enter("TerminateProcess", {H(process), X(exitCode)});
    if (process != CurrentProcessPseudo)
        Misuse("TerminateProcess of handle %llu: only the stub's own process ends here",
               static_cast<unsigned long long>(process));
    impl_->EndThreads();
    throw SimulatedExit{exitCode, true};
}

}  // namespace stub::sim
