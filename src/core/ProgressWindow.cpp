// The progress window and its thread. Everything the window needs is bound
// at run time, most of it by the thread once its second has passed, so that
// a short run pays for nothing but the thread and its event. The thread
// allocates nothing: its texts live in the record below, and a window that
// cannot be made leaves the run as it is.
#include "core/ProgressWindow.h"

#include "core/Memory.h"
#include "core/StubCore.h"

namespace stub {

namespace {

// What a KiB of each kind of work costs, so that the bar moves at an even
// pace: checking the CRC block (about 350 MB/s, its read included), making
// installer bytes (about 190 MiB/s, the decoder's output and its pages) and
// taking packed bytes (about 17 MiB/s for data that does not compress), as
// bench/extract measures them under Wine.
constexpr u32 kCrcCost = 1, kUnpackedCost = 2, kPackedCost = 20;

// The functions, in the order of the names below.
enum Bound : u32 {
    kCreateEvent, kCreateThread, kSetEvent,
    kFindResource, kLoadResource, kSizeofResource,
    kRegisterClass, kCreateWindow, kDefWindowProc, kPeekMessage, kDispatchMessage, kDrawText,
    kMsgWait, kSystemParameters, kInvalidateRect, kBeginPaint, kEndPaint, kFillRect,
    kDestroyWindow,
    kGetStockObject, kSelectObject,
    kBoundCount
};

// Each name ends in a NUL, each list in an empty name. A name after a '*'
// is the module of the functions that follow; a '?' is the 'W' or 'A' of
// the calls that take text.
const char kMainNames[] = "*kernel32\0CreateEventA\0CreateThread\0SetEvent\0";
const char kWindowNames[] =
    "*kernel32\0FindResourceA\0LoadResource\0SizeofResource\0"
    "*user32.dll\0RegisterClass?\0CreateWindowEx?\0DefWindowProc?\0PeekMessage?\0"
    "DispatchMessage?\0DrawText?\0MsgWaitForMultipleObjects\0SystemParametersInfoA\0"
    "InvalidateRect\0BeginPaint\0EndPaint\0FillRect\0DestroyWindow\0"
    "*gdi32.dll\0GetStockObject\0SelectObject\0";

const char kDefaultLine[] = "Preparing to install...";
// One letter and NULs: the same name as 8-bit and as 16-bit text.
const u16 kClassName[2] = {'S', 0};

constexpr i32 kWidth = 420, kHeight = 112;  // the window's outer size
constexpr i32 kMargin = 16, kBarWidth = kWidth - 4 * kMargin;
constexpr u32 kRepaintMs = 100;
// The longest the main thread waits for the window to go: a thread that
// hangs in Windows' window code leaves the window, not the run.
constexpr u32 kEndWaitMs = 5000;

struct Progress {
    Proc fn[kBoundCount];
    Handle done;    // set once the run needs no window
    Handle thread;
    u32 crcKiB, total;
    volatile u32 permille;
    // The window thread's own from here on.
    bool wide;
    char path[kUtf8PathBufferSize];
    u16 widePath[261];
    // The caption and the line, as the ...W and as the ...A calls take them.
    u16 wideText[2][261];
    char narrowText[2][2 * 261];
};
Progress g_progress;

// The record by a pointer in a register, which the compiler cannot see
// through: the code then reaches its fields by short offsets from it rather
// than by absolute addresses, each of which costs four bytes and an entry in
// the relocation section.
__attribute__((always_inline)) inline Progress& Record() {
    Progress* p = &g_progress;
    asm("" : "+r"(p));
    return *p;
}

// The modules are loaded with the exe's own imports (user32 brings gdi32).
bool Bind(const char* names, Proc* fn, char suffix) {
    Handle module = 0;
    char name[32];
    for (; *names; names += TextLength(names) + 1) {
        u32 n = TextLength(names);
        CopyBytes(name, names, n + 1);
        if (name[n - 1] == '?') name[n - 1] = suffix;
        if (name[0] == '*')
            module = Os().GetModuleHandleA(name + 1);
        else if (!module || !(*fn++ = Os().GetProcAddress(module, name)))
            return false;
    }
    return true;
}

const void* Text(const Progress& p, int i) {
    return p.wide ? static_cast<const void*>(p.wideText[i]) : p.narrowText[i];
}

// The author's texts where the resource holds them; else the package's file
// name and the default line. A resource of another size, or a part that
// does not end in its field, is damaged: the defaults.
void LoadTexts(Progress& p) {
    Handle resource = Os().CallFindResourceA(p.fn[kFindResource], 0, kProgressResourceId, RtRcData);
    const u16* data = nullptr;
    if (resource &&
        Os().CallSizeofResource(p.fn[kSizeofResource], 0, resource) == kProgressResourceSize)
        data = static_cast<const u16*>(Os().CallLoadResource(p.fn[kLoadResource], 0, resource));
    for (int i = 0; i < 2; ++i) {
        u16* text = p.wideText[i];
        if (data) CopyBytes(text, data + i * kProgressField, kProgressField * 2);
        if (text[kProgressField - 1]) text[0] = 0;
    }
    if (!p.wideText[0][0]) {
        // Found in UTF-16, where no part of a character looks like a backslash.
        Os().GetModuleFileNameA(0, p.path, sizeof p.path);
        p.path[sizeof p.path - 1] = 0;
        if (!Os().MultiByteToWideChar(0, 0, p.path, -1, p.widePath, 261)) p.widePath[0] = 0;
        const u16* name = p.widePath;
        for (const u16* c = name; *c; ++c)
            if (*c == '\\') name = c + 1;
        CopyBytes(p.wideText[0], name, sizeof p.widePath - u32(name - p.widePath) * 2);
    }
    if (!p.wideText[1][0])
        for (u32 i = 0; (p.wideText[1][i] = u8(kDefaultLine[i])) != 0; ++i) {}
    // Windows 95, 98 and ME: text in the ANSI code page.
    if (!p.wide)
        for (int i = 0; i < 2; ++i)
            Os().WideCharToMultiByte(0, 0, p.wideText[i], -1, p.narrowText[i],
                                     sizeof p.narrowText[i], nullptr, nullptr);
}

// A status, not a dialog: no close button, and a close by keyboard
// (Alt+F4 comes as WM_CLOSE) is ignored, so the run goes on as it was.
iptr STUB_CALLBACK ProgressProcedure(Handle window, u32 message, uptr wParam, iptr lParam) {
    Progress& p = Record();
    if (message == WmClose) return 0;
    if (message != WmPaint)
        return Os().CallDefWindowProc(p.fn[kDefWindowProc], window, message, wParam, lParam);
    PaintStruct paint;
    Handle dc = Os().CallBeginPaint(p.fn[kBeginPaint], window, &paint);
    Os().CallSelectObject(p.fn[kSelectObject], dc,
                          Os().CallGetStockObject(p.fn[kGetStockObject], DefaultGuiFont));
    RectL r;
    r.left = kMargin;
    r.top = 14;
    r.right = kMargin + kBarWidth;
    r.bottom = 34;
    Os().CallDrawText(p.fn[kDrawText], dc, Text(p, 1), -1, &r, DtSingleLineEllipsisNoPrefix);
    r.top = 44;
    r.bottom = 60;
    r.right = kMargin + i32(p.permille * u32(kBarWidth) / 1000);
    Os().CallFillRect(p.fn[kFillRect], dc, &r, ColorHighlightBrush);
    r.left = r.right;
    r.right = kMargin + kBarWidth;
    Os().CallFillRect(p.fn[kFillRect], dc, &r, ColorBtnShadowBrush);
    Os().CallEndPaint(p.fn[kEndPaint], window, &paint);
    return 0;
}

u32 STUB_CALLBACK ProgressThread(void*) {
    Progress& p = Record();
    if (Os().WaitForSingleObject(p.done, kProgressDelayMs) != WaitTimeout) return 0;
    OsVersionInfoA version;
    version.dwOSVersionInfoSize = sizeof version;
    p.wide = !Os().GetVersionExA(&version) || version.dwPlatformId != VerPlatformWin32Windows;
    if (!Bind(kWindowNames, p.fn + kFindResource, p.wide ? 'W' : 'A')) return 0;
    LoadTexts(p);
    Handle instance = Os().GetModuleHandleA(nullptr);
    WindowClass windowClass = {};
    windowClass.procedure = ProgressProcedure;
    windowClass.instance = instance;
    windowClass.background = ColorWindowBrush;
    windowClass.className = kClassName;
    u16 atom = Os().CallRegisterClass(p.fn[kRegisterClass], &windowClass);
    if (!atom) return 0;
    // Centred in the primary monitor's work area, the taskbar left out.
    RectL area;
    if (!Os().CallSystemParametersInfoA(p.fn[kSystemParameters], SpiGetWorkArea, 0, &area, 0))
        return 0;
    Handle window = Os().CallCreateWindowEx(
        p.fn[kCreateWindow], WsExAppWindow, reinterpret_cast<const void*>(uptr(atom)),
        Text(p, 0),
        WsPopupCaptionVisible, area.left + (area.right - area.left - kWidth) / 2,
        area.top + (area.bottom - area.top - kHeight) / 2, kWidth, kHeight, 0, 0, instance,
        nullptr);
    if (!window) return 0;
    for (;;) {
        u32 woke = Os().CallMsgWaitForMultipleObjects(p.fn[kMsgWait], 1, &p.done, 0, kRepaintMs,
                                                      QsAllInput);
        if (woke == WaitTimeout)
            Os().CallInvalidateRect(p.fn[kInvalidateRect], window, nullptr, 0);
        else if (woke != WaitObject0 + 1)
            break;  // the run is done, or the wait failed
        WindowMessage message;
        while (Os().CallPeekMessage(p.fn[kPeekMessage], &message, 0, 0, 0, PmRemove))
            Os().CallDispatchMessage(p.fn[kDispatchMessage], &message);
    }
    Os().CallDestroyWindow(p.fn[kDestroyWindow], window);
    return 0;
}

// The work in cost units: crcKiB of the CRC block, then the decoder's.
u32 Units(u32 crcKiB, u32 packedBytes, u32 unpackedBytes) {
    return crcKiB * kCrcCost + (packedBytes >> 10) * kPackedCost +
           (unpackedBytes >> 10) * kUnpackedCost;
}

void Publish(u32 crcBytes, u32 packedBytes, u32 unpackedBytes) {
    Progress& p = Record();
    Os().NoteWork(crcBytes, packedBytes, unpackedBytes);
    u32 done = Units(packedBytes | unpackedBytes ? p.crcKiB : crcBytes >> 10, packedBytes,
                     unpackedBytes);
    // A thousandth of the total, rounded down, so that the bar ends full; a
    // total below 1000 units (a run of a few milliseconds) shows full at once.
    u32 scale = p.total / 1000;
    u32 permille = scale ? done / scale : 1000;
    if (permille > 1000) permille = 1000;
    // A total that grew (the sizes known only after the header) never
    // moves the bar back.
    if (permille > p.permille) p.permille = permille;
}

}  // namespace

void ResetProgressState() { FillZero(&g_progress, sizeof g_progress); }

u32 ProgressPermille() { return g_progress.permille; }

void BeginProgress(u32 crcBytes) {
#ifdef STUB_NO_PROGRESS_WINDOW
    // The benchmark's build without the window.
    return;
#endif
    Progress& p = Record();
    p.crcKiB = crcBytes >> 10;
    // Until the header tells the sizes, the block is taken as packed data
    // that does not compress.
    p.total = Units(p.crcKiB, crcBytes, crcBytes);
    if (HasSilentSwitch() || !BoxCanBeSeen() || !Bind(kMainNames, p.fn, 'A')) return;
    p.done = Os().CallCreateEventA(p.fn[kCreateEvent], nullptr, 1, 0, nullptr);
    if (!p.done) return;
    // Windows 95, 98 and ME want somewhere to write the thread's id.
    u32 id;
    p.thread = Os().CallCreateThread(p.fn[kCreateThread], nullptr, 0, ProgressThread, nullptr, 0,
                                     &id);
    if (!p.thread) {
        Os().CloseHandle(p.done);
        p.done = 0;
    }
}

void SetDecodeWork(u32 packedBytes, u32 unpackedBytes) {
    Progress& p = Record();
    p.total = Units(p.crcKiB, packedBytes, unpackedBytes);
}

void NoteCrcDone(u32 bytes) { Publish(bytes, 0, 0); }

void NoteDecodeDone(u32 packedBytes, u32 unpackedBytes) { Publish(0, packedBytes, unpackedBytes); }

void EndProgress() {
    Progress& p = Record();
    if (!p.thread) return;
    Os().CallSetEvent(p.fn[kSetEvent], p.done);
    Os().WaitForSingleObject(p.thread, kEndWaitMs);
    Os().CloseHandle(p.thread);
    Os().CloseHandle(p.done);
    p.thread = 0;
    p.done = 0;
}

}  // namespace stub
