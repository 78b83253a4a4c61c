// The host build's seam: each Windows service of the logic forwards to the
// installed simulated machine.
#include "platform/sim/SimWindows.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace stub {

namespace {

// The machine is borrowed, not owned: whoever installs it must keep it alive while services are
// called. There is one for the whole program, and installing another replaces it.
sim::SimWindows* g_machine = nullptr;

sim::SimWindows& Machine() {
    // Stopping with a message names the cause directly, where a null reference would fail
    // somewhere inside a service.
    if (g_machine == nullptr) {
        std::fprintf(stderr,
                     "SimWindows: a Windows service was called with no machine installed "
                     "(sim::Install or sim::RunSimulated)\n");
        std::abort();
    }
    return *g_machine;
}

// The result goes to the record the call made: the logic's side of a call
// is where what it got back is known.
template <class T>
T Noted(T value) {
    // The choice must be made at compile time because the cast to uintptr_t does not compile for
    // an i32. Signs are kept: an i32 of -1 is noted as -1, while a u32 of 0xFFFFFFFF is noted as
    // 4294967295.
    if constexpr (std::is_pointer_v<T>)
        Machine().NoteResult(i64(reinterpret_cast<std::uintptr_t>(value)));
    else
        Machine().NoteResult(i64(value));
    // The value passes through unchanged, so noting it does not affect what the logic sees.
    return value;
}

}  // namespace

// Passing null takes the machine out again, after which the next service call aborts.
void sim::Install(sim::SimWindows* machine) { g_machine = machine; }

// The forwards with a result share one pattern: the machine's service runs first and makes its
// record, then Noted adds the result to it. If the service throws, Noted is never entered and no
// result is noted.
Handle WindowsServices::CreateFileA(const char* name, u32 access, u32 share, void* security,
                                    u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    return Noted(Machine().CreateFileA(name, access, share, security, disposition,
                                       flagsAndAttributes, templateFile));
}

// Only the returned value is noted; anything written through distanceHigh reaches the caller but
// not Noted.
u32 WindowsServices::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    return Noted(Machine().SetFilePointer(file, distance, distanceHigh, method));
}

// The noted value tells success or failure. The number of bytes goes through the read pointer, so
// a read at the end of the file can be a success with 0 bytes.
i32 WindowsServices::ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) {
    return Noted(Machine().ReadFile(file, buffer, toRead, read, overlapped));
}

u32 WindowsServices::GetFileSize(Handle file, u32* sizeHigh) {
    return Noted(Machine().GetFileSize(file, sizeHigh));
}

i32 WindowsServices::WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                               void* overlapped) {
    return Noted(Machine().WriteFile(file, buffer, toWrite, written, overlapped));
}

i32 WindowsServices::CloseHandle(Handle object) { return Noted(Machine().CloseHandle(object)); }

i32 WindowsServices::DeleteFileA(const char* name) { return Noted(Machine().DeleteFileA(name)); }

Handle WindowsServices::FindFirstFileA(const char* name, FindDataA* data) {
    return Noted(Machine().FindFirstFileA(name, data));
}

i32 WindowsServices::FindNextFileA(Handle find, FindDataA* data) {
    return Noted(Machine().FindNextFileA(find, data));
}

i32 WindowsServices::CreateDirectoryA(const char* name, SecurityAttributes* security) {
    return Noted(Machine().CreateDirectoryA(name, security));
}

i32 WindowsServices::RemoveDirectoryA(const char* name) {
    return Noted(Machine().RemoveDirectoryA(name));
}

i32 WindowsServices::FindClose(Handle find) { return Noted(Machine().FindClose(find)); }

u32 WindowsServices::GetTempPathA(u32 bufferLength, char* buffer) {
    return Noted(Machine().GetTempPathA(bufferLength, buffer));
}

i32 WindowsServices::GetFileInformationByHandle(Handle file, ByHandleFileInformation* info) {
    return Noted(Machine().GetFileInformationByHandle(file, info));
}

Handle WindowsServices::CreateFileMappingA(Handle file, void* security, u32 protect,
                                           u32 maximumSizeHigh, u32 maximumSizeLow,
                                           const char* name) {
    return Noted(Machine().CreateFileMappingA(file, security, protect, maximumSizeHigh,
                                              maximumSizeLow, name));
}

void* WindowsServices::MapViewOfFile(Handle mapping, u32 access, u32 offsetHigh, u32 offsetLow,
                                     u32 bytes) {
    return Noted(Machine().MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes));
}

i32 WindowsServices::UnmapViewOfFile(const void* view) {
    return Noted(Machine().UnmapViewOfFile(view));
}

