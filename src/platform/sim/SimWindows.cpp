// The simulated Windows machine: the state a test configures, the call log,
// fault injection, and the Windows services answered from that state.
#include "platform/sim/SimWindows.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "core/StubCore.h"
#include "platform/sim/SimCodePages.h"

namespace stub::sim {

namespace {

// Windows values that the seam itself does not need.
constexpr u32 GenericAll = 0x10000000u;
constexpr u32 DeleteAccess = 0x00010000u;
constexpr u32 FileReadData = 0x1, FileWriteData = 0x2, FileAppendData = 0x4;
constexpr u32 FileShareWrite = 0x2, FileShareDelete = 0x4;
constexpr u32 CreateNew = 1, OpenAlways = 4, TruncateExisting = 5;
constexpr u32 InvalidSetFilePointer = 0xFFFFFFFFu;
constexpr u32 FileCurrent = 1, FileEnd = 2;
constexpr u32 WaitObject0 = 0, WaitTimeout = 0x102, WaitFailed = 0xFFFFFFFFu;
constexpr i32 ErrorFileNotFound = 2, ErrorAccessDenied = 5, ErrorInvalidHandle = 6;
constexpr i32 ErrorInvalidParameter = 87, ErrorMoreData = 234;
constexpr u32 ErrorInvalidLevel = 124, ErrorBadDevice = 1200, ErrorNotConnected = 2250;
constexpr u32 MbErrInvalidChars = 0x8;
constexpr u32 RegSz = 1;
constexpr u32 PageReadOnly = 0x02;
constexpr u32 PageSize = 4096;
constexpr Handle CurrentProcessPseudo = ~Handle(0);

// Module handles: what GetModuleHandleA gives; no handle-table entries.
constexpr Handle ModuleExe = 0x00400000, ModuleKernel32 = 0x76000000,
                 ModuleAdvapi32 = 0x76100000, ModuleUser32 = 0x76200000,
                 ModuleShell32 = 0x76300000, ModuleNtdll = 0x76400000, ModuleMpr = 0x76500000;
// Proc tokens: distinct, nonzero, and unlike any handle.
constexpr Proc ProcIsWow64Process = 0x7A000010, ProcSetDefaultDllDirectories = 0x7A000020,
               ProcCheckTokenMembership = 0x7A000030, ProcWNetGetUniversalNameA = 0x7A000040;

const char* const kCurrentVersionKey = "HKLM\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION";

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

std::string UpperText(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = Upper(c);
    return r;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

[[noreturn]] void Misuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "SimWindows: misuse: %s\n", text);
    throw SimulationMisuse(text);
}

// ---- Log arguments ----------------------------------------------------------

std::string Q(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

std::string QBytes(const char* s, i32 length) {
    if (!s) return "null";
    if (length < 0) return Q(s);
    std::string r = "\"";
    for (i32 i = 0; i < length; ++i) {
        if (s[i] == '\0')
            r += "\\0";
        else
            r += s[i];
    }
    return r + "\"";
}

std::string QWide(const u16* w, i32 length) {
    if (!w) return "null";
    std::string r = "L\"";
    for (i32 i = 0; length < 0 ? w[i] != 0 : i < length; ++i) {
        if (w[i] >= 0x20 && w[i] < 0x7F) {
            r += char(w[i]);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", unsigned(w[i]));
            r += b;
        }
    }
    return r + "\"";
}

std::string H(Handle h) { return h == CurrentProcessPseudo ? "-1" : std::to_string(h); }
std::string D(i64 v) { return std::to_string(v); }
std::string P(const void* p) { return p ? "ptr" : "null"; }

std::string X(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", unsigned(v));
    return b;
}

// ---- Paths --------------------------------------------------------------------

struct Resolved {
    std::string full;  // as spelled, with '\' separators; a root keeps its backslash
    size_t rootLength = 0;
    std::string Key() const { return UpperText(full); }
    bool IsRoot() const { return full.size() == rootLength; }
    Resolved Parent() const {
        Resolved p = *this;
        size_t cut = full.find_last_of('\\');
        p.full = cut < rootLength ? full.substr(0, rootLength) : full.substr(0, cut);
        return p;
    }
};

bool ResolvePath(const std::string& raw, const std::string& currentDirectory, Resolved& out,
                 int depth = 0) {
    std::string s = raw;
    std::replace(s.begin(), s.end(), '/', '\\');
    if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
    if (s.empty() || depth > 2) return false;
    if (s.find_first_of("<>\"|?*") != std::string::npos) return false;

    std::string root, rest;
    bool driveLetter = s.size() >= 2 && s[1] == ':' &&
                       ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
    if (driveLetter && s.size() >= 3 && s[2] == '\\') {
        root = std::string(1, Upper(s[0])) + ":\\";
        rest = s.substr(3);
    } else if (driveLetter) {
        // "C:name" is relative to the current folder of that drive.
        Resolved cwd;
        if (ResolvePath(currentDirectory, "", cwd, depth + 1) && Upper(cwd.full[0]) == Upper(s[0]))
            return ResolvePath(cwd.full + "\\" + s.substr(2), "", out, depth + 1);
        root = std::string(1, Upper(s[0])) + ":\\";
        rest = s.substr(2);
    } else if (s.rfind("\\\\", 0) == 0) {
        size_t server = s.find('\\', 2);
        if (server == std::string::npos || server == 2 || server + 1 == s.size()) return false;
        size_t share = s.find('\\', server + 1);
        if (share == server + 1) return false;
        if (share == std::string::npos) {
            root = s + "\\";
        } else {
            root = s.substr(0, share + 1);
            rest = s.substr(share + 1);
        }
    } else {
        Resolved cwd;
        if (!ResolvePath(currentDirectory, "", cwd, depth + 1)) return false;
        if (s[0] == '\\') return ResolvePath(cwd.full.substr(0, cwd.rootLength) + s.substr(1), "",
                                             out, depth + 1);
        return ResolvePath(cwd.full + "\\" + s, "", out, depth + 1);
    }

    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // Windows drops trailing dots and blanks of the last name ("setup.exe." is setup.exe).
    if (!parts.empty()) {
        std::string& last = parts.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
        if (last.empty()) parts.pop_back();
    }
    out.full = root;
    out.rootLength = root.size();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.full += '\\';
        out.full += parts[i];
    }
    return true;
}

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool EndsInSeparator(const char* name) {
    size_t n = std::strlen(name);
    return n && (name[n - 1] == '\\' || name[n - 1] == '/');
}

}  // namespace

// ---- Machine state ------------------------------------------------------------

struct SimWindows::Impl {
    // The registry path a key handle stands for; false when it is none.
    bool KeyPathOf(Handle key, std::string& path) {
        if (key == HkeyLocalMachine) {
            path = "HKLM";
            return true;
        }
        HandleRecord* rec = Find(key, Kind::Registry);
        if (rec) path = rec->keyPath;
        return rec != nullptr;
    }

    enum class Kind { File, Find, Registry, Process, Thread };

    struct Node {
        std::string path;
        std::shared_ptr<SimFile> file;
    };

    struct HandleRecord {
        explicit HandleRecord(Kind k) : kind(k) {}
        Kind kind;
        std::shared_ptr<SimFile> file;  // File
        u32 access = 0, share = 0;
        u64 position = 0;
        std::string keyPath;  // Registry
        size_t start = 0;     // Process, Thread: index into starts
    };

