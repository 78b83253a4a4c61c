// stubsim's simulated computer: the version names and the facts that go
// with them, the stub's command line, the machine described in one line, and
// the simulated Windows set up as the options say.
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "Internal.h"
#include "PeImage.h"
#include "sim/SimCodePages.h"

namespace stubsim {

using stub::sim::SimWindows;

// ---- Text -------------------------------------------------------------------

std::string ToAnsi(std::uint32_t codePage, const std::string& utf8) {
    std::u16string wide = stub::sim::codepages::FromUtf8(utf8);
    std::string out;
    bool usedDefault = false;
    stub::sim::codepages::Encode(codePage, reinterpret_cast<const stub::u16*>(wide.data()),
                                 wide.size(), '?', out, usedDefault);
    return out;
}

std::string FromAnsi(std::uint32_t codePage, const std::string& ansi) {
    std::u16string wide;
    stub::sim::codepages::Decode(codePage, reinterpret_cast<const stub::u8*>(ansi.data()),
                                 ansi.size(), false, wide);
    return toolcommon::Utf8FromUtf16(wide);
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NameOf(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFullPath(const std::string& p) {
    bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                 (p[2] == '\\' || p[2] == '/');
    return drive || p.rfind("\\\\", 0) == 0;
}

// ---- Machines ---------------------------------------------------------------

std::string VersionText(const Machine& m) {
    if (m.versionQueryFails) return "GetVersionExA fails";
    std::string s = std::to_string(m.major) + "." + std::to_string(m.minor);
    if (m.build) s += " build " + std::to_string(*m.build);
    s += ", platform " + std::to_string(m.platformId);
    if (m.servicePack) s += ", service pack " + std::to_string(m.servicePack);
    return s;
}

// Windows reads the process's code page from the exe's own manifest, the
// resource of type 24 and id 1; the package builder copies the stub whole, so
// the package file carries the stub's manifest.
bool ManifestAsksForUtf8(const Bytes& file) {
    std::optional<toolcommon::PeView> pe = toolcommon::ReadPe(file);
    if (!pe) return false;
    std::optional<toolcommon::PeResource> manifest = toolcommon::FindResource(file, *pe, 24, 1);
    if (!manifest) return false;
    std::string text(file.begin() + std::ptrdiff_t(manifest->offset),
                     file.begin() + std::ptrdiff_t(manifest->offset + manifest->size));
    for (std::size_t at = text.find("<!--"); at != std::string::npos; at = text.find("<!--", at)) {
        std::size_t end = text.find("-->", at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
    }
    // The element may carry a namespace prefix; its value is the text up to
    // the next tag, which Windows compares without regard to case.
    for (std::size_t at = text.find("activeCodePage"); at != std::string::npos;
         at = text.find("activeCodePage", at + 1)) {
        std::size_t open = text.find('>', at);
        if (open == std::string::npos || text[open - 1] == '/') continue;
        std::size_t close = text.find('<', open);
        if (close == std::string::npos) continue;
        std::string value = text.substr(open + 1, close - open - 1);
        value.erase(0, value.find_first_not_of(" \t\r\n"));
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        for (char& c : value) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (value == "UTF-8") return true;
    }
    return false;
}

std::string DescribeMachine(const Machine& m, bool processUsesUtf8) {
    std::string s = m.windowsLabel + " (" + VersionText(m) + ")";
    if (m.major == 10 && m.minor == 0 && !m.versionQueryFails)
        s += m.releaseId ? ", ReleaseId " + Quoted(*m.releaseId) : ", no ReleaseId";
    s += m.wow64 ? ", 64-bit (WOW64)" : ", 32-bit";
    if (!m.hasIsWow64Process) s += " without IsWow64Process";
    s += m.system ? ", SYSTEM" : m.administrator ? ", administrator" : ", standard user";
    if (m.declineElevation) s += " who declines elevation";
    s += ", code page " + std::to_string(m.codePage);
    if (processUsesUtf8) s += " (the stub's own: UTF-8, as its manifest asks)";
    if (m.startsFail) s += ", process starts fail";
    if (m.installerExit) s += ", the installer ends with " + std::to_string(m.installerExit);
    if (m.noDesktop) s += ", no visible desktop (session 0)";
    return s;
}

// The machine holds names and texts in Unicode, given here in UTF-8; the
// simulation converts them for each ...A call of the stub.
void Configure(SimWindows& sim, const Machine& m, const Bytes& package) {
    if (!stub::sim::codepages::Supported(m.codePage))
        throw std::invalid_argument("code page " + std::to_string(m.codePage) +
                                    " is not simulated (1252 or 932)");
    if (!IsFullPath(m.stubPath))
        throw std::invalid_argument("the stub path must be a full path: " + m.stubPath);
    sim.codePage = m.codePage;
    sim.canCreateThreads = true;
    sim.crcBytesPerMs /= m.slowness;
    sim.packedBytesPerMs /= m.slowness;
    sim.unpackedBytesPerMs /= m.slowness;
    sim.manifestAsksForUtf8 = ManifestAsksForUtf8(package);
    sim.modulePath = m.stubPath;
    sim.currentDirectory = FolderOf(m.stubPath);
    sim.commandLine = m.rawCommandLine ? *m.rawCommandLine : CommandLineOf(m);
    sim.tempPath = m.tempPath;

    if (m.versionQueryFails) sim.versionQuerySucceeds = false;
    sim.SetVersion(m.major, m.minor, m.platformId, m.servicePack);
    if (m.build) sim.version.base.dwBuildNumber = *m.build;
    if (m.releaseId) sim.SetReleaseId(*m.releaseId);
    sim.isWow64 = m.wow64;
    sim.hasIsWow64Process = m.hasIsWow64Process;
    sim.hasSetDefaultDllDirectories = m.hasSetDefaultDllDirectories;
    if (m.system) {
        sim.SetAccount(SimWindows::Account::System);  // its folders on the disk
        sim.tempPath = m.tempPath;
    }
    sim.hasGetTempPath2A = m.hasGetTempPath2A;
    sim.isAdministrator = m.administrator;
    sim.userAcceptsElevation = !m.declineElevation;
    sim.processStartsSucceed = !m.startsFail;
    sim.installerExitCode = m.installerExit;
    sim.hasWindowStationCalls = m.hasWindowStationCalls;
    sim.hasProcessIdToSessionId = m.hasProcessIdToSessionId;
    sim.hasNtAreMappedFilesTheSame = m.hasNtAreMappedFilesTheSame;
    if (m.noDesktop) sim.SetNoVisibleDesktop();
    // A CRC block of 2^31 - 1 bytes ends the run for want of memory, as under Wine.
    sim.heapLimit = stub::sim::SimWindows::LargestBlock;
    ModelAddressSpace(sim, m);
    sim.startsNeedPrograms = m.startsNeedPrograms;
    sim.keepStartedImages = m.keepInstaller;
    for (const auto& [letter, share] : m.mappedDrives)
        sim.mappedDrives[char(std::toupper(static_cast<unsigned char>(letter)))] = share;

    try {
        // The machine reads the caller's bytes in place: the run copies only
        // what the stub's own reads copy.
        sim.AddSharedFile(m.stubPath,
                          std::shared_ptr<const Bytes>(std::shared_ptr<const Bytes>(), &package));
        if (!sim.tempPath.empty() && !m.tempMissing) sim.AddDirectory(sim.tempPath);
        for (const std::string& f : m.folders) sim.AddDirectory(f);
        for (const std::string& t : m.taken) {
            std::string folder = sim.tempPath;
            if (!folder.empty() && folder.back() != '\\') folder += '\\';
            sim.AddFile(IsFullPath(t) ? t : folder + t, {});
        }
    } catch (const stub::sim::SimulationMisuse& e) {
        throw std::invalid_argument(e.what());
    }
}

// What a computer of the machine's version has: IsWow64Process from XP on,
// the DLL search restriction from Windows 8 on, 64-bit as the usual kind
// from Vista on.
void ApplyVersionFacts(Machine& m) {
    bool nt = m.platformId == 2;
    m.hasIsWow64Process = nt && (m.major > 5 || (m.major == 5 && m.minor >= 1));
    m.hasSetDefaultDllDirectories = nt && (m.major > 6 || (m.major == 6 && m.minor >= 2));
    m.wow64 = nt && m.major >= 6;
    m.hasGetTempPath2A = nt && m.major >= 10 && (!m.build || *m.build >= 14393);
    m.hasWindowStationCalls = nt;
    m.hasProcessIdToSessionId = nt && m.major >= 5;
    m.hasNtAreMappedFilesTheSame = nt;
}

bool SetWindows(Machine& m, const std::string& name) {
    struct Named {
        const char* name;
        const char* label;
        std::uint32_t major, minor, platform;
        std::uint16_t servicePack;
        std::uint32_t build;  // 0: the simulation's
    };
    static const Named kNamed[] = {
        {"win95", "Windows 95", 4, 0, 1, 0, 0},      {"win98", "Windows 98", 4, 10, 1, 0, 0},
        {"winme", "Windows ME", 4, 90, 1, 0, 0},     {"nt4", "Windows NT 4", 4, 0, 2, 6, 0},
        {"win2000", "Windows 2000", 5, 0, 2, 4, 0},  {"winxp", "Windows XP", 5, 1, 2, 3, 0},
        {"vista", "Windows Vista", 6, 0, 2, 2, 0},   {"win7", "Windows 7", 6, 1, 2, 1, 0},
        {"win8", "Windows 8", 6, 2, 2, 0, 0},        {"win81", "Windows 8.1", 6, 3, 2, 0, 0},
        {"win10", "Windows 10", 10, 0, 2, 0, 0},     {"win11", "Windows 11", 10, 0, 2, 0, 22000},
    };
    const Named* found = nullptr;
    for (const Named& n : kNamed)
        if (name == n.name) found = &n;
    if (found) {
        m.windowsLabel = found->label;
        m.major = found->major;
        m.minor = found->minor;
        m.platformId = found->platform;
        m.servicePack = found->servicePack;
        m.build = found->build ? std::optional<std::uint32_t>(found->build) : std::nullopt;
    } else {
        std::size_t dot = name.find('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
            name.find_first_not_of("0123456789.") != std::string::npos ||
            name.find('.', dot + 1) != std::string::npos || dot > 9 || name.size() - dot > 10)
            return false;
        m.major = std::uint32_t(std::stoul(name.substr(0, dot)));
        m.minor = std::uint32_t(std::stoul(name.substr(dot + 1)));
        m.platformId = 2;
        m.servicePack = 0;
        m.build.reset();
        m.windowsLabel = "Windows " + name;
    }
    ApplyVersionFacts(m);
    return true;
}

std::string CommandLineOf(const Machine& m) {
    // Windows' own quoting of a command line's arguments, not a message's.
    auto quoted = [](const std::string& s) { return '"' + s + '"'; };
    std::string line = quoted(m.stubPath);
    for (const std::string& a : m.arguments) {
        line += ' ';
        line += a.empty() || a.find_first_of(" \t") != std::string::npos ? quoted(a) : a;
    }
    return line;
}

}  // namespace stubsim