u32 WindowsServices::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    return Noted(Machine().GetModuleFileNameA(module, buffer, size));
}

// For text results the address is noted, not the characters.
const char* WindowsServices::GetCommandLineA() { return Noted(Machine().GetCommandLineA()); }

const char* WindowsServices::CharNextA(const char* p) { return Noted(Machine().CharNextA(p)); }

i32 WindowsServices::CreateProcessA(const char* applicationName, char* commandLine,
                                    void* processAttributes, void* threadAttributes,
                                    i32 inheritHandles, u32 creationFlags, void* environment,
                                    const char* currentDirectory, StartupInfoA* startupInfo,
                                    ProcessInformation* processInformation) {
    return Noted(Machine().CreateProcessA(applicationName, commandLine, processAttributes,
                                          threadAttributes, inheritHandles, creationFlags,
                                          environment, currentDirectory, startupInfo,
                                          processInformation));
}

// The machine accepts only the value that GetProcAddress gave for ShellExecuteExA; any other is
// reported as misuse.
i32 WindowsServices::CallShellExecuteExA(Proc fn, ShellExecuteInfoA* info) {
    return Noted(Machine().CallShellExecuteExA(fn, info));
}

u32 WindowsServices::WaitForSingleObject(Handle object, u32 milliseconds) {
    return Noted(Machine().WaitForSingleObject(object, milliseconds));
}

i32 WindowsServices::GetExitCodeProcess(Handle process, u32* exitCode) {
    return Noted(Machine().GetExitCodeProcess(process, exitCode));
}

u32 WindowsServices::GetCurrentProcessId() { return Noted(Machine().GetCurrentProcessId()); }

u32 WindowsServices::GetLastError() { return Noted(Machine().GetLastError()); }

u32 WindowsServices::GetTickCount() { return Noted(Machine().GetTickCount()); }

Handle WindowsServices::GetModuleHandleA(const char* moduleName) {
    return Noted(Machine().GetModuleHandleA(moduleName));
}

Handle WindowsServices::LoadLibraryA(const char* fileName) {
    return Noted(Machine().LoadLibraryA(fileName));
}

u32 WindowsServices::GetSystemDirectoryA(char* buffer, u32 size) {
    return Noted(Machine().GetSystemDirectoryA(buffer, size));
}

// The result is a token of the simulation, not the address of code. It can only be passed to the
// matching Call service below; casting it to a function pointer and calling it would not work.
Proc WindowsServices::GetProcAddress(Handle module, const char* procName) {
    return Noted(Machine().GetProcAddress(module, procName));
}

Handle WindowsServices::GetCurrentProcess() { return Noted(Machine().GetCurrentProcess()); }

// There is no result to note: the machine's method throws SimulatedExit, so control does not come
// back to the logic after this call.
void WindowsServices::ExitProcess(u32 exitCode) { Machine().ExitProcess(exitCode); }

// This too ends in SimulatedExit, and the process handle must be the one from GetCurrentProcess.
void WindowsServices::TerminateProcess(Handle process, u32 exitCode) {
    Machine().TerminateProcess(process, exitCode);
}

i32 WindowsServices::CallSetDefaultDllDirectories(Proc fn, u32 flags) {
    return Noted(Machine().CallSetDefaultDllDirectories(fn, flags));
}

i32 WindowsServices::CallIsWow64Process(Proc fn, Handle process, i32* wow64) {
    return Noted(Machine().CallIsWow64Process(fn, process, wow64));
}

// Despite its array form, authority is a plain pointer, so the compiler does not check that the
// caller really passes 6 bytes.
i32 WindowsServices::CallAllocateAndInitializeSid(Proc fn, const u8 authority[6],
                                                  u8 subAuthorityCount, u32 s0, u32 s1, u32 s2,
                                                  u32 s3, u32 s4, u32 s5, u32 s6, u32 s7,
                                                  void** sid) {
    return Noted(Machine().CallAllocateAndInitializeSid(fn, authority, subAuthorityCount, s0, s1,
                                                        s2, s3, s4, s5, s6, s7, sid));
}

i32 WindowsServices::CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) {
    return Noted(Machine().CallCheckTokenMembership(fn, token, sid, isMember));
}

void* WindowsServices::CallFreeSid(Proc fn, void* sid) {
    return Noted(Machine().CallFreeSid(fn, sid));
}

u32 WindowsServices::CallGetTempPath2A(Proc fn, u32 bufferLength, char* buffer) {
    return Noted(Machine().CallGetTempPath2A(fn, bufferLength, buffer));
}

