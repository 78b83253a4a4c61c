// The simulated machine's private state and the helpers every section of it
// shares: Windows values, name comparison, call arguments, path rules.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "sim/SimAddressSpace.h"
#include "sim/SimCalls.h"
#include "sim/SimCodePages.h"
#include "sim/SimWindows.h"

namespace stub::sim {

// Windows values that the seam itself does not need.
constexpr u32 GenericAll = 0x10000000u;
constexpr u32 DeleteAccess = 0x00010000u;
constexpr u32 FileReadData = 0x1, FileWriteData = 0x2, FileAppendData = 0x4;
constexpr u32 FileShareDelete = 0x4;
constexpr u32 OpenAlways = 4, TruncateExisting = 5;
constexpr u32 InvalidSetFilePointer = 0xFFFFFFFFu;
constexpr u32 FileCurrent = 1, FileEnd = 2;
constexpr u32 WaitObject0 = 0, WaitTimeout = 0x102, WaitFailed = 0xFFFFFFFFu;
constexpr i32 ErrorFileNotFound = 2, ErrorAccessDenied = 5, ErrorInvalidHandle = 6;
constexpr i32 ErrorInvalidParameter = 87, ErrorMoreData = 234;
constexpr u32 ErrorPathNotFound = 3, ErrorSharingViolation = 32, ErrorFileExists = 80,
              ErrorDirectory = 267, ErrorNoAssociation = 1155, ErrorCancelled = 1223,
              ErrorAccessDisabledByPolicy = 1260, ErrorModNotFound = 126, ErrorProcNotFound = 127,
              StillActive = 259;
constexpr u32 ErrorInvalidLevel = 124, ErrorBadDevice = 1200, ErrorNotConnected = 2250;
constexpr u32 MbErrInvalidChars = 0x8;
constexpr u32 WcNoBestFitChars = 0x400;
constexpr u32 ErrorInvalidName = 123, ErrorFilenameExcedRange = 206, ErrorBadExeFormat = 193;
// The ANSI file calls convert a name into a buffer of MAX_PATH + 1 UTF-16
// units, and a full path without the long-path setting ends below MAX_PATH.
constexpr size_t MaxPath = 260;
constexpr u32 RegSz = 1;
constexpr u32 PageSize = 4096;
constexpr Handle CurrentProcessPseudo = ~Handle(0);

// Module handles: what GetModuleHandleA gives; no handle-table entries.
constexpr Handle ModuleExe = 0x00400000, ModuleKernel32 = 0x76000000,
                 ModuleAdvapi32 = 0x76100000, ModuleUser32 = 0x76200000,
                 ModuleShell32 = 0x76300000, ModuleNtdll = 0x76400000, ModuleMpr = 0x76500000;
// Proc tokens: distinct, nonzero, and unlike any handle.
constexpr Proc ProcIsWow64Process = 0x7A000010, ProcSetDefaultDllDirectories = 0x7A000020,
               ProcCheckTokenMembership = 0x7A000030, ProcWNetGetUniversalNameA = 0x7A000040,
               ProcAllocateAndInitializeSid = 0x7A000050, ProcFreeSid = 0x7A000060,
               ProcShellExecuteExA = 0x7A000070, ProcGetTempPath2A = 0x7A000080,
               ProcGetProcessWindowStation = 0x7A000090,
               ProcGetUserObjectInformationA = 0x7A0000A0,
               ProcProcessIdToSessionId = 0x7A0000B0,
               ProcNtAreMappedFilesTheSame = 0x7A0000C0, ProcRtlGenRandom = 0x7A0000D0,
               ProcSetSecurityInfo = 0x7A0000E0;
constexpr Handle ModuleGdi32 = 0x76600000;
// The progress window's functions (SimWindowing.cpp); 0 for any other name.
Proc WindowingProc(Handle module, const std::string& name);
// Which of the stub's threads makes the call now: 0 for the main thread.
int CurrentStubThread();
constexpr u32 StatusNotSameDevice = 0xC00000D4u, StatusInvalidAddress = 0xC0000141u;
// Views of files are addresses the stub never reads through: tokens.
constexpr std::uintptr_t FirstViewAddress = 0x50000000u, ViewStride = 0x10000u;
// The process's window station: no handle-table entry, never closed.
constexpr Handle WindowStationHandle = 0x000001F0;
constexpr u32 CurrentProcessId = 4242;

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

inline std::string UpperText(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = Upper(c);
    return r;
}

inline bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

[[noreturn]] void Misuse(const char* format, ...);

// ---- Call arguments ---------------------------------------------------------

inline CallArg Number(CallArg::Kind kind, i64 v) {
    CallArg a;
    a.kind = kind;
    a.number = v;
    return a;
}

inline CallArg Q(const char* s) {
    CallArg a;
    if (!s) return a;
    a.kind = CallArg::Kind::Text;
    a.text = s;
    return a;
}

inline CallArg QBytes(const char* s, i32 length) {
    if (!s || length < 0) return Q(s);
    CallArg a = Q("");
    a.text.assign(s, size_t(length));
    return a;
}

inline CallArg QWide(const u16* w, i32 length) {
    CallArg a;
    if (!w) return a;
    a.kind = CallArg::Kind::Wide;
    for (i32 i = 0; length < 0 ? w[i] != 0 : i < length; ++i) a.wide += char16_t(w[i]);
    return a;
}

// INVALID_HANDLE_VALUE and the current-process handle are -1 whatever the
// width of a handle on the host.
inline CallArg H(Handle h) {
    return Number(CallArg::Kind::Handle, h == CurrentProcessPseudo ? -1 : i64(h));
}
inline CallArg D(i64 v) { return Number(CallArg::Kind::Number, v); }
inline CallArg X(u32 v) { return Number(CallArg::Kind::Flags, v); }
inline CallArg P(const void* p) { return p ? Number(CallArg::Kind::Pointer, 1) : CallArg{}; }
// A pointer to a number that the call reads: the number.
template <class T>
CallArg Ref(const T* p) { return p ? Number(CallArg::Kind::InOut, i64(*p)) : CallArg{}; }

inline CallArg Word(const char* word) {
    CallArg a;
    a.kind = CallArg::Kind::Word;
    a.text = word;
    return a;
}

inline CallArg Fields(CallArg::Kind kind, std::initializer_list<CallArg::Field> fields) {
    CallArg a;
    a.kind = kind;
    a.fields = fields;
    return a;
}

// ---- Paths --------------------------------------------------------------------
// Names are held as Windows holds them, in UTF-16; they compare by the upper
// case of each character.

using Name = std::u16string;

inline Name UpperName(const Name& s) {
    Name r = s;
    for (char16_t& c : r) c = char16_t(codepages::UpperCase(u16(c)));
    return r;
}

struct Resolved {
    Name full;  // as spelled, with '\' separators; a root keeps its backslash
    size_t rootLength = 0;
    Name Key() const { return UpperName(full); }
    bool IsRoot() const { return full.size() == rootLength; }
    Resolved Parent() const {
        Resolved p = *this;
        size_t cut = full.find_last_of(u'\\');
        p.full = cut < rootLength ? full.substr(0, rootLength) : full.substr(0, cut);
        return p;
    }
};

// Resolves a path as Windows does: relative to currentDirectory, '/' as '\',
// "." and ".." taken out, trailing dots and blanks of the last name dropped.
// A name holding one of <>"|?* is no valid name.
bool ResolvePath(const Name& raw, const Name& currentDirectory, Resolved& out, int depth = 0);

inline Name BaseName(const Name& path) {
    size_t cut = path.find_last_of(u"\\/");
    return cut == Name::npos ? path : path.substr(cut + 1);
}

inline std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

inline bool EndsInSeparator(const Name& name) {
    return !name.empty() && (name.back() == u'\\' || name.back() == u'/');
}

// ---- Machine state ------------------------------------------------------------

// What Windows' loader checks first in a program file: the "MZ" and "PE"
// signatures and every section's bytes inside the file (bytes after the last
// section are allowed). Little-endian reads, lengths checked before use.
inline bool LooksLikeProgram(const std::vector<u8>& d) {
    auto u16at = [&](size_t at) { return u32(d[at]) | u32(d[at + 1]) << 8; };
    auto u32at = [&](size_t at) { return u16at(at) | u16at(at + 2) << 16; };
    if (d.size() < 64 || d[0] != 'M' || d[1] != 'Z') return false;
    size_t pe = u32at(60);
    if (pe > d.size() || d.size() - pe < 24 || u32at(pe) != 0x00004550u) return false;
    size_t sections = u16at(pe + 6), optional = u16at(pe + 20);
    size_t table = pe + 24 + optional;
    if (table > d.size() || (d.size() - table) / 40 < sections) return false;
    for (size_t i = 0; i < sections; ++i) {
        u64 end = u64(u32at(table + 40 * i + 20)) + u32at(table + 40 * i + 16);
        if (end > d.size()) return false;
    }
    return true;
}

struct SimWindows::Impl {
    // Registry (SimRegistry.cpp): the path a key handle stands for, false when
    // it is none; whether a key exists; a value of a key.
    bool KeyPathOf(Handle key, std::string& path);
    bool KeyExists(const std::string& path) const;
    const RegValue* FindValue(const std::string& keyPath, const char* name) const;

