// The simulated machine's system information: the version record and the
// SIDs of the administrator test.
#include "platform/sim/SimMachine.h"

namespace stub::sim {

// ---- System information ---------------------------------------------------------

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

}  // namespace stub::sim
