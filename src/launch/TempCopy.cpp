// The temporary copy: its folder, a free name in it, and one write.
#include "launch/TempCopy.h"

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

    char buffer[kUtf8PathBufferSize] = {};
    u32 size = PathBufferSize(256);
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

AnsiString FindFreePath(const AnsiString& basePath) {
    if (!PathExists(basePath.CStr())) return basePath.Copy();
    // The number goes before the last four characters, so setup.exe is
    // followed by setup2.exe; always built from the base, never from the
    // previous candidate.
    u32 length = basePath.Length();
    u32 split = length > 4 ? length - 4 : 0;
    for (u32 n = 2;; ++n) {
        AnsiString candidate(basePath.CStr(), split);
        candidate.AppendDecimal(n).Append(basePath.CStr() + split, length - split);
        if (!PathExists(candidate.CStr())) return candidate;
    }
}

AnsiString CreateTempCopy(TStream& unpacked, u32 unpackedSize) {
    AnsiString basePath = ChooseTempFolder();
    basePath.Append(NameOfPath(ArgumentAt(0)));
    AnsiString tempPath = FindFreePath(basePath);

    Handle file = Os().CreateFileA(tempPath.CStr(), GenericWrite, FileShareRead, nullptr,
                                   CreateAlways, FileAttributeNormal, 0);
    if (file == InvalidHandleValue) ShowFatalError(FatalError::TempCopyFailed);
    u32 written = 0;
    Os().WriteFile(file, unpacked.Memory(), unpackedSize, &written, nullptr);
    Os().CloseHandle(file);
    if (written != unpackedSize) {
        // A partial installer must not stay behind to be started by hand.
        Os().DeleteFileA(tempPath.CStr());
        ShowFatalError(FatalError::TempCopyFailed);
    }
    return tempPath;
}

}  // namespace stub