    explicit Impl(SimWindows& machine) : m(machine) {}

    SimWindows& m;
    std::map<std::string, Node> nodes;  // by upper-case full path
    std::map<Handle, HandleRecord> handles;
    Handle nextHandle = 0x100;
    std::map<void*, size_t> heap;
    std::set<void*> sids;
    std::map<std::uintptr_t, size_t> reservations;  // base -> size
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

    bool mprLoaded = false;
    u32 nextProcessId = 1000;

    // Counts the use, logs it and tells whether a fault hits this use.
    std::optional<FaultMode> Enter(const char* name, std::initializer_list<std::string> args,
                                   bool logged = true) {
        u32 use = ++m.callCounts[name];
        if (logged && m.logCalls) {
            std::string line = name;
            line += '(';
            bool first = true;
            for (const std::string& a : args) {
                if (!first) line += ", ";
                line += a;
                first = false;
            }
            line += ')';
            m.log.push_back(std::move(line));
        }
        for (const Fault& f : m.faults)
            if (f.call == name && (f.use == use || f.use == 0)) return f.mode;
        return std::nullopt;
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

    bool Resolve(const char* name, Resolved& out) const {
        return name && ResolvePath(name, m.currentDirectory, out);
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
            Misuse("%s is a file, not a folder", r.full.c_str());
        if (!n) {
            auto dir = std::make_shared<SimFile>();
            dir->directory = true;
            nodes[r.Key()] = Node{r.full, dir};
        }
    }

    void Put(const std::string& path, std::shared_ptr<SimFile> file) {
        Resolved r;
        if (!ResolvePath(path, m.currentDirectory, r)) Misuse("not a valid path: %s", path.c_str());
        if (file->directory) {
            MakeFolders(r);
            return;
        }
        if (r.IsRoot()) Misuse("a drive root cannot be a file: %s", path.c_str());
        MakeFolders(r.Parent());
        Node* old = NodeAt(r);
        if (old && old->file->directory) Misuse("%s is a folder", r.full.c_str());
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
        std::string key = r.Key();
        for (const ProcessStart& s : m.starts)
            if (s.running && UpperText(s.imagePath) == key) return true;
        return false;
    }

    // Can the file at path be started? Fills the start's image on success.
    bool Startable(const std::string& path, const std::string& relativeTo, ProcessStart& start) {
        Resolved r;
        if (!ResolvePath(path, relativeTo, r)) return false;
        Node* n = NodeAt(r);
        if (!n || n->file->directory || !n->file->executable) return false;
        if (OpenForWriting(n->file.get())) return false;
        start.imagePath = n->path;
        start.image = n->file->data;
        return true;
    }

    // Registry keys exist when listed, or when a listed key lies below them.
    bool KeyExists(const std::string& path) const {
        if (SameText(path, "HKLM")) return true;
        std::string want = UpperText(path);
        for (const auto& [key, values] : m.registry) {
            std::string k = UpperText(key);
            if (k == want || k.rfind(want + "\\", 0) == 0) return true;
        }
        return false;
    }

    const RegValue* FindValue(const std::string& keyPath, const char* name) const {
        std::string valueName = name ? name : "";
        for (const auto& [key, values] : m.registry) {
            if (!SameText(key, keyPath)) continue;
            for (const auto& [n, value] : values)
                if (SameText(n, valueName)) return &value;
        }
        return nullptr;
    }

    void ReleaseEverything() {
        for (auto& [block, size] : heap) std::free(block);
        heap.clear();
        for (void* sid : sids) std::free(sid);
        sids.clear();
        for (auto& [base, size] : reservations) munmap(reinterpret_cast<void*>(base), size);
        reservations.clear();
        committedPages.clear();
    }
};

namespace {

std::string CanonicalCall(const std::string& call) {
    static const char* const late[] = {"IsWow64Process", "CheckTokenMembership",
                                       "SetDefaultDllDirectories", "WNetGetUniversalNameA"};
    for (const char* name : late)
        if (call == name) return std::string("Call") + name;
    if (call == "WNetGetUniversalName") return "CallWNetGetUniversalNameA";
    return call;
}

}  // namespace

SimWindows::SimWindows() : impl_(new Impl(*this)) {
    SetVersion(10, 0);
    AddDirectory("C:\\Downloads");
    AddDirectory("C:\\Temp");
    AddDirectory("C:\\Windows\\system32");
}

SimWindows::~SimWindows() {
    impl_->ReleaseEverything();
    delete impl_;
}

// ---- Configuration --------------------------------------------------------------

void SimWindows::SetVersion(u32 major, u32 minor, u32 platformId, u16 servicePack) {
    struct Known {
        u32 major, minor, build;
    };
    static const Known nt[] = {{4, 0, 1381}, {5, 0, 2195}, {5, 1, 2600}, {5, 2, 3790},
                               {6, 0, 6002}, {6, 1, 7601}, {6, 2, 9200}, {6, 3, 9600},
                               {10, 0, 19045}};
    static const Known nine[] = {{4, 0, 950}, {4, 10, 2222}, {4, 90, 3000}};
    u32 build = 1000;
    if (platformId == VerPlatformWin32Nt) {
        for (const Known& k : nt)
            if (k.major == major && k.minor == minor) build = k.build;
    } else {
        for (const Known& k : nine)
            if (k.major == major && k.minor == minor) build = k.build;
        // Windows 9x keeps major and minor in the high word of the build number.
        build |= (major << 24) | (minor << 16);
    }
    version = OsVersionInfoExA{};
    version.base.dwOSVersionInfoSize = sizeof(OsVersionInfoExA);
    version.base.dwMajorVersion = major;
    version.base.dwMinorVersion = minor;
    version.base.dwBuildNumber = build;
    version.base.dwPlatformId = platformId;
    if (servicePack)
        std::snprintf(version.base.szCSDVersion, sizeof version.base.szCSDVersion,
                      "Service Pack %u", unsigned(servicePack));
    version.wServicePackMajor = servicePack;
    version.wProductType = platformId == VerPlatformWin32Nt ? 1 : 0;  // a workstation
}

void SimWindows::SetReleaseId(const std::string& text) {
    RegValue value{RegSz, std::vector<u8>(text.begin(), text.end())};
    value.data.push_back(0);
    registry[kCurrentVersionKey]["ReleaseId"] = std::move(value);
}

void SimWindows::RemoveReleaseId() {
    for (auto& [key, values] : registry) {
        if (!SameText(key, kCurrentVersionKey)) continue;
        for (auto it = values.begin(); it != values.end();)
            it = SameText(it->first, "ReleaseId") ? values.erase(it) : std::next(it);
    }
}

void SimWindows::AddFile(const std::string& path, std::vector<u8> data) {
    auto file = std::make_shared<SimFile>();
    file->data = std::move(data);
    impl_->Put(path, std::move(file));
}

void SimWindows::AddDirectory(const std::string& path) {
    auto dir = std::make_shared<SimFile>();
    dir->directory = true;
    impl_->Put(path, std::move(dir));
}

bool SimWindows::Remove(const std::string& path) {
    Resolved r;
    if (!impl_->Resolve(path.c_str(), r) || !impl_->NodeAt(r)) return false;
    std::string key = r.Key();
    std::string below = r.IsRoot() ? key : key + "\\";
    for (auto it = impl_->nodes.begin(); it != impl_->nodes.end();)
        it = it->first == key || it->first.rfind(below, 0) == 0 ? impl_->nodes.erase(it)
                                                                : std::next(it);
    return true;
}

SimFile* SimWindows::FindFile(const std::string& path) {
    Resolved r;
    if (!impl_->Resolve(path.c_str(), r)) return nullptr;
    Impl::Node* n = impl_->NodeAt(r);
    return n ? n->file.get() : nullptr;
}

bool SimWindows::Exists(const std::string& path) { return FindFile(path) != nullptr; }

std::vector<std::string> SimWindows::ListFiles() const {
    std::vector<std::string> paths;
    for (const auto& [key, node] : impl_->nodes)
        if (!node.file->directory) paths.push_back(node.path);
    return paths;
}

void SimWindows::FailAt(const std::string& call, u32 use, FaultMode mode) {
    faults.push_back(Fault{CanonicalCall(call), use, mode});
}

u32 SimWindows::Count(const std::string& call) const {
    auto it = callCounts.find(call);
    return it == callCounts.end() ? 0 : it->second;
}

u32 SimWindows::liveHeapBlocks() const {
    return u32(impl_->heap.size() + impl_->sids.size() + impl_->reservations.size());
}

u32 SimWindows::openHandles() const { return u32(impl_->handles.size()); }

u32 SimWindows::openHandles(const std::string& kind) const {
    static const std::pair<const char*, Impl::Kind> kinds[] = {
        {"file", Impl::Kind::File},         {"find", Impl::Kind::Find},
        {"registry", Impl::Kind::Registry}, {"process", Impl::Kind::Process},
        {"thread", Impl::Kind::Thread}};
    for (const auto& [name, k] : kinds) {
        if (kind != name) continue;
        u32 n = 0;
        for (const auto& [h, rec] : impl_->handles) n += rec.kind == k;
        return n;
    }
    Misuse("no handle kind \"%s\"", kind.c_str());
}

// ---- Files ------------------------------------------------------------------------

Handle SimWindows::CreateFileA(const char* name, u32 access, u32 share, void* security,
                               u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    if (impl_->Enter("CreateFileA", {Q(name), X(access), X(share), P(security), D(disposition),
                                     X(flagsAndAttributes), H(templateFile)}))
        return InvalidHandleValue;
    Resolved r;
    if (!impl_->Resolve(name, r) || EndsInSeparator(name) || r.IsRoot()) return InvalidHandleValue;
    Impl::Node* node = impl_->NodeAt(r);
    if (node && node->file->directory) return InvalidHandleValue;

    bool creates = disposition == CreateAlways || disposition == CreateNew ||
                   disposition == OpenAlways;
    bool truncates = disposition == CreateAlways || disposition == TruncateExisting;
    if (disposition < CreateNew || disposition > TruncateExisting) return InvalidHandleValue;
    if (!node && !creates) return InvalidHandleValue;
    if (node && disposition == CreateNew) return InvalidHandleValue;
    if (truncates && !Impl::Writes(access)) return InvalidHandleValue;

    std::shared_ptr<SimFile> file;
    if (node) {
        file = node->file;
        bool writing = Impl::Writes(access) || truncates;
        if (writing && (file->readOnly || impl_->RunningImage(r))) return InvalidHandleValue;
        if (!impl_->SharingAllows(file.get(), access, share)) return InvalidHandleValue;
        if (truncates) {
            file->data.clear();
            file->extraZeros = 0;
        }
    } else {
        if (!impl_->IsFolder(r.Parent())) return InvalidHandleValue;
        file = std::make_shared<SimFile>();
        impl_->nodes[r.Key()] = Impl::Node{r.full, file};
    }
    Impl::HandleRecord rec{Impl::Kind::File};
    rec.file = file;
    rec.access = access;
    rec.share = share;
    return impl_->NewHandle(std::move(rec));
}

u32 SimWindows::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    std::string high = distanceHigh ? "&" + D(*distanceHigh) : "null";
    if (impl_->Enter("SetFilePointer", {H(file), D(distance), high, D(method)}))
        return InvalidSetFilePointer;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec) return InvalidSetFilePointer;
    i64 move = distanceHigh ? i64((u64(u32(*distanceHigh)) << 32) | u32(distance)) : distance;
    i64 from;
    if (method == FileBegin)
        from = 0;
    else if (method == FileCurrent)
        from = i64(rec->position);
    else if (method == FileEnd)
        from = i64(rec->file->data.size() + rec->file->extraZeros);
    else
        return InvalidSetFilePointer;
    i64 target = from + move;
    if (target < 0) return InvalidSetFilePointer;
    rec->position = u64(target);
    if (distanceHigh) *distanceHigh = i32(u32(rec->position >> 32));
    return u32(rec->position);
}

