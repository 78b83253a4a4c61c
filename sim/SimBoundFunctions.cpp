// The simulated machine's functions bound at run time: each checks that it is
// called through the address GetProcAddress gave for it. Among them the
// SIDs of the administrator test.
#include "sim/SimMachine.h"

namespace stub::sim {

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
    bool fails = bool(impl_->Enter("CallWNetGetUniversalNameA", {D(i64(fn)), Q(localPath),
                                   D(infoLevel), P(buffer), Ref(bufferSize)}));
    CheckProc(fn, ProcWNetGetUniversalNameA, "WNetGetUniversalNameA");
    if (fails) return ErrorNotConnected;
    if (infoLevel != UniversalNameInfoLevel) return ErrorInvalidLevel;
    if (!localPath || !bufferSize) return u32(ErrorInvalidParameter);
    if (!(localPath[0] && localPath[1] == ':')) return ErrorBadDevice;
    auto drive = mappedDrives.find(Upper(localPath[0]));
    if (drive == mappedDrives.end()) return ErrorNotConnected;
    std::string unc = impl_->ToAnsiFromUtf8(drive->second);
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

i32 SimWindows::CallAllocateAndInitializeSid(Proc fn, const u8 authority[6],
                                             u8 subAuthorityCount, u32 s0, u32 s1, u32 s2, u32 s3,
                                             u32 s4, u32 s5, u32 s6, u32 s7, void** sid) {
    CallArg who;
    if (authority)
        who = Fields(CallArg::Kind::Array, {{"", D(authority[0])}, {"", D(authority[1])},
                                            {"", D(authority[2])}, {"", D(authority[3])},
                                            {"", D(authority[4])}, {"", D(authority[5])}});
    bool fails = bool(impl_->Enter("CallAllocateAndInitializeSid",
                                   {D(i64(fn)), who, D(subAuthorityCount), D(s0), D(s1), D(s2),
                                    D(s3), D(s4), D(s5), D(s6), D(s7), P(sid)}));
    CheckProc(fn, ProcAllocateAndInitializeSid, "AllocateAndInitializeSid");
    if (fails) return 0;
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

Handle SimWindows::CallGetProcessWindowStation(Proc fn) {
    bool fails = bool(impl_->Enter("CallGetProcessWindowStation", {D(i64(fn))}));
    CheckProc(fn, ProcGetProcessWindowStation, "GetProcessWindowStation");
    return fails ? 0 : WindowStationHandle;
}

i32 SimWindows::CallGetUserObjectInformationA(Proc fn, Handle object, i32 index, void* info,
                                              u32 length, u32* needed) {
    bool fails = bool(impl_->Enter("CallGetUserObjectInformationA",
                                   {D(i64(fn)), H(object), D(index), P(info), D(length), P(needed)}));
    CheckProc(fn, ProcGetUserObjectInformationA, "GetUserObjectInformationA");
    if (fails) return 0;
    if (object != WindowStationHandle) return impl_->Fail(u32(ErrorInvalidHandle), 0);
    if (index != UoiFlags) return impl_->Fail(u32(ErrorInvalidParameter), 0);
    if (needed) *needed = sizeof(UserObjectFlags);
    if (!info || length < sizeof(UserObjectFlags)) return impl_->Fail(122u, 0);  // buffer too small
    UserObjectFlags flags = {};
    flags.dwFlags = windowStationVisible ? WsfVisible : 0;
    std::memcpy(info, &flags, sizeof flags);
    return 1;
}

i32 SimWindows::CallProcessIdToSessionId(Proc fn, u32 processId, u32* sessionIdOut) {
    bool fails = bool(impl_->Enter("CallProcessIdToSessionId",
                                   {D(i64(fn)), D(processId), P(sessionIdOut)}));
    CheckProc(fn, ProcProcessIdToSessionId, "ProcessIdToSessionId");
    if (fails) return 0;
    if (processId != CurrentProcessId || !sessionIdOut)
        return impl_->Fail(u32(ErrorInvalidParameter), 0);
    *sessionIdOut = sessionId;
    return 1;
}

i32 SimWindows::CallRtlGenRandom(Proc fn, void* buffer, u32 length) {
    bool fails = bool(impl_->Enter("CallRtlGenRandom", {D(i64(fn)), P(buffer), D(length)}));
    CheckProc(fn, ProcRtlGenRandom, "RtlGenRandom");
    if (fails || !buffer) return 0;
    u8* out = static_cast<u8*>(buffer);
    for (u32 i = 0; i < length; ++i) {
        if (!randomBytes.empty()) {
            out[i] = randomBytes[impl_->randomAt++ % randomBytes.size()];
        } else {
            // A different draw each time, the same from one machine to the next.
            u64 x = (impl_->randomDraws += 0x9E3779B97F4A7C15ull);
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            out[i] = u8((x ^ (x >> 27)) >> 24);
        }
    }
    return 1;
}

u32 SimWindows::CallSetSecurityInfo(Proc fn, Handle object, u32 objectType, u32 securityInfo,
                                    void* owner, void* group, const void* dacl, void* sacl) {
    bool fails = bool(impl_->Enter("CallSetSecurityInfo",
                                   {D(i64(fn)), H(object), D(objectType), X(securityInfo), P(owner),
                                    P(group), P(dacl), P(sacl)}));
    CheckProc(fn, ProcSetSecurityInfo, "SetSecurityInfo");
    if (fails) return lastError;
    Impl::HandleRecord* rec = impl_->Find(object, Impl::Kind::File);
    if (!rec || objectType != SeFileObject) return u32(ErrorInvalidHandle);
    if (!(rec->access & WriteDac)) return u32(ErrorAccessDenied);
    if ((securityInfo & DaclSecurityInformation) && dacl) {
        const u8* acl = static_cast<const u8*>(dacl);
        rec->file->dacl.assign(acl, acl + (acl[2] | acl[3] << 8));
        rec->file->daclProtected = (securityInfo & ProtectedDaclSecurityInformation) != 0;
    }
    return 0;
}

u32 SimWindows::CallNtAreMappedFilesTheSame(Proc fn, const void* a, const void* b) {
    bool fails = bool(impl_->Enter("CallNtAreMappedFilesTheSame", {D(i64(fn)), P(a), P(b)}));
    CheckProc(fn, ProcNtAreMappedFilesTheSame, "NtAreMappedFilesTheSame");
    if (fails) return StatusInvalidAddress;
    // An address is the image (the exe's module handle) or a view.
    auto fileAt = [&](const void* p) -> std::shared_ptr<SimFile> {
        auto at = reinterpret_cast<std::uintptr_t>(p);
        if (at == ModuleExe) return impl_->image;
        auto view = impl_->views.find(at);
        return view == impl_->views.end() ? nullptr : view->second;
    };
    std::shared_ptr<SimFile> first = fileAt(a), second = fileAt(b);
    if (!first || !second) return StatusInvalidAddress;
    return first == second ? 0 : StatusNotSameDevice;
}

void* SimWindows::CallFreeSid(Proc fn, void* sid) {
    bool fails = bool(impl_->Enter("CallFreeSid", {D(i64(fn)), P(sid)}));
    CheckProc(fn, ProcFreeSid, "FreeSid");
    if (fails) return sid;
    if (!impl_->sids.erase(sid)) Misuse("FreeSid of a SID that is not allocated (freed twice?)");
    std::free(sid);
    return nullptr;
}

}  // namespace stub::sim
