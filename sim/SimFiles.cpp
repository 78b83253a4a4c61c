// The simulated machine's files and paths: Windows' path rules, the files a
// test puts on the disk, and the file services.
#include "sim/SimMachine.h"

namespace stub::sim {

// ---- Paths --------------------------------------------------------------------

bool ResolvePath(const Name& raw, const Name& currentDirectory, Resolved& out, int depth) {
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    Name s = raw;
    std::replace(s.begin(), s.end(), u'/', u'\\');
    if (s.rfind(u"\\\\?\\", 0) == 0) s.erase(0, 4);
    if (s.empty() || depth > 2) return false;
    if (s.find_first_of(u"<>\"|?*") != Name::npos) return false;

    Name root, rest;
    bool driveLetter = s.size() >= 2 && s[1] == u':' &&
                       ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
    if (driveLetter && s.size() >= 3 && s[2] == u'\\') {
        root = Name(1, upper(s[0])) + u":\\";
        rest = s.substr(3);
    } else if (driveLetter) {
        // "C:name" is relative to the current folder of that drive.
        Resolved cwd;
        if (ResolvePath(currentDirectory, u"", cwd, depth + 1) && upper(cwd.full[0]) == upper(s[0]))
            return ResolvePath(cwd.full + u"\\" + s.substr(2), u"", out, depth + 1);
        root = Name(1, upper(s[0])) + u":\\";
        rest = s.substr(2);
    } else if (s.rfind(u"\\\\", 0) == 0) {
        size_t server = s.find(u'\\', 2);
        if (server == Name::npos || server == 2 || server + 1 == s.size()) return false;
        size_t share = s.find(u'\\', server + 1);
        if (share == server + 1) return false;
        if (share == Name::npos) {
            root = s + u"\\";
        } else {
            root = s.substr(0, share + 1);
            rest = s.substr(share + 1);
        }
    } else {
        Resolved cwd;
        if (!ResolvePath(currentDirectory, u"", cwd, depth + 1)) return false;
        if (s[0] == u'\\') return ResolvePath(cwd.full.substr(0, cwd.rootLength) + s.substr(1), u"",
                                             out, depth + 1);
        return ResolvePath(cwd.full + u"\\" + s, u"", out, depth + 1);
    }

    std::vector<Name> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(u'\\', start);
        if (end == Name::npos) end = rest.size();
        Name part = rest.substr(start, end - start);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // Windows drops trailing dots and blanks of the last name ("setup.exe." is setup.exe).
    if (!parts.empty()) {
        Name& last = parts.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
        if (last.empty()) parts.pop_back();
    }
    out.full = root;
    out.rootLength = root.size();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.full += u'\\';
        out.full += parts[i];
    }
    return true;
}

void SimWindows::AddFile(const std::string& path, std::vector<u8> data) {
    auto file = std::make_shared<SimFile>();
    file->data = std::move(data);
    impl_->Put(path, std::move(file));
}

void SimWindows::AddSharedFile(const std::string& path,
                               std::shared_ptr<const std::vector<u8>> bytes) {
    auto file = std::make_shared<SimFile>();
    file->shared = std::move(bytes);
    impl_->Put(path, std::move(file));
}

void SimWindows::AddDirectory(const std::string& path) {
    auto dir = std::make_shared<SimFile>();
    dir->directory = true;
    impl_->Put(path, std::move(dir));
}

void SimWindows::AddLink(const std::string& path, const std::string& target) {
    auto link = std::make_shared<SimFile>();
    link->linkTarget = target;
    impl_->Put(path, std::move(link));
}

bool SimWindows::OtherProcessWrite(const std::string& path, const std::vector<u8>& bytes) {
    Resolved r;
    if (!impl_->ResolveText(path, r)) return false;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node || node->file->directory || node->file->readOnly || impl_->RunningImage(r))
        return false;
    if (!impl_->SharingAllows(node->file.get(), GenericWrite,
                              FileShareRead | FileShareWrite | FileShareDelete))
        return false;
    node->file->data = bytes;
    node->file->shared.reset();
    node->file->extraZeros = 0;
    return true;
}

