// The one seam between the stub and Windows. Every system service the stub
// uses is declared here, in Windows' shapes but in the project's own types.
// A link-time seam, since a vtable and its relocations cost the product
// bytes: the product links the Win32 definitions, the host build those of
// the simulation, which forward to the machine a test installed.
// Nothing outside src/platform sees <windows.h>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stub {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// The product's services keep the Win32 calling convention (the callee
// pops the arguments), so that most of them compile to a single jump
// through the import table.
#if defined(_WIN32) && defined(__i386__)
#define STUB_SERVICE __attribute__((stdcall))
#else
#define STUB_SERVICE
#endif
// The same convention for the stub's functions that Windows calls.
#if defined(_WIN32) && defined(__i386__)
#define STUB_CALLBACK __attribute__((stdcall))
#else
#define STUB_CALLBACK
#endif

// Handles travel as plain integers; the Win32 layer converts them.
using Handle = std::uintptr_t;
// An address obtained from GetProcAddress; only the seam can call it.
using Proc = std::uintptr_t;
// A window message's two parameters and its result, pointer-sized.
using uptr = std::uintptr_t;
using iptr = std::intptr_t;

constexpr Handle InvalidHandleValue = ~Handle(0);

// Values as Windows defines them.
constexpr u32 GenericRead = 0x80000000u;
constexpr u32 GenericWrite = 0x40000000u;
constexpr u32 FileShareRead = 0x00000001u;
constexpr u32 FileShareWrite = 0x00000002u;
constexpr u32 WriteDac = 0x00040000u;
constexpr u32 FileFlagBackupSemantics = 0x02000000u;  // what opens a folder
constexpr u32 SeFileObject = 1;
constexpr u32 DaclSecurityInformation = 0x4;
constexpr u32 ProtectedDaclSecurityInformation = 0x80000000u;
constexpr u32 CreateNew = 1;
constexpr u32 CreateAlways = 2;
constexpr u32 OpenExisting = 3;
constexpr u32 FileAttributeNormal = 0x80;
constexpr u32 FileFlagOpenReparsePoint = 0x00200000u;
constexpr u32 FileBegin = 0;
constexpr u32 Infinite = 0xFFFFFFFFu;
constexpr u32 MbIconErrorOk = 0x10;  // MB_OK | MB_ICONERROR
constexpr u32 KeyRead = 0x20019;
constexpr Handle HkeyLocalMachine = 0x80000002u;  // mapped by the Win32 layer
constexpr u32 VerPlatformWin32Nt = 2;
constexpr u32 VerPlatformWin32Windows = 1;
constexpr u32 SeeMaskNoCloseProcess = 0x40;
constexpr u32 SeeMaskFlagNoUi = 0x400;
constexpr i32 SwShow = 5;
constexpr u32 UniversalNameInfoLevel = 1;
constexpr u32 NoError = 0;
constexpr u32 LoadLibrarySearchSystem32 = 0x800;
constexpr u32 MemCommit = 0x1000;
constexpr u32 MemReserve = 0x2000;
constexpr u32 MemDecommit = 0x4000;
constexpr u32 MemRelease = 0x8000;
constexpr u32 PageNoAccess = 0x01;
constexpr u32 PageReadWrite = 0x04;
constexpr u32 PageReadOnly = 0x02;
constexpr u32 FileMapRead = 0x0004;
constexpr u32 StatusNoMemory = 0xC0000017u;
constexpr u32 WaitObject0 = 0;
constexpr i32 UoiFlags = 1;      // GetUserObjectInformationA: USEROBJECTFLAGS
constexpr u32 WsfVisible = 0x1;  // USEROBJECTFLAGS.dwFlags: a station a person can see
constexpr u32 WaitTimeout = 258;
// The progress window's.
constexpr u32 WmPaint = 0x000F;
constexpr u32 WmClose = 0x0010;
constexpr u32 WmSysCommand = 0x0112;
constexpr uptr ScClose = 0xF060;
constexpr u32 PmRemove = 1;
// QS_ALLINPUT as Windows 95 and 2000 know it: the raw-input bit of later
// headers makes their MsgWaitForMultipleObjects fail.
constexpr u32 QsAllInput = 0x00FF;
constexpr u32 SpiGetWorkArea = 48;
constexpr u32 WsPopupCaptionVisible = 0x80000000u | 0x00C00000u | 0x10000000u;
constexpr u32 WsExAppWindow = 0x00040000u;
constexpr i32 DefaultGuiFont = 17;          // GetStockObject
constexpr Handle ColorWindowBrush = 5 + 1;  // COLOR_WINDOW + 1: a system colour as a brush
constexpr Handle ColorHighlightBrush = 13 + 1;
constexpr Handle ColorBtnShadowBrush = 16 + 1;
constexpr u32 DtSingleLineEllipsisNoPrefix = 0x20 | 0x8000 | 0x800;
constexpr Handle RtRcData = 10;