i32 SimWindows::ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) {
    std::optional<FaultMode> fault =
        impl_->Enter("ReadFile", {H(file), P(buffer), D(toRead), P(read), P(overlapped)});
    if (read) *read = 0;
    if (fault == FaultMode::Fail) return 0;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec || !Impl::Reads(rec->access)) return 0;
    const SimFile& f = *rec->file;
    u64 size = f.data.size() + f.extraZeros;
    u64 available = rec->position < size ? size - rec->position : 0;
    u32 n = u32(std::min<u64>(toRead, available));
    if (fault == FaultMode::Short) n /= 2;
    u8* out = static_cast<u8*>(buffer);
    u64 pos = rec->position;
    u32 fromData = pos < f.data.size() ? u32(std::min<u64>(n, f.data.size() - pos)) : 0;
    if (fromData) std::memcpy(out, f.data.data() + pos, fromData);
    if (n > fromData) std::memset(out + fromData, 0, n - fromData);
    rec->position += n;
    if (read) *read = n;
    return 1;
}

u32 SimWindows::GetFileSize(Handle file, u32* sizeHigh) {
    if (impl_->Enter("GetFileSize", {H(file), P(sizeHigh)})) return 0xFFFFFFFFu;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec) return 0xFFFFFFFFu;
    u64 size = rec->file->data.size() + rec->file->extraZeros;
    if (sizeHigh) *sizeHigh = u32(size >> 32);
    return u32(size);
}

i32 SimWindows::WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                          void* overlapped) {
    std::optional<FaultMode> fault =
        impl_->Enter("WriteFile", {H(file), P(buffer), D(toWrite), P(written), P(overlapped)});
    if (written) *written = 0;
    if (fault == FaultMode::Fail) return 0;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec || !Impl::Writes(rec->access)) return 0;
    u32 n = fault == FaultMode::Short ? toWrite / 2 : toWrite;
    SimFile& f = *rec->file;
    u64 total = f.data.size() + f.extraZeros;
    u64 end = rec->position + n;
    if (n) {
        if (end > f.data.size()) {
            f.data.resize(end);
            f.extraZeros = total > end ? total - end : 0;
        }
        std::memcpy(f.data.data() + rec->position, buffer, n);
    }
    rec->position = end;
    if (written) *written = n;
    return 1;
}

i32 SimWindows::CloseHandle(Handle object) {
    if (impl_->Enter("CloseHandle", {H(object)})) return 0;
    if (object == CurrentProcessPseudo) return 1;
    auto it = impl_->handles.find(object);
    if (it == impl_->handles.end()) return 0;
    Impl::Kind k = it->second.kind;
    if (k != Impl::Kind::File && k != Impl::Kind::Process && k != Impl::Kind::Thread) return 0;
    impl_->handles.erase(it);
    return 1;
}

