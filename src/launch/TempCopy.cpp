// The temporary copy: its folder, a free name in it, one write, and the copy
// held and checked until the installer has been started from it.
#include "launch/TempCopy.h"

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/MemoryFunctions.h"
#include "core/StubCore.h"
#include "launch/FolderSecurity.h"
#include "launch/ProcessLaunch.h"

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
    Proc tempPath2 = LoadedFunction(kKernel32, "GetTempPath2A");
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

// A folder name that is taken (by another process, watching the temporary
// folder) is passed over for another draw, so often and no more.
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

// What CreateDirectoryA says of a name that exists.
constexpr u32 kErrorAlreadyExists = 183;

// 16 hex digits: RtlGenRandom where advapi32 has it (Windows XP on), else
// what the clock and the process id give (older Windows, where nothing keeps
// another user's process out of the folder anyway). A name that is taken is
// never used: the create fails and another is drawn.
AnsiString RandomName() {
    u32 words[2] = {Os().GetTickCount(), Os().GetCurrentProcessId()};
    Proc random = LoadedFunction(kAdvapi32, "SystemFunction036");
    if (random) Os().CallRtlGenRandom(random, words, sizeof words);
    char name[16];
    for (u32 i = 0; i < 16; ++i) name[i] = "0123456789ABCDEF"[(words[i / 8] >> (4 * (i % 8))) & 0xF];
    return AnsiString(name, 16);
}

// A new folder in parent, held open without delete sharing from the moment
// it exists: it can be neither renamed nor replaced while the stub works in
// it. An elevated stub makes it with the protected security in one call.
void CreateOwnFolder(const AnsiString& parent, bool elevated, TempCopy& copy) {
    // Filled in place: an initialised record holding an address would be
    // stored in the file, a section of its own.
    SecurityAttributes protectedFolder;
    protectedFolder.nLength = SecurityAttributesSize;
    protectedFolder.lpSecurityDescriptor = kFolderSecurity;
    protectedFolder.bInheritHandle = 0;
    for (u32 tries = 0;; ++tries) {
        copy.folder = parent.Copy();
        copy.folder.Append(RandomName());
        if (Os().CreateDirectoryA(copy.folder.CStr(), elevated ? &protectedFolder : nullptr)) break;
        u32 error = LastErrorOr();
        if (error != kErrorAlreadyExists || tries == kPlantedNameRetries)
            ShowFatalError(FatalError::TempCopyFailed, error);
    }
    copy.folderHeld = Os().CreateFileA(copy.folder.CStr(), GenericRead | WriteDac,
                                       FileShareRead | FileShareWrite, nullptr, OpenExisting,
                                       FileFlagBackupSemantics | FileFlagOpenReparsePoint, 0);
    if (copy.folderHeld == InvalidHandleValue) {
        u32 error = LastErrorOr();
        Os().RemoveDirectoryA(copy.folder.CStr());
        ShowFatalError(FatalError::TempCopyFailed, error);
    }
}

// 0 when the folder holds the copy alone: whatever another process put in it
// before it was closed to them (a DLL the installer would load) ends the run.
u32 CheckAlone(const TempCopy& copy, const AnsiString& name) {
    AnsiString pattern = copy.folder.Copy();
    pattern.Append("\\*");
    FindDataA data;
    Handle find = Os().FindFirstFileA(pattern.CStr(), &data);
    if (find == InvalidHandleValue) return LastErrorOr();
    u32 error = 0;
    do {
        const char* entry = reinterpret_cast<const char*>(data.bytes + kFindDataNameOffset);
        bool self = entry[0] == '.' && (!entry[1] || (entry[1] == '.' && !entry[2]));
        if (!self && !name.Equals(entry)) error = exitcode::ForeignEntry;
    } while (!error && Os().FindNextFileA(find, &data));
    Os().FindClose(find);
    return error;
}

// What a failed run leaves: nothing of its own; a folder that another
// process put something into stays with that.
[[noreturn]] void Abandon(TempCopy& copy, bool copyMade, u32 error) {
    if (copy.held != InvalidHandleValue) Os().CloseHandle(copy.held);
    if (copyMade) Os().DeleteFileA(copy.path.CStr());
    Os().CloseHandle(copy.folderHeld);
    Os().RemoveDirectoryA(copy.folder.CStr());
    ShowFatalError(FatalError::TempCopyFailed, error);
}

}  // namespace

TempCopy CreateTempCopy(TStream& unpacked, u32 unpackedSize, const OsVersionInfoA& version) {
    AnsiString parent = ChooseTempFolder();
    AnsiString name = NameOfPath(ArgumentAt(0));
    // Taken before any file exists: memory that cannot be had then leaves
    // nothing on disk.
    u8* buffer = static_cast<u8*>(AllocateOrDie(kCompareChunk));

    // The copy's folder is one of its own, not the temporary folder where
    // every process of the user may put a DLL for the installer to load. An
    // administrator (an elevated one from Vista on, or SYSTEM) makes it
    // closed at once. Any other user closes it once the copy is in it, from
    // Vista on: the DACL names the owner through OWNER RIGHTS, which older
    // Windows do not know (there it would lock the user out of the copy),
    // and before Vista such a user's installer runs with the user's own
    // rights, which a DLL beside it gains nothing over.
    bool secured = version.dwPlatformId != VerPlatformWin32Windows;
    TempCopy copy;
    copy.administrator = secured && IsAdministrator();
    bool closeLater = secured && !copy.administrator && version.dwMajorVersion >= 6;
    CreateOwnFolder(parent, copy.administrator, copy);
    copy.path = copy.folder.Copy();
    copy.path.Append('\\').Append(name);

    // CREATE_NEW, and a link taken as the name it is: a name that another
    // process planted is never opened, truncated and reused with its
    // planter's rights on it.
    Handle file = Os().CreateFileA(copy.path.CStr(), GenericWrite, FileShareRead, nullptr,
                                   CreateNew, FileAttributeNormal | FileFlagOpenReparsePoint, 0);
    if (file == InvalidHandleValue) Abandon(copy, false, LastErrorOr());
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
    // A partial installer must not stay behind to be started by hand.
    if (written != unpackedSize) Abandon(copy, true, writeError);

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
    // A stub that is not elevated made the folder as the temporary folder
    // makes it, open to the user's every process: now, with the copy held,
    // it is closed to them through the held handle. What the call passes on
    // to the copy leaves it readable, runnable and deletable by its owner.
    if (!error && closeLater) {
        Proc setSecurity = LoadedFunction(kAdvapi32, "SetSecurityInfo");
        error = setSecurity ? Os().CallSetSecurityInfo(
                                  setSecurity, copy.folderHeld, SeFileObject,
                                  DaclSecurityInformation | ProtectedDaclSecurityInformation,
                                  nullptr, nullptr, kFolderSecurity + kFolderDaclOffset, nullptr)
                            : LastErrorOr();
    }
    if (!error) error = CheckAlone(copy, name);
    if (error) Abandon(copy, true, error);
    Release(buffer);
    return copy;
}

}  // namespace stub
