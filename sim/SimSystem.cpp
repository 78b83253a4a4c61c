// The simulated machine's system information: the version record and the
// code page of the process's ANSI calls.
#include "sim/SimMachine.h"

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
    CallArg record;
    if (info) record = Fields(CallArg::Kind::Record, {{"size", D(info->dwOSVersionInfoSize)}});
    if (impl_->Enter("GetVersionExA", {record})) return 0;
    if (!info || !versionQuerySucceeds) return 0;
    u32 size = info->dwOSVersionInfoSize;
    if (size != sizeof(OsVersionInfoA) && size != sizeof(OsVersionInfoExA)) return 0;
    OsVersionInfoExA answer = version;
    answer.base.dwOSVersionInfoSize = size;
    std::memcpy(info, &answer, size);
    return 1;
}

u32 SimWindows::ProcessCodePage() const {
    const OsVersionInfoA& v = version.base;
    bool honoured = v.dwPlatformId == VerPlatformWin32Nt &&
                    (v.dwMajorVersion > 10 || (v.dwMajorVersion == 10 && v.dwBuildNumber >= 18362));
    return manifestAsksForUtf8 && honoured ? codepages::Utf8 : codePage;
}

}  // namespace stub::sim
