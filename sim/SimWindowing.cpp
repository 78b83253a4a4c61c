// The simulated machine's threads, events and the one kind of window the
// stub makes: its progress window. Each thread of the stub's runs on a host
// thread of its own, but only ever one of them at a time, and only when the
// simulation lets it: when the stub's main thread waits for it, or when the
// clock (moved by the work the stub notes) passes the end of its wait. A run
// is therefore the same each time, call for call.
#include <deque>
#include <exception>
#include <limits>

#include "PeImage.h"
#include "core/ProgressWindow.h"
#include "sim/SimMachine.h"
#include "sim/SimThreads.h"

namespace stub::sim {

namespace {

constexpr u32 ErrorResourceNameNotFound = 1814, ErrorInvalidWindowHandle = 1400,
              ErrorClassDoesNotExist = 1411;
constexpr Proc kFirstWindowingProc = 0x7A000100;
constexpr Handle kResourceHandle = 0x0000E510, kDcHandle = 0x0000DC01, kFontHandle = 0x0000F017;
constexpr double kForever = std::numeric_limits<double>::infinity();

// The functions, in token order; a name ending in '?' stands for a ...W and
// a ...A one, whose tokens follow each other (W first).
struct WindowingFunction {
    Handle module;
    const char* name;
};
const WindowingFunction kFunctions[] = {
    {ModuleKernel32, "CreateThread"},   {ModuleKernel32, "CreateEventA"},
    {ModuleKernel32, "SetEvent"},       {ModuleKernel32, "FindResourceA"},
    {ModuleKernel32, "LoadResource"},   {ModuleKernel32, "SizeofResource"},
    {ModuleUser32, "RegisterClass?"},   {ModuleUser32, "CreateWindowEx?"},
    {ModuleUser32, "DefWindowProc?"},   {ModuleUser32, "PeekMessage?"},
    {ModuleUser32, "DispatchMessage?"}, {ModuleUser32, "DrawText?"},
    {ModuleUser32, "MsgWaitForMultipleObjects"}, {ModuleUser32, "SystemParametersInfoA"},
    {ModuleUser32, "InvalidateRect"},   {ModuleUser32, "BeginPaint"},
    {ModuleUser32, "EndPaint"},         {ModuleUser32, "FillRect"},
    {ModuleUser32, "DestroyWindow"},    {ModuleGdi32, "GetStockObject"},
    {ModuleGdi32, "SelectObject"},
};

// A function of the table: its module, its name without W or A, and its
// tokens, the ...W one's and the ...A one's (one token without a text form).
struct Token {
    Handle module;
    std::string base;
    Proc wide, narrow;
};

std::vector<Token> MakeTokens() {
    std::vector<Token> tokens;
    Proc next = kFirstWindowingProc;
    for (const WindowingFunction& f : kFunctions) {
        std::string base = f.name;
        bool pair = base.back() == '?';
        if (pair) base.pop_back();
        tokens.push_back({f.module, base, next, pair ? next + 1 : next});
        next += pair ? 2 : 1;
    }
    return tokens;
}

const std::vector<Token>& Tokens() {
    static const std::vector<Token> tokens = MakeTokens();
    return tokens;
}

Token TokenOf(const char* base) {
    for (const Token& t : Tokens())
        if (t.base == base) return t;
    Misuse("no simulated function %s", base);
}

// Checks the token and tells whether it is the ...W function's.
bool Wide(Proc fn, const char* base) {
    Token t = TokenOf(base);
    if (fn != t.wide && fn != t.narrow)
        Misuse("Call%s with Proc %llu, which is not the address GetProcAddress gave for it", base,
               static_cast<unsigned long long>(fn));
    return fn == t.wide && t.wide != t.narrow;
}

struct ThreadEnded {};

// The index of the stub's thread that this host thread runs; -1 for the
// stub's main thread.
thread_local int t_thread = -1;

}  // namespace

int CurrentStubThread() { return t_thread + 1; }

Proc WindowingProc(Handle module, const std::string& name) {
    for (const Token& t : Tokens()) {
        if (t.module != module) continue;
        bool pair = t.wide != t.narrow;
        if (name == (pair ? t.base + "W" : t.base)) return t.wide;
        if (pair && name == t.base + "A") return t.narrow;
    }
    return 0;
}

struct SimWindows::Impl::Windowing {
    struct Thread {
        Handle handle = 0;
        ThreadStart start = nullptr;
        void* parameter = nullptr;
        HostThread host;
        enum class State { New, Running, Blocked, Ended } state = State::New;
        // While blocked: what ends the wait, and what the call then returns.
        std::vector<Handle> events;
        bool inputWakes = false;
        double wakeAtMs = kForever;
        u32 answer = 0;
        double nowMs = 0;  // the thread's own time
        bool killed = false;
        std::exception_ptr failure;
    };
    struct Window {
        WindowProcedure procedure = nullptr;
        int thread = -1;
        bool wide = false;
        bool invalid = true;
        bool destroyed = false;
        std::deque<WindowMessage> queue;
        size_t record = 0;  // into SimWindows::windows
    };

