// The real Windows behind the seam, linked only into the product: each
// service forwards to the ANSI Win32 entry point of the same name. The
// seam's records are laid out like the Windows ones and are passed through
// by address; the checks below stop the build if a header or the ABI ever
// disagrees.
#include "platform/WindowsServices.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <type_traits>

namespace stub {

static_assert(sizeof(OSVERSIONINFOA) == sizeof(OsVersionInfoA) && sizeof(OsVersionInfoA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == sizeof(OsVersionInfoExA) &&
              sizeof(OsVersionInfoExA) == 156);
static_assert(offsetof(OSVERSIONINFOA, szCSDVersion) == offsetof(OsVersionInfoA, szCSDVersion));
static_assert(offsetof(OSVERSIONINFOEXA, wProductType) ==
              offsetof(OsVersionInfoExA, wProductType));
static_assert(sizeof(STARTUPINFOA) == sizeof(StartupInfoA) && sizeof(StartupInfoA) == 68 &&
              StartupInfoSize == 68);
static_assert(offsetof(STARTUPINFOA, wShowWindow) == offsetof(StartupInfoA, wShowWindow));
static_assert(offsetof(STARTUPINFOA, hStdError) == offsetof(StartupInfoA, hStdError));
static_assert(sizeof(PROCESS_INFORMATION) == sizeof(ProcessInformation) &&
              sizeof(ProcessInformation) == 16);
static_assert(sizeof(SHELLEXECUTEINFOA) == sizeof(ShellExecuteInfoA) &&
              sizeof(ShellExecuteInfoA) == 60 && ShellExecuteInfoSize == 60);
static_assert(offsetof(SHELLEXECUTEINFOA, nShow) == offsetof(ShellExecuteInfoA, nShow));
static_assert(offsetof(SHELLEXECUTEINFOA, hProcess) == offsetof(ShellExecuteInfoA, hProcess));
static_assert(sizeof(WIN32_FIND_DATAA) == sizeof(FindDataA) && sizeof(FindDataA) == 320);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == sizeof(ByHandleFileInformation));
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) ==
              offsetof(ByHandleFileInformation, dwVolumeSerialNumber));
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) ==
              offsetof(ByHandleFileInformation, nFileIndexLow));
static_assert(PAGE_READONLY == PageReadOnly && FILE_MAP_READ == FileMapRead);
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == kFindDataNameOffset);
static_assert(sizeof(SECURITY_ATTRIBUTES) == sizeof(SecurityAttributes) &&
              sizeof(SecurityAttributes) == SecurityAttributesSize);
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) ==
              offsetof(SecurityAttributes, lpSecurityDescriptor));
static_assert(FILE_SHARE_WRITE == FileShareWrite && WRITE_DAC == WriteDac &&
              FILE_FLAG_BACKUP_SEMANTICS == FileFlagBackupSemantics &&
              DACL_SECURITY_INFORMATION == DaclSecurityInformation &&
              PROTECTED_DACL_SECURITY_INFORMATION == ProtectedDaclSecurityInformation);
// The progress window's records, field for field.
static_assert(sizeof(WNDCLASSW) == sizeof(WindowClass) && sizeof(WNDCLASSA) == sizeof(WindowClass) &&
              offsetof(WNDCLASSW, lpszClassName) == offsetof(WindowClass, className) &&
              offsetof(WNDCLASSW, hbrBackground) == offsetof(WindowClass, background));
static_assert(sizeof(MSG) == sizeof(WindowMessage) && offsetof(MSG, lParam) == offsetof(WindowMessage, lParam));
static_assert(sizeof(PAINTSTRUCT) == sizeof(PaintStruct) && sizeof(RECT) == sizeof(RectL) &&
              offsetof(PAINTSTRUCT, rcPaint) == offsetof(PaintStruct, paint));
static_assert(WM_PAINT == WmPaint && WM_CLOSE == WmClose && WM_SYSCOMMAND == WmSysCommand &&
              SC_CLOSE == ScClose && PM_REMOVE == PmRemove &&
              (QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT |
               QS_SENDMESSAGE | QS_HOTKEY) ==
                  QsAllInput &&
              SPI_GETWORKAREA == SpiGetWorkArea && WAIT_TIMEOUT == WaitTimeout);