i32 SimWindows::DeleteFileA(const char* name) {
    if (impl_->Enter("DeleteFileA", {Q(name)})) return 0;
    Resolved r;
    if (!impl_->Resolve(name, r) || EndsInSeparator(name)) return 0;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node || node->file->directory || node->file->readOnly) return 0;
    if (!impl_->SharingAllows(node->file.get(), DeleteAccess, FileShareRead | FileShareWrite |
                                                                 FileShareDelete))
        return 0;
    if (impl_->RunningImage(r)) return 0;
    impl_->nodes.erase(r.Key());
    return 1;
}

Handle SimWindows::FindFirstFileA(const char* name, FindDataA* data) {
    if (impl_->Enter("FindFirstFileA", {Q(name), P(data)})) return InvalidHandleValue;
    Resolved r;
    if (!impl_->Resolve(name, r) || EndsInSeparator(name) || r.IsRoot()) return InvalidHandleValue;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node) return InvalidHandleValue;
    if (data) {
        // WIN32_FIND_DATAA: attributes at 0, size high at 28, low at 32, name at 44.
        std::memset(data, 0, sizeof *data);
        const SimFile& f = *node->file;
        u32 attributes = f.directory ? 0x10 : (f.readOnly ? 0x01 : FileAttributeNormal);
        u64 size = f.directory ? 0 : f.data.size() + f.extraZeros;
        u32 high = u32(size >> 32), low = u32(size);
        std::memcpy(data->bytes + 0, &attributes, 4);
        std::memcpy(data->bytes + 28, &high, 4);
        std::memcpy(data->bytes + 32, &low, 4);
        std::string leaf = BaseName(node->path).substr(0, 259);
        std::memcpy(data->bytes + 44, leaf.c_str(), leaf.size() + 1);
    }
    return impl_->NewHandle(Impl::HandleRecord{Impl::Kind::Find});
}

i32 SimWindows::FindClose(Handle find) {
    if (impl_->Enter("FindClose", {H(find)})) return 0;
    if (!impl_->Find(find, Impl::Kind::Find)) return 0;
    impl_->handles.erase(find);
    return 1;
}

u32 SimWindows::GetTempPathA(u32 bufferLength, char* buffer) {
    if (impl_->Enter("GetTempPathA", {D(bufferLength), P(buffer)})) return 0;
    if (tempPath.empty()) return 0;
    u32 length = u32(tempPath.size());
    if (length + 1 > bufferLength) return length + 1;
    std::memcpy(buffer, tempPath.c_str(), length + 1);
    return length;
}

// ---- Processes and modules ------------------------------------------------------

u32 SimWindows::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    bool fails = bool(impl_->Enter("GetModuleFileNameA", {H(module), P(buffer), D(size)}));
    std::string path;
    if (module == 0) {
        path = modulePath;
    } else {
        static const std::pair<Handle, const char*> dlls[] = {
            {ModuleExe, nullptr},          {ModuleKernel32, "kernel32.dll"},
            {ModuleAdvapi32, "advapi32.dll"}, {ModuleUser32, "user32.dll"},
            {ModuleShell32, "shell32.dll"},   {ModuleNtdll, "ntdll.dll"},
            {ModuleMpr, "mpr.dll"}};
        bool known = false;
        for (const auto& [h, dll] : dlls) {
            if (h != module) continue;
            known = true;
            path = dll ? systemDirectory + "\\" + dll : modulePath;
        }
        if (!known) fails = true;
    }
    if (fails || size == 0) {
        if (size) buffer[0] = '\0';
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return u32(path.size());
    }
    // Too long: cut to size characters, the last one a NUL since Windows
    // Vista, and report size either way.
    if (moduleNameCutWithoutNul) {
        std::memcpy(buffer, path.data(), size);
    } else {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
    }
    return size;
}

const char* SimWindows::GetCommandLineA() {
    impl_->Enter("GetCommandLineA", {});
    return commandLine.c_str();
}

const char* SimWindows::CharNextA(const char* p) {
    impl_->Enter("CharNextA", {p ? X(u8(*p)) : "null"});
    if (!p || *p == '\0') return p;
    if (codepages::IsLeadByte(codePage, u8(p[0])) && p[1] != '\0') return p + 2;
    return p + 1;
}

i32 SimWindows::CreateProcessA(const char* applicationName, char* commandLineText,
                               void* processAttributes, void* threadAttributes,
                               i32 inheritHandles, u32 creationFlags, void* environment,
                               const char* currentDirectoryText, StartupInfoA* startupInfo,
                               ProcessInformation* processInformation) {
    std::string startup = startupInfo ? "{cb=" + D(startupInfo->cb) + "}" : "null";
    if (impl_->Enter("CreateProcessA",
                     {Q(applicationName), Q(commandLineText), P(processAttributes),
                      P(threadAttributes), D(inheritHandles), X(creationFlags), P(environment),
                      Q(currentDirectoryText), startup, P(processInformation)}))
        return 0;
    if (!processStartsSucceed || !processInformation || !startupInfo) return 0;
    if (!applicationName && !commandLineText) return 0;

    std::string program;
    if (applicationName) {
        program = applicationName;
    } else {
        // The program is the first token: quoted, or up to the first blank.
        const char* p = commandLineText;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '"') {
            const char* end = std::strchr(p + 1, '"');
            program = end ? std::string(p + 1, end) : std::string(p + 1);
        } else {
            const char* end = p + std::strcspn(p, " \t");
            program = std::string(p, end);
        }
        if (BaseName(program).find('.') == std::string::npos) program += ".exe";
    }
    ProcessStart start;
    if (!impl_->Startable(program, currentDirectory, start)) return 0;
    if (currentDirectoryText) {
        // ERROR_DIRECTORY: the new process's folder must exist.
        Resolved folder;
        if (!impl_->Resolve(currentDirectoryText, folder) || !impl_->IsFolder(folder)) return 0;
    }

    start.api = "CreateProcessA";
    start.commandLine = commandLineText ? commandLineText : "";
    start.currentDirectory = currentDirectoryText ? currentDirectoryText : "";
    start.cbSize = startupInfo->cb;
    start.applicationNameGiven = applicationName != nullptr;
    start.securityAttributesGiven = processAttributes || threadAttributes;
    start.inheritHandles = inheritHandles;
    start.creationFlags = creationFlags;
    start.environmentGiven = environment != nullptr;
    size_t index = starts.size();
    Impl::HandleRecord process{Impl::Kind::Process};
    process.start = index;
    Impl::HandleRecord thread{Impl::Kind::Thread};
    thread.start = index;
    start.processHandle = impl_->NewHandle(process);
    start.threadHandle = impl_->NewHandle(thread);
    processInformation->hProcess = start.processHandle;
    processInformation->hThread = start.threadHandle;
    processInformation->dwProcessId = impl_->nextProcessId;
    processInformation->dwThreadId = impl_->nextProcessId + 4;
    impl_->nextProcessId += 8;
    starts.push_back(std::move(start));
    return 1;
}