// USEROBJECTFLAGS: 12 bytes.
struct UserObjectFlags {
    i32 fInherit;
    i32 fReserved;
    u32 dwFlags;
};

struct RectL {
    i32 left, top, right, bottom;
};

// WNDCLASSA and WNDCLASSW alike: the class name is the one field that
// differs, a pointer to 8- or 16-bit text.
// What Windows calls in the stub: a thread's start and a window's procedure.
using ThreadStart = u32(STUB_SERVICE*)(void* parameter);
using WindowProcedure = iptr(STUB_SERVICE*)(Handle window, u32 message, uptr wParam, iptr lParam);
struct WindowClass {
    u32 style;
    WindowProcedure procedure;
    i32 classExtra, windowExtra;
    Handle instance, icon, cursor, background;
    const void* menuName;
    const void* className;
};
struct WindowMessage {  // MSG
    Handle window;
    u32 message;
    uptr wParam;
    iptr lParam;
    u32 time;
    i32 x, y;
};
struct PaintStruct {  // PAINTSTRUCT
    Handle dc;
    i32 erase;
    RectL paint;
    i32 restore, incUpdate;
    u8 reserved[32];
};

// OSVERSIONINFOA: 148 bytes.
struct OsVersionInfoA {
    u32 dwOSVersionInfoSize;
    u32 dwMajorVersion;
    u32 dwMinorVersion;
    u32 dwBuildNumber;
    u32 dwPlatformId;
    char szCSDVersion[128];
};
static_assert(sizeof(OsVersionInfoA) == 148, "OSVERSIONINFOA is 148 bytes");

// OSVERSIONINFOEXA: 156 bytes, the record above followed by these fields.
struct OsVersionInfoExA {
    OsVersionInfoA base;
    u16 wServicePackMajor;
    u16 wServicePackMinor;
    u16 wSuiteMask;
    u8 wProductType;
    u8 wReserved;
};
static_assert(sizeof(OsVersionInfoExA) == 156, "OSVERSIONINFOEXA is 156 bytes");
static_assert(offsetof(OsVersionInfoExA, wServicePackMajor) == 148, "layout");

// BY_HANDLE_FILE_INFORMATION: 52 bytes; a file is its volume and its index.
struct ByHandleFileInformation {
    u32 dwFileAttributes;
    u32 ftCreationTime[2], ftLastAccessTime[2], ftLastWriteTime[2];
    u32 dwVolumeSerialNumber;
    u32 nFileSizeHigh, nFileSizeLow;
    u32 nNumberOfLinks;
    u32 nFileIndexHigh, nFileIndexLow;
};
static_assert(sizeof(ByHandleFileInformation) == 52, "BY_HANDLE_FILE_INFORMATION is 52 bytes");

// WIN32_FIND_DATAA: the stub reads its cFileName alone.
struct FindDataA {
    u8 bytes[320];
};
constexpr u32 kFindDataNameOffset = 44;

// SECURITY_ATTRIBUTES, as Windows gets it from the product: 12 bytes.
struct SecurityAttributes {
    u32 nLength;
    const void* lpSecurityDescriptor;
    i32 bInheritHandle;
};
constexpr u32 SecurityAttributesSize = 12;

// STARTUPINFOA, PROCESS_INFORMATION and SHELLEXECUTEINFOA, field for field.
// With 32-bit pointers they are 68, 16 and 60 bytes; the Win32 layer checks it.
struct StartupInfoA {
    u32 cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    u32 dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars;
    u32 dwFillAttribute;
    u32 dwFlags;
    u16 wShowWindow;
    u16 cbReserved2;
    u8* lpReserved2;
    Handle hStdInput, hStdOutput, hStdError;
};