static_assert((WS_POPUP | WS_CAPTION | WS_VISIBLE) == WsPopupCaptionVisible &&
              WS_EX_APPWINDOW == WsExAppWindow && DEFAULT_GUI_FONT == DefaultGuiFont);
static_assert(COLOR_WINDOW + 1 == ColorWindowBrush && COLOR_HIGHLIGHT + 1 == ColorHighlightBrush &&
              COLOR_BTNSHADOW + 1 == ColorBtnShadowBrush);
static_assert((DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX) == DtSingleLineEllipsisNoPrefix);
// Out-parameters are passed through as they are, so Windows writes exactly
// what it would write (or nothing) into the caller's variables.
static_assert(sizeof(DWORD) == sizeof(u32) && sizeof(LONG) == sizeof(i32) &&
              sizeof(BOOL) == sizeof(i32) && sizeof(WCHAR) == sizeof(u16));
static_assert(sizeof(HANDLE) == sizeof(Handle) && sizeof(FARPROC) == sizeof(Proc));
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);
static_assert(sizeof(USEROBJECTFLAGS) == sizeof(UserObjectFlags) && sizeof(UserObjectFlags) == 12);
static_assert(offsetof(USEROBJECTFLAGS, dwFlags) == offsetof(UserObjectFlags, dwFlags));
static_assert(UOI_FLAGS == UoiFlags && WSF_VISIBLE == WsfVisible && WAIT_OBJECT_0 == WaitObject0);
// A service with the API's own convention and arguments is one jump into the
// import table; the product's size depends on the seam declaring it so.
static_assert(std::is_same_v<decltype(&WindowsServices::ReadFile),
                             i32(WINAPI*)(Handle, void*, u32, u32*, void*)>);

namespace {

template <class T>
T Native(Handle h) { return reinterpret_cast<T>(h); }

Handle FromNative(const void* h) { return reinterpret_cast<Handle>(h); }

// The seam names the predefined key by its value; a 64-bit build would need
// the sign-extended form that only the header knows.
HKEY NativeKey(Handle key) {
    return key == HkeyLocalMachine ? HKEY_LOCAL_MACHINE : Native<HKEY>(key);
}

template <class F>
F Bound(Proc fn) { return reinterpret_cast<F>(fn); }

}  // namespace

// ---- Files -------------------------------------------------------------------

Handle WindowsServices::CreateFileA(const char* name, u32 access, u32 share, void* security,
                                    u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    return FromNative(::CreateFileA(name, access, share,
                                    static_cast<LPSECURITY_ATTRIBUTES>(security), disposition,
                                    flagsAndAttributes, Native<HANDLE>(templateFile)));
}

u32 WindowsServices::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    return ::SetFilePointer(Native<HANDLE>(file), distance, reinterpret_cast<PLONG>(distanceHigh),
                            method);
}

i32 WindowsServices::ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) {
    return ::ReadFile(Native<HANDLE>(file), buffer, toRead, reinterpret_cast<LPDWORD>(read),
                      static_cast<LPOVERLAPPED>(overlapped));
}

u32 WindowsServices::GetFileSize(Handle file, u32* sizeHigh) {
    return ::GetFileSize(Native<HANDLE>(file), reinterpret_cast<LPDWORD>(sizeHigh));
}

i32 WindowsServices::WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                               void* overlapped) {
    return ::WriteFile(Native<HANDLE>(file), buffer, toWrite, reinterpret_cast<LPDWORD>(written),
                       static_cast<LPOVERLAPPED>(overlapped));
}

i32 WindowsServices::CloseHandle(Handle object) { return ::CloseHandle(Native<HANDLE>(object)); }

i32 WindowsServices::DeleteFileA(const char* name) { return ::DeleteFileA(name); }

Handle WindowsServices::FindFirstFileA(const char* name, FindDataA* data) {
    return FromNative(::FindFirstFileA(name, reinterpret_cast<LPWIN32_FIND_DATAA>(data)));
}

i32 WindowsServices::FindNextFileA(Handle find, FindDataA* data) {
    return ::FindNextFileA(Native<HANDLE>(find), reinterpret_cast<LPWIN32_FIND_DATAA>(data));
}

i32 WindowsServices::FindClose(Handle find) { return ::FindClose(Native<HANDLE>(find)); }