// The result is an error code, so 0 means success here, the reverse of most services that return
// an i32.
u32 WindowsServices::CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel,
                                               void* buffer, u32* bufferSize) {
    return Noted(Machine().CallWNetGetUniversalNameA(fn, localPath, infoLevel, buffer, bufferSize));
}

Handle WindowsServices::CallGetProcessWindowStation(Proc fn) {
    return Noted(Machine().CallGetProcessWindowStation(fn));
}

i32 WindowsServices::CallGetUserObjectInformationA(Proc fn, Handle object, i32 index, void* info,
                                                   u32 length, u32* needed) {
    return Noted(Machine().CallGetUserObjectInformationA(fn, object, index, info, length, needed));
}

i32 WindowsServices::CallProcessIdToSessionId(Proc fn, u32 processId, u32* sessionId) {
    return Noted(Machine().CallProcessIdToSessionId(fn, processId, sessionId));
}

i32 WindowsServices::CallRtlGenRandom(Proc fn, void* buffer, u32 length) {
    return Noted(Machine().CallRtlGenRandom(fn, buffer, length));
}

u32 WindowsServices::CallSetSecurityInfo(Proc fn, Handle object, u32 objectType, u32 securityInfo,
                                         void* owner, void* group, const void* dacl, void* sacl) {
    return Noted(Machine().CallSetSecurityInfo(fn, object, objectType, securityInfo, owner, group,
                                               dacl, sacl));
}

u32 WindowsServices::CallNtAreMappedFilesTheSame(Proc fn, const void* a, const void* b) {
    return Noted(Machine().CallNtAreMappedFilesTheSame(fn, a, b));
}

Handle WindowsServices::CallCreateThread(Proc fn, void* security, u32 stackSize, ThreadStart start, void* parameter, u32 flags, u32* threadId) {
    return Noted(Machine().CallCreateThread(fn, security, stackSize, start, parameter, flags, threadId));
}

Handle WindowsServices::CallCreateEventA(Proc fn, void* security, i32 manualReset, i32 initialState, const char* name) {
    return Noted(Machine().CallCreateEventA(fn, security, manualReset, initialState, name));
}

i32 WindowsServices::CallSetEvent(Proc fn, Handle event) {
    return Noted(Machine().CallSetEvent(fn, event));
}

Handle WindowsServices::CallFindResourceA(Proc fn, Handle module, Handle name, Handle type) {
    return Noted(Machine().CallFindResourceA(fn, module, name, type));
}

const void* WindowsServices::CallLoadResource(Proc fn, Handle module, Handle resource) {
    return Noted(Machine().CallLoadResource(fn, module, resource));
}

u32 WindowsServices::CallSizeofResource(Proc fn, Handle module, Handle resource) {
    return Noted(Machine().CallSizeofResource(fn, module, resource));
}

u16 WindowsServices::CallRegisterClass(Proc fn, const WindowClass* windowClass) {
    return Noted(Machine().CallRegisterClass(fn, windowClass));
}

Handle WindowsServices::CallCreateWindowEx(Proc fn, u32 exStyle, const void* className, const void* caption, u32 style, i32 x, i32 y, i32 width, i32 height, Handle parent, Handle menu, Handle instance, void* parameter) {
    return Noted(Machine().CallCreateWindowEx(fn, exStyle, className, caption, style, x, y, width, height, parent, menu, instance, parameter));
}

iptr WindowsServices::CallDefWindowProc(Proc fn, Handle window, u32 message, uptr wParam, iptr lParam) {
    return Noted(Machine().CallDefWindowProc(fn, window, message, wParam, lParam));
}

i32 WindowsServices::CallPeekMessage(Proc fn, WindowMessage* message, Handle window, u32 first, u32 last, u32 remove) {
    return Noted(Machine().CallPeekMessage(fn, message, window, first, last, remove));
}

iptr WindowsServices::CallDispatchMessage(Proc fn, const WindowMessage* message) {
    return Noted(Machine().CallDispatchMessage(fn, message));
}

u32 WindowsServices::CallMsgWaitForMultipleObjects(Proc fn, u32 count, const Handle* handles, i32 waitAll, u32 milliseconds, u32 wakeMask) {
    return Noted(Machine().CallMsgWaitForMultipleObjects(fn, count, handles, waitAll, milliseconds, wakeMask));
}

i32 WindowsServices::CallSystemParametersInfoA(Proc fn, u32 action, u32 parameter, void* value, u32 winIni) {
    return Noted(Machine().CallSystemParametersInfoA(fn, action, parameter, value, winIni));
}