bool SimWindows::OtherProcessRename(const std::string& from, const std::string& to) {
    Resolved r, target;
    if (!impl_->ResolveText(from, r) || !impl_->ResolveText(to, target)) return false;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node || impl_->NodeAt(target) || !impl_->IsFolder(target.Parent())) return false;
    // MoveFile opens the file for deletion: every handle must share it.
    if (!impl_->SharingAllows(node->file.get(), DeleteAccess,
                              FileShareRead | FileShareWrite | FileShareDelete))
        return false;
    std::shared_ptr<SimFile> file = node->file;
    impl_->nodes.erase(r.Key());
    impl_->nodes[target.Key()] = Impl::Node{target.full, file};
    return true;
}

bool SimWindows::Remove(const std::string& path) {
    Resolved r;
    if (!impl_->ResolveText(path, r) || !impl_->NodeAt(r)) return false;
    Name key = r.Key();
    Name below = r.IsRoot() ? key : key + u"\\";
    for (auto it = impl_->nodes.begin(); it != impl_->nodes.end();)
        it = it->first == key || it->first.rfind(below, 0) == 0 ? impl_->nodes.erase(it)
                                                                : std::next(it);
    return true;
}

SimFile* SimWindows::FindFile(const std::string& path) {
    Resolved r;
    if (!impl_->ResolveText(path, r)) return nullptr;
    Impl::Node* n = impl_->NodeAt(r);
    return n ? n->file.get() : nullptr;
}

bool SimWindows::Exists(const std::string& path) { return FindFile(path) != nullptr; }

std::vector<std::string> SimWindows::ListFiles() const {
    std::vector<std::string> paths;
    for (const auto& [key, node] : impl_->nodes)
        if (!node.file->directory) paths.push_back(codepages::ToUtf8(node.path));
    return paths;
}

// ---- Files ------------------------------------------------------------------------

Handle SimWindows::CreateFileA(const char* name, u32 access, u32 share, void* security,
                               u32 disposition, u32 flagsAndAttributes, Handle templateFile) {
    if (impl_->Enter("CreateFileA", {Q(name), X(access), X(share), P(security), D(disposition),
                                     X(flagsAndAttributes), H(templateFile)}))
        return InvalidHandleValue;
    const Handle failed = InvalidHandleValue;
    Resolved r;
    if (!impl_->ResolveFileName(name, r)) return failed;
    if (r.IsRoot()) return impl_->Fail(ErrorAccessDenied, failed);
    Impl::Node* node = impl_->NodeAt(r);
    if (node && !node->file->linkTarget.empty() && disposition != CreateNew &&
        !(flagsAndAttributes & FileFlagOpenReparsePoint)) {
        // Through the link to what it names; its own security no longer counts.
        if (!impl_->ResolveText(node->file->linkTarget, r) || r.IsRoot())
            return impl_->Fail(ErrorPathNotFound, failed);
        node = impl_->NodeAt(r);
        if (!node && !impl_->IsFolder(r.Parent())) return impl_->Fail(ErrorPathNotFound, failed);
    }
    // Whatever stands at a name, CREATE_NEW finds it taken; any other open
    // of a folder is refused.
    if (node && disposition == CreateNew) return impl_->Fail(ErrorFileExists, failed);
    // A folder opens only for its own handle (FILE_FLAG_BACKUP_SEMANTICS).
    bool folder = node && node->file->directory;
    if (folder && (!(flagsAndAttributes & FileFlagBackupSemantics) || disposition != OpenExisting ||
                   Impl::Writes(access)))
        return impl_->Fail(ErrorAccessDenied, failed);

    bool creates = disposition == CreateAlways || disposition == CreateNew ||
                   disposition == OpenAlways;
    bool truncates = disposition == CreateAlways || disposition == TruncateExisting;
    if (disposition < CreateNew || disposition > TruncateExisting)
        return impl_->Fail(ErrorInvalidParameter, failed);
    if (!node && !creates)
        return impl_->Fail(impl_->IsFolder(r.Parent()) ? ErrorFileNotFound : ErrorPathNotFound,
                           failed);
    if (truncates && !Impl::Writes(access)) return impl_->Fail(ErrorInvalidParameter, failed);

    std::shared_ptr<SimFile> file;
    if (node) {
        file = node->file;
        bool writing = Impl::Writes(access) || truncates;
        if (writing && file->readOnly) return impl_->Fail(ErrorAccessDenied, failed);
        if (writing && impl_->RunningImage(r)) return impl_->Fail(ErrorSharingViolation, failed);
        if (!impl_->SharingAllows(file.get(), access, share))
            return impl_->Fail(ErrorSharingViolation, failed);
        if (truncates) {
            file->data.clear();
            file->shared.reset();
            file->extraZeros = 0;
        }
    } else {
        if (!impl_->IsFolder(r.Parent())) return impl_->Fail(ErrorPathNotFound, failed);
        // A folder marked read-only is one the user may not create files in.
        if (impl_->NodeAt(r.Parent())->file->readOnly) return impl_->Fail(ErrorAccessDenied, failed);
        file = std::make_shared<SimFile>();
        impl_->nodes[r.Key()] = Impl::Node{r.full, file};
    }
    Impl::HandleRecord rec{Impl::Kind::File};
    rec.file = file;
    rec.path = r.full;
    rec.access = access;
    rec.share = share;
    return impl_->NewHandle(std::move(rec));
}

