// The real Windows behind the seam: every service forwards to the ANSI
// Win32 entry point of the same name. Only the product links it; this
// header stays free of <windows.h> so the process entry does not see it.
#pragma once

#include "platform/WindowsServices.h"

namespace stub {

class Win32Windows final : public WindowsServices {
public:
    // Trivial on purpose: the product runs no static constructors, so the
    // process entry builds this object on its own stack.
    Win32Windows() = default;

    Handle CreateFileA(const char* name, u32 access, u32 share, void* security, u32 disposition,
                       u32 flagsAndAttributes, Handle templateFile) override;
    u32 SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) override;
    i32 ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) override;
    u32 GetFileSize(Handle file, u32* sizeHigh) override;
    i32 WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                  void* overlapped) override;
    i32 CloseHandle(Handle object) override;
    i32 DeleteFileA(const char* name) override;
    Handle FindFirstFileA(const char* name, FindDataA* data) override;
    i32 FindClose(Handle find) override;
    u32 GetTempPathA(u32 bufferLength, char* buffer) override;

    u32 GetModuleFileNameA(Handle module, char* buffer, u32 size) override;
    const char* GetCommandLineA() override;
    const char* CharNextA(const char* p) override;
    i32 CreateProcessA(const char* applicationName, char* commandLine, void* processAttributes,
                       void* threadAttributes, i32 inheritHandles, u32 creationFlags,
                       void* environment, const char* currentDirectory,
                       StartupInfoA* startupInfo, ProcessInformation* processInformation) override;
    i32 ShellExecuteExA(ShellExecuteInfoA* info) override;
    u32 WaitForSingleObject(Handle object, u32 milliseconds) override;
    Handle GetModuleHandleA(const char* moduleName) override;
    Handle LoadLibraryA(const char* fileName) override;
    u32 GetSystemDirectoryA(char* buffer, u32 size) override;
    Proc GetProcAddress(Handle module, const char* procName) override;
    Handle GetCurrentProcess() override;
    [[noreturn]] void ExitProcess(u32 exitCode) override;
    [[noreturn]] void TerminateProcess(Handle process, u32 exitCode) override;

    i32 CallSetDefaultDllDirectories(Proc fn, u32 flags) override;
    i32 CallIsWow64Process(Proc fn, Handle process, i32* wow64) override;
    i32 CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) override;
    u32 CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel, void* buffer,
                                  u32* bufferSize) override;

    i32 GetVersionExA(OsVersionInfoA* info) override;
    i32 RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                      Handle* result) override;
    i32 RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type, u8* data,
                         u32* dataSize) override;
    i32 RegCloseKey(Handle key) override;
    i32 AllocateAndInitializeSid(const u8 authority[6], u8 subAuthorityCount, u32 s0, u32 s1,
                                 u32 s2, u32 s3, u32 s4, u32 s5, u32 s6, u32 s7,
                                 void** sid) override;
    void* FreeSid(void* sid) override;

    u32 GetACP() override;
    i32 MultiByteToWideChar(u32 codePage, u32 flags, const char* text, i32 length, u16* wide,
                            i32 wideLength) override;
    i32 WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide, i32 wideLength, char* text,
                            i32 length, const char* defaultChar, i32* usedDefaultChar) override;
    i32 MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) override;

    void* HeapAlloc(u32 bytes) override;
    void* HeapReAlloc(void* block, u32 bytes) override;
    void HeapFree(void* block) override;
    void* VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) override;
    i32 VirtualFree(void* address, u32 size, u32 freeType) override;
};

}  // namespace stub