struct ProcessInformation {
    Handle hProcess;
    Handle hThread;
    u32 dwProcessId;
    u32 dwThreadId;
};

struct ShellExecuteInfoA {
    u32 cbSize;
    u32 fMask;
    Handle hwnd;
    const char* lpVerb;
    const char* lpFile;
    const char* lpParameters;
    const char* lpDirectory;
    i32 nShow;
    Handle hInstApp;
    void* lpIDList;
    const char* lpClass;
    Handle hkeyClass;
    u32 dwHotKey;
    Handle hIconOrMonitor;
    Handle hProcess;
};

// The sizes that Windows gets told, fixed by the 32-bit ABI of the product.
constexpr u32 StartupInfoSize = 68;
constexpr u32 ShellExecuteInfoSize = 60;


class WindowsServices {
public:
    // Files.
    static STUB_SERVICE Handle CreateFileA(const char* name, u32 access, u32 share, void* security,
                                           u32 disposition, u32 flagsAndAttributes,
                                           Handle templateFile);
    static STUB_SERVICE u32 SetFilePointer(Handle file, i32 distance, i32* distanceHigh,
                                           u32 method);
    static STUB_SERVICE i32 ReadFile(Handle file, void* buffer, u32 toRead, u32* read,
                                     void* overlapped);
    static STUB_SERVICE u32 GetFileSize(Handle file, u32* sizeHigh);
    static STUB_SERVICE i32 WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                                      void* overlapped);
    static STUB_SERVICE i32 CloseHandle(Handle object);
    static STUB_SERVICE i32 DeleteFileA(const char* name);
    static STUB_SERVICE Handle FindFirstFileA(const char* name, FindDataA* data);
    static STUB_SERVICE i32 FindNextFileA(Handle find, FindDataA* data);
    static STUB_SERVICE i32 FindClose(Handle find);
    static STUB_SERVICE i32 CreateDirectoryA(const char* name, SecurityAttributes* security);
    static STUB_SERVICE i32 RemoveDirectoryA(const char* name);
    static STUB_SERVICE u32 GetTempPathA(u32 bufferLength, char* buffer);
    static STUB_SERVICE i32 GetFileInformationByHandle(Handle file, ByHandleFileInformation* info);
    // A view of a file, to ask whether it is the file of the running image.
    static STUB_SERVICE Handle CreateFileMappingA(Handle file, void* security, u32 protect,
                                                  u32 maximumSizeHigh, u32 maximumSizeLow,
                                                  const char* name);
    static STUB_SERVICE void* MapViewOfFile(Handle mapping, u32 access, u32 offsetHigh,
                                            u32 offsetLow, u32 bytes);
    static STUB_SERVICE i32 UnmapViewOfFile(const void* view);

    // Processes and modules.
    static STUB_SERVICE u32 GetModuleFileNameA(Handle module, char* buffer, u32 size);
    static STUB_SERVICE const char* GetCommandLineA();
    static STUB_SERVICE const char* CharNextA(const char* p);
    static STUB_SERVICE i32 CreateProcessA(const char* applicationName, char* commandLine,
                                           void* processAttributes, void* threadAttributes,
                                           i32 inheritHandles, u32 creationFlags, void* environment,
                                           const char* currentDirectory, StartupInfoA* startupInfo,
                                           ProcessInformation* processInformation);
    static STUB_SERVICE u32 WaitForSingleObject(Handle object, u32 milliseconds);
    static STUB_SERVICE i32 GetExitCodeProcess(Handle process, u32* exitCode);
    static STUB_SERVICE u32 GetCurrentProcessId();
    static STUB_SERVICE u32 GetLastError();
    static STUB_SERVICE u32 GetTickCount();
    static STUB_SERVICE Handle GetModuleHandleA(const char* moduleName);
    static STUB_SERVICE Handle LoadLibraryA(const char* fileName);
    static STUB_SERVICE u32 GetSystemDirectoryA(char* buffer, u32 size);
    static STUB_SERVICE Proc GetProcAddress(Handle module, const char* procName);
    static STUB_SERVICE Handle GetCurrentProcess();
    [[noreturn]] static STUB_SERVICE void ExitProcess(u32 exitCode);
    [[noreturn]] static STUB_SERVICE void TerminateProcess(Handle process, u32 exitCode);

    // Functions bound at run time: the address comes from GetProcAddress.
    static STUB_SERVICE i32 CallSetDefaultDllDirectories(Proc fn, u32 flags);
    static STUB_SERVICE i32 CallIsWow64Process(Proc fn, Handle process, i32* wow64);
    // The security calls serve only the administrator check from Vista on;
    // bound late, so that the exe loads where advapi32 lacks them.
    static STUB_SERVICE i32 CallAllocateAndInitializeSid(Proc fn, const u8 authority[6],
                                                         u8 subAuthorityCount, u32 s0, u32 s1,
                                                         u32 s2, u32 s3, u32 s4, u32 s5, u32 s6,
                                                         u32 s7, void** sid);
    static STUB_SERVICE i32 CallCheckTokenMembership(Proc fn, Handle token, void* sid,
                                                     i32* isMember);
    static STUB_SERVICE void* CallFreeSid(Proc fn, void* sid);
    // Windows 11, and Windows 10 with the 2025 updates: for SYSTEM a folder
    // that only SYSTEM and administrators can write to.
    static STUB_SERVICE u32 CallGetTempPath2A(Proc fn, u32 bufferLength, char* buffer);
    static STUB_SERVICE u32 CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel,
                                                      void* buffer, u32* bufferSize);
    static STUB_SERVICE i32 CallShellExecuteExA(Proc fn, ShellExecuteInfoA* info);
    // Whether a box can be seen: user32's window-station calls and kernel32's
    // session query, which Windows 95, 98 and ME lack.
    static STUB_SERVICE Handle CallGetProcessWindowStation(Proc fn);
    static STUB_SERVICE i32 CallGetUserObjectInformationA(Proc fn, Handle object, i32 index,
                                                          void* info, u32 length, u32* needed);
    static STUB_SERVICE i32 CallProcessIdToSessionId(Proc fn, u32 processId, u32* sessionId);
    // advapi32's RtlGenRandom, exported as SystemFunction036 (Windows XP on).
    static STUB_SERVICE i32 CallRtlGenRandom(Proc fn, void* buffer, u32 length);
    // advapi32's, on the folder's handle: an error code, 0 on success.
    static STUB_SERVICE u32 CallSetSecurityInfo(Proc fn, Handle object, u32 objectType,
                                                u32 securityInfo, void* owner, void* group,
                                                const void* dacl, void* sacl);
    // ntdll's: whether two addresses are views of one file (an NTSTATUS).
    static STUB_SERVICE u32 CallNtAreMappedFilesTheSame(Proc fn, const void* a, const void* b);

    // The progress window's, all bound at run time, so that no run that ends
    // within a second pays for them: kernel32's thread, event and resource
    // calls, user32's window calls, gdi32's font. The calls that take text
    // are given the ...W function on Windows NT and later and the ...A one on
    // Windows 95, 98 and ME, whose text is then 8-bit.
    static STUB_SERVICE Handle CallCreateThread(Proc fn, void* security, u32 stackSize,
                                                ThreadStart start, void* parameter, u32 flags,
                                                u32* threadId);
    static STUB_SERVICE Handle CallCreateEventA(Proc fn, void* security, i32 manualReset,
                                                i32 initialState, const char* name);
    static STUB_SERVICE i32 CallSetEvent(Proc fn, Handle event);
    static STUB_SERVICE Handle CallFindResourceA(Proc fn, Handle module, Handle name, Handle type);
    static STUB_SERVICE const void* CallLoadResource(Proc fn, Handle module, Handle resource);
    static STUB_SERVICE u32 CallSizeofResource(Proc fn, Handle module, Handle resource);
    static STUB_SERVICE u16 CallRegisterClass(Proc fn, const WindowClass* windowClass);
    static STUB_SERVICE Handle CallCreateWindowEx(Proc fn, u32 exStyle, const void* className,
                                                  const void* caption, u32 style, i32 x, i32 y,
                                                  i32 width, i32 height, Handle parent,
                                                  Handle menu, Handle instance, void* parameter);
    static STUB_SERVICE iptr CallDefWindowProc(Proc fn, Handle window, u32 message, uptr wParam,
                                               iptr lParam);
    static STUB_SERVICE i32 CallPeekMessage(Proc fn, WindowMessage* message, Handle window,
                                            u32 first, u32 last, u32 remove);
    static STUB_SERVICE iptr CallDispatchMessage(Proc fn, const WindowMessage* message);
    static STUB_SERVICE u32 CallMsgWaitForMultipleObjects(Proc fn, u32 count, const Handle* handles,
                                                          i32 waitAll, u32 milliseconds,
                                                          u32 wakeMask);
    static STUB_SERVICE i32 CallSystemParametersInfoA(Proc fn, u32 action, u32 parameter,
                                                      void* value, u32 winIni);
    static STUB_SERVICE i32 CallInvalidateRect(Proc fn, Handle window, const RectL* rect,
                                               i32 erase);
    static STUB_SERVICE Handle CallBeginPaint(Proc fn, Handle window, PaintStruct* paint);
    static STUB_SERVICE i32 CallEndPaint(Proc fn, Handle window, const PaintStruct* paint);
    static STUB_SERVICE i32 CallDrawText(Proc fn, Handle dc, const void* text, i32 count,
                                         RectL* rect, u32 format);
    static STUB_SERVICE i32 CallFillRect(Proc fn, Handle dc, const RectL* rect, Handle brush);
    static STUB_SERVICE i32 CallDestroyWindow(Proc fn, Handle window);
    static STUB_SERVICE Handle CallGetStockObject(Proc fn, i32 object);
    static STUB_SERVICE Handle CallSelectObject(Proc fn, Handle dc, Handle object);

    // How far the run has got: bytes of the CRC block checked, packed bytes
    // taken by the decoder and installer bytes made. No call on Windows, where
    // the progress window reads it from memory; the simulation's clock runs
    // on it. EnterStage: the stage the run enters (RunStage, core/StubCore.h),
    // before the stage's first call; no call on Windows either, and the
    // simulation marks every call it records with it, so that whoever reads
    // the records knows each call's stage instead of guessing it.