i32 SimWindows::GetFileInformationByHandle(Handle file, ByHandleFileInformation* info) {
    if (impl_->Enter("GetFileInformationByHandle", {H(file), P(info)})) return 0;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec || !info) return impl_->Fail(u32(ErrorInvalidHandle), 0);
    *info = ByHandleFileInformation{};
    const SimFile& f = *rec->file;
    info->dwFileAttributes = f.directory ? 0x10u : FileAttributeNormal;
    // A volume per drive letter: the serial's low byte.
    info->dwVolumeSerialNumber = 0x5A000000u | u32(rec->path.empty() ? 0 : rec->path[0] & 0xFF);
    info->nFileSizeHigh = u32(f.Size() >> 32);
    info->nFileSizeLow = u32(f.Size());
    info->nNumberOfLinks = 1;
    info->nFileIndexHigh = u32(f.fileIndex >> 32);
    info->nFileIndexLow = u32(f.fileIndex);
    return 1;
}

Handle SimWindows::CreateFileMappingA(Handle file, void* security, u32 protect,
                                      u32 maximumSizeHigh, u32 maximumSizeLow, const char* name) {
    if (impl_->Enter("CreateFileMappingA", {H(file), P(security), X(protect), D(maximumSizeHigh),
                                            D(maximumSizeLow), Q(name)}))
        return 0;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec) return impl_->Fail(u32(ErrorInvalidHandle), Handle(0));
    if (protect != PageReadOnly || !Impl::Reads(rec->access))
        return impl_->Fail(u32(ErrorAccessDenied), Handle(0));
    // ERROR_FILE_INVALID: an empty file has nothing to map.
    if (rec->file->Size() == 0 && !maximumSizeHigh && !maximumSizeLow)
        return impl_->Fail(1006u, Handle(0));
    Impl::HandleRecord mapping{Impl::Kind::Mapping};
    mapping.file = rec->file;
    return impl_->NewHandle(std::move(mapping));
}

void* SimWindows::MapViewOfFile(Handle mapping, u32 access, u32 offsetHigh, u32 offsetLow,
                                u32 bytes) {
    if (impl_->Enter("MapViewOfFile", {H(mapping), X(access), D(offsetHigh), D(offsetLow), D(bytes)}))
        return nullptr;
    Impl::HandleRecord* rec = impl_->Find(mapping, Impl::Kind::Mapping);
    if (!rec) return impl_->Fail(u32(ErrorInvalidHandle), static_cast<void*>(nullptr));
    u64 offset = u64(offsetHigh) << 32 | offsetLow;
    if (access != FileMapRead || offset + bytes > rec->file->Size())
        return impl_->Fail(u32(ErrorAccessDenied), static_cast<void*>(nullptr));
    std::uintptr_t at = impl_->nextView;
    impl_->nextView += ViewStride;
    impl_->views[at] = rec->file;
    return reinterpret_cast<void*>(at);
}

i32 SimWindows::UnmapViewOfFile(const void* view) {
    if (impl_->Enter("UnmapViewOfFile", {P(view)})) return 0;
    if (!impl_->views.erase(reinterpret_cast<std::uintptr_t>(view)))
        return impl_->Fail(487u, 0);  // ERROR_INVALID_ADDRESS
    return 1;
}

