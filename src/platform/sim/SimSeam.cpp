// The host build's seam: each Windows service of the logic forwards to the
// installed simulated machine.
#include "platform/sim/SimWindows.h"

#include <cstdio>
#include <cstdlib>

namespace stub {

namespace {

sim::SimWindows* g_machine = nullptr;

sim::SimWindows& Machine() {
    if (g_machine == nullptr) {
        std::fprintf(stderr,
                     "SimWindows: a Windows service was called with no machine installed "
                     "(sim::Install or sim::RunSimulated)\n");
        std::abort();
    }
    return *g_machine;
}

}  // namespace

void sim::Install(sim::SimWindows* machine) { g_machine = machine; }

Handle WindowsServices::CreateFileA(const char* name, u32 access, u32 share, void* security,
                                    u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    return Machine().CreateFileA(name, access, share, security, disposition, flagsAndAttributes,
                                 templateFile);
}

u32 WindowsServices::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    return Machine().SetFilePointer(file, distance, distanceHigh, method);
}

i32 WindowsServices::ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) {
    return Machine().ReadFile(file, buffer, toRead, read, overlapped);
}

u32 WindowsServices::GetFileSize(Handle file, u32* sizeHigh) {
    return Machine().GetFileSize(file, sizeHigh);
}

i32 WindowsServices::WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                               void* overlapped) {
    return Machine().WriteFile(file, buffer, toWrite, written, overlapped);
}

i32 WindowsServices::CloseHandle(Handle object) { return Machine().CloseHandle(object); }

i32 WindowsServices::DeleteFileA(const char* name) { return Machine().DeleteFileA(name); }

Handle WindowsServices::FindFirstFileA(const char* name, FindDataA* data) {
    return Machine().FindFirstFileA(name, data);
}

i32 WindowsServices::FindClose(Handle find) { return Machine().FindClose(find); }

u32 WindowsServices::GetTempPathA(u32 bufferLength, char* buffer) {
    return Machine().GetTempPathA(bufferLength, buffer);
}

u32 WindowsServices::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    return Machine().GetModuleFileNameA(module, buffer, size);
}

const char* WindowsServices::GetCommandLineA() { return Machine().GetCommandLineA(); }

const char* WindowsServices::CharNextA(const char* p) { return Machine().CharNextA(p); }

i32 WindowsServices::CreateProcessA(const char* applicationName, char* commandLine,
                                    void* processAttributes, void* threadAttributes,
                                    i32 inheritHandles, u32 creationFlags, void* environment,
                                    const char* currentDirectory, StartupInfoA* startupInfo,
                                    ProcessInformation* processInformation) {
    return Machine().CreateProcessA(applicationName, commandLine, processAttributes,
                                    threadAttributes, inheritHandles, creationFlags, environment,
                                    currentDirectory, startupInfo, processInformation);
}

i32 WindowsServices::CallShellExecuteExA(Proc fn, ShellExecuteInfoA* info) {
    return Machine().CallShellExecuteExA(fn, info);
}

u32 WindowsServices::WaitForSingleObject(Handle object, u32 milliseconds) {
    return Machine().WaitForSingleObject(object, milliseconds);
}

Handle WindowsServices::GetModuleHandleA(const char* moduleName) {
    return Machine().GetModuleHandleA(moduleName);
}

Handle WindowsServices::LoadLibraryA(const char* fileName) {
    return Machine().LoadLibraryA(fileName);
}

u32 WindowsServices::GetSystemDirectoryA(char* buffer, u32 size) {
    return Machine().GetSystemDirectoryA(buffer, size);
}

Proc WindowsServices::GetProcAddress(Handle module, const char* procName) {
    return Machine().GetProcAddress(module, procName);
}

Handle WindowsServices::GetCurrentProcess() { return Machine().GetCurrentProcess(); }

void WindowsServices::ExitProcess(u32 exitCode) { Machine().ExitProcess(exitCode); }

void WindowsServices::TerminateProcess(Handle process, u32 exitCode) {
    Machine().TerminateProcess(process, exitCode);
}

i32 WindowsServices::CallSetDefaultDllDirectories(Proc fn, u32 flags) {
    return Machine().CallSetDefaultDllDirectories(fn, flags);
}

i32 WindowsServices::CallIsWow64Process(Proc fn, Handle process, i32* wow64) {
    return Machine().CallIsWow64Process(fn, process, wow64);
}

i32 WindowsServices::CallAllocateAndInitializeSid(Proc fn, const u8 authority[6],
                                                  u8 subAuthorityCount, u32 s0, u32 s1, u32 s2,
                                                  u32 s3, u32 s4, u32 s5, u32 s6, u32 s7,
                                                  void** sid) {
    return Machine().CallAllocateAndInitializeSid(fn, authority, subAuthorityCount, s0, s1, s2, s3,
                                                  s4, s5, s6, s7, sid);
}

i32 WindowsServices::CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) {
    return Machine().CallCheckTokenMembership(fn, token, sid, isMember);
}

void* WindowsServices::CallFreeSid(Proc fn, void* sid) { return Machine().CallFreeSid(fn, sid); }

u32 WindowsServices::CallGetTempPath2A(Proc fn, u32 bufferLength, char* buffer) {
    return Machine().CallGetTempPath2A(fn, bufferLength, buffer);
}

u32 WindowsServices::CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel,
                                               void* buffer, u32* bufferSize) {
    return Machine().CallWNetGetUniversalNameA(fn, localPath, infoLevel, buffer, bufferSize);
}

i32 WindowsServices::GetVersionExA(OsVersionInfoA* info) { return Machine().GetVersionExA(info); }

i32 WindowsServices::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                                   Handle* result) {
    return Machine().RegOpenKeyExA(key, subKey, options, desired, result);
}

i32 WindowsServices::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                      u8* data, u32* dataSize) {
    return Machine().RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
}

i32 WindowsServices::RegCloseKey(Handle key) { return Machine().RegCloseKey(key); }

u32 WindowsServices::GetACP() { return Machine().GetACP(); }

i32 WindowsServices::MultiByteToWideChar(u32 codePage, u32 flags, const char* text, i32 length,
                                         u16* wide, i32 wideLength) {
    return Machine().MultiByteToWideChar(codePage, flags, text, length, wide, wideLength);
}

i32 WindowsServices::WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide, i32 wideLength,
                                         char* text, i32 length, const char* defaultChar,
                                         i32* usedDefaultChar) {
    return Machine().WideCharToMultiByte(codePage, flags, wide, wideLength, text, length,
                                         defaultChar, usedDefaultChar);
}

i32 WindowsServices::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    return Machine().MessageBoxA(owner, text, caption, type);
}

void* WindowsServices::HeapAlloc(u32 bytes) { return Machine().HeapAlloc(bytes); }

void* WindowsServices::HeapReAlloc(void* block, u32 bytes) {
    return Machine().HeapReAlloc(block, bytes);
}

void WindowsServices::HeapFree(void* block) { Machine().HeapFree(block); }

void* WindowsServices::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    return Machine().VirtualAlloc(address, size, allocationType, protect);
}

i32 WindowsServices::VirtualFree(void* address, u32 size, u32 freeType) {
    return Machine().VirtualFree(address, size, freeType);
}

}  // namespace stub