i32 WindowsServices::CreateDirectoryA(const char* name, SecurityAttributes* security) {
    return ::CreateDirectoryA(name, reinterpret_cast<LPSECURITY_ATTRIBUTES>(security));
}

i32 WindowsServices::RemoveDirectoryA(const char* name) { return ::RemoveDirectoryA(name); }

u32 WindowsServices::GetTempPathA(u32 bufferLength, char* buffer) {
    return ::GetTempPathA(bufferLength, buffer);
}

i32 WindowsServices::GetFileInformationByHandle(Handle file, ByHandleFileInformation* info) {
    return ::GetFileInformationByHandle(Native<HANDLE>(file),
                                        reinterpret_cast<LPBY_HANDLE_FILE_INFORMATION>(info));
}

Handle WindowsServices::CreateFileMappingA(Handle file, void* security, u32 protect,
                                           u32 maximumSizeHigh, u32 maximumSizeLow,
                                           const char* name) {
    return FromNative(::CreateFileMappingA(Native<HANDLE>(file),
                                           static_cast<LPSECURITY_ATTRIBUTES>(security), protect,
                                           maximumSizeHigh, maximumSizeLow, name));
}

void* WindowsServices::MapViewOfFile(Handle mapping, u32 access, u32 offsetHigh, u32 offsetLow,
                                     u32 bytes) {
    return ::MapViewOfFile(Native<HANDLE>(mapping), access, offsetHigh, offsetLow, bytes);
}

i32 WindowsServices::UnmapViewOfFile(const void* view) { return ::UnmapViewOfFile(view); }

// ---- Processes and modules ---------------------------------------------------

u32 WindowsServices::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    return ::GetModuleFileNameA(Native<HMODULE>(module), buffer, size);
}

const char* WindowsServices::GetCommandLineA() { return ::GetCommandLineA(); }

const char* WindowsServices::CharNextA(const char* p) { return ::CharNextA(p); }

i32 WindowsServices::CreateProcessA(const char* applicationName, char* commandLine,
                                    void* processAttributes, void* threadAttributes,
                                    i32 inheritHandles, u32 creationFlags, void* environment,
                                    const char* currentDirectory, StartupInfoA* startupInfo,
                                    ProcessInformation* processInformation) {
    return ::CreateProcessA(applicationName, commandLine,
                            static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
                            static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                            creationFlags, environment, currentDirectory,
                            reinterpret_cast<LPSTARTUPINFOA>(startupInfo),
                            reinterpret_cast<LPPROCESS_INFORMATION>(processInformation));
}

u32 WindowsServices::WaitForSingleObject(Handle object, u32 milliseconds) {
    return ::WaitForSingleObject(Native<HANDLE>(object), milliseconds);
}

i32 WindowsServices::GetExitCodeProcess(Handle process, u32* exitCode) {
    return ::GetExitCodeProcess(Native<HANDLE>(process), reinterpret_cast<LPDWORD>(exitCode));
}

u32 WindowsServices::GetCurrentProcessId() { return ::GetCurrentProcessId(); }

u32 WindowsServices::GetLastError() { return ::GetLastError(); }

u32 WindowsServices::GetTickCount() { return ::GetTickCount(); }

Handle WindowsServices::GetModuleHandleA(const char* moduleName) {
    return FromNative(::GetModuleHandleA(moduleName));
}

Handle WindowsServices::LoadLibraryA(const char* fileName) {
    return FromNative(::LoadLibraryA(fileName));
}

u32 WindowsServices::GetSystemDirectoryA(char* buffer, u32 size) {
    return ::GetSystemDirectoryA(buffer, size);
}

Proc WindowsServices::GetProcAddress(Handle module, const char* procName) {
    return reinterpret_cast<Proc>(::GetProcAddress(Native<HMODULE>(module), procName));
}

Handle WindowsServices::GetCurrentProcess() { return FromNative(::GetCurrentProcess()); }

void WindowsServices::ExitProcess(u32 exitCode) { ::ExitProcess(exitCode); }

void WindowsServices::TerminateProcess(Handle process, u32 exitCode) {
    ::TerminateProcess(Native<HANDLE>(process), exitCode);
    // Only a handle to this very process makes the call not return.
    ::ExitProcess(exitCode);
}

// ---- Functions bound at run time ---------------------------------------------