i32 SimWindows::ShellExecuteExA(ShellExecuteInfoA* info) {
    std::string record = "null";
    if (info) {
        record = "{cbSize=" + D(info->cbSize) + ", fMask=" + X(info->fMask) +
                 ", hwnd=" + H(info->hwnd) + ", lpVerb=" + Q(info->lpVerb) +
                 ", lpFile=" + Q(info->lpFile) + ", lpParameters=" + Q(info->lpParameters) +
                 ", lpDirectory=" + Q(info->lpDirectory) + ", nShow=" + D(info->nShow) + "}";
    }
    bool fails = bool(impl_->Enter("ShellExecuteExA", {record}));
    if (!info) return 0;
    info->hProcess = 0;
    info->hInstApp = 2;  // SE_ERR_FNF
    if (fails || !processStartsSucceed || info->cbSize != ShellExecuteInfoSize || !info->lpFile)
        return 0;
    std::string verb = info->lpVerb ? info->lpVerb : "";
    bool runas = SameText(verb, "runas");
    if (!verb.empty() && !SameText(verb, "open") && !runas) return 0;  // no such verb
    if (runas && !userAcceptsElevation) return 0;                     // ERROR_CANCELLED

    ProcessStart start;
    std::string folder = info->lpDirectory ? info->lpDirectory : currentDirectory;
    if (!impl_->Startable(info->lpFile, folder, start)) return 0;
    start.api = "ShellExecuteExA";
    start.verb = verb;
    start.file = info->lpFile;
    start.parameters = info->lpParameters ? info->lpParameters : "";
    start.directory = info->lpDirectory ? info->lpDirectory : "";
    start.fMask = info->fMask;
    start.nShow = u32(info->nShow);
    start.cbSize = info->cbSize;
    start.hwnd = info->hwnd;
    if (info->fMask & SeeMaskNoCloseProcess) {
        Impl::HandleRecord process{Impl::Kind::Process};
        process.start = starts.size();
        start.processHandle = impl_->NewHandle(process);
    }
    info->hProcess = start.processHandle;
    info->hInstApp = 42;  // above 32: success
    starts.push_back(std::move(start));
    return 1;
}

u32 SimWindows::WaitForSingleObject(Handle object, u32 milliseconds) {
    if (impl_->Enter("WaitForSingleObject", {H(object), X(milliseconds)})) return WaitFailed;
    Impl::HandleRecord* rec = impl_->Find(object, Impl::Kind::Process);
    if (!rec) rec = impl_->Find(object, Impl::Kind::Thread);
    if (!rec) return WaitFailed;
    ProcessStart& start = starts[rec->start];
    // The started program never ends by itself: only a wait without limit sees it end.
    if (start.running && milliseconds != Infinite) return WaitTimeout;
    start.running = false;
    start.waitedFor = true;
    return WaitObject0;
}

Handle SimWindows::GetModuleHandleA(const char* moduleName) {
    if (impl_->Enter("GetModuleHandleA", {Q(moduleName)})) return 0;
    if (!moduleName) return ModuleExe;
    std::string name = UpperText(BaseName(moduleName));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DLL") == 0)
        name.resize(name.size() - 4);
    if (name == "KERNEL32") return ModuleKernel32;
    if (name == "ADVAPI32") return ModuleAdvapi32;
    if (name == "USER32") return ModuleUser32;
    if (name == "SHELL32") return ModuleShell32;
    if (name == "NTDLL") return ModuleNtdll;
    if (name == "MPR" && impl_->mprLoaded) return ModuleMpr;
    return 0;
}

Handle SimWindows::LoadLibraryA(const char* fileName) {
    if (impl_->Enter("LoadLibraryA", {Q(fileName)})) return 0;
    if (!fileName) return 0;
    std::string name = UpperText(BaseName(fileName));
    if (name == "MPR.DLL" || name == "MPR") {
        if (!mprAvailable) return 0;
        impl_->mprLoaded = true;
        return ModuleMpr;
    }
    if (name == "KERNEL32.DLL" || name == "KERNEL32") return ModuleKernel32;
    if (name == "ADVAPI32.DLL" || name == "ADVAPI32") return ModuleAdvapi32;
    return 0;
}

u32 SimWindows::GetSystemDirectoryA(char* buffer, u32 size) {
    if (impl_->Enter("GetSystemDirectoryA", {P(buffer), D(size)})) return 0;
    u32 length = u32(systemDirectory.size());
    if (length + 1 > size) return length + 1;
    std::memcpy(buffer, systemDirectory.c_str(), length + 1);
    return length;
}

Proc SimWindows::GetProcAddress(Handle module, const char* procName) {
    // A "name" below 0x10000 is an ordinal.
    bool ordinal = reinterpret_cast<std::uintptr_t>(procName) < 0x10000;
    std::string name = ordinal ? "#" + D(i64(reinterpret_cast<std::uintptr_t>(procName)))
                               : Q(procName);
    if (impl_->Enter("GetProcAddress", {H(module), name})) return 0;
    if (ordinal) return 0;
    std::string proc = procName;  // exported names compare with case
    if (module == ModuleKernel32 && proc == "IsWow64Process" && hasIsWow64Process)
        return ProcIsWow64Process;
    if (module == ModuleKernel32 && proc == "SetDefaultDllDirectories" &&
        hasSetDefaultDllDirectories)
        return ProcSetDefaultDllDirectories;
    if (module == ModuleAdvapi32 && proc == "CheckTokenMembership" && hasCheckTokenMembership)
        return ProcCheckTokenMembership;
    if (module == ModuleMpr && impl_->mprLoaded && proc == "WNetGetUniversalNameA")
        return ProcWNetGetUniversalNameA;
    return 0;
}

Handle SimWindows::GetCurrentProcess() {
    impl_->Enter("GetCurrentProcess", {});
    return CurrentProcessPseudo;
}

void SimWindows::ExitProcess(u32 exitCode) {
    impl_->Enter("ExitProcess", {D(exitCode)});
    throw SimulatedExit{exitCode, false};
}

void SimWindows::TerminateProcess(Handle process, u32 exitCode) {
    impl_->Enter("TerminateProcess", {H(process), X(exitCode)});
    if (process != CurrentProcessPseudo)
        Misuse("TerminateProcess of handle %llu: only the stub's own process ends here",
               static_cast<unsigned long long>(process));
    throw SimulatedExit{exitCode, true};
}

// ---- Functions bound at run time ---------------------------------------------

namespace {
void CheckProc(Proc given, Proc expected, const char* name) {
    if (given != expected)
        Misuse("Call%s with Proc %llu, which is not the address GetProcAddress gave for %s", name,
               static_cast<unsigned long long>(given), name);
}
}  // namespace

i32 SimWindows::CallSetDefaultDllDirectories(Proc fn, u32 flags) {
    bool fails = bool(impl_->Enter("CallSetDefaultDllDirectories", {D(i64(fn)), X(flags)}));
    CheckProc(fn, ProcSetDefaultDllDirectories, "SetDefaultDllDirectories");
    return fails ? 0 : 1;
}

i32 SimWindows::CallIsWow64Process(Proc fn, Handle process, i32* wow64) {
    bool fails = bool(impl_->Enter("CallIsWow64Process", {D(i64(fn)), H(process), P(wow64)}));
    CheckProc(fn, ProcIsWow64Process, "IsWow64Process");
    bool validProcess =
        process == CurrentProcessPseudo || impl_->Find(process, Impl::Kind::Process);
    if (fails || !isWow64CallSucceeds || !validProcess || !wow64) return 0;
    *wow64 = isWow64 ? 1 : 0;
    return 1;
}