#ifdef STUB_WIN32_LAYER
    static void NoteWork(u32, u32, u32) {}
    static void EnterStage(u32) {}
#else
    static void NoteWork(u32 crcBytes, u32 packedBytes, u32 unpackedBytes);
    static void EnterStage(u32 stage);
#endif

    // System information.
    static STUB_SERVICE i32 GetVersionExA(OsVersionInfoA* info);
    static STUB_SERVICE i32 RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                                          Handle* result);
    static STUB_SERVICE i32 RegQueryValueExA(Handle key, const char* valueName, u32* reserved,
                                             u32* type, u8* data, u32* dataSize);
    static STUB_SERVICE i32 RegCloseKey(Handle key);

    // Text and display.
    static STUB_SERVICE u32 GetACP();
    static STUB_SERVICE i32 MultiByteToWideChar(u32 codePage, u32 flags, const char* text,
                                                i32 length, u16* wide, i32 wideLength);
    static STUB_SERVICE i32 WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide,
                                                i32 wideLength, char* text, i32 length,
                                                const char* defaultChar, i32* usedDefaultChar);
    static STUB_SERVICE i32 MessageBoxA(Handle owner, const char* text, const char* caption,
                                        u32 type);

    // Memory: the process heap and reserved address space.
    static STUB_SERVICE void* HeapAlloc(u32 bytes);
    static STUB_SERVICE void* HeapReAlloc(void* block, u32 bytes);
    static STUB_SERVICE void HeapFree(void* block);
    static STUB_SERVICE void* VirtualAlloc(void* address, u32 size, u32 allocationType,
                                           u32 protect);
    static STUB_SERVICE i32 VirtualFree(void* address, u32 size, u32 freeType);
};

#undef STUB_SERVICE

// Calling a static member through an object is plain C++, so the logic
// writes Os().ReadFile(...) and the product compiles it to a direct call.
constexpr WindowsServices Os() { return {}; }

}  // namespace stub
