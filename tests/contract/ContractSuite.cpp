// The contract checks. Plain C++ without the standard library's strings,
// so that it builds into a small Windows program as well.
#include "ContractSuite.h"

#include <cstdio>
#include <cstring>

#include "core/StubCore.h"
#include "launch/FolderSecurity.h"

namespace stub::contract {

namespace {

struct Checker {
    Report report;
    int failed = 0;
    void operator()(const char* check, bool passed, const char* detail = "") {
        if (!passed) ++failed;
        report(check, passed, detail);
    }
};

const char* kCurrentVersion = "Software\\Microsoft\\Windows NT\\CurrentVersion";

// ShellExecuteExA as the stub reaches it: bound from shell32 at run time.
i32 ShellExecute(ShellExecuteInfoA* info) {
    Proc fn = SystemFunction("shell32.dll", "ShellExecuteExA");
    return fn ? Os().CallShellExecuteExA(fn, info) : 0;
}

void Files(const Setup& s, Checker& check) {
    char path[400];
    std::snprintf(path, sizeof path, "%sstub-contract.bin", s.scratchFolder);
    Os().DeleteFileA(path);

    check("CreateFileA: a missing file cannot be opened",
          Os().CreateFileA(path, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0) ==
              InvalidHandleValue);
    check("GetLastError: ERROR_FILE_NOT_FOUND for a missing file", Os().GetLastError() == 2);

    Handle w = Os().CreateFileA(path, GenericWrite, FileShareRead, nullptr, CreateAlways,
                                FileAttributeNormal, 0);
    check("CreateFileA: CREATE_ALWAYS gives a handle", w != InvalidHandleValue);
    u8 data[1000];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = u8(i * 7);
    u32 written = 0;
    i32 ok = Os().WriteFile(w, data, sizeof data, &written, nullptr);
    check("WriteFile: the whole count is written", ok && written == sizeof data);
    check("CreateFileA: a reader that shares only reading cannot open a file open for writing",
          Os().CreateFileA(path, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0) ==
              InvalidHandleValue);
    check("GetLastError: ERROR_SHARING_VIOLATION", Os().GetLastError() == 32);
    Os().CloseHandle(w);

    Handle r1 = Os().CreateFileA(path, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0);
    Handle r2 = Os().CreateFileA(path, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0);
    check("CreateFileA: two readers sharing reading", r1 != InvalidHandleValue && r2 != InvalidHandleValue);
    check("CreateFileA: no writer while readers share only reading",
          Os().CreateFileA(path, GenericWrite, FileShareRead, nullptr, CreateAlways,
                           FileAttributeNormal, 0) == InvalidHandleValue);
    check("DeleteFileA: fails while the file is open", Os().DeleteFileA(path) == 0);
    check("CreateFileA: CREATE_NEW fails on an existing name",
          Os().CreateFileA(path, GenericWrite, FileShareRead, nullptr, CreateNew,
                           FileAttributeNormal | FileFlagOpenReparsePoint, 0) == InvalidHandleValue);
    check("GetLastError: ERROR_FILE_EXISTS for CREATE_NEW on a file", Os().GetLastError() == 80);

    ByHandleFileInformation i1 = {}, i2 = {};
    check("GetFileInformationByHandle: two handles of one file name one volume and index",
          Os().GetFileInformationByHandle(r1, &i1) && Os().GetFileInformationByHandle(r2, &i2) &&
              i1.dwVolumeSerialNumber == i2.dwVolumeSerialNumber &&
              i1.nFileIndexHigh == i2.nFileIndexHigh && i1.nFileIndexLow == i2.nFileIndexLow &&
              i1.nFileSizeLow == sizeof data);

    // The file of the running image, mapped: the same file as the image;
    // this one is another.
    Handle ntdll = Os().GetModuleHandleA("ntdll.dll");
    Proc sameFile = ntdll ? Os().GetProcAddress(ntdll, "NtAreMappedFilesTheSame") : 0;
    check("GetProcAddress: NtAreMappedFilesTheSame in ntdll", sameFile != 0);
    char self[261];
    u32 selfLength = Os().GetModuleFileNameA(0, self, sizeof self);
    Handle own = selfLength && selfLength < sizeof self
                     ? Os().CreateFileA(self, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0)
                     : InvalidHandleValue;
    const Handle files[2] = {own, r1};
    for (int k = 0; k < 2 && sameFile; ++k) {
        Handle mapping = files[k] != InvalidHandleValue
                             ? Os().CreateFileMappingA(files[k], nullptr, PageReadOnly, 0, 0, nullptr)
                             : 0;
        void* view = mapping ? Os().MapViewOfFile(mapping, FileMapRead, 0, 0, 1) : nullptr;
        check(k == 0 ? "MapViewOfFile: a view of the running program's file"
                     : "MapViewOfFile: a view of another file",
              view != nullptr);
        if (view) {
            u32 status = Os().CallNtAreMappedFilesTheSame(
                sameFile, reinterpret_cast<const void*>(Os().GetModuleHandleA(nullptr)), view);
            check(k == 0 ? "NtAreMappedFilesTheSame: the image and its own file, STATUS_SUCCESS"
                         : "NtAreMappedFilesTheSame: the image and another file, STATUS_NOT_SAME_DEVICE",
                  status == (k == 0 ? 0u : 0xC00000D4u));
            check("UnmapViewOfFile: the view", Os().UnmapViewOfFile(view) != 0);
        }
        if (mapping) check("CloseHandle: the mapping", Os().CloseHandle(mapping) != 0);
    }
    if (own != InvalidHandleValue) Os().CloseHandle(own);

    u32 high = 7;
    u32 low = Os().GetFileSize(r1, &high);
    check("GetFileSize: low half and high half", low == sizeof data && high == 0);

    u8 buffer[64] = {};
    u32 read = 99;
    check("SetFilePointer: returns the new position", Os().SetFilePointer(r1, 990, nullptr, FileBegin) == 990);
    ok = Os().ReadFile(r1, buffer, 24, &read, nullptr);
    check("ReadFile: a read across the end delivers what is there",
          ok && read == 10 && std::memcmp(buffer, data + 990, 10) == 0);
    read = 99;
    ok = Os().ReadFile(r1, buffer, 24, &read, nullptr);
    check("ReadFile: at the end it succeeds with 0 bytes", ok && read == 0);
    Os().SetFilePointer(r1, 5000, nullptr, FileBegin);
    read = 99;
    Os().ReadFile(r1, buffer, 24, &read, nullptr);
    check("ReadFile: past the end it delivers 0 bytes", read == 0);
    Os().SetFilePointer(r1, 10, nullptr, FileBegin);
    check("SetFilePointer: a negative position fails with 0xFFFFFFFF",
          Os().SetFilePointer(r1, -1, nullptr, FileBegin) == 0xFFFFFFFFu);
    read = 0;
    Os().ReadFile(r1, buffer, 1, &read, nullptr);
    check("SetFilePointer: a failed move leaves the position", read == 1 && buffer[0] == data[10]);
    read = 99;
    ok = Os().ReadFile(r2, nullptr, 0, &read, nullptr);
    check("ReadFile: 0 bytes into no buffer", ok && read == 0);
    written = 99;
    ok = Os().WriteFile(r2, data, 1, &written, nullptr);
    check("WriteFile: fails on a handle opened for reading", !ok && written == 0);
    Os().CloseHandle(r1);
    Os().CloseHandle(r2);

    FindDataA find;
    Handle f = Os().FindFirstFileA(path, &find);
    check("FindFirstFileA: an existing file", f != InvalidHandleValue);
    if (f != InvalidHandleValue) Os().FindClose(f);
    check("DeleteFileA: succeeds once closed", Os().DeleteFileA(path) != 0);
    check("FindFirstFileA: a deleted file is gone", Os().FindFirstFileA(path, &find) == InvalidHandleValue);
    check("DeleteFileA: a missing file", Os().DeleteFileA(path) == 0);

    char folder[400];
    std::snprintf(folder, sizeof folder, "%s", s.scratchFolder);
    size_t n = std::strlen(folder);
    if (n && folder[n - 1] == '\\') folder[n - 1] = '\0';
    f = Os().FindFirstFileA(folder, &find);
    check("FindFirstFileA: a folder counts as an entry", f != InvalidHandleValue);
    if (f != InvalidHandleValue) Os().FindClose(f);
    check("CreateFileA: CREATE_NEW fails on a folder's name",
          Os().CreateFileA(folder, GenericWrite, FileShareRead, nullptr, CreateNew,
                           FileAttributeNormal | FileFlagOpenReparsePoint, 0) == InvalidHandleValue);
    check("GetLastError: ERROR_FILE_EXISTS for CREATE_NEW on a folder", Os().GetLastError() == 80);
    std::snprintf(path, sizeof path, "%sno-such-folder\\x.exe", s.scratchFolder);
    check("CreateFileA: fails in a folder that does not exist",
          Os().CreateFileA(path, GenericWrite, FileShareRead, nullptr, CreateAlways,
                           FileAttributeNormal, 0) == InvalidHandleValue);
    check("GetLastError: ERROR_PATH_NOT_FOUND for a missing folder", Os().GetLastError() == 3);
}

// The copy's own folder: made, held without delete sharing, listed,
// closed through its handle, removed once empty.
void Folders(const Setup& s, Checker& check) {
    char folder[400], file[420], pattern[420];
    std::snprintf(folder, sizeof folder, "%sstub-contract-folder", s.scratchFolder);
    std::snprintf(file, sizeof file, "%s\\setup.exe", folder);
    std::snprintf(pattern, sizeof pattern, "%s\\*", folder);
    Os().DeleteFileA(file);
    Os().RemoveDirectoryA(folder);
    check("CreateDirectoryA: a new folder", Os().CreateDirectoryA(folder, nullptr) != 0);
    check("CreateDirectoryA: a folder that exists fails", Os().CreateDirectoryA(folder, nullptr) == 0);
    check("GetLastError: ERROR_ALREADY_EXISTS", Os().GetLastError() == 183);
    Handle held = Os().CreateFileA(folder, GenericRead | WriteDac, FileShareRead | FileShareWrite,
                                   nullptr, OpenExisting,
                                   FileFlagBackupSemantics | FileFlagOpenReparsePoint, 0);
    check("CreateFileA: a folder held by FILE_FLAG_BACKUP_SEMANTICS", held != InvalidHandleValue);
    Handle w = Os().CreateFileA(file, GenericWrite, FileShareRead, nullptr, CreateNew,
                                FileAttributeNormal | FileFlagOpenReparsePoint, 0);
    check("CreateFileA: a file in a folder held sharing reading and writing", w != InvalidHandleValue);
    if (w != InvalidHandleValue) Os().CloseHandle(w);
    FindDataA data;
    Handle find = Os().FindFirstFileA(pattern, &data);
    int entries = 0, copies = 0;
    if (find != InvalidHandleValue) {
        do {
            ++entries;
            copies += std::strcmp(reinterpret_cast<const char*>(data.bytes + kFindDataNameOffset),
                                  "setup.exe") == 0;
        } while (Os().FindNextFileA(find, &data));
        Os().FindClose(find);
    }
    check("FindFirstFileA, FindNextFileA: \".\", \"..\" and the one file", entries == 3 && copies == 1);
    check("RemoveDirectoryA: fails while the folder holds a file", Os().RemoveDirectoryA(folder) == 0);
    Handle advapi32 = Os().GetModuleHandleA("advapi32.dll");
    Proc setSecurity = advapi32 ? Os().GetProcAddress(advapi32, "SetSecurityInfo") : 0;
    Proc random = advapi32 ? Os().GetProcAddress(advapi32, "SystemFunction036") : 0;
    check("GetProcAddress: SetSecurityInfo and SystemFunction036 in advapi32", setSecurity && random);
    if (setSecurity && held != InvalidHandleValue)
        check("SetSecurityInfo: a protected DACL through the folder's handle",
              Os().CallSetSecurityInfo(setSecurity, held, SeFileObject,
                                       DaclSecurityInformation | ProtectedDaclSecurityInformation,
                                       nullptr, nullptr, kFolderSecurity + kFolderDaclOffset, nullptr) == 0);
    u32 words[2] = {0, 0};
    if (random)
        check("RtlGenRandom: fills the buffer",
              Os().CallRtlGenRandom(random, words, sizeof words) != 0 && (words[0] || words[1]));
    check("DeleteFileA: the file in the held folder", Os().DeleteFileA(file) != 0);
    check("RemoveDirectoryA: fails while the folder is held without delete sharing",
          Os().RemoveDirectoryA(folder) == 0);
    if (held != InvalidHandleValue) Os().CloseHandle(held);
    check("RemoveDirectoryA: the empty folder once let go", Os().RemoveDirectoryA(folder) != 0);
    check("GetTickCount: counts", Os().GetTickCount() != 0);
}

// Each call of kFailures failed the way Windows lets it be failed, giving
// the value there.
void Failures(const Setup& s, Checker& check) {
    char missing[400];
    std::snprintf(missing, sizeof missing, "%sstub-contract-none.bin", s.scratchFolder);
    Os().DeleteFileA(missing);
    Handle kernel32 = Os().GetModuleHandleA("kernel32");
    Handle advapi32 = Os().GetModuleHandleA("advapi32.dll");
    Proc wow = Os().GetProcAddress(kernel32, "IsWow64Process");
    Proc allocate = advapi32 ? Os().GetProcAddress(advapi32, "AllocateAndInitializeSid") : 0;
    FindDataA find;
    OsVersionInfoA version = {};
    version.dwOSVersionInfoSize = 100;
    u16 wide[4];
    i32 answer = 5;
    const u8 nt[6] = {0, 0, 0, 0, 0, 5};
    void* sid = nullptr;
    char system[261], dll[300];
    u32 n = Os().GetSystemDirectoryA(system, sizeof system);
    std::snprintf(dll, sizeof dll, "%.*s\\stub-contract-none.dll", int(n), system);
    char name[261];
    struct Row {
        const char* call;
        const char* how;
        u64 result;
    } rows[] = {
        {"CreateFileA", "a missing file",
         u64(Os().CreateFileA(missing, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0))},
        {"FindFirstFileA", "a missing file", u64(Os().FindFirstFileA(missing, &find))},
        {"GetFileSize", "no handle", Os().GetFileSize(0, nullptr)},
        {"GetVersionExA", "a record of another size", u64(Os().GetVersionExA(&version))},
        {"GetModuleHandleA", "a DLL not loaded", Os().GetModuleHandleA("stub-contract-none.dll")},
        {"GetProcAddress", "a missing function",
         Os().GetProcAddress(kernel32, "StubContractNoSuchFunction")},
        {"GetModuleFileNameA", "no such module",
         Os().GetModuleFileNameA(Handle(0x7A5A0000), name, sizeof name)},
        {"LoadLibraryA", "a missing DLL", Os().LoadLibraryA(dll)},
        {"MultiByteToWideChar", "a code page nobody has",
         u64(u32(Os().MultiByteToWideChar(12345, 0, "a", 1, wide, 4)))},
        {"IsWow64Process", "no process handle",
         wow ? u64(Os().CallIsWow64Process(wow, 0, &answer)) : 1},
        {"HeapAlloc", "more than the address space",
         u64(reinterpret_cast<std::uintptr_t>(Os().HeapAlloc(0xFFFFFF00u)))},
        {"AllocateAndInitializeSid", "nine sub-authorities",
         allocate ? u64(Os().CallAllocateAndInitializeSid(allocate, nt, 9, 32, 544, 0, 0, 0, 0, 0, 0,
                                                          &sid))
                  : 1},
    };
    for (const Row& row : rows) {
        char what[160];
        std::snprintf(what, sizeof what, "%s: fails for %s with its failure value", row.call, row.how);
        char detail[80];
        std::snprintf(detail, sizeof detail, "gave 0x%llx", static_cast<unsigned long long>(row.result));
        check(what, row.result == FailureOf(row.call), row.result == FailureOf(row.call) ? "" : detail);
    }
}

void Paths(Checker& check) {
    char temp[256];
    std::memset(temp, 0, sizeof temp);
    u32 n = Os().GetTempPathA(sizeof temp, temp);
    check("GetTempPathA: the length of a path ending in a backslash",
          n > 0 && n < sizeof temp && temp[n] == '\0' && temp[n - 1] == '\\');

    char module[261];
    n = Os().GetModuleFileNameA(0, module, sizeof module);
    check("GetModuleFileNameA: the length of the full path", n > 3 && n < 261 && module[n] == '\0' && module[1] == ':');
    char cut[6];
    u32 m = Os().GetModuleFileNameA(0, cut, sizeof cut);
    check("GetModuleFileNameA: a short buffer returns its size", m == sizeof cut);
    check("GetModuleFileNameA: the cut name begins as the path does",
          std::memcmp(cut, module, sizeof cut - 1) == 0);

    const char* line = Os().GetCommandLineA();
    check("GetCommandLineA: a command line", line != nullptr && line[0] != '\0');
    const char* text = "ab";
    check("CharNextA: one step over an ASCII character", Os().CharNextA(text) == text + 1);
    check("CharNextA: stays on the NUL", Os().CharNextA(text + 2) == text + 2);

    char system[261];
    n = Os().GetSystemDirectoryA(system, sizeof system);
    check("GetSystemDirectoryA: a path without its backslash", n > 3 && n < sizeof system && system[n - 1] != '\\');
}

// Names as the file system holds them: by character, in Unicode, within
// MAX_PATH, through the process's ANSI code page.
bool WriteFileNamed(const char* path, const void* data, u32 size) {
    Handle w = Os().CreateFileA(path, GenericWrite, FileShareRead, nullptr, CreateAlways,
                                FileAttributeNormal, 0);
    if (w == InvalidHandleValue) return false;
    u32 written = 0;
    Os().WriteFile(w, data, size, &written, nullptr);
    Os().CloseHandle(w);
    return written == size;
}

// Every character of the Basic Multilingual Plane outside the surrogates,
// through one conversion: 1252 and 932 with and without best fit. What
// comes out is known by its length and digest, those of Windows' own
// conversion, so that any character written otherwise fails the check.
void WholePlane(Checker& check) {
    static u16 plane[0x10000 - 0x800];
    static char bytes[2 * sizeof plane / sizeof plane[0]];
    u32 units = 0;
    for (u32 c = 1; c <= 0xFFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) plane[units++] = u16(c);
    struct Expected {
        const char* check;
        u32 codePage, flags;
        i32 length;
        u32 digest;
    };
    const Expected expected[] = {
        {"WideCharToMultiByte: 1252 with best fit, the whole plane", 1252, 0, 63487, 0xCEE27D07},
        {"WideCharToMultiByte: 1252 without best fit, the whole plane", 1252, 0x400, 63487, 0xBB48689B},
        {"WideCharToMultiByte: 932 with best fit, the whole plane", 932, 0, 72703, 0x75D8C6DA},
        {"WideCharToMultiByte: 932 without best fit, the whole plane", 932, 0x400, 72693, 0x4BE2815E},
    };
    for (const Expected& e : expected) {
        i32 n = Os().WideCharToMultiByte(e.codePage, e.flags, plane, i32(units), bytes,
                                         i32(sizeof bytes), nullptr, nullptr);
        u32 digest = 2166136261u;  // FNV-1a
        for (i32 i = 0; i < n; ++i) digest = (digest ^ u8(bytes[i])) * 16777619u;
        char detail[80];
        std::snprintf(detail, sizeof detail, "%d bytes, digest 0x%08X", int(n), unsigned(digest));
        check(e.check, n == e.length && digest == e.digest, detail);
    }
}

void Names(const Setup& s, Checker& check) {
    char path[400], other[400];
    u32 cp = Os().GetACP();
    // é and É in the page's own bytes; the suite's programs speak 1252 or UTF-8.
    const char* lower = cp == 65001 ? "\xC3\xA9" : "\xE9";
    const char* upper = cp == 65001 ? "\xC3\x89" : "\xC9";
    if (cp == 1252 || cp == 65001) {
        std::snprintf(path, sizeof path, "%sstub-contract-%s.bin", s.scratchFolder, lower);
        std::snprintf(other, sizeof other, "%sSTUB-CONTRACT-%s.BIN", s.scratchFolder, upper);
        check("CreateFileA: an accented name", WriteFileNamed(path, "x", 1));
        Handle r = Os().CreateFileA(other, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0);
        check("CreateFileA: names compare without case by character, not by byte",
              r != InvalidHandleValue);
        if (r != InvalidHandleValue) Os().CloseHandle(r);
        check("DeleteFileA: the accented name", Os().DeleteFileA(path) != 0);
    }
    if (cp == 1252) {
        const u16 zhe[] = {0x0416, 0};
        char ansi[8] = {};
        i32 n = Os().WideCharToMultiByte(cp, 0, zhe, -1, ansi, sizeof ansi, nullptr, nullptr);
        check("WideCharToMultiByte: a character outside 1252 becomes '?'",
              n == 2 && ansi[0] == '?' && ansi[1] == 0);
    }
    {
        // ł, which 1252 lacks: flags 0 give Windows' best fit, and
        // WC_NO_BEST_FIT_CHARS (0x400) the default character.
        const u16 l[] = {0x0142, 0};
        char fit[4] = {}, none[4] = {};
        i32 n = Os().WideCharToMultiByte(1252, 0, l, -1, fit, sizeof fit, nullptr, nullptr);
        check("WideCharToMultiByte: flags 0 give the best fit (l for \\u0142)",
              n == 2 && fit[0] == 'l' && fit[1] == 0);
        n = Os().WideCharToMultiByte(1252, 0x400, l, -1, none, sizeof none, nullptr, nullptr);
        check("WideCharToMultiByte: no best fit with WC_NO_BEST_FIT_CHARS",
              n == 2 && none[0] == '?' && none[1] == 0);
    }
    std::snprintf(path, sizeof path, "%sstub-contract-?.bin", s.scratchFolder);
    check("CreateFileA: a name holding '?' is no name", !WriteFileNamed(path, "x", 1));

    // Full paths of 259 and 261 characters.
    size_t folder = std::strlen(s.scratchFolder);
    const size_t lengths[] = {259, 261};
    for (size_t length : lengths) {
        if (folder + 8 >= length || length - folder > 255 + 8) continue;
        std::snprintf(path, sizeof path, "%s", s.scratchFolder);
        std::memset(path + folder, 'n', length - folder - 4);
        std::memcpy(path + length - 4, ".bin", 5);
        bool made = WriteFileNamed(path, "x", 1);
        if (length == 259) {
            check("CreateFileA: a full path of 259 characters", made);
            check("DeleteFileA: a full path of 259 characters", Os().DeleteFileA(path) != 0);
        } else {
            check("CreateFileA: a full path of 261 characters fails", !made);
            FindDataA find;
            check("FindFirstFileA: a full path of 261 characters fails",
                  Os().FindFirstFileA(path, &find) == InvalidHandleValue);
            if (made) Os().DeleteFileA(path);
        }
    }

    // Only a program the machine runs starts.
    auto refusedStart = [&](const char* name, const u8* bytes, u32 size, const char* what) {
        StartupInfoA startup = {};
        startup.cb = StartupInfoSize;
        ProcessInformation process = {};
        char commandLine[sizeof path + 2];
        std::snprintf(path, sizeof path, "%s%s", s.scratchFolder, name);
        WriteFileNamed(path, bytes, size);
        std::snprintf(commandLine, sizeof commandLine, "\"%s\"", path);
        check(what, Os().CreateProcessA(nullptr, commandLine, nullptr, nullptr, 0, 0, nullptr,
                                        nullptr, &startup, &process) == 0);
        Os().DeleteFileA(path);
    };
    u8 text[200];
    for (u32 i = 0; i < sizeof text; ++i) text[i] = u8("no program, only text. "[i % 23]);
    refusedStart("stub-contract-text.exe", text, sizeof text,
                 "CreateProcessA: a file that is no program does not start");
    if (!s.wow64) {
        // The headers of an x64 program: 32-bit Windows refuses it before it reads further.
        u8 image[512] = {};
        image[0] = 'M', image[1] = 'Z', image[0x3C] = 0x40, image[0x40] = 'P', image[0x41] = 'E';
        image[0x44] = 0x64, image[0x45] = 0x86;
        refusedStart("stub-contract-x64.exe", image, sizeof image,
                     "CreateProcessA: an x64 program does not start on 32-bit Windows");
    }
}

void Versions(Checker& check) {
    OsVersionInfoA v = {};
    v.dwOSVersionInfoSize = sizeof v;
    check("GetVersionExA: the 148-byte record", Os().GetVersionExA(&v) != 0 && v.dwMajorVersion >= 4);
    OsVersionInfoExA ex = {};
    ex.base.dwOSVersionInfoSize = sizeof ex;
    check("GetVersionExA: the 156-byte record",
          Os().GetVersionExA(&ex.base) != 0 && ex.base.dwMajorVersion == v.dwMajorVersion &&
              ex.base.dwMinorVersion == v.dwMinorVersion);
    OsVersionInfoA bad = {};
    bad.dwOSVersionInfoSize = 100;
    check("GetVersionExA: fails for another record size", Os().GetVersionExA(&bad) == 0);
}

void Registry(Checker& check) {
    Handle key = 0;
    i32 status = Os().RegOpenKeyExA(HkeyLocalMachine, kCurrentVersion, 0, KeyRead, &key);
    check("RegOpenKeyExA: the CurrentVersion key for reading", status == 0);
    if (status != 0) return;
    u8 data[64];
    std::memset(data, 0, sizeof data);
    u32 size = sizeof data, type = 0;
    status = Os().RegQueryValueExA(key, kValueName, nullptr, &type, data, &size);
    check("RegQueryValueExA: a string value with its NUL",
          status == 0 && size == 11 && std::memcmp(data, kValueText, 11) == 0 && type == 1);
    u8 small[4] = {};
    size = sizeof small;
    status = Os().RegQueryValueExA(key, kValueName, nullptr, &type, small, &size);
    check("RegQueryValueExA: a buffer too small gives ERROR_MORE_DATA and the size",
          status == 234 && size == 11);
    size = sizeof data;
    status = Os().RegQueryValueExA(key, "StubContractMissing", nullptr, &type, data, &size);
    check("RegQueryValueExA: a missing value gives ERROR_FILE_NOT_FOUND", status == 2);
    check("RegCloseKey: status 0", Os().RegCloseKey(key) == 0);
    check("RegOpenKeyExA: a missing key fails",
          Os().RegOpenKeyExA(HkeyLocalMachine, "Software\\StubContractNoSuchKey", 0, KeyRead, &key) != 0);
}

void LateBinding(const Setup& s, Checker& check) {
    Handle kernel32 = Os().GetModuleHandleA("kernel32");
    check("GetModuleHandleA: kernel32 without its extension", kernel32 != 0);
    check("GetProcAddress: a missing function gives 0",
          Os().GetProcAddress(kernel32, "StubContractNoSuchFunction") == 0);
    Proc isWow64 = Os().GetProcAddress(kernel32, "IsWow64Process");
    check("GetProcAddress: IsWow64Process", isWow64 != 0);
    if (isWow64) {
        i32 wow64 = 5;
        i32 ok = Os().CallIsWow64Process(isWow64, Os().GetCurrentProcess(), &wow64);
        check("IsWow64Process: answers for this process", ok && (wow64 != 0) == s.wow64);
    }

    Handle advapi32 = Os().GetModuleHandleA("advapi32.dll");
    Proc membership = advapi32 ? Os().GetProcAddress(advapi32, "CheckTokenMembership") : 0;
    check("GetProcAddress: CheckTokenMembership in advapi32", membership != 0);
    Proc allocate = advapi32 ? Os().GetProcAddress(advapi32, "AllocateAndInitializeSid") : 0;
    check("GetProcAddress: AllocateAndInitializeSid in advapi32", allocate != 0);
    Proc free = advapi32 ? Os().GetProcAddress(advapi32, "FreeSid") : 0;
    check("GetProcAddress: FreeSid in advapi32", free != 0);
    const u8 nt[6] = {0, 0, 0, 0, 0, 5};
    void* sid = nullptr;
    if (allocate)
        check("AllocateAndInitializeSid: the Administrators group",
              Os().CallAllocateAndInitializeSid(allocate, nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid) !=
                      0 &&
                  sid);
    if (sid && membership) {
        i32 member = 5;
        check("CheckTokenMembership: answers", Os().CallCheckTokenMembership(membership, 0, sid, &member) != 0 &&
                                                   (member == 0 || member == 1));
    }
    if (sid && free) check("FreeSid: returns null", Os().CallFreeSid(free, sid) == nullptr);

    // Whether a box can be seen: this suite runs where one can.
    Handle user32 = Os().GetModuleHandleA("user32.dll");
    Proc station = user32 ? Os().GetProcAddress(user32, "GetProcessWindowStation") : 0;
    Proc information = user32 ? Os().GetProcAddress(user32, "GetUserObjectInformationA") : 0;
    check("GetProcAddress: the window-station calls in user32", station && information);
    if (station && information) {
        Handle winsta = Os().CallGetProcessWindowStation(station);
        UserObjectFlags flags = {};
        u32 needed = 0;
        check("GetUserObjectInformationA: UOI_FLAGS of the process's station, WSF_VISIBLE",
              winsta && Os().CallGetUserObjectInformationA(information, winsta, UoiFlags, &flags,
                                                           sizeof flags, &needed) &&
                  (flags.dwFlags & WsfVisible));
    }
    Proc sessionOf = Os().GetProcAddress(kernel32, "ProcessIdToSessionId");
    check("GetProcAddress: ProcessIdToSessionId in kernel32", sessionOf != 0);
    u32 session = 0;
    if (sessionOf)
        check("ProcessIdToSessionId: this process, a user's session (not 0)",
              Os().CallProcessIdToSessionId(sessionOf, Os().GetCurrentProcessId(), &session) &&
                  session != 0);

    // Windows 11 and updated Windows 10 have it; where it is, it answers as
    // GetTempPathA does for anyone but SYSTEM.
    Proc tempPath2 = Os().GetProcAddress(kernel32, "GetTempPath2A");
    if (tempPath2) {
        char temp2[256] = {}, temp[256] = {};
        u32 length = Os().CallGetTempPath2A(tempPath2, sizeof temp2, temp2);
        Os().GetTempPathA(sizeof temp, temp);
        check("GetTempPath2A: a path ending in a backslash",
              length > 0 && length < sizeof temp2 && temp2[length - 1] == '\\');
        check("GetTempPath2A: the folder of GetTempPathA for this user",
              std::strcmp(temp, temp2) == 0);
    }

    char system[261];
    u32 n = Os().GetSystemDirectoryA(system, sizeof system);
    char mprPath[300];
    std::snprintf(mprPath, sizeof mprPath, "%.*s\\mpr.dll", int(n), system);
    Handle mpr = Os().LoadLibraryA(mprPath);
    check("LoadLibraryA: mpr.dll by its full path", mpr != 0);
    Proc universal = mpr ? Os().GetProcAddress(mpr, "WNetGetUniversalNameA") : 0;
    check("GetProcAddress: WNetGetUniversalNameA", universal != 0);
    if (universal) {
        char buffer[2000];
        u32 size = sizeof buffer;
        u32 status = Os().CallWNetGetUniversalNameA(universal, "C:\\stub-contract\\x.exe",
                                                    UniversalNameInfoLevel, buffer, &size);
        check("WNetGetUniversalNameA: a local drive is no network path", status != NoError);
    }
    check("SystemFunction: ShellExecuteExA from shell32 in the system folder",
          SystemFunction("shell32.dll", "ShellExecuteExA") != 0);
    check("SystemFunction: a DLL the system folder lacks gives 0",
          SystemFunction("stub-contract-none.dll", "ShellExecuteExA") == 0);
}

void Text(Checker& check) {
    u32 cp = Os().GetACP();
    check("GetACP: a code page", cp != 0);
    u16 wide[8] = {};
    check("MultiByteToWideChar: the size query", Os().MultiByteToWideChar(cp, 0, "abc", 3, nullptr, 0) == 3);
    i32 n = Os().MultiByteToWideChar(cp, 0, "abc", 3, wide, 8);
    check("MultiByteToWideChar: ASCII", n == 3 && wide[0] == 'a' && wide[2] == 'c');
    char back[8] = {};
    check("WideCharToMultiByte: the size query",
          Os().WideCharToMultiByte(cp, 0, wide, 3, nullptr, 0, nullptr, nullptr) == 3);
    n = Os().WideCharToMultiByte(cp, 0, wide, 3, back, 8, nullptr, nullptr);
    check("WideCharToMultiByte: ASCII back", n == 3 && std::memcmp(back, "abc", 3) == 0);
    const u16 nul[3] = {'x', 0, 'y'};
    n = Os().WideCharToMultiByte(cp, 0, nul, 3, back, 8, nullptr, nullptr);
    check("WideCharToMultiByte: a NUL inside is converted too", n == 3 && back[1] == 0 && back[2] == 'y');
}

void Memory(Checker& check) {
    u8* block = static_cast<u8*>(Os().HeapAlloc(100));
    check("HeapAlloc: a block", block != nullptr);
    if (!block) return;
    std::memset(block, 0x5A, 100);
    block = static_cast<u8*>(Os().HeapReAlloc(block, 100000));
    check("HeapReAlloc: grows and keeps the content", block && block[0] == 0x5A && block[99] == 0x5A);
    if (block) Os().HeapFree(block);

    u8* range = static_cast<u8*>(Os().VirtualAlloc(nullptr, 1u << 20, MemReserve, PageNoAccess));
    check("VirtualAlloc: reserves address space", range != nullptr);
    if (!range) return;
    check("VirtualAlloc: commits inside the reservation",
          Os().VirtualAlloc(range, 65536, MemCommit, PageReadWrite) == range);
    range[65535] = 1;
    check("VirtualAlloc: commits more, keeping what is there",
          Os().VirtualAlloc(range + 65536, 65536, MemCommit, PageReadWrite) == range + 65536 &&
              range[65535] == 1);
    check("VirtualFree: decommits", Os().VirtualFree(range + 65536, 65536, MemDecommit) != 0);
    check("VirtualFree: releases the reservation", Os().VirtualFree(range, 0, MemRelease) != 0);
}

void Processes(const Setup& s, Checker& check) {
    char commandLine[400];
    std::snprintf(commandLine, sizeof commandLine, "\"%sstub-contract-missing.exe\" x", s.scratchFolder);
    StartupInfoA startup = {};
    startup.cb = StartupInfoSize;
    ProcessInformation process = {};
    check("CreateProcessA: a missing program fails",
          Os().CreateProcessA(nullptr, commandLine, nullptr, nullptr, 0, 0, nullptr, s.scratchFolder,
                              &startup, &process) == 0);
    check("GetLastError: ERROR_FILE_NOT_FOUND for the missing program", Os().GetLastError() == 2);
}

// A copy of this program in the scratch folder, to start: the copy (not
// this program) is deleted after its wait, as the stub deletes its installer.
bool CopyOwnProgram(const char* to) {
    char self[261];
    u32 n = Os().GetModuleFileNameA(0, self, sizeof self);
    if (n == 0 || n >= sizeof self) return false;
    Handle in = Os().CreateFileA(self, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0);
    if (in == InvalidHandleValue) return false;
    u32 high = 0;
    u32 size = Os().GetFileSize(in, &high);
    void* bytes = size && !high ? Os().HeapAlloc(size) : nullptr;
    u32 read = 0, written = 0;
    bool ok = bytes && Os().ReadFile(in, bytes, size, &read, nullptr) && read == size;
    Os().CloseHandle(in);
    Handle out = ok ? Os().CreateFileA(to, GenericWrite, FileShareRead, nullptr, CreateAlways,
                                       FileAttributeNormal, 0)
                    : InvalidHandleValue;
    ok = out != InvalidHandleValue && Os().WriteFile(out, bytes, size, &written, nullptr) &&
         written == size;
    if (out != InvalidHandleValue) Os().CloseHandle(out);
    if (bytes) Os().HeapFree(bytes);
    return ok;
}

// Both ways the stub starts its installer, each waited for without limit.
// The started copy ends at once (kChildSwitch).
void Starts(const Setup& s, Checker& check) {
    char child[400];
    std::snprintf(child, sizeof child, "%sstub-contract-child.exe", s.scratchFolder);
    if (!CopyOwnProgram(child)) {
        check("starts: a copy of this program to start", false);
        return;
    }
    // Held as the stub holds its copy up to the start: read access, reading
    // shared alone. Nobody can write or delete it, and the loader still starts it.
    Handle held = Os().CreateFileA(child, GenericRead, FileShareRead, nullptr, OpenExisting, 0, 0);
    check("CreateFileA: a program held for reading, sharing reading only", held != InvalidHandleValue);
    check("CreateFileA: no writer while the program is held",
          Os().CreateFileA(child, GenericWrite, FileShareRead | 0x2 | 0x4, nullptr, OpenExisting,
                           FileAttributeNormal, 0) == InvalidHandleValue);
    check("DeleteFileA: fails while the program is held", Os().DeleteFileA(child) == 0);
    char commandLine[500];
    std::snprintf(commandLine, sizeof commandLine, "\"%s\" %s", child, kChildSwitch);
    StartupInfoA startup = {};
    startup.cb = StartupInfoSize;
    ProcessInformation process = {};
    i32 ok = Os().CreateProcessA(nullptr, commandLine, nullptr, nullptr, 0, 0, nullptr,
                                 s.scratchFolder, &startup, &process);
    check("CreateProcessA: starts a program in a folder", ok && process.hProcess && process.hThread);
    if (ok) {
        check("WaitForSingleObject: INFINITE on the process returns WAIT_OBJECT_0 when it ends",
              Os().WaitForSingleObject(process.hProcess, Infinite) == 0);
        u32 code = 0;
        check("GetExitCodeProcess: the program's own exit code once it has ended",
              Os().GetExitCodeProcess(process.hProcess, &code) && code == kChildExitCode);
        Os().CloseHandle(process.hThread);
        check("CloseHandle: the process handle", Os().CloseHandle(process.hProcess) != 0);
    }

    struct {
        const char* verb;
        const char* folder;
    } ways[] = {{"open", nullptr}, {"runas", nullptr}, {"open", s.scratchFolder}};
    for (const auto& way : ways) {
        ShellExecuteInfoA e = {};
        e.cbSize = ShellExecuteInfoSize;
        e.fMask = SeeMaskNoCloseProcess;
        e.lpVerb = way.verb;
        e.lpFile = child;
        e.lpParameters = kChildSwitch;
        e.lpDirectory = way.folder;
        e.nShow = SwShow;
        char what[120];
        std::snprintf(what, sizeof what, "ShellExecuteExA: \"%s\"%s gives the process", way.verb,
                      way.folder ? " with a folder" : "");
        ok = ShellExecute(&e);
        check(what, ok && e.hProcess && e.hInstApp > 32);
        if (!ok || !e.hProcess) continue;
        std::snprintf(what, sizeof what, "WaitForSingleObject: INFINITE on the shell's process (\"%s\")",
                      way.verb);
        check(what, Os().WaitForSingleObject(e.hProcess, Infinite) == 0);
        u32 code = 0;
        std::snprintf(what, sizeof what, "GetExitCodeProcess: the shell's process (\"%s\")", way.verb);
        check(what, Os().GetExitCodeProcess(e.hProcess, &code) && code == kChildExitCode);
        check("CloseHandle: the shell's process handle", Os().CloseHandle(e.hProcess) != 0);
    }

    char missing[400];
    std::snprintf(missing, sizeof missing, "%sstub-contract-missing.exe", s.scratchFolder);
    ShellExecuteInfoA e = {};
    e.cbSize = ShellExecuteInfoSize;
    // SEE_MASK_FLAG_NO_UI: without it the shell reports the missing file in
    // a box of its own, which would wait for a user here.
    e.fMask = SeeMaskNoCloseProcess | SeeMaskFlagNoUi;
    e.lpVerb = "open";
    e.lpFile = missing;
    e.nShow = SwShow;
    check("ShellExecuteExA: a missing program fails without a process",
          ShellExecute(&e) == 0 && e.hProcess == 0);
    Os().CloseHandle(held);
    check("DeleteFileA: a started program's file once its wait has returned",
          Os().DeleteFileA(child) != 0);
}

}  // namespace

int RunContractSuite(const Setup& setup, Report report) {
    Checker check{report};
    Files(setup, check);
    Folders(setup, check);
    Failures(setup, check);
    Paths(check);
    Names(setup, check);
    WholePlane(check);
    Versions(check);
    Registry(check);
    LateBinding(setup, check);
    Text(check);
    Memory(check);
    Processes(setup, check);
    Starts(setup, check);
    return check.failed;
}

}  // namespace stub::contract
