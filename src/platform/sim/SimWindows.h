// A simulated Windows machine for the host build: files in memory with
// Windows path rules, the command line and module path, version records,
// registry values, WOW64 and administrator answers, ANSI code pages, the
// temp path, process starts, a log of every call, and failure of any call
// at its Nth use. Tests configure one, install it and run the stub on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/WindowsServices.h"

namespace stub::sim {

// Thrown by ExitProcess and TerminateProcess to end a simulated run; caught
// by RunSimulated. Only the host build has it.
struct SimulatedExit {
    u32 exitCode;
    bool abnormal;  // TerminateProcess (exhausted memory), not ExitProcess
};

struct MessageBoxRecord {
    std::string text;  // up to the first NUL, as the box shows it
    std::string caption;
    u32 style;
};

struct ProcessStart {
    std::string api;  // "CreateProcessA" or "ShellExecuteExA"
    std::string commandLine;       // CreateProcessA
    std::string currentDirectory;  // CreateProcessA ("" for none)
    std::string verb;              // ShellExecuteExA
    std::string file;              // ShellExecuteExA
    std::string parameters;        // ShellExecuteExA
    std::string directory;         // ShellExecuteExA lpDirectory ("" for none)
    u32 fMask = 0, nShow = 0, cbSize = 0;
    Handle processHandle = 0;
    // The started program's bytes, read from the simulated disk at the start.
    std::vector<u8> image;
    bool waitedFor = false;
};

// How a call fails when a fault is injected.
enum class FaultMode {
    Fail,   // the call's own failure result (INVALID_HANDLE_VALUE, 0, a status...)
    Short,  // ReadFile / WriteFile: transfer fewer bytes than asked (half, rounded down)
};

struct Fault {
    std::string call;  // e.g. "ReadFile"
    u32 use;           // 1 = the first use of that call in the run
    FaultMode mode = FaultMode::Fail;
};

struct SimFile {
    std::vector<u8> data;
    u64 extraZeros = 0;   // a large file: this many zero bytes follow data
    bool directory = false;
    bool readOnly = false;  // CreateFileA for writing fails
    bool executable = true; // a start of this file succeeds (if starts succeed at all)
};

class SimWindows : public WindowsServices {
public:
    SimWindows();
    ~SimWindows() override;

    // ---- The machine ------------------------------------------------------
    std::string commandLine = "setup.exe";
    std::string modulePath = "C:\\Downloads\\setup.exe";
    std::string currentDirectory = "C:\\Downloads\\";
    std::string tempPath = "C:\\Temp\\";  // what GetTempPathA writes ("" writes nothing)
    std::string systemDirectory = "C:\\Windows\\system32";
    u32 codePage = 1252;  // 1252 or 932 (double-byte lead bytes for CharNextA)

    bool versionQuerySucceeds = true;
    OsVersionInfoExA version{};  // preset to Windows 10.0, build 19045, platform 2
    void SetVersion(u32 major, u32 minor, u32 platformId = VerPlatformWin32Nt,
                    u16 servicePack = 0);

    bool hasIsWow64Process = true;
    bool isWow64 = false;
    bool isWow64CallSucceeds = true;
    bool hasCheckTokenMembership = true;
    bool isAdministrator = true;
    bool hasSetDefaultDllDirectories = true;
    bool mprAvailable = true;
    // Drive letter (upper case) -> UNC prefix, for WNetGetUniversalNameA.
    std::map<char, std::string> mappedDrives;

    bool processStartsSucceed = true;

    // Registry: "HKLM\\Software\\...\\CurrentVersion" -> value name -> bytes.
    struct RegValue {
        u32 type;
        std::vector<u8> data;
    };
    std::map<std::string, std::map<std::string, RegValue>> registry;  // keys in upper case
    void SetReleaseId(const std::string& text);  // REG_SZ with its NUL; creates the key
    void RemoveReleaseId();

    // Files, by full path; names compare without regard to case, '/' counts as '\'.
    void AddFile(const std::string& path, std::vector<u8> data);
    void AddDirectory(const std::string& path);
    SimFile* FindFile(const std::string& path);
    bool Exists(const std::string& path);
    std::vector<std::string> ListFiles() const;  // paths of all files (not folders)

    // Heap: fail allocations above this size (0: none), and the Nth HeapAlloc.
    u32 heapLimit = 0;

    // ---- Faults -------------------------------------------------------------
    std::vector<Fault> faults;
    void FailAt(const std::string& call, u32 use, FaultMode mode = FaultMode::Fail);

    // ---- What happened -----------------------------------------------------
    std::vector<std::string> log;  // "Name(arg, arg, ...)" for every call but the heap
    std::map<std::string, u32> callCounts;
    std::vector<MessageBoxRecord> boxes;
    std::vector<ProcessStart> starts;
    u32 liveHeapBlocks() const;
    u32 openHandles() const;  // file, find, registry and process handles not closed
    bool CalledAnyOf(const std::string& call) const { return callCounts.count(call) != 0; }
    u32 Count(const std::string& call) const;

    // ---- WindowsServices ---------------------------------------------------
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

private:
    struct Impl;
    Impl* impl_;
};

// The outcome of one simulated run of the stub.
struct RunResult {
    bool exited = false;        // ExitProcess or TerminateProcess was reached
    bool abnormal = false;      // TerminateProcess: exhausted memory
    u32 exitCode = 0;
    bool returned = false;      // the body returned without ending the process
};

// Installs the machine, resets the process-wide records, runs body (the stub
// entry by default) and catches the simulated process end.
RunResult RunSimulated(SimWindows& machine, const std::function<void()>& body);

}  // namespace stub::sim