u32 SimWindows::SetFilePointer(Handle file, i32 distance, i32* distanceHigh, u32 method) {
    if (impl_->Enter("SetFilePointer", {H(file), D(distance), Ref(distanceHigh), D(method)}))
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
        from = i64(rec->file->Size());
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
    if (!rec) return impl_->Fail(ErrorInvalidHandle, 0);
    if (!Impl::Reads(rec->access)) return impl_->Fail(ErrorAccessDenied, 0);
    const SimFile& f = *rec->file;
    u64 size = f.Size();
    u64 available = rec->position < size ? size - rec->position : 0;
    u32 n = u32(std::min<u64>(toRead, available));
    if (fault == FaultMode::Short) n /= 2;
    u8* out = static_cast<u8*>(buffer);
    u64 pos = rec->position;
    const std::vector<u8>& bytes = f.Bytes();
    u32 fromData = pos < bytes.size() ? u32(std::min<u64>(n, bytes.size() - pos)) : 0;
    if (fromData) std::memcpy(out, bytes.data() + pos, fromData);
    if (n > fromData) std::memset(out + fromData, 0, n - fromData);
    rec->position += n;
    if (read) *read = n;
    return 1;
}

u32 SimWindows::GetFileSize(Handle file, u32* sizeHigh) {
    if (impl_->Enter("GetFileSize", {H(file), P(sizeHigh)})) return 0xFFFFFFFFu;
    Impl::HandleRecord* rec = impl_->Find(file, Impl::Kind::File);
    if (!rec) return 0xFFFFFFFFu;
    u64 size = rec->file->Size();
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
    if (!rec) return impl_->Fail(ErrorInvalidHandle, 0);
    if (!Impl::Writes(rec->access)) return impl_->Fail(ErrorAccessDenied, 0);
    u32 n = fault == FaultMode::Short ? toWrite / 2 : toWrite;
    SimFile& f = *rec->file;
    u64 total = f.Size();
    u64 end = rec->position + n;
    if (n) {
        f.Own();
        const u8* bytes = static_cast<const u8*>(buffer);
        if (end > f.data.size()) f.extraZeros = total > end ? total - end : 0;
        if (rec->position == f.data.size()) {
            f.data.insert(f.data.end(), bytes, bytes + n);  // appended: no zeros first
        } else {
            if (end > f.data.size()) f.data.resize(end);
            std::memcpy(f.data.data() + rec->position, bytes, n);
        }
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
    if (k == Impl::Kind::Event || k == Impl::Kind::StubThread) impl_->MarkWindowCall();
    if (k != Impl::Kind::File && k != Impl::Kind::Process && k != Impl::Kind::Thread &&
        k != Impl::Kind::Mapping && k != Impl::Kind::Event && k != Impl::Kind::StubThread)
        return 0;
    impl_->handles.erase(it);
    return 1;
}

i32 SimWindows::DeleteFileA(const char* name) {
    if (impl_->Enter("DeleteFileA", {Q(name)})) return 0;
    Resolved r;
    if (!impl_->ResolveFileName(name, r)) return 0;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node || node->file->directory || node->file->readOnly) return 0;
    if (!impl_->SharingAllows(node->file.get(), DeleteAccess, FileShareRead | FileShareWrite |
                                                                 FileShareDelete))
        return 0;
    if (impl_->RunningImage(r)) return 0;
    impl_->nodes.erase(r.Key());
    return 1;
}

namespace {
// WIN32_FIND_DATAA: attributes at 0, size high at 28, low at 32, name at 44.
void FillFindData(FindDataA* data, const std::string& leaf, const SimFile& f) {
    if (!data) return;
    std::memset(data, 0, sizeof *data);
    u32 attributes = f.directory ? 0x10 : (f.readOnly ? 0x01 : FileAttributeNormal);
    u64 size = f.directory ? 0 : f.Size();
    u32 high = u32(size >> 32), low = u32(size);
    std::memcpy(data->bytes + 0, &attributes, 4);
    std::memcpy(data->bytes + 28, &high, 4);
    std::memcpy(data->bytes + 32, &low, 4);
    std::string name = leaf.substr(0, 259);
    std::memcpy(data->bytes + 44, name.c_str(), name.size() + 1);
}
}  // namespace

