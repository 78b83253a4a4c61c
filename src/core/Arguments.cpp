// The command line: splitting, counting, fetching and the switch searches.
#include <new>

#include "core/Memory.h"
#include "core/StubCore.h"

namespace stub {

namespace {

// The list of arguments 1..N, split once: the command line cannot change
// during a run, and splitting afresh for every look-up would make each
// switch search quadratic in the length of the command line.
struct ArgumentList {
    bool ready;
    i32 count;
    AnsiString* items;
};
ArgumentList g_arguments;

// The process's ANSI code page; 0 until it is asked for.
u32 g_codePage;

}  // namespace

bool ProcessUsesUtf8() {
    if (!g_codePage) g_codePage = Os().GetACP();
    return g_codePage == 65001;
}

u32 PathBufferSize(u32 classicSize) {
    return ProcessUsesUtf8() ? kUtf8PathBufferSize : classicSize;
}

const char* NextCharacter(const char* p) {
    if (ProcessUsesUtf8()) return p + 1;
    const char* next = Os().CharNextA(p);
    // The position always moves on, by one character of one or two bytes,
    // and a lead byte right before the NUL does not carry it past the end.
    if (next <= p || next > p + 2 || (next == p + 2 && p[1] == '\0')) next = p + 1;
    return next;
}

namespace {

// Separators are bytes 1 to 32; empty quote pairs are skipped as two bytes.
const char* SkipSeparators(const char* p) {
    for (;;) {
        u8 c = u8(*p);
        if (c >= 1 && c <= 32)
            p = NextCharacter(p);
        else if (c == '"' && p[1] == '"')
            p += 2;
        else
            return p;
    }
}

// One pass over an argument: counts its bytes, and copies them when out is
// given. Quotes toggle a quoted stretch and are dropped; a backslash is an
// ordinary byte. Returns the position of the separator or NUL that ended it.
const char* ScanArgument(const char* p, char* out, u32* length) {
    bool quoted = false;
    u32 n = 0;
    while (*p) {
        u8 c = u8(*p);
        if (!quoted && c <= 32) break;
        const char* next = NextCharacter(p);
        if (c == '"') {
            quoted = !quoted;
        } else {
            for (const char* q = p; q < next; ++q) {
                if (out) out[n] = *q;
                ++n;
            }
        }
        p = next;
    }
    *length = n;
    return p;
}

void SplitCommandLine() {
    if (g_arguments.ready) return;
    const char* start = Os().GetCommandLineA();
    if (!start) start = "";
    const char* p = start;
    NextArgument(p);  // the program name as typed: never used
    const char* first = p;
    i32 count = 0;
    for (;;) {
        const char* s = SkipSeparators(p);
        u32 length = 0;
        p = ScanArgument(s, nullptr, &length);
        if (length == 0) break;
        ++count;
    }
    g_arguments.items = static_cast<AnsiString*>(
        AllocateOrDie(u32(count) * u32(sizeof(AnsiString))));
    p = first;
    for (i32 i = 0; i < count; ++i) new (&g_arguments.items[i]) AnsiString(NextArgument(p));
    g_arguments.count = count;
    g_arguments.ready = true;
}

}  // namespace

void ResetArguments() {
    if (g_arguments.items) {
        for (i32 i = 0; i < g_arguments.count; ++i) g_arguments.items[i].~AnsiString();
        Release(g_arguments.items);
    }
    g_arguments = ArgumentList{};
    g_codePage = 0;
}

AnsiString NextArgument(const char*& p) {
    p = SkipSeparators(p);
    u32 length = 0;
    ScanArgument(p, nullptr, &length);
    AnsiString argument;
    if (length) {
        char* buffer = static_cast<char*>(AllocateOrDie(length));
        u32 copied = 0;
        p = ScanArgument(p, buffer, &copied);
        argument.Append(buffer, copied);
        Release(buffer);
    }
    return argument;
}

i32 ArgumentCount() {
    SplitCommandLine();
    return g_arguments.count;
}

AnsiString ModulePath() {
    // 261 characters, one more than MAX_PATH: a path of exactly MAX_PATH
    // characters still arrives whole on systems that do not terminate it.
    char buffer[kUtf8PathBufferSize];
    u32 size = PathBufferSize(261);
    u32 n = Os().GetModuleFileNameA(0, buffer, size);
    if (n > size) n = size;
    // A cut path comes with or without its NUL, as the Windows version has it.
    u32 length = 0;
    while (length < n && buffer[length]) ++length;
    return AnsiString(buffer, length);
}

AnsiString ArgumentAt(i32 index) {
    if (index == 0) return ModulePath();
    SplitCommandLine();
    if (index < 0 || index > g_arguments.count) return AnsiString();
    return g_arguments.items[index - 1].Copy();
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool SameTextAscii(const char* a, u32 aLength, const char* b, u32 bLength) {
    if (aLength != bLength) return false;
    for (u32 i = 0; i < aLength; ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

bool SameTextAscii(const AnsiString& a, const char* b) {
    return SameTextAscii(a.CStr(), a.Length(), b, TextLength(b));
}

i32 FindSwitchExact(const char* name) {
    for (i32 i = ArgumentCount(); i >= 1; --i)
        if (g_arguments.items[i - 1].Equals(name)) return i;
    return 0;
}

i32 FindSwitchIgnoreCase(const char* name) {
    for (i32 i = ArgumentCount(); i >= 1; --i)
        if (SameTextAscii(g_arguments.items[i - 1], name)) return i;
    return 0;
}

bool HasSilentSwitch() {
    for (i32 i = ArgumentCount(); i >= 1; --i) {
        const AnsiString& a = g_arguments.items[i - 1];
        if (SameTextAscii(a, "/silent") || SameTextAscii(a, "/s")) return true;
    }
    return false;
}

}  // namespace stub
