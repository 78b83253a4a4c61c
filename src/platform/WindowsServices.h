// The one seam between the stub and Windows. Every system service the stub
// uses is declared here, in Windows' shapes but in the project's own types,
// from the one table of its calls (WindowsCalls.inc).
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
    // Every call of the table, in Windows' calling convention.
#define STUB_WINDOWS_CALL(Result, Name, Parameters, Arguments) \
    static STUB_SERVICE Result Name Parameters;
#define STUB_WINDOWS_ENDING_CALL(Name, Parameters, Arguments) \
    [[noreturn]] static STUB_SERVICE void Name Parameters;
#define STUB_WINDOWS_BOUND_CALL(Result, Name, Parameters, Arguments) \
    static STUB_SERVICE Result Call##Name Parameters;
#include "platform/WindowsCalls.inc"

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
};

#undef STUB_SERVICE

// Calling a static member through an object is plain C++, so the logic
// writes Os().ReadFile(...) and the product compiles it to a direct call.
constexpr WindowsServices Os() { return {}; }

}  // namespace stub