    enum class Kind { File, Find, Registry, Process, Thread, Mapping, Event, StubThread };

    struct Node {
        Name path;
        std::shared_ptr<SimFile> file;
    };

    struct HandleRecord {
        explicit HandleRecord(Kind k) : kind(k) {}
        Kind kind;
        std::shared_ptr<SimFile> file;  // File, Mapping
        Name path;                      // File: the full path it was opened by
        u32 access = 0, share = 0;
        u64 position = 0;
        std::string keyPath;  // Registry
        std::vector<std::pair<Name, std::shared_ptr<SimFile>>> entries;  // Find: those still to come
        size_t start = 0;     // Process, Thread: index into starts
    };

    explicit Impl(SimWindows& machine) : m(machine) {}

    SimWindows& m;
    std::map<Name, Node> nodes;  // by upper-case full path
    std::string commandLineSource, ansiCommandLine;  // GetCommandLineA's text and its source
    std::map<Handle, HandleRecord> handles;
    Handle nextHandle = 0x100;
    std::map<void*, size_t> heap;
    std::set<void*> sids;
    std::map<std::uintptr_t, size_t> reservations;  // base -> size
    // The order in which the live reservations were made, for telling a
    // block that moved (a newer, larger one took its place) from one that
    // is merely released.
    std::map<std::uintptr_t, u64> reservationOrder;
    u64 nextReservation = 0;
    // Takes bytes of the modelled address space; false when they do not fit.
    bool TakeAddressSpace(u64 bytes) {
        if (m.addressSpace && m.addressSpaceInUse + bytes > m.AvailableAddressSpace()) {
            m.outOfAddressSpace = true;
            m.refusedAddressSpace = bytes;
            return false;
        }
        m.addressSpaceInUse += bytes;
        if (m.addressSpaceInUse > m.peakAddressSpaceInUse)
            m.peakAddressSpaceInUse = m.addressSpaceInUse;
        return true;
    }
    void GiveAddressSpace(u64 bytes) { m.addressSpaceInUse -= bytes; }
    // Which pages of each reservation are committed, for the memory figures.
    std::map<std::uintptr_t, std::vector<bool>> committedPages;