i32 SimWindows::CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) {
    bool fails =
        bool(impl_->Enter("CallCheckTokenMembership", {D(i64(fn)), H(token), P(sid), P(isMember)}));
    CheckProc(fn, ProcCheckTokenMembership, "CheckTokenMembership");
    if (fails || !isMember) return 0;
    if (!impl_->sids.count(sid)) Misuse("CheckTokenMembership with a SID that is not allocated");
    // Only the built-in Administrators group, S-1-5-32-544, answers isAdministrator.
    static const u8 administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    bool isAdministrators = std::memcmp(sid, administrators, sizeof administrators) == 0;
    *isMember = isAdministrators && isAdministrator ? 1 : 0;
    return 1;
}

u32 SimWindows::CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel,
                                          void* buffer, u32* bufferSize) {
    std::string size = bufferSize ? "&" + D(*bufferSize) : "null";
    bool fails = bool(impl_->Enter("CallWNetGetUniversalNameA",
                                   {D(i64(fn)), Q(localPath), D(infoLevel), P(buffer), size}));
    CheckProc(fn, ProcWNetGetUniversalNameA, "WNetGetUniversalNameA");
    if (fails) return ErrorNotConnected;
    if (infoLevel != UniversalNameInfoLevel) return ErrorInvalidLevel;
    if (!localPath || !bufferSize) return u32(ErrorInvalidParameter);
    if (!(localPath[0] && localPath[1] == ':')) return ErrorBadDevice;
    auto drive = mappedDrives.find(Upper(localPath[0]));
    if (drive == mappedDrives.end()) return ErrorNotConnected;
    std::string unc = drive->second;
    std::string rest = localPath + 2;
    if (!unc.empty() && unc.back() == '\\' && !rest.empty() && rest[0] == '\\') unc.pop_back();
    unc += rest;
    // UNIVERSAL_NAME_INFO: a pointer to the text, which follows in the same buffer.
    u32 needed = u32(sizeof(char*) + unc.size() + 1);
    if (!buffer || *bufferSize < needed) {
        *bufferSize = needed;
        return u32(ErrorMoreData);
    }
    char* text = static_cast<char*>(buffer) + sizeof(char*);
    std::memcpy(text, unc.c_str(), unc.size() + 1);
    std::memcpy(buffer, &text, sizeof text);
    return NoError;
}

// ---- System information ---------------------------------------------------------

i32 SimWindows::GetVersionExA(OsVersionInfoA* info) {
    std::string record = info ? "{size=" + D(info->dwOSVersionInfoSize) + "}" : "null";
    if (impl_->Enter("GetVersionExA", {record})) return 0;
    if (!info || !versionQuerySucceeds) return 0;
    u32 size = info->dwOSVersionInfoSize;
    if (size != sizeof(OsVersionInfoA) && size != sizeof(OsVersionInfoExA)) return 0;
    OsVersionInfoExA answer = version;
    answer.base.dwOSVersionInfoSize = size;
    std::memcpy(info, &answer, size);
    return 1;
}

i32 SimWindows::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                              Handle* result) {
    std::string base = key == HkeyLocalMachine ? "HKLM" : H(key);
    if (impl_->Enter("RegOpenKeyExA", {base, Q(subKey), D(options), X(desired), P(result)}))
        return ErrorAccessDenied;
    if (!result) return ErrorInvalidParameter;
    std::string path;
    if (!impl_->KeyPathOf(key, path)) return ErrorInvalidHandle;
    if (subKey && *subKey) path += std::string("\\") + subKey;
    if (!impl_->KeyExists(path)) return ErrorFileNotFound;
    Impl::HandleRecord rec{Impl::Kind::Registry};
    rec.keyPath = path;
    *result = impl_->NewHandle(std::move(rec));
    return 0;
}

i32 SimWindows::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                 u8* data, u32* dataSize) {
    std::string size = dataSize ? "&" + D(*dataSize) : "null";
    if (impl_->Enter("RegQueryValueExA",
                     {H(key), Q(valueName), P(reserved), P(type), P(data), size}))
        return ErrorAccessDenied;
    if (reserved || (data && !dataSize)) return ErrorInvalidParameter;
    std::string path;
    if (!impl_->KeyPathOf(key, path)) return ErrorInvalidHandle;
    const RegValue* value = impl_->FindValue(path, valueName);
    if (!value) return ErrorFileNotFound;
    if (type) *type = value->type;
    u32 needed = u32(value->data.size());
    if (data && *dataSize < needed) {
        *dataSize = needed;
        return ErrorMoreData;
    }
    if (data && needed) std::memcpy(data, value->data.data(), needed);
    if (dataSize) *dataSize = needed;
    return 0;
}

i32 SimWindows::RegCloseKey(Handle key) {
    if (impl_->Enter("RegCloseKey", {key == HkeyLocalMachine ? "HKLM" : H(key)}))
        return ErrorAccessDenied;
    if (key == HkeyLocalMachine) return 0;
    if (!impl_->Find(key, Impl::Kind::Registry)) return ErrorInvalidHandle;
    impl_->handles.erase(key);
    return 0;
}

i32 SimWindows::AllocateAndInitializeSid(const u8 authority[6], u8 subAuthorityCount, u32 s0,
                                         u32 s1, u32 s2, u32 s3, u32 s4, u32 s5, u32 s6, u32 s7,
                                         void** sid) {
    std::string who = "null";
    if (authority) {
        who = "{";
        for (int i = 0; i < 6; ++i) who += (i ? "," : "") + D(authority[i]);
        who += "}";
    }
    if (impl_->Enter("AllocateAndInitializeSid",
                     {who, D(subAuthorityCount), D(s0), D(s1), D(s2), D(s3), D(s4), D(s5),
                      D(s6), D(s7), P(sid)}))
        return 0;
    if (!authority || !sid || subAuthorityCount == 0 || subAuthorityCount > 8) return 0;
    // The SID as Windows lays it out: revision, count, authority, sub-authorities.
    const u32 subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    size_t size = 8 + 4 * size_t(subAuthorityCount);
    u8* record = static_cast<u8*>(std::malloc(size));
    record[0] = 1;
    record[1] = subAuthorityCount;
    std::memcpy(record + 2, authority, 6);
    std::memcpy(record + 8, subs, 4 * size_t(subAuthorityCount));
    impl_->sids.insert(record);
    *sid = record;
    return 1;
}

void* SimWindows::FreeSid(void* sid) {
    if (impl_->Enter("FreeSid", {P(sid)})) return sid;
    if (!impl_->sids.erase(sid)) Misuse("FreeSid of a SID that is not allocated (freed twice?)");
    std::free(sid);
    return nullptr;
}

// ---- Text and display --------------------------------------------------------------

u32 SimWindows::GetACP() {
    impl_->Enter("GetACP", {});
    return codePage;
}

i32 SimWindows::MultiByteToWideChar(u32 page, u32 flags, const char* text, i32 length, u16* wide,
                                    i32 wideLength) {
    if (impl_->Enter("MultiByteToWideChar", {D(page), X(flags), QBytes(text, length), D(length),
                                             P(wide), D(wideLength)}))
        return 0;
    u32 cp = page == 0 ? codePage : page;  // CP_ACP
    if (!codepages::Supported(cp) || !text || length == 0 || length < -1 || wideLength < 0)
        return 0;
    size_t n = length < 0 ? std::strlen(text) + 1 : size_t(length);
    std::u16string out;
    if (!codepages::Decode(cp, reinterpret_cast<const u8*>(text), n, flags & MbErrInvalidChars,
                           out))
        return 0;
    if (wideLength == 0) return i32(out.size());
    if (out.size() > size_t(wideLength) || !wide) return 0;  // ERROR_INSUFFICIENT_BUFFER
    std::copy(out.begin(), out.end(), wide);
    return i32(out.size());
}

