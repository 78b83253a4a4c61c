// The Windows version gate: the running version against the package's set
// of allowed versions, the Windows 2000 service-pack rule and the Windows 10
// release range.
#include "requirements/VersionGate.h"

#include "core/ExitCodes.h"
#include "core/Memory.h"
#include "core/StubCore.h"

namespace stub {

namespace {

bool Allows(const PackageHeader& header, u32 bit) {
    return (header.supportedWindows >> bit) & 1u;
}

// The character 48 + n, modulo 256.
char Digit(u32 n) { return char(u8(48 + n)); }

[[noreturn]] void Refuse(Handle packageFile, const PackageHeader& header, const AnsiString& name) {
    ShowPackageMessage(packageFile, header.windowsMessage, name.CStr(),
                       exitcode::WindowsVersionRefused);
}

struct ReleaseName {
    u32 release;
    const char* name;
};

const ReleaseName kReleaseNames[] = {
    {1507, "Windows 10 1507 (Original Release)"},
    {1511, "Windows 10 1511 (November Update)"},
    {1607, "Windows 10 1607 (Anniversary Update)"},
    {1703, "Windows 10 1703 (Creators Update)"},
    {1709, "Windows 10 1709 (Fall Creators Update)"},
    {1803, "Windows 10 1803 (April 2018 Update)"},
    {1809, "Windows 10 1809 (October 2018 Update)"},
    {1903, "Windows 10 1903 (May 2019 Update)"},
};

void CheckWin10Release(const PackageHeader& header, Handle packageFile) {
    Handle key = 0;
    if (Os().RegOpenKeyExA(HkeyLocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                           KeyRead, &key) != 0)
        return;
    u8 value[64] = {};
    u32 size = sizeof value;
    u32 type = 0;
    if (Os().RegQueryValueExA(key, "ReleaseId", nullptr, &type, value, &size) != 0) {
        Os().RegCloseKey(key);
        return;
    }
    u32 release = 0;
    for (u32 i = 0; i < size && i < sizeof value; ++i) {
        if (value[i] < '0' || value[i] > '9') break;
        release = release * 10 + (value[i] - '0');
    }
    u16 low = u16(release);
    if (header.win10MinRelease <= low && low <= header.win10MaxRelease) {
        Os().RegCloseKey(key);
        return;
    }
    // The key stays open: the process ends with the message.
    for (const ReleaseName& r : kReleaseNames)
        if (r.release == release) Refuse(packageFile, header, AnsiString(r.name));
    u32 stored = 0;
    while (stored < sizeof value && value[stored]) ++stored;
    AnsiString name("Windows 10 ");
    name.Append(reinterpret_cast<const char*>(value), stored);
    Refuse(packageFile, header, name);
}

}  // namespace

AnsiString VersionName(u32 major, u32 minor, u32 platformId) {
    AnsiString name;
    switch (major) {
        case 4:
            if (platformId == VerPlatformWin32Nt) return AnsiString("Windows NT 4");
            if (minor <= 3) return AnsiString("Windows 95");
            if (minor == 10) return AnsiString("Windows 98");
            return AnsiString("Windows ME");
        case 5: return AnsiString(minor == 0 ? "Windows 2000" : "Windows XP");
        case 6:
            switch (minor) {
                case 0: return AnsiString("Windows Vista");
                case 1: return AnsiString("Windows 7");
                case 2: return AnsiString("Windows 8");
                case 3: return AnsiString("Windows 8.1");
                default: name.Append("Windows 6.").Append(Digit(minor)); return name;
            }
        case 10:
            if (minor == 0) return AnsiString("Windows 10");
            name.Append("Windows 10.").Append(Digit(minor));
            return name;
        default:
            name.Append("Windows ");
            name.Append(Digit(major / 10)).Append(Digit(major % 10)).Append('.');
            name.Append(Digit(minor));
            return name;
    }
}

void CheckWin2000ServicePack(Handle packageFile) {
    const PackageHeader& header = Header();
    // A package that also allows Windows 95, 98 or ME asks for no service pack.
    if (header.supportedWindows & 0x7u) return;
    OsVersionInfoExA ex = {};
    ex.base.dwOSVersionInfoSize = sizeof ex;
    if (!Os().GetVersionExA(&ex.base)) return;
    if (ex.wServicePackMajor >= 4) return;
    if (ex.wServicePackMajor == 0) Refuse(packageFile, header, AnsiString("Windows 2000 (no Service Pack)"));
    AnsiString name("Windows 2000 Service Pack ");
    name.Append(Digit(ex.wServicePackMajor));
    Refuse(packageFile, header, name);
}

void CheckWindowsVersion(const PackageHeader& header, Handle packageFile, OsVersionInfoA& v) {
    FillZero(&v, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    if (!Os().GetVersionExA(&v)) {
        // Nothing known: every Windows runs, and the launch sees major 0.
        FillZero(&v, sizeof v);
        return;
    }
    u32 major = v.dwMajorVersion, minor = v.dwMinorVersion;
    u32 bit;
    switch (major) {
        case 4:
            bit = v.dwPlatformId == VerPlatformWin32Nt ? 3 : minor <= 3 ? 0 : minor == 10 ? 1 : 2;
            break;
        case 5: bit = minor == 0 ? 4 : 5; break;
        case 6:
            if (minor >= 4) Refuse(packageFile, header, VersionName(major, minor, v.dwPlatformId));
            bit = 6 + minor;
            break;
        case 10: bit = minor == 0 ? 10 : 63; break;
        default: bit = 63; break;
    }
    if (!Allows(header, bit)) Refuse(packageFile, header, VersionName(major, minor, v.dwPlatformId));
    if (major == 5 && minor == 0) CheckWin2000ServicePack(packageFile);
    if (major == 10 && minor == 0) CheckWin10Release(header, packageFile);
}

}  // namespace stub