    void CountCommitted(i64 delta) {
        m.committedBytes = u64(i64(m.committedBytes) + delta);
        if (m.committedBytes > m.peakCommittedBytes) m.peakCommittedBytes = m.committedBytes;
    }

    // Marks the pages from start to end of the reservation at base as
    // committed or not, and counts the bytes that changed state.
    void MarkPages(std::uintptr_t base, std::uintptr_t start, std::uintptr_t end, bool commit) {
        std::vector<bool>& pages = committedPages[base];
        i64 delta = 0;
        for (std::uintptr_t p = start; p < end; p += PageSize) {
            size_t i = (p - base) / PageSize;
            if (i < pages.size() && pages[i] != commit) {
                pages[i] = commit;
                delta += commit ? PageSize : -i64(PageSize);
            }
        }
        CountCommitted(delta);
    }

    // The running image's file, as the run found it at its first call; the
    // views of files by their address.
    std::shared_ptr<SimFile> image;
    bool imageTaken = false;
    std::map<std::uintptr_t, std::shared_ptr<SimFile>> views;
    std::uintptr_t nextView = FirstViewAddress;

    u64 randomDraws = 0;
    size_t randomAt = 0;  // into randomBytes, which the draws go through in turn
    u32 ticks = 1000;
    bool mprLoaded = false;
    bool shell32Loaded = false;
    u32 nextProcessId = 1000;