i32 SimWindows::WideCharToMultiByte(u32 page, u32 flags, const u16* wide, i32 wideLength,
                                    char* text, i32 length, const char* defaultChar,
                                    i32* usedDefaultChar) {
    if (impl_->Enter("WideCharToMultiByte",
                     {D(page), X(flags), QWide(wide, wideLength), D(wideLength), P(text),
                      D(length), P(defaultChar), P(usedDefaultChar)}))
        return 0;
    u32 cp = page == 0 ? codePage : page;
    if (!codepages::Supported(cp) || !wide || wideLength == 0 || wideLength < -1 || length < 0)
        return 0;
    size_t n = 0;
    if (wideLength < 0) {
        while (wide[n]) ++n;
        ++n;
    } else {
        n = size_t(wideLength);
    }
    std::string out;
    bool usedDefault = false;
    codepages::Encode(cp, wide, n, defaultChar ? *defaultChar : '?', out, usedDefault);
    if (usedDefaultChar) *usedDefaultChar = usedDefault ? 1 : 0;
    if (length == 0) return i32(out.size());
    if (out.size() > size_t(length) || !text) return 0;  // ERROR_INSUFFICIENT_BUFFER
    std::memcpy(text, out.data(), out.size());
    return i32(out.size());
}

i32 SimWindows::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    if (impl_->Enter("MessageBoxA", {H(owner), Q(text), Q(caption), X(type)})) return 0;
    boxes.push_back(MessageBoxRecord{text ? text : "", caption ? caption : "Error", type});
    return 1;  // IDOK
}

// ---- Memory ------------------------------------------------------------------------

void* SimWindows::HeapAlloc(u32 bytes) {
    if (impl_->Enter("HeapAlloc", {}, false)) return nullptr;
    if (heapLimit && bytes > heapLimit) return nullptr;
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) return nullptr;
    std::memset(block, 0xCD, bytes);
    impl_->heap[block] = bytes;
    impl_->CountCommitted(bytes);
    return block;
}

void* SimWindows::HeapReAlloc(void* block, u32 bytes) {
    if (impl_->Enter("HeapReAlloc", {}, false)) return nullptr;
    auto it = impl_->heap.find(block);
    if (it == impl_->heap.end()) Misuse("HeapReAlloc of a block that is not allocated");
    if (heapLimit && bytes > heapLimit) return nullptr;
    size_t old = it->second;
    void* moved = std::realloc(block, bytes ? bytes : 1);
    if (!moved) return nullptr;
    if (bytes > old) std::memset(static_cast<u8*>(moved) + old, 0xCD, bytes - old);
    impl_->heap.erase(it);
    impl_->heap[moved] = bytes;
    impl_->CountCommitted(i64(bytes) - i64(old));
    return moved;
}

void SimWindows::HeapFree(void* block) {
    impl_->Enter("HeapFree", {}, false);
    if (!block) return;
    auto it = impl_->heap.find(block);
    if (it == impl_->heap.end())
        Misuse("HeapFree of a block that is not allocated (freed twice?)");
    impl_->CountCommitted(-i64(it->second));
    impl_->heap.erase(it);
    std::free(block);
}

void* SimWindows::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    if (impl_->Enter("VirtualAlloc", {}, false)) return nullptr;
    if (size == 0 || (heapLimit && size > heapLimit)) return nullptr;
    int prot = protect == PageReadWrite ? PROT_READ | PROT_WRITE
               : protect == PageReadOnly ? PROT_READ
                                         : PROT_NONE;
    bool reserve = allocationType & MemReserve;
    bool commit = allocationType & MemCommit;
    if (!reserve && !commit) return nullptr;
    if (reserve || !address) {
        // A fresh reservation; the simulation cannot place one at a chosen address.
        if (address) return nullptr;
        size_t length = (size_t(size) + PageSize - 1) & ~size_t(PageSize - 1);
        void* base = mmap(nullptr, length, commit ? prot : PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        impl_->reservations[reinterpret_cast<std::uintptr_t>(base)] = length;
        impl_->committedPages[reinterpret_cast<std::uintptr_t>(base)].assign(length / PageSize,
                                                                            commit);
        if (commit) impl_->CountCommitted(i64(length));
        ++reservationsMade;
        return base;
    }
    // Commit pages of an existing reservation.
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t start = a & ~std::uintptr_t(PageSize - 1);
    std::uintptr_t end = (a + size + PageSize - 1) & ~std::uintptr_t(PageSize - 1);
    auto it = impl_->reservations.upper_bound(start);
    if (it == impl_->reservations.begin()) return nullptr;
    --it;
    if (end > it->first + it->second) return nullptr;
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) return nullptr;
    impl_->MarkPages(it->first, start, end, true);
    return reinterpret_cast<void*>(start);
}

i32 SimWindows::VirtualFree(void* address, u32 size, u32 freeType) {
    if (impl_->Enter("VirtualFree", {}, false)) return 0;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
    if (freeType == MemRelease) {
        auto it = impl_->reservations.find(a);
        if (size != 0 || it == impl_->reservations.end()) return 0;
        munmap(address, it->second);
        impl_->MarkPages(a, a, a + it->second, false);
        impl_->committedPages.erase(a);
        impl_->reservations.erase(it);
        return 1;
    }
    if (freeType == MemDecommit) {
        std::uintptr_t start = a & ~std::uintptr_t(PageSize - 1);
        auto it = impl_->reservations.upper_bound(start);
        if (it == impl_->reservations.begin()) return 0;
        --it;
        std::uintptr_t end = size == 0 ? it->first + it->second
                                       : (a + size + PageSize - 1) & ~std::uintptr_t(PageSize - 1);
        if (end > it->first + it->second) return 0;
        // Decommitted pages read as zeros when committed again, as on Windows.
        void* p = reinterpret_cast<void*>(start);
        if (madvise(p, end - start, MADV_DONTNEED) != 0) return 0;
        if (mprotect(p, end - start, PROT_NONE) != 0) return 0;
        impl_->MarkPages(it->first, start, end, false);
        return 1;
    }
    return 0;
}

// ---- Runs ----------------------------------------------------------------------------

RunResult RunSimulated(SimWindows& machine, const std::function<void()>& body) {
    Install(&machine);
    ResetProcessState();
    RunResult result;
    try {
        if (body)
            body();
        else
            StubMain();
        result.returned = true;
    } catch (const SimulatedExit& exit) {
        result.exited = true;
        result.abnormal = exit.abnormal;
        result.exitCode = exit.exitCode;
    } catch (...) {
        try {
            ResetProcessState();
        } catch (...) {
        }
        Install(nullptr);
        throw;
    }
    // The process ends here: its records give their heap blocks back to this
    // machine, so that what is left afterwards is what the run lost.
    ResetProcessState();
    Install(nullptr);
    return result;
}

}  // namespace stub::sim

// ---- The seam ------------------------------------------------------------------------
// The host build's definitions of the Windows services: each forwards to the
// installed machine.