// A bound function is called with the API's own stdcall convention and its
// address as an extra first argument. The seam's function puts the return
// address into that argument's slot and jumps to the bound function, which
// finds its arguments where it expects them and, popping them on return,
// pops that slot too: six bytes for all the bound calls, whatever their arguments.
// The seam's records match the Windows ones (checked above), and every
// argument is a 4-byte slot on the 32-bit stack.
static_assert(sizeof(void*) == 4, "the bound calls' jump is 32-bit code");
extern "C" __attribute__((naked)) void stub_bound_call() {
    __asm__("popl %eax\n\txchgl %eax, (%esp)\n\tjmpl *%eax");
}
// Each bound call is that one jump under its own name, whatever its types.
#pragma GCC diagnostic ignored "-Wattribute-alias"
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#define STUB_BOUND_CALL __attribute__((alias("stub_bound_call")))

// The table's bound calls; CallCheckTokenMembership has a file of its own
// (Win32TokenMembership.cpp), which the end-to-end tests' second build
// replaces with a test double.
#define STUB_WINDOWS_CALL(Result, Name, Parameters, Arguments)
#define STUB_WINDOWS_ENDING_CALL(Name, Parameters, Arguments)
#define STUB_WINDOWS_BOUND_CALL(Result, Name, Parameters, Arguments) \
    STUB_BOUND_CALL Result WindowsServices::Call##Name Parameters;
#define STUB_WINDOWS_BOUND_CALL_OF_ITS_OWN(Result, Name, Parameters, Arguments)
#include "platform/WindowsCalls.inc"

// ---- System information ------------------------------------------------------

i32 WindowsServices::GetVersionExA(OsVersionInfoA* info) {
    // The caller's dwOSVersionInfoSize says whether the record is the 148- or
    // the 156-byte one; both start with the same fields.
    return ::GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(info));
}

i32 WindowsServices::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                                   Handle* result) {
    HKEY opened = nullptr;
    const LONG status = ::RegOpenKeyExA(NativeKey(key), subKey, options, desired, &opened);
    *result = FromNative(opened);
    return status;
}

i32 WindowsServices::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                      u8* data, u32* dataSize) {
    return ::RegQueryValueExA(NativeKey(key), valueName, reinterpret_cast<LPDWORD>(reserved),
                              reinterpret_cast<LPDWORD>(type), data,
                              reinterpret_cast<LPDWORD>(dataSize));
}

i32 WindowsServices::RegCloseKey(Handle key) { return ::RegCloseKey(NativeKey(key)); }

// ---- Text and display --------------------------------------------------------

u32 WindowsServices::GetACP() { return ::GetACP(); }

i32 WindowsServices::MultiByteToWideChar(u32 codePage, u32 flags, const char* text, i32 length,
                                         u16* wide, i32 wideLength) {
    return ::MultiByteToWideChar(codePage, flags, text, length, reinterpret_cast<LPWSTR>(wide),
                                 wideLength);
}

i32 WindowsServices::WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide, i32 wideLength,
                                         char* text, i32 length, const char* defaultChar,
                                         i32* usedDefaultChar) {
    return ::WideCharToMultiByte(codePage, flags, reinterpret_cast<LPCWSTR>(wide), wideLength,
                                 text, length, defaultChar,
                                 reinterpret_cast<LPBOOL>(usedDefaultChar));
}

i32 WindowsServices::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    return ::MessageBoxA(Native<HWND>(owner), text, caption, type);
}

// ---- Memory ------------------------------------------------------------------

void* WindowsServices::HeapAlloc(u32 bytes) { return ::HeapAlloc(::GetProcessHeap(), 0, bytes); }

void* WindowsServices::HeapReAlloc(void* block, u32 bytes) {
    // HeapReAlloc of no block fails instead of allocating, unlike realloc.
    if (block == nullptr) return HeapAlloc(bytes);
    return ::HeapReAlloc(::GetProcessHeap(), 0, block, bytes);
}

void WindowsServices::HeapFree(void* block) {
    // Freeing no block is undefined for HeapFree.
    if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

void* WindowsServices::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    return ::VirtualAlloc(address, size, allocationType, protect);
}

i32 WindowsServices::VirtualFree(void* address, u32 size, u32 freeType) {
    return ::VirtualFree(address, size, freeType);
}

}  // namespace stub