Handle SimWindows::FindFirstFileA(const char* name, FindDataA* data) {
    if (impl_->Enter("FindFirstFileA", {Q(name), P(data)})) return InvalidHandleValue;
    std::string given = name ? name : "";
    if (given.size() > 2 && given.compare(given.size() - 2, 2, "\\*") == 0) {
        // Every entry of a folder: "." and ".." first, then its files and folders.
        Resolved folder;
        std::string path = given.substr(0, given.size() - 2);
        if (!impl_->ResolveFileName(path.c_str(), folder) || !impl_->IsFolder(folder))
            return impl_->Fail(ErrorPathNotFound, InvalidHandleValue);
        Impl::HandleRecord rec{Impl::Kind::Find};
        std::shared_ptr<SimFile> self = impl_->NodeAt(folder)->file;
        if (!folder.IsRoot()) {
            rec.entries.push_back({u".", self});
            rec.entries.push_back({u"..", self});
        }
        Name below = folder.Key() + (folder.IsRoot() ? u"" : u"\\");
        for (const auto& [key, node] : impl_->nodes)
            if (key.size() > below.size() && key.compare(0, below.size(), below) == 0 &&
                key.find(u'\\', below.size()) == Name::npos)
                rec.entries.push_back({BaseName(node.path), node.file});
        if (rec.entries.empty()) return impl_->Fail(ErrorFileNotFound, InvalidHandleValue);
        FillFindData(data, impl_->ToAnsi(rec.entries.front().first), *rec.entries.front().second);
        rec.entries.erase(rec.entries.begin());
        return impl_->NewHandle(std::move(rec));
    }
    Resolved r;
    if (!impl_->ResolveFileName(name, r) || r.IsRoot()) return InvalidHandleValue;
    Impl::Node* node = impl_->NodeAt(r);
    if (!node) return impl_->Fail(ErrorFileNotFound, InvalidHandleValue);
    FillFindData(data, impl_->ToAnsi(BaseName(node->path)), *node->file);
    return impl_->NewHandle(Impl::HandleRecord{Impl::Kind::Find});
}

i32 SimWindows::FindNextFileA(Handle find, FindDataA* data) {
    if (impl_->Enter("FindNextFileA", {H(find), P(data)})) return 0;
    Impl::HandleRecord* rec = impl_->Find(find, Impl::Kind::Find);
    if (!rec) return impl_->Fail(u32(ErrorInvalidHandle), 0);
    if (rec->entries.empty()) return impl_->Fail(18u, 0);  // ERROR_NO_MORE_FILES
    FillFindData(data, impl_->ToAnsi(rec->entries.front().first), *rec->entries.front().second);
    rec->entries.erase(rec->entries.begin());
    return 1;
}

namespace {
// The ACL of a self-relative descriptor, as bytes; none where it has none.
std::vector<u8> AclOf(const u8* sd) {
    u32 at = u32(sd[16]) | u32(sd[17]) << 8 | u32(sd[18]) << 16 | u32(sd[19]) << 24;
    if (!(sd[2] & 0x04) || at == 0) return {};
    const u8* acl = sd + at;
    return std::vector<u8>(acl, acl + (acl[2] | acl[3] << 8));
}

// Whether an ACL lets anyone but Administrators (S-1-5-32-544) and SYSTEM
// (S-1-5-18) add a file to the folder itself: an allowed ACE that is not
// inherit-only, with FILE_ADD_FILE or a generic right that holds it.
bool LetsOthersAdd(const std::vector<u8>& acl) {
    static const u8 administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    static const u8 system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    u32 count = acl.size() >= 8 ? u32(acl[4] | acl[5] << 8) : 0;
    for (size_t at = 8; count-- && at + 8 <= acl.size();) {
        u32 size = acl[at + 2] | acl[at + 3] << 8;
        if (size < 8 || at + size > acl.size()) break;
        u32 mask = u32(acl[at + 4]) | u32(acl[at + 5]) << 8 | u32(acl[at + 6]) << 16 | u32(acl[at + 7]) << 24;
        const u8* sid = acl.data() + at + 8;
        size_t sidSize = size - 8;
        bool admin = (sidSize == sizeof administrators && std::memcmp(sid, administrators, sidSize) == 0) ||
                     (sidSize == sizeof system && std::memcmp(sid, system, sidSize) == 0);
        bool applies = acl[at] == 0 && !(acl[at + 1] & 0x08);
        if (applies && !admin && (mask & (0x2u | GenericAll | GenericWrite))) return true;
        at += size;
    }
    return false;
}
}  // namespace

