// The temporary copy: its folder, a free name in it, one write, and the copy
// held and checked until the installer has been started from it.
#include "launch/TempCopy.h"

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/MemoryFunctions.h"
#include "core/StubCore.h"

namespace stub {

namespace {

// Searched character by character from the start: under a double-byte code
// page the trail byte of a character can be 0x5C (the 0x95 0x5C of U+8868, for
// one), which is no separator.
i32 LastBackslash(const AnsiString& path) {
    const char* start = path.CStr();
    i32 at = -1;
    for (const char* p = start; *p; p = NextCharacter(p))
        if (*p == '\\') at = i32(p - start);
    return at;
}

bool EndsWithBackslash(const AnsiString& path) {
    i32 at = LastBackslash(path);
    return at >= 0 && u32(at) + 1 == path.Length();
}

}  // namespace

AnsiString FolderOfPath(const AnsiString& path) {
    i32 at = LastBackslash(path);
    return at < 0 ? AnsiString() : AnsiString(path.CStr(), u32(at + 1));
}

AnsiString NameOfPath(const AnsiString& path) {
    i32 at = LastBackslash(path);
    return at < 0 ? path.Copy() : AnsiString(path.CStr() + at + 1, path.Length() - u32(at) - 1);
}

bool PathExists(const char* path) {
    FindDataA data;
    Handle find = Os().FindFirstFileA(path, &data);
    if (find == InvalidHandleValue) return false;
    Os().FindClose(find);
    return true;
}

AnsiString ChooseTempFolder() {
    i32 count = ArgumentCount();
    // "/temp" as the very last argument: the stub's own folder.
    if (SameTextAscii(ArgumentAt(count), "/temp")) return FolderOfPath(ArgumentAt(0));

    // Run as SYSTEM, GetTempPathA names the Windows folder's Temp, where
    // every user may create files and folders: a DLL or a .local folder left
    // there would be loaded into an installer running as SYSTEM. Where
    // kernel32 has GetTempPath2A, SYSTEM gets a folder of its own; anyone
    // else the same answer. Bound at run time: Windows 7 lacks it.
    char buffer[kUtf8PathBufferSize] = {};
    u32 size = PathBufferSize(256);
    Handle kernel32 = Os().GetModuleHandleA("kernel32");
    Proc tempPath2 = kernel32 ? Os().GetProcAddress(kernel32, "GetTempPath2A") : 0;
    if (tempPath2)
        Os().CallGetTempPath2A(tempPath2, size, buffer);
    else
        Os().GetTempPathA(size, buffer);
    u32 length = 0;
    while (length < size && buffer[length]) ++length;
    AnsiString folder(buffer, length);
    if (folder.Empty()) folder.Append("C:\\");

    // The rightmost "/temp" names the folder in the argument after it, taken
    // as it stands: it has one, since the last argument is not "/temp".
    if (i32 i = FindSwitchIgnoreCase("/temp")) folder = ArgumentAt(i + 1);
    if (!EndsWithBackslash(folder)) folder.Append('\\');
    return folder;
}

namespace {

// Number 1 is the base path itself; any other goes before the last four
// characters, so setup.exe is followed by setup2.exe. Always built from the
// base, never from the previous candidate.
AnsiString NumberedPath(const AnsiString& basePath, u32 n) {
    if (n == 1) return basePath.Copy();
    u32 length = basePath.Length();
    u32 split = length > 4 ? length - 4 : 0;
    AnsiString candidate(basePath.CStr(), split);
    candidate.AppendDecimal(n).Append(basePath.CStr() + split, length - split);
    return candidate;
}

u32 FreeNumber(const AnsiString& basePath, u32 from) {
    u32 n = from;
    while (PathExists(NumberedPath(basePath, n).CStr())) ++n;
    return n;
}

// A name planted between the probe and the create is skipped for the next
// free one, so often and no more.
constexpr u32 kPlantedNameRetries = 100;
// The compare reads the copy back in pieces of this size: far below any
// dictionary the packer writes, so the run's peak memory stays that of the
// decoding.
constexpr u32 kCompareChunk = 64 * 1024;

// 0 when the copy holds the installer; otherwise the run's exit code.
u32 CompareCopy(Handle copy, const u8* installer, u32 size, u8* buffer) {
    u32 high = 0;
    if (Os().GetFileSize(copy, &high) != size || high != 0) return exitcode::CopyChanged;
    for (u32 done = 0; done < size;) {
        u32 chunk = size - done < kCompareChunk ? size - done : kCompareChunk;
        u32 read = 0;
        if (!Os().ReadFile(copy, buffer, chunk, &read, nullptr)) return LastErrorOr();
        if (read != chunk || CompareBytes(buffer, installer + done, chunk) != 0)
            return exitcode::CopyChanged;
        done += chunk;
    }
    return 0;
}

// CREATE_NEW reports a name that exists, whatever it is (a file, a link, a
// dangling link), as ERROR_FILE_EXISTS; ERROR_ALREADY_EXISTS is the other
// spelling some file systems give.
constexpr u32 kErrorFileExists = 80;
constexpr u32 kErrorAlreadyExists = 183;

}  // namespace

AnsiString FindFreePath(const AnsiString& basePath) {
    return NumberedPath(basePath, FreeNumber(basePath, 1));
}

TempCopy CreateTempCopy(TStream& unpacked, u32 unpackedSize) {
    AnsiString basePath = ChooseTempFolder();
    basePath.Append(NameOfPath(ArgumentAt(0)));
    // Taken before any file exists: memory that cannot be had then leaves
    // nothing on disk.
    u8* buffer = static_cast<u8*>(AllocateOrDie(kCompareChunk));

    // CREATE_NEW, and a link taken as the name it is: a name that another
    // process planted after the probe is never opened, truncated and reused
    // with its planter's rights on it.
    u32 n = FreeNumber(basePath, 1);
    TempCopy copy;
    Handle file;
    for (u32 retries = 0;; ++retries) {
        copy.path = NumberedPath(basePath, n);
        file = Os().CreateFileA(copy.path.CStr(), GenericWrite, FileShareRead, nullptr, CreateNew,
                                FileAttributeNormal | FileFlagOpenReparsePoint, 0);
        if (file != InvalidHandleValue) break;
        // Only a name that is taken gets another number, as the create's own
        // error says; a folder that cannot be written to fails at once.
        u32 error = LastErrorOr();
        if (retries == kPlantedNameRetries ||
            (error != kErrorFileExists && error != kErrorAlreadyExists))
            ShowFatalError(FatalError::TempCopyFailed, error);
        n = FreeNumber(basePath, n + 1);
    }
    // The file as written: after the close, its name could be made to lead
    // to another file (a link, a file put in its place with the same bytes).
    ByHandleFileInformation wrote = {};
    bool known = Os().GetFileInformationByHandle(file, &wrote);
    u32 written = 0;
    // A write that ends short without failing still says nothing of why.
    u32 writeError = Os().WriteFile(file, unpacked.Memory(), unpackedSize, &written, nullptr)
                         ? exitcode::CopyWriteShort
                         : LastErrorOr();
    Os().CloseHandle(file);
    if (written != unpackedSize) {
        // A partial installer must not stay behind to be started by hand.
        Os().DeleteFileA(copy.path.CStr());
        ShowFatalError(FatalError::TempCopyFailed, writeError);
    }

    // From the close on, any process of the same user could write another
    // program into the copy, to be started in its place (elevated, for
    // "runas"). Held with read sharing alone, it can no longer be written,
    // deleted or renamed, while the loader still opens it; read back through
    // that handle, it is proven to be the installer, however long the gap
    // between the close and the open was.
    copy.held = Os().CreateFileA(copy.path.CStr(), GenericRead, FileShareRead, nullptr,
                                 OpenExisting, FileFlagOpenReparsePoint, 0);
    u32 error = copy.held == InvalidHandleValue ? LastErrorOr() : 0;
    if (!error && known) {
        ByHandleFileInformation held = {};
        if (!Os().GetFileInformationByHandle(copy.held, &held) ||
            held.dwVolumeSerialNumber != wrote.dwVolumeSerialNumber ||
            held.nFileIndexHigh != wrote.nFileIndexHigh || held.nFileIndexLow != wrote.nFileIndexLow)
            error = exitcode::CopyChanged;
    }
    if (!error) error = CompareCopy(copy.held, unpacked.Memory(), unpackedSize, buffer);
    if (error) {
        if (copy.held != InvalidHandleValue) Os().CloseHandle(copy.held);
        Os().DeleteFileA(copy.path.CStr());
        ShowFatalError(FatalError::TempCopyFailed, error);
    }
    Release(buffer);
    return copy;
}

}  // namespace stub