    // The record of the call now in progress, for its result.
    size_t openCall = ~size_t(0);

    // Counts the use, records it and tells whether a fault hits this use.
    // Other processes act first: whatever they do after a call the stub made
    // lands before the stub's next one.
    std::optional<FaultMode> Enter(CallName call, std::initializer_list<CallArg> args,
                                   bool memory = false) {
        const char* name = call.text;
        if (!imageTaken) {
            imageTaken = true;
            Resolved r;
            if (ResolveText(m.modulePath, r))
                if (Node* n = NodeAt(r)) image = n->file;
        }
        RunIntrusions();
        u32 use = ++m.callCounts[name];
        openCall = ~size_t(0);
        if (m.logCalls) {
            openCall = m.calls.size();
            int thread = CurrentStubThread();
            m.calls.push_back(
                CallRecord{name, args, std::nullopt, memory, thread, m.stage, thread != 0});
        }
        for (const Fault& f : m.faults)
            if (f.call == name && (f.use == use || f.use == 0)) {
                if (f.mode == FaultMode::Fail) m.lastError = f.error;
                return f.mode;
            }
        return std::nullopt;
    }

    std::vector<bool> intrusionsDone;
    void RunIntrusions() {
        intrusionsDone.resize(m.intrusions.size());
        for (size_t i = 0; i < m.intrusions.size(); ++i) {
            const Intrusion& in = m.intrusions[i];
            if (intrusionsDone[i] || m.Count(in.call) < in.use) continue;
            intrusionsDone[i] = true;
            in.action(m);
        }
    }

    Handle NewHandle(HandleRecord record) {
        Handle h = nextHandle;
        nextHandle += 4;
        handles.emplace(h, std::move(record));
        return h;
    }

    HandleRecord* Find(Handle h, Kind kind) {
        auto it = handles.find(h);
        return it != handles.end() && it->second.kind == kind ? &it->second : nullptr;
    }

    // ---- Names through the process's ANSI code page ----
    Name FromAnsi(const char* text) const {
        std::u16string wide;
        if (text)
            codepages::Decode(m.ProcessCodePage(), reinterpret_cast<const u8*>(text),
                              std::strlen(text), false, wide);
        return wide;
    }
    // A character that the page lacks becomes '?', as in every ...A answer.
    std::string ToAnsi(const Name& name) const {
        std::string text;
        bool usedDefault = false;
        codepages::Encode(m.ProcessCodePage(), reinterpret_cast<const u16*>(name.data()),
                          name.size(), '?', text, usedDefault);
        return text;
    }
    std::string ToAnsiFromUtf8(const std::string& text) const {
        return ToAnsi(codepages::FromUtf8(text));
    }
    Name CurrentDirectory() const { return codepages::FromUtf8(m.currentDirectory); }