i32 SimWindows::CreateDirectoryA(const char* name, SecurityAttributes* security) {
    if (impl_->Enter("CreateDirectoryA", {Q(name), P(security)})) return 0;
    Resolved r;
    if (!impl_->ResolveFileName(name, r)) return 0;
    if (impl_->NodeAt(r)) return impl_->Fail(183u, 0);  // ERROR_ALREADY_EXISTS
    if (!impl_->IsFolder(r.Parent())) return impl_->Fail(ErrorPathNotFound, 0);
    SimFile& parent = *impl_->NodeAt(r.Parent())->file;
    if (parent.readOnly) return impl_->Fail(u32(ErrorAccessDenied), 0);
    auto dir = std::make_shared<SimFile>();
    dir->directory = true;
    if (security && security->lpSecurityDescriptor) {
        const u8* sd = static_cast<const u8*>(security->lpSecurityDescriptor);
        dir->dacl = AclOf(sd);
        dir->daclProtected = (sd[3] & 0x10) != 0;
    }
    impl_->nodes[r.Key()] = Impl::Node{r.full, dir};
    return 1;
}

i32 SimWindows::RemoveDirectoryA(const char* name) {
    if (impl_->Enter("RemoveDirectoryA", {Q(name)})) return 0;
    Resolved r;
    if (!impl_->ResolveFileName(name, r) || r.IsRoot()) return impl_->Fail(ErrorInvalidName, 0);
    Impl::Node* node = impl_->NodeAt(r);
    if (!node) return impl_->Fail(ErrorFileNotFound, 0);
    if (!node->file->directory) return impl_->Fail(ErrorDirectory, 0);
    Name below = r.Key() + u"\\";
    for (const auto& [key, n] : impl_->nodes)
        if (key.compare(0, below.size(), below) == 0) return impl_->Fail(145u, 0);  // not empty
    if (!impl_->SharingAllows(node->file.get(), DeleteAccess,
                              FileShareRead | FileShareWrite | FileShareDelete))
        return impl_->Fail(ErrorSharingViolation, 0);
    impl_->nodes.erase(r.Key());
    return 1;
}

bool SimWindows::OtherProcessCreate(const std::string& path, const std::vector<u8>& bytes) {
    Resolved r;
    if (!impl_->ResolveText(path, r) || impl_->NodeAt(r) || !impl_->IsFolder(r.Parent()))
        return false;
    const SimFile& parent = *impl_->NodeAt(r.Parent())->file;
    if (parent.readOnly || (!parent.dacl.empty() && !LetsOthersAdd(parent.dacl))) return false;
    auto file = std::make_shared<SimFile>();
    file->data = bytes;
    impl_->nodes[r.Key()] = Impl::Node{r.full, file};
    return true;
}

i32 SimWindows::FindClose(Handle find) {
    if (impl_->Enter("FindClose", {H(find)})) return 0;
    if (!impl_->Find(find, Impl::Kind::Find)) return 0;
    impl_->handles.erase(find);
    return 1;
}

namespace {
// Both calls write the path with its NUL, or nothing when it does not fit.
u32 WriteTempPath(const std::string& path, u32 bufferLength, char* buffer) {
    if (path.empty()) return 0;
    u32 length = u32(path.size());
    if (length + 1 > bufferLength) return length + 1;
    std::memcpy(buffer, path.c_str(), length + 1);
    return length;
}
}  // namespace

u32 SimWindows::GetTempPathA(u32 bufferLength, char* buffer) {
    if (impl_->Enter("GetTempPathA", {D(bufferLength), P(buffer)})) return 0;
    return WriteTempPath(impl_->ToAnsiFromUtf8(tempPath), bufferLength, buffer);
}

u32 SimWindows::CallGetTempPath2A(Proc fn, u32 bufferLength, char* buffer) {
    if (impl_->Enter("CallGetTempPath2A", {D(i64(fn)), D(bufferLength), P(buffer)})) return 0;
    if (fn != ProcGetTempPath2A)
        Misuse("CallGetTempPath2A with Proc %llu, which is not the address GetProcAddress gave",
               static_cast<unsigned long long>(fn));
    const std::string& path = account == Account::System ? systemTempPath : tempPath;
    return WriteTempPath(impl_->ToAnsiFromUtf8(path), bufferLength, buffer);
}

void SimWindows::SetAccount(Account kind) {
    account = kind;
    isAdministrator = kind != Account::User;
    if (kind != Account::System) return;
    tempPath = "C:\\Windows\\Temp\\";
    AddDirectory("C:\\Windows\\Temp");
    AddDirectory(systemTempPath);
}

void SimWindows::SetNoVisibleDesktop() {
    windowStationVisible = false;
    sessionId = 0;
}

}  // namespace stub::sim