    Turns turns;
    std::vector<std::unique_ptr<Thread>> threads;
    std::map<Handle, bool> events;  // signaled
    std::map<u16, std::pair<WindowProcedure, bool>> classes;  // atom -> procedure, wide
    u16 nextAtom = 0xC001;
    std::map<Handle, Window> windows;
    Handle nextWindow = 0x00010010;
    u32 crcBytes = 0, packedBytes = 0, unpackedBytes = 0;
    std::vector<u8> resource;
    // The paint in progress.
    Handle painting = 0;
    SimWindows::WindowPaint paint{};
    i64 highlighted = 0, shaded = 0;

    // Gives the turn to `to` and waits until it comes back to this thread.
    void Switch(int to) { turns.Pass(to, t_thread); }

    bool InputFor(int thread) const {
        for (const auto& [handle, w] : windows)
            if (w.thread == thread && !w.destroyed && (w.invalid || !w.queue.empty())) return true;
        return false;
    }

    // Whether a blocked thread's wait is over, and with what answer.
    bool Due(Thread& t, int index, double clockMs) {
        if (t.state == Thread::State::New) return true;
        if (t.state != Thread::State::Blocked) return false;
        for (size_t i = 0; i < t.events.size(); ++i)
            if (events[t.events[i]]) {
                t.answer = u32(i);
                t.nowMs = std::max(t.nowMs, clockMs);
                return true;
            }
        // Input comes only from the thread's own window, which asked for it
        // at the thread's own time.
        if (t.inputWakes && InputFor(index)) {
            t.answer = u32(t.events.size());
            return true;
        }
        if (t.wakeAtMs <= clockMs) {
            t.answer = WaitTimeout;
            t.nowMs = t.wakeAtMs;
            return true;
        }
        return false;
    }
};

SimWindows::Impl::Windowing& SimWindows::Impl::Win() {
    if (!windowing) windowing = new Windowing;
    return *windowing;
}

void SimWindows::Impl::DeleteWindowing() {
    delete windowing;
    windowing = nullptr;
}

struct WindowingScheduler {
using Impl = SimWindows::Impl;
using ProgressWindowRecord = SimWindows::ProgressWindowRecord;

// Runs the stub's thread `index` until it blocks again or ends; the main
// thread's open call keeps its record for the result.
static void RunThread(Impl& impl, int index) {
    auto& w = impl.Win();
    auto& t = *w.threads[size_t(index)];
    size_t open = impl.openCall;
    t.state = Impl::Windowing::Thread::State::Running;
    w.Switch(index);
    impl.openCall = open;
    if (t.failure) {
        std::exception_ptr failure = t.failure;
        t.failure = nullptr;
        std::rethrow_exception(failure);
    }
}

// Runs every thread whose wait is over, until none is.
static void Schedule(Impl& impl) {
    if (t_thread != -1 || !impl.windowing) return;
    auto& w = *impl.windowing;
    for (bool ran = true; ran;) {
        ran = false;
        for (size_t i = 0; i < w.threads.size(); ++i)
            if (w.Due(*w.threads[i], int(i), impl.m.clockMs)) {
                RunThread(impl, int(i));
                ran = true;
            }
    }
}

// The calling thread of the stub's waits: for one of events, for input
// when inputWakes, or until milliseconds have passed on its own clock.
static u32 Block(Impl& impl, std::vector<Handle> events, bool inputWakes, u32 milliseconds) {
    auto& w = impl.Win();
    int me = t_thread;
    if (me < 0) Misuse("the main thread blocks in a call that only the stub's other thread makes");
    auto& t = *w.threads[size_t(me)];
    t.events = std::move(events);
    t.inputWakes = inputWakes;
    t.wakeAtMs = milliseconds == Infinite ? kForever : t.nowMs + milliseconds;
    if (w.Due(t, me, t.nowMs)) return t.answer;  // over before it began
    t.state = Impl::Windowing::Thread::State::Blocked;
    w.Switch(-1);
    t.state = Impl::Windowing::Thread::State::Running;
    if (t.killed) throw ThreadEnded{};
    return t.answer;
}

static ProgressWindowRecord* RecordOf(SimWindows& m, Impl::Windowing& w,
                                           Handle window) {
    auto it = w.windows.find(window);
    return it == w.windows.end() ? nullptr : &m.windows[it->second.record];
}

static double ThreadNow(Impl& impl) {
    return t_thread < 0 ? impl.m.clockMs : impl.Win().threads[size_t(t_thread)]->nowMs;
}

static std::string Utf8Of(const Impl& impl, const void* text, bool wide, i32 count = -1) {
    if (!text) return {};
    if (wide) {
        const u16* p = static_cast<const u16*>(text);
        std::u16string s;
        for (i32 i = 0; count < 0 ? p[i] != 0 : i < count; ++i) s += char16_t(p[i]);
        return codepages::ToUtf8(s);
    }
    std::string bytes = count < 0 ? std::string(static_cast<const char*>(text))
                                  : std::string(static_cast<const char*>(text), size_t(count));
    return codepages::ToUtf8(impl.FromAnsi(bytes.c_str()));
}

static CallArg TextArg(const void* text, bool wide) {
    return wide ? QWide(static_cast<const u16*>(text), -1) : Q(static_cast<const char*>(text));
}

};

using S = WindowingScheduler;

void SimWindows::Impl::EndThreads() {
    if (!windowing || t_thread != -1) return;
    auto& w = *windowing;
    for (size_t i = 0; i < w.threads.size(); ++i) {
        auto& t = *w.threads[i];
        if (t.state != Windowing::Thread::State::Ended) {
            t.killed = true;
            size_t open = openCall;
            w.Switch(int(i));
            openCall = open;
        }
        t.host.Join();
    }
}

u32 SimWindows::RunningThreads() const {
    u32 n = 0;
    if (impl_->windowing)
        for (const auto& t : impl_->windowing->threads)
            n += t->state != Impl::Windowing::Thread::State::Ended;
    return n;
}

void SimWindows::EndStubThreads() { impl_->EndThreads(); }

u32 SimWindows::Impl::WaitForStubObject(Handle object, u32 milliseconds) {
    auto& w = Win();
    if (Find(object, Kind::Event)) {
        if (t_thread < 0) {
            if (w.events[object]) return WaitObject0;
            Misuse("the main thread waits for an event, which only the window's thread does");
        }
        return S::Block(*this, {object}, false, milliseconds);
    }
    if (t_thread >= 0) Misuse("a thread of the stub's waits for a thread");
    auto& t = *w.threads[handles.at(object).start];
    double deadline = milliseconds == Infinite ? kForever : m.clockMs + milliseconds;
    for (;;) {
        S::Schedule(*this);
        if (t.state == Windowing::Thread::State::Ended) return WaitObject0;
        double next = kForever;
        for (auto& other : w.threads)
            if (other->state == Windowing::Thread::State::Blocked)
                next = std::min(next, other->wakeAtMs);
        if (next > deadline) {
            if (deadline == kForever) Misuse("the stub waits for ever for a thread that waits too");
            m.clockMs = deadline;
            return WaitTimeout;
        }
        m.clockMs = std::max(m.clockMs, next);
    }
}

void SimWindows::NoteWork(u32 crcBytes, u32 packedBytes, u32 unpackedBytes) {
    auto& w = impl_->Win();
    auto ahead = [](u32 now, u32& last) {
        double delta = now > last ? double(now - last) : 0;
        last = std::max(last, now);
        return delta;
    };
    clockMs += ahead(crcBytes, w.crcBytes) / crcBytesPerMs +
               ahead(packedBytes, w.packedBytes) / packedBytesPerMs +
               ahead(unpackedBytes, w.unpackedBytes) / unpackedBytesPerMs;
    S::Schedule(*impl_);
}

// ---- kernel32 -------------------------------------------------------------------

Handle SimWindows::CallCreateThread(Proc fn, void* security, u32 stackSize, ThreadStart start,
                                    void* parameter, u32 flags, u32* threadId) {
    bool fails = bool(impl_->Enter("CallCreateThread", {D(i64(fn)), P(security), D(stackSize),
                                                        P(reinterpret_cast<void*>(start)),
                                                        P(parameter), X(flags), P(threadId)}));
    impl_->MarkWindowCall();
    Wide(fn, "CreateThread");
    if (fails) return 0;
    if (!start || flags != 0) Misuse("CreateThread without a start, or suspended");
    if (!threadId && version.base.dwPlatformId == VerPlatformWin32Windows)
        return impl_->Fail(u32(ErrorInvalidParameter), Handle(0));
    auto& w = impl_->Win();
    auto thread = std::make_unique<Impl::Windowing::Thread>();
    thread->start = start;
    thread->parameter = parameter;
    thread->nowMs = clockMs;
    int index = int(w.threads.size());
    Impl::HandleRecord record{Impl::Kind::StubThread};
    record.start = size_t(index);
    Handle h = impl_->nextHandle++;
    impl_->handles.emplace(h, record);
    thread->handle = h;
    Impl::Windowing::Thread* t = thread.get();
    w.threads.push_back(std::move(thread));
    ++threadsMade;
    if (threadId) *threadId = 5000 + u32(index);
    t->host.Start([&w, t, index] {
        t_thread = index;
        w.turns.WaitFor(index);
        if (!t->killed) {
            try {
                t->start(t->parameter);
            } catch (const ThreadEnded&) {
            } catch (...) {
                t->failure = std::current_exception();
            }
        }
        t->state = Impl::Windowing::Thread::State::Ended;
        w.turns.Leave(-1);
    });
    // A new thread runs at once, up to its first wait.
    S::RunThread(*impl_, index);
    return h;
}

Handle SimWindows::CallCreateEventA(Proc fn, void* security, i32 manualReset, i32 initialState,
                                    const char* name) {
    bool fails = bool(impl_->Enter("CallCreateEventA", {D(i64(fn)), P(security), D(manualReset),
                                                        D(initialState), Q(name)}));
    impl_->MarkWindowCall();
    Wide(fn, "CreateEventA");
    if (fails) return 0;
    if (!manualReset) Misuse("CreateEventA: an auto-reset event, which the simulation lacks");
    Handle h = impl_->nextHandle++;
    impl_->handles.emplace(h, Impl::HandleRecord{Impl::Kind::Event});
    impl_->Win().events[h] = initialState != 0;
    return h;
}

i32 SimWindows::CallSetEvent(Proc fn, Handle event) {
    bool fails = bool(impl_->Enter("CallSetEvent", {D(i64(fn)), H(event)}));
    impl_->MarkWindowCall();
    Wide(fn, "SetEvent");
    if (fails) return 0;
    if (!impl_->Find(event, Impl::Kind::Event)) return impl_->Fail(u32(ErrorInvalidHandle), 0);
    impl_->Win().events[event] = true;
    return 1;
}

Handle SimWindows::CallFindResourceA(Proc fn, Handle module, Handle name, Handle type) {
    bool fails = bool(impl_->Enter("CallFindResourceA", {D(i64(fn)), H(module), D(i64(name)),
                                                         D(i64(type))}));
    Wide(fn, "FindResourceA");
    if (fails) return 0;
    auto& w = impl_->Win();
    bool found = false;
    if (module == 0 && name == kProgressResourceId && type == RtRcData) {
        if (progressResource) {
            w.resource = *progressResource;
            found = true;
        } else if (impl_->image) {
            // As the loader maps it: the image file's own resource tree.
            const std::vector<u8>& file = impl_->image->Bytes();
            auto pe = toolcommon::ReadPe(file);
            auto data = pe ? toolcommon::FindResource(file, *pe, u32(type), u32(name)) : std::nullopt;
            if (data) w.resource.assign(file.begin() + data->offset, file.begin() + data->offset + data->size);
            found = data.has_value();
        }
    }
    return found ? kResourceHandle : impl_->Fail(ErrorResourceNameNotFound, Handle(0));
}

const void* SimWindows::CallLoadResource(Proc fn, Handle module, Handle resource) {
    bool fails = bool(impl_->Enter("CallLoadResource", {D(i64(fn)), H(module), H(resource)}));
    Wide(fn, "LoadResource");
    if (fails || resource != kResourceHandle) return nullptr;
    auto& r = impl_->Win().resource;
    return r.empty() ? static_cast<const void*>(&r) : r.data();
}

u32 SimWindows::CallSizeofResource(Proc fn, Handle module, Handle resource) {
    bool fails = bool(impl_->Enter("CallSizeofResource", {D(i64(fn)), H(module), H(resource)}));
    Wide(fn, "SizeofResource");
    if (fails || resource != kResourceHandle) return 0;
    return u32(impl_->Win().resource.size());
}

// ---- user32 and gdi32 -----------------------------------------------------------------

u16 SimWindows::CallRegisterClass(Proc fn, const WindowClass* windowClass) {
    bool wide = Wide(fn, "RegisterClass");
    bool fails = bool(impl_->Enter(
        "CallRegisterClass",
        {D(i64(fn)), windowClass ? Fields(CallArg::Kind::Record,
                                          {{"procedure", P(reinterpret_cast<void*>(
                                                             windowClass->procedure))},
                                           {"background", H(windowClass->background)},
                                           {"className", S::TextArg(windowClass->className, wide)}})
                                 : CallArg{}}));
    if (fails) return 0;
    if (!windowClass || !windowClass->procedure || !windowClass->className)
        return impl_->Fail(u32(ErrorInvalidParameter), u16(0));
    auto& w = impl_->Win();
    u16 atom = w.nextAtom++;
    w.classes[atom] = {windowClass->procedure, wide};
    return atom;
}

Handle SimWindows::CallCreateWindowEx(Proc fn, u32 exStyle, const void* className,
                                      const void* caption, u32 style, i32 x, i32 y, i32 width,
                                      i32 height, Handle parent, Handle menu, Handle instance,
                                      void* parameter) {
    bool wide = Wide(fn, "CreateWindowEx");
    uptr atom = reinterpret_cast<uptr>(className);
    bool byAtom = atom < 0x10000;
    bool fails = bool(impl_->Enter(
        "CallCreateWindowEx",
        {D(i64(fn)), X(exStyle), byAtom ? D(i64(atom)) : S::TextArg(className, wide),
         S::TextArg(caption, wide), X(style), D(x), D(y), D(width), D(height), H(parent), H(menu),
         H(instance), P(parameter)}));
    if (fails) return 0;
    auto& w = impl_->Win();
    auto cls = byAtom ? w.classes.find(u16(atom)) : w.classes.end();
    if (cls == w.classes.end()) return impl_->Fail(ErrorClassDoesNotExist, Handle(0));
    Handle h = w.nextWindow;
    w.nextWindow += 0x10;
    Impl::Windowing::Window window;
    window.procedure = cls->second.first;
    window.thread = t_thread;
    window.wide = cls->second.second;
    window.record = windows.size();
    ProgressWindowRecord record;
    record.made = true;
    record.madeAtMs = S::ThreadNow(*impl_);
    record.caption = S::Utf8Of(*impl_, caption, wide);
    record.wide = wide;
    record.x = x;
    record.y = y;
    record.width = width;
    record.height = height;
    record.style = style;
    record.exStyle = exStyle;
    windows.push_back(record);
    if (closeKeyPressed) window.queue.push_back(WindowMessage{h, WmSysCommand, ScClose, 0, 0, 0, 0});
    w.windows.emplace(h, std::move(window));
    return h;
}

iptr SimWindows::CallDefWindowProc(Proc fn, Handle window, u32 message, uptr wParam, iptr lParam) {
    impl_->Enter("CallDefWindowProc", {D(i64(fn)), H(window), X(message), X(u32(wParam)),
                                       D(i64(lParam))});
    Wide(fn, "DefWindowProc");
    auto& w = impl_->Win();
    auto it = w.windows.find(window);
    if (it == w.windows.end()) return 0;
    // What Windows' own handling does with the messages that matter here:
    // Alt+F4 is sent on as WM_CLOSE, and WM_CLOSE destroys the window.
    if (message == WmSysCommand && (wParam & 0xFFF0) == ScClose)
        return it->second.procedure(window, WmClose, 0, 0);
    if (message == WmClose) {
        it->second.destroyed = true;
        windows[it->second.record].goneAtMs = S::ThreadNow(*impl_);
        return 0;
    }
    if (message == WmPaint) it->second.invalid = false;
    return 0;
}

i32 SimWindows::CallPeekMessage(Proc fn, WindowMessage* message, Handle window, u32 first,
                                u32 last, u32 remove) {
    bool fails = bool(impl_->Enter("CallPeekMessage", {D(i64(fn)), P(message), H(window), D(first),
                                                       D(last), X(remove)}));
    Wide(fn, "PeekMessage");
    if (fails || !message) return 0;
    if (window != 0 || first != 0 || last != 0 || remove != PmRemove)
        Misuse("PeekMessage other than for every message of the thread, removed");
    auto& w = impl_->Win();
    for (auto& [handle, win] : w.windows) {
        if (win.thread != t_thread || win.destroyed) continue;
        if (!win.queue.empty()) {
            *message = win.queue.front();
            win.queue.pop_front();
            return 1;
        }
        // WM_PAINT comes while the window needs painting, and stays until it
        // is painted.
        if (win.invalid) {
            *message = WindowMessage{handle, WmPaint, 0, 0, 0, 0, 0};
            return 1;
        }
    }
    return 0;
}

iptr SimWindows::CallDispatchMessage(Proc fn, const WindowMessage* message) {
    impl_->Enter("CallDispatchMessage",
                 {D(i64(fn)), message ? Fields(CallArg::Kind::Record,
                                                {{"window", H(message->window)},
                                                 {"message", X(message->message)}})
                                      : CallArg{}});
    Wide(fn, "DispatchMessage");
    if (!message) return 0;
    auto& w = impl_->Win();
    auto it = w.windows.find(message->window);
    if (it == w.windows.end() || it->second.destroyed) return 0;
    return it->second.procedure(message->window, message->message, message->wParam,
                                message->lParam);
}

u32 SimWindows::CallMsgWaitForMultipleObjects(Proc fn, u32 count, const Handle* handles,
                                              i32 waitAll, u32 milliseconds, u32 wakeMask) {
    bool fails = bool(impl_->Enter("CallMsgWaitForMultipleObjects",
                                   {D(i64(fn)), D(count), P(handles), D(waitAll), D(milliseconds),
                                    X(wakeMask)}));
    Wide(fn, "MsgWaitForMultipleObjects");
    if (fails) return WaitFailed;
    if (waitAll || (count && !handles)) Misuse("MsgWaitForMultipleObjects for all of its objects");
    std::vector<Handle> events;
    for (u32 i = 0; i < count; ++i) {
        if (!impl_->Find(handles[i], Impl::Kind::Event))
            return impl_->Fail(u32(ErrorInvalidHandle), WaitFailed);
        events.push_back(handles[i]);
    }
    // Messages to the thread (a paint among them) end the wait when the
    // mask asks for them; QS_PAINT is 0x20, QS_POSTMESSAGE 0x08.
    return S::Block(*impl_, events, (wakeMask & 0x28) != 0, milliseconds);
}

i32 SimWindows::CallSystemParametersInfoA(Proc fn, u32 action, u32 parameter, void* value,
                                          u32 winIni) {
    bool fails = bool(impl_->Enter("CallSystemParametersInfoA",
                                   {D(i64(fn)), D(action), D(parameter), P(value), X(winIni)}));
    Wide(fn, "SystemParametersInfoA");
    if (fails) return 0;
    if (action != SpiGetWorkArea || !value) return impl_->Fail(u32(ErrorInvalidParameter), 0);
    *static_cast<RectL*>(value) = workArea;
    return 1;
}

i32 SimWindows::CallInvalidateRect(Proc fn, Handle window, const RectL* rect, i32 erase) {
    bool fails = bool(impl_->Enter("CallInvalidateRect", {D(i64(fn)), H(window), P(rect), D(erase)}));
    Wide(fn, "InvalidateRect");
    if (fails) return 0;
    auto& w = impl_->Win();
    auto it = w.windows.find(window);
    if (it == w.windows.end() || it->second.destroyed)
        return impl_->Fail(ErrorInvalidWindowHandle, 0);
    it->second.invalid = true;
    return 1;
}

Handle SimWindows::CallBeginPaint(Proc fn, Handle window, PaintStruct* paint) {
    bool fails = bool(impl_->Enter("CallBeginPaint", {D(i64(fn)), H(window), P(paint)}));
    Wide(fn, "BeginPaint");
    if (fails || !paint) return 0;
    auto& w = impl_->Win();
    auto it = w.windows.find(window);
    if (it == w.windows.end() || it->second.destroyed)
        return impl_->Fail(ErrorInvalidWindowHandle, Handle(0));
    if (w.painting) Misuse("BeginPaint inside another paint");
    it->second.invalid = false;
    *paint = PaintStruct{};
    paint->dc = kDcHandle;
    w.painting = window;
    w.paint = WindowPaint{S::ThreadNow(*impl_), {}, 0};
    w.highlighted = w.shaded = 0;
    return kDcHandle;
}

i32 SimWindows::CallEndPaint(Proc fn, Handle window, const PaintStruct* paint) {
    impl_->Enter("CallEndPaint", {D(i64(fn)), H(window), P(paint)});
    Wide(fn, "EndPaint");
    auto& w = impl_->Win();
    if (!w.painting || window != w.painting) Misuse("EndPaint without its BeginPaint");
    i64 bar = w.highlighted + w.shaded;
    w.paint.barPermille = bar > 0 ? u32(w.highlighted * 1000 / bar) : 0;
    if (auto* record = S::RecordOf(*this, w, window)) record->paints.push_back(w.paint);
    w.painting = 0;
    return 1;
}

i32 SimWindows::CallDrawText(Proc fn, Handle dc, const void* text, i32 count, RectL* rect,
                             u32 format) {
    bool wide = Wide(fn, "DrawText");
    bool fails = bool(impl_->Enter("CallDrawText", {D(i64(fn)), H(dc), S::TextArg(text, wide),
                                                    D(count), P(rect), X(format)}));
    if (fails) return 0;
    auto& w = impl_->Win();
    if (dc != kDcHandle || !w.painting) Misuse("DrawText outside a paint");
    w.paint.line = S::Utf8Of(*impl_, text, wide, count);
    return 16;
}

i32 SimWindows::CallFillRect(Proc fn, Handle dc, const RectL* rect, Handle brush) {
    bool fails = bool(impl_->Enter(
        "CallFillRect",
        {D(i64(fn)), H(dc),
         rect ? Fields(CallArg::Kind::Record, {{"left", D(rect->left)}, {"top", D(rect->top)},
                                               {"right", D(rect->right)},
                                               {"bottom", D(rect->bottom)}})
              : CallArg{},
         H(brush)}));
    Wide(fn, "FillRect");
    if (fails || !rect) return 0;
    auto& w = impl_->Win();
    if (dc != kDcHandle || !w.painting) Misuse("FillRect outside a paint");
    i64 width = std::max<i64>(0, i64(rect->right) - rect->left);
    if (brush == ColorHighlightBrush) w.highlighted += width;
    if (brush == ColorBtnShadowBrush) w.shaded += width;
    return 1;
}

i32 SimWindows::CallDestroyWindow(Proc fn, Handle window) {
    bool fails = bool(impl_->Enter("CallDestroyWindow", {D(i64(fn)), H(window)}));
    Wide(fn, "DestroyWindow");
    if (fails) return 0;
    auto& w = impl_->Win();
    auto it = w.windows.find(window);
    if (it == w.windows.end() || it->second.destroyed)
        return impl_->Fail(ErrorInvalidWindowHandle, 0);
    if (it->second.thread != t_thread) Misuse("DestroyWindow from a thread that does not own it");
    it->second.destroyed = true;
    windows[it->second.record].goneAtMs = S::ThreadNow(*impl_);
    return 1;
}

Handle SimWindows::CallGetStockObject(Proc fn, i32 object) {
    bool fails = bool(impl_->Enter("CallGetStockObject", {D(i64(fn)), D(object)}));
    Wide(fn, "GetStockObject");
    return fails || object != DefaultGuiFont ? 0 : kFontHandle;
}

Handle SimWindows::CallSelectObject(Proc fn, Handle dc, Handle object) {
    bool fails = bool(impl_->Enter("CallSelectObject", {D(i64(fn)), H(dc), H(object)}));
    Wide(fn, "SelectObject");
    if (fails || dc != kDcHandle) return 0;
    return object ? kFontHandle + 1 : 0;
}

}  // namespace stub::sim