    // A name given to an ...A call.
    bool Resolve(const char* name, Resolved& out) {
        if (!name) return false;
        if (!ResolvePath(FromAnsi(name), CurrentDirectory(), out)) {
            m.lastError = ErrorInvalidName;
            return false;
        }
        return true;
    }
    // The name of CreateFileA, FindFirstFileA or DeleteFileA: no more than
    // MAX_PATH characters as given, and a full path below MAX_PATH.
    // A name that fails sets GetLastError's answer, ERROR_INVALID_NAME where
    // nothing more is said.
    bool ResolveFileName(const char* name, Resolved& out) {
        if (!name) return Fail(ErrorInvalidName, false);
        Name wide = FromAnsi(name);
        if (wide.size() > MaxPath) {
            m.lastError = ErrorFilenameExcedRange;
            return false;
        }
        if (EndsInSeparator(wide)) return Fail(ErrorInvalidName, false);
        if (!Resolve(name, out)) return false;
        if (out.full.size() >= MaxPath) {
            m.lastError = ErrorFilenameExcedRange;
            return false;
        }
        return true;
    }
    // A name a test or tool gives, in UTF-8.
    bool ResolveText(const std::string& utf8, Resolved& out) const {
        return ResolvePath(codepages::FromUtf8(utf8), CurrentDirectory(), out);
    }

    Node* NodeAt(const Resolved& r) {
        auto it = nodes.find(r.Key());
        return it == nodes.end() ? nullptr : &it->second;
    }

    bool IsFolder(const Resolved& r) {
        Node* n = NodeAt(r);
        return n && n->file->directory;
    }

    // Creates the folders down to r (r included when it is a folder itself).
    void MakeFolders(const Resolved& r) {
        if (!r.IsRoot()) MakeFolders(r.Parent());
        Node* n = NodeAt(r);
        if (n && !n->file->directory)
            Misuse("%s is a file, not a folder", codepages::ToUtf8(r.full).c_str());
        if (!n) {
            auto dir = std::make_shared<SimFile>();
            dir->directory = true;
            nodes[r.Key()] = Node{r.full, dir};
        }
    }

    void Put(const std::string& path, std::shared_ptr<SimFile> file) {
        Resolved r;
        if (!ResolveText(path, r)) Misuse("not a valid path: %s", path.c_str());
        if (file->directory) {
            MakeFolders(r);
            return;
        }
        if (r.IsRoot()) Misuse("a drive root cannot be a file: %s", path.c_str());
        MakeFolders(r.Parent());
        Node* old = NodeAt(r);
        if (old && old->file->directory) Misuse("%s is a folder", path.c_str());
        nodes[r.Key()] = Node{old ? old->path : r.full, std::move(file)};
    }

    static bool Reads(u32 access) {
        return access & (GenericRead | GenericAll | FileReadData);
    }
    static bool Writes(u32 access) {
        return access & (GenericWrite | GenericAll | FileWriteData | FileAppendData);
    }
    static bool Deletes(u32 access) { return access & (DeleteAccess | GenericAll); }

    // Windows' sharing rule: every open handle must allow what the new one
    // wants, and the new one must allow what every open handle has.
    bool SharingAllows(const SimFile* file, u32 access, u32 share) const {
        for (const auto& [h, rec] : handles) {
            if (rec.kind != Kind::File || rec.file.get() != file) continue;
            if (Reads(access) && !(rec.share & FileShareRead)) return false;
            if (Writes(access) && !(rec.share & FileShareWrite)) return false;
            if (Deletes(access) && !(rec.share & FileShareDelete)) return false;
            if (Reads(rec.access) && !(share & FileShareRead)) return false;
            if (Writes(rec.access) && !(share & FileShareWrite)) return false;
            if (Deletes(rec.access) && !(share & FileShareDelete)) return false;
        }
        return true;
    }

    bool OpenForWriting(const SimFile* file) const {
        for (const auto& [h, rec] : handles)
            if (rec.kind == Kind::File && rec.file.get() == file && Writes(rec.access)) return true;
        return false;
    }