namespace stub {

namespace {

sim::SimWindows* g_machine = nullptr;

sim::SimWindows& Machine() {
    if (g_machine == nullptr) {
        std::fprintf(stderr,
                     "SimWindows: a Windows service was called with no machine installed "
                     "(sim::Install or sim::RunSimulated)\n");
        std::abort();
    }
    return *g_machine;
}

}  // namespace

void sim::Install(sim::SimWindows* machine) { g_machine = machine; }

Handle WindowsServices::CreateFileA(const char* name, u32 access, u32 share, void* security,
                                    u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    return Machine().CreateFileA(name, access, share, security, disposition, flagsAndAttributes,
                                 templateFile);
}

u32 WindowsServices::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    return Machine().SetFilePointer(file, distance, distanceHigh, method);
}

i32 WindowsServices::ReadFile(Handle file, void* buffer, u32 toRead, u32* read, void* overlapped) {
    return Machine().ReadFile(file, buffer, toRead, read, overlapped);
}

u32 WindowsServices::GetFileSize(Handle file, u32* sizeHigh) {
    return Machine().GetFileSize(file, sizeHigh);
}

i32 WindowsServices::WriteFile(Handle file, const void* buffer, u32 toWrite, u32* written,
                               void* overlapped) {
    return Machine().WriteFile(file, buffer, toWrite, written, overlapped);
}

i32 WindowsServices::CloseHandle(Handle object) { return Machine().CloseHandle(object); }

i32 WindowsServices::DeleteFileA(const char* name) { return Machine().DeleteFileA(name); }

Handle WindowsServices::FindFirstFileA(const char* name, FindDataA* data) {
    return Machine().FindFirstFileA(name, data);
}

i32 WindowsServices::FindClose(Handle find) { return Machine().FindClose(find); }

u32 WindowsServices::GetTempPathA(u32 bufferLength, char* buffer) {
    return Machine().GetTempPathA(bufferLength, buffer);
}

u32 WindowsServices::GetModuleFileNameA(Handle module, char* buffer, u32 size) {
    return Machine().GetModuleFileNameA(module, buffer, size);
}

const char* WindowsServices::GetCommandLineA() { return Machine().GetCommandLineA(); }

const char* WindowsServices::CharNextA(const char* p) { return Machine().CharNextA(p); }

i32 WindowsServices::CreateProcessA(const char* applicationName, char* commandLine,
                                    void* processAttributes, void* threadAttributes,
                                    i32 inheritHandles, u32 creationFlags, void* environment,
                                    const char* currentDirectory, StartupInfoA* startupInfo,
                                    ProcessInformation* processInformation) {
    return Machine().CreateProcessA(applicationName, commandLine, processAttributes,
                                    threadAttributes, inheritHandles, creationFlags, environment,
                                    currentDirectory, startupInfo, processInformation);
}

i32 WindowsServices::ShellExecuteExA(ShellExecuteInfoA* info) {
    return Machine().ShellExecuteExA(info);
}

u32 WindowsServices::WaitForSingleObject(Handle object, u32 milliseconds) {
    return Machine().WaitForSingleObject(object, milliseconds);
}

Handle WindowsServices::GetModuleHandleA(const char* moduleName) {
    return Machine().GetModuleHandleA(moduleName);
}

Handle WindowsServices::LoadLibraryA(const char* fileName) {
    return Machine().LoadLibraryA(fileName);
}

u32 WindowsServices::GetSystemDirectoryA(char* buffer, u32 size) {
    return Machine().GetSystemDirectoryA(buffer, size);
}

Proc WindowsServices::GetProcAddress(Handle module, const char* procName) {
    return Machine().GetProcAddress(module, procName);
}

Handle WindowsServices::GetCurrentProcess() { return Machine().GetCurrentProcess(); }

void WindowsServices::ExitProcess(u32 exitCode) { Machine().ExitProcess(exitCode); }

void WindowsServices::TerminateProcess(Handle process, u32 exitCode) {
    Machine().TerminateProcess(process, exitCode);
}

i32 WindowsServices::CallSetDefaultDllDirectories(Proc fn, u32 flags) {
    return Machine().CallSetDefaultDllDirectories(fn, flags);
}

i32 WindowsServices::CallIsWow64Process(Proc fn, Handle process, i32* wow64) {
    return Machine().CallIsWow64Process(fn, process, wow64);
}

i32 WindowsServices::CallCheckTokenMembership(Proc fn, Handle token, void* sid, i32* isMember) {
    return Machine().CallCheckTokenMembership(fn, token, sid, isMember);
}

u32 WindowsServices::CallWNetGetUniversalNameA(Proc fn, const char* localPath, u32 infoLevel,
                                               void* buffer, u32* bufferSize) {
    return Machine().CallWNetGetUniversalNameA(fn, localPath, infoLevel, buffer, bufferSize);
}

i32 WindowsServices::GetVersionExA(OsVersionInfoA* info) { return Machine().GetVersionExA(info); }

i32 WindowsServices::RegOpenKeyExA(Handle key, const char* subKey, u32 options, u32 desired,
                                   Handle* result) {
    return Machine().RegOpenKeyExA(key, subKey, options, desired, result);
}

i32 WindowsServices::RegQueryValueExA(Handle key, const char* valueName, u32* reserved, u32* type,
                                      u8* data, u32* dataSize) {
    return Machine().RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
}

i32 WindowsServices::RegCloseKey(Handle key) { return Machine().RegCloseKey(key); }

i32 WindowsServices::AllocateAndInitializeSid(const u8 authority[6], u8 subAuthorityCount, u32 s0,
                                              u32 s1, u32 s2, u32 s3, u32 s4, u32 s5, u32 s6,
                                              u32 s7, void** sid) {
    return Machine().AllocateAndInitializeSid(authority, subAuthorityCount, s0, s1, s2, s3, s4, s5,
                                              s6, s7, sid);
}

void* WindowsServices::FreeSid(void* sid) { return Machine().FreeSid(sid); }

u32 WindowsServices::GetACP() { return Machine().GetACP(); }

i32 WindowsServices::MultiByteToWideChar(u32 codePage, u32 flags, const char* text, i32 length,
                                         u16* wide, i32 wideLength) {
    return Machine().MultiByteToWideChar(codePage, flags, text, length, wide, wideLength);
}

i32 WindowsServices::WideCharToMultiByte(u32 codePage, u32 flags, const u16* wide, i32 wideLength,
                                         char* text, i32 length, const char* defaultChar,
                                         i32* usedDefaultChar) {
    return Machine().WideCharToMultiByte(codePage, flags, wide, wideLength, text, length,
                                         defaultChar, usedDefaultChar);
}

i32 WindowsServices::MessageBoxA(Handle owner, const char* text, const char* caption, u32 type) {
    return Machine().MessageBoxA(owner, text, caption, type);
}

void* WindowsServices::HeapAlloc(u32 bytes) { return Machine().HeapAlloc(bytes); }

void* WindowsServices::HeapReAlloc(void* block, u32 bytes) {
    return Machine().HeapReAlloc(block, bytes);
}

void WindowsServices::HeapFree(void* block) { Machine().HeapFree(block); }

void* WindowsServices::VirtualAlloc(void* address, u32 size, u32 allocationType, u32 protect) {
    return Machine().VirtualAlloc(address, size, allocationType, protect);
}

i32 WindowsServices::VirtualFree(void* address, u32 size, u32 freeType) {
    return Machine().VirtualFree(address, size, freeType);
}

}  // namespace stub
