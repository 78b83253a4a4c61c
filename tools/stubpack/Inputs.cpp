// The inputs that no run of a package could use, refused before anything is
// packed: a stub that is not one, installers that are no program of their
// slot's machine, and a package without an installer.
#include <algorithm>
#include <cstdio>

#include "PeImage.h"
#include "Resources.h"
#include "StubPack.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::uint16_t kMachineI386 = 0x014C, kMachineAmd64 = 0x8664;
constexpr std::uint16_t kImageDll = 0x2000;
constexpr std::uint16_t kSubsystemGui = 2;
const char* const kGiveStub = "give Stub32.exe as built";

std::string MachineName(std::uint16_t machine) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", machine);
    const char* name = machine == kMachineI386    ? "x86"
                       : machine == kMachineAmd64 ? "x64"
                       : machine == 0xAA64        ? "ARM64"
                       : machine == 0x01C4        ? "ARM"
                       : machine == 0x0200        ? "Itanium"
                                                  : "";
    return *name ? std::string(name) + " (machine " + hex + ")" : std::string("machine ") + hex;
}

// The machine and flags of a program's COFF header, which is all that
// Windows looks at before it decides whether it can start the file.
struct ProgramHeader {
    std::uint16_t machine, characteristics;
};
std::optional<ProgramHeader> ReadProgramHeader(const Bytes& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
    std::uint64_t pe = stub::LoadU32(file.data() + 0x3C);
    if (pe + 24 > file.size() || stub::LoadU32(file.data() + pe) != 0x00004550u) return std::nullopt;
    return ProgramHeader{stub::LoadU16(file.data() + pe + 4), stub::LoadU16(file.data() + pe + 22)};
}

void CheckInstaller(const Bytes& installer, bool is64) {
    const std::string what = is64 ? "the 64-bit installer" : "the 32-bit installer";
    const std::uint16_t wanted = is64 ? kMachineAmd64 : kMachineI386;
    auto header = ReadProgramHeader(installer);
    if (!header)
        throw Error(what + " is not a Windows program (no PE image), so every run would fail to start it; "
                           "give the installer's .exe");
    if (header->characteristics & kImageDll)
        throw Error(what + " is a DLL, which no run can start; give the installer's .exe");
    if (header->machine != wanted) {
        const std::string other = header->machine == kMachineAmd64 ? ", or give it as --installer64"
                                  : header->machine == kMachineI386 ? ", or give it as --installer32"
                                                                     : "";
        throw Error(what + " is a program for " + MachineName(header->machine) + "; give " +
                    (is64 ? "an x64" : "a 32-bit x86") + " installer" + other);
    }
}

void CheckStub(const Bytes& stub, bool testBuildAllowed) {
    if (stub.size() < stub::PackageLocatorOffset + stub::PackageLocatorSize)
        throw Error("--stub is " + std::to_string(stub.size()) +
                    " bytes, too short to hold the package's locator at bytes 128 to 151; " + kGiveStub);
    auto pe = ReadPe(stub);
    if (!pe) throw Error(std::string("--stub is not a 32-bit Windows program; ") + kGiveStub);
    if (pe->machine != kMachineI386)
        throw Error("--stub is a program for " + MachineName(pe->machine) + ", not a 32-bit x86 one; " + kGiveStub);
    if (pe->characteristics & kImageDll) throw Error(std::string("--stub is a DLL, not a program; ") + kGiveStub);
    if (pe->subsystem != kSubsystemGui)
        throw Error("--stub is not a GUI program (subsystem " + std::to_string(pe->subsystem) +
                    "), so every run would open a console; " + kGiveStub);
    const auto locator = stub.begin() + std::ptrdiff_t(stub::PackageLocatorOffset);
    if (pe->headerAt < stub::PackageLocatorOffset + stub::PackageLocatorSize ||
        std::any_of(locator, locator + stub::PackageLocatorSize, [](std::uint8_t b) { return b != 0; }))
        throw Error("--stub uses bytes 128 to 151, where the package's locator goes (its PE header at " +
                    std::to_string(pe->headerAt) + ", or a package already): it is no stub; " + kGiveStub);
    if (!testBuildAllowed) {
        auto items = ReadResourceTree(stub, *pe);
        if (items && std::any_of(items->begin(), items->end(), [](const PeResourceItem& r) {
                return r.type.name == std::u16string(kTestBuildType);
            }))
            throw Error("--stub is the test build, which takes its administrator answer from the "
                        "environment; " + std::string(kGiveStub));
    }
}

}  // namespace

void CheckPackageInputs(const PackageInputs& inputs, const InputAllowances& allowed) {
    CheckStub(inputs.stub, allowed.testBuild);
    if (allowed.uncheckedInstallers) return;
    if (!inputs.installer32 && !inputs.installer64)
        throw Error("no installer, so every run would show the bitness message; give --installer32, "
                    "--installer64 or both");
    if (inputs.installer32) CheckInstaller(*inputs.installer32, false);
    if (inputs.installer64) CheckInstaller(*inputs.installer64, true);
}

}  // namespace stubpack