i32 WindowsServices::CallInvalidateRect(Proc fn, Handle window, const RectL* rect, i32 erase) {
    return Noted(Machine().CallInvalidateRect(fn, window, rect, erase));
}

Handle WindowsServices::CallBeginPaint(Proc fn, Handle window, PaintStruct* paint) {
    return Noted(Machine().CallBeginPaint(fn, window, paint));
}

i32 WindowsServices::CallEndPaint(Proc fn, Handle window, const PaintStruct* paint) {
    return Noted(Machine().CallEndPaint(fn, window, paint));
}

i32 WindowsServices::CallDrawText(Proc fn, Handle dc, const void* text, i32 count, RectL* rect, u32 format) {
    return Noted(Machine().CallDrawText(fn, dc, text, count, rect, format));
}

i32 WindowsServices::CallFillRect(Proc fn, Handle dc, const RectL* rect, Handle brush) {
    return Noted(Machine().CallFillRect(fn, dc, rect, brush));
}

i32 WindowsServices::CallDestroyWindow(Proc fn, Handle window) {
    return Noted(Machine().CallDestroyWindow(fn, window));
}

Handle WindowsServices::CallGetStockObject(Proc fn, i32 object) {
    return Noted(Machine().CallGetStockObject(fn, object));
}

Handle WindowsServices::CallSelectObject(Proc fn, Handle dc, Handle object) {
    return Noted(Machine().CallSelectObject(fn, dc, object));
}

void WindowsServices::NoteWork(u32 crcBytes, u32 packedBytes, u32 unpackedBytes) {
    Machine().NoteWork(crcBytes, packedBytes, unpackedBytes);
}

void WindowsServices::EnterStage(u32 stage) { Machine().stage = stage; }

i32 WindowsServices::GetVersionExA(OsVersionInfoA* info) {
    return Noted(Machine().GetVersionExA(info));
}

// Here too 0 is success and anything else an error code. The opened key is handed back through
// result and is not what gets noted.
i32 WindowsServices::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                                   Handle* result) {
    return Noted(Machine().RegOpenKeyExA(key, subKey, options, desired, result));
}

// To learn the size first, call with null data and a dataSize, then again with a buffer of that
// size.
i32 WindowsServices::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                      u8* data, u32* dataSize) {
    return Noted(Machine().RegQueryValueExA(key, valueName, reserved, type, data, dataSize));
}

i32 WindowsServices::RegCloseKey(Handle key) { return Noted(Machine().RegCloseKey(key)); }

u32 WindowsServices::GetACP() { return Noted(Machine().GetACP()); }

// The result is a count of wide characters, not bytes, so a buffer for it needs twice as many
// bytes.
i32 WindowsServices::MultiByteToWideChar(u32 codePage, u32 flags, const char* text, i32 length,
                                         u16* wide, i32 wideLength) {
    return Noted(Machine().MultiByteToWideChar(codePage, flags, text, length, wide, wideLength));
}

i32 WindowsServices::WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide, i32 wideLength,
                                         char* text, i32 length, const char* defaultChar,
                                         i32* usedDefaultChar) {
    return Noted(Machine().WideCharToMultiByte(codePage, flags, wide, wideLength, text, length,
                                               defaultChar, usedDefaultChar));
}

i32 WindowsServices::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    return Noted(Machine().MessageBoxA(owner, text, caption, type));
}

// The noted value is an address on the computer running the simulation, so it can differ from run
// to run; null is noted as 0.
void* WindowsServices::HeapAlloc(u32 bytes) { return Noted(Machine().HeapAlloc(bytes)); }

// If this returns null, the old block is still allocated and still has to be freed. After a
// success only the returned pointer counts, even if the size shrank.
void* WindowsServices::HeapReAlloc(void* block, u32 bytes) {
    return Noted(Machine().HeapReAlloc(block, bytes));
}

// Nothing is returned, so nothing is noted. A null block is accepted and ignored.
void WindowsServices::HeapFree(void* block) { Machine().HeapFree(block); }

// When pages of an existing reservation are committed, the result is the address rounded down to
// its page, which can lie below the address passed in.
void* WindowsServices::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    return Noted(Machine().VirtualAlloc(address, size, allocationType, protect));
}

// Releasing needs the exact base of the reservation and size 0, otherwise the result is 0.
// Decommitting also takes an address inside it, and size 0 then means up to the end of the
// reservation.
i32 WindowsServices::VirtualFree(void* address, u32 size, u32 freeType) {
    return Noted(Machine().VirtualFree(address, size, freeType));
}

}  // namespace stub