    // A running program's file is mapped as its image: no writes, no deletion.
    bool RunningImage(const Resolved& r) const {
        Name key = r.Key();
        for (const ProcessStart& s : m.starts)
            if (s.running && UpperName(codepages::FromUtf8(s.imagePath)) == key) return true;
        return false;
    }

    // Sets GetLastError's answer and gives the value to return: a failure.
    template <class T>
    T Fail(u32 error, T result) {
        m.lastError = error;
        return result;
    }

    // Can the file at path be started? Fills the start's image on success.
    // Windows starts only a PE image that the machine can run: an x64 image
    // needs 64-bit Windows.
    bool Startable(const Name& path, const Name& relativeTo, ProcessStart& start) {
        Resolved r;
        if (!ResolvePath(path, relativeTo, r)) return Fail(ErrorPathNotFound, false);
        Node* n = NodeAt(r);
        if (!n) return Fail(ErrorFileNotFound, false);
        if (n->file->directory) return Fail(ErrorAccessDenied, false);
        if (!n->file->executable) return Fail(ErrorAccessDisabledByPolicy, false);
        // The loader maps no file that is open for writing, and opens it for
        // reading and executing, sharing reading and deletion.
        if (OpenForWriting(n->file.get()) ||
            !SharingAllows(n->file.get(), GenericRead, FileShareRead | FileShareDelete))
            return Fail(ErrorSharingViolation, false);
        const std::vector<u8>& image = n->file->Bytes();
        if (m.startsNeedPrograms && !LooksLikeProgram(image)) return Fail(ErrorBadExeFormat, false);
        u16 machine = ImageMachine(image);
        if (machine != 0x014C && !(machine == 0x8664 && m.isWow64)) {
            m.lastError = ErrorBadExeFormat;
            return false;
        }
        start.imagePath = codepages::ToUtf8(n->path);
        if (m.keepStartedImages) start.image = image;
        start.imageSize = image.size();
        for (const auto& [h, rec] : handles) {
            if (rec.kind != Kind::File) continue;
            bool hold = rec.file == n->file && Reads(rec.access) && !Writes(rec.access) &&
                        !Deletes(rec.access) && !(rec.share & (FileShareWrite | FileShareDelete));
            if (hold)
                start.imageHeldAtStart = true;
            else if (!rec.file->directory)  // a folder held is no file the installer wants
                ++start.openFilesAtStart;
        }
        return true;
    }

    // The machine field of a PE image's file header; 0 for anything else.
    static u16 ImageMachine(const std::vector<u8>& b) {
        auto at32 = [&](size_t i) { return u32(b[i]) | u32(b[i + 1]) << 8 | u32(b[i + 2]) << 16 | u32(b[i + 3]) << 24; };
        if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return 0;
        u32 pe = at32(0x3C);
        if (pe > b.size() || b.size() - pe < 24) return 0;
        if (b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 || b[pe + 3] != 0) return 0;
        return u16(b[pe + 4] | b[pe + 5] << 8);
    }

    // The progress window's machine (SimWindowing.cpp): the stub's threads,
    // its events, its window. EndThreads ends every thread of the stub's
    // that has not ended, as the process end does.
    struct Windowing;
    Windowing* windowing = nullptr;
    Windowing& Win();
    void EndThreads();
    void DeleteWindowing();
    void MarkWindowCall() {
        if (openCall != ~size_t(0)) m.calls[openCall].window = true;
    }
    // WaitForSingleObject on one of the stub's threads or events.
    u32 WaitForStubObject(Handle object, u32 milliseconds);

    void ReleaseEverything() {
        for (auto& [block, size] : heap) std::free(block);
        heap.clear();
        for (void* sid : sids) std::free(sid);
        sids.clear();
        for (auto& [base, size] : reservations) addressspace::Release(reinterpret_cast<void*>(base), size);
        reservations.clear();
        reservationOrder.clear();
        committedPages.clear();
    }
};

}  // namespace stub::sim
