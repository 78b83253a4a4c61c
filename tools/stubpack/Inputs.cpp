// The installers as packing reads them (from memory, or from their files as
// it goes), and the inputs that no run of a package could use, refused
// before anything is packed: a stub that is not one, installers that are no
// program of their slot's machine, and a package without an installer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "PeImage.h"
#include "Resources.h"
#include "StubPack.h"
#include "Text.h"
#include "ToolFiles.h"
#include "ToolPlatform.h"
#include "package/StubTypes.h"

namespace stubpack {

namespace {

constexpr std::uint16_t kMachineI386 = 0x014C, kMachineAmd64 = 0x8664;
constexpr std::uint16_t kImageDll = 0x2000;
constexpr std::uint16_t kSubsystemGui = 2;
const char* const kGiveStub = "give Stub32.exe as built";

std::string MachineName(std::uint16_t machine) {
    const std::string hex = Hex(machine, 4);
    const char* name = machine == kMachineI386    ? "x86"
                       : machine == kMachineAmd64 ? "x64"
                       : machine == 0xAA64        ? "ARM64"
                       : machine == 0x01C4        ? "ARM"
                       : machine == 0x0200        ? "Itanium"
                                                  : "";
    return *name ? std::string(name) + " (machine " + hex + ")" : std::string("machine ") + hex;
}

// The machine and flags of a program's COFF header, which is all that
// Windows looks at before it decides whether it can start the file: two
// reads, the DOS header and the COFF header it points to.
struct ProgramHeader {
    std::uint16_t machine, characteristics;
};
std::optional<ProgramHeader> ReadProgramHeader(InstallerSource& file) {
    std::uint8_t dos[64], coff[24];
    if (file.Size() < sizeof dos) return std::nullopt;
    file.Read(0, dos, sizeof dos);
    if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    std::uint64_t pe = stub::LoadU32(dos + 0x3C);
    if (pe + sizeof coff > file.Size()) return std::nullopt;
    file.Read(pe, coff, sizeof coff);
    if (stub::LoadU32(coff) != 0x00004550u) return std::nullopt;
    return ProgramHeader{stub::LoadU16(coff + 4), stub::LoadU16(coff + 22)};
}

void CheckInstaller(InstallerSource& installer, bool is64) {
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
    auto pe = toolcommon::ReadPe(stub);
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
        auto items = toolcommon::ReadResourceTree(stub, *pe);
        if (items && std::any_of(items->begin(), items->end(), [](const toolcommon::PeResourceItem& r) {
                return r.type.name == std::u16string(kTestBuildType);
            }))
            throw Error("--stub is the test build, which takes its administrator answer from the "
                        "environment; " + std::string(kGiveStub));
    }
}

void CheckInstallers(const Bytes& stub, InstallerSource* installer32, InstallerSource* installer64,
                     const InputAllowances& allowed) {
    CheckStub(stub, allowed.testBuild);
    if (allowed.uncheckedInstallers) return;
    if (!installer32 && !installer64)
        throw Error("no installer, so every run would show the bitness message; give --installer32, "
                    "--installer64 or both");
    if (installer32) CheckInstaller(*installer32, false);
    if (installer64) CheckInstaller(*installer64, true);
}

class MemorySource : public InstallerSource {
public:
    explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void Read(std::uint64_t offset, std::uint8_t* to, std::size_t length) override {
        std::memcpy(to, bytes_.data() + offset, length);
    }

private:
    const Bytes& bytes_;
};

class OwnedSource : public MemorySource {
public:
    explicit OwnedSource(Bytes bytes) : MemorySource(held_), held_(std::move(bytes)) {}

private:
    Bytes held_;
};

// The file stays open from its size to its last byte. What it holds then
// must be what it held at the start: a file cut meanwhile ends before its
// size, and one that grew has bytes after it; either way the package would
// not be of one installer, so packing stops.
class FileSource : public InstallerSource {
public:
    FileSource(std::string what, std::string path, std::FILE* file, std::uint64_t size)
        : what_(std::move(what)), path_(std::move(path)), file_(file), size_(size) {}
    ~FileSource() override { std::fclose(file_); }
    std::uint64_t Size() const override { return size_; }

    void Read(std::uint64_t offset, std::uint8_t* to, std::size_t length) override {
        if (offset != position_ && !toolcommon::SeekTo(file_, offset)) Fail(errno);
        std::size_t got = std::fread(to, 1, length, file_);
        position_ = offset + got;
        if (got == length) return;
        if (std::ferror(file_)) Fail(errno);
        throw Error("the " + what_ + " " + Quoted(path_) + " ends at byte " + std::to_string(position_) +
                    ", though it had " + std::to_string(size_) +
                    " when packing began: it was cut or changed meanwhile; pack it again once it is whole");
    }

    void CheckEnd() override {
        if (position_ == size_ && std::fgetc(file_) == EOF && !std::ferror(file_)) return;
        if (std::ferror(file_)) Fail(errno);
        throw Error("the " + what_ + " " + Quoted(path_) + " has more than the " + std::to_string(size_) +
                    " bytes it had when packing began: it was changed meanwhile; pack it again once it is whole");
    }

private:
    [[noreturn]] void Fail(int error) {
        throw Error("cannot read " + what_ + " " + Quoted(path_) + ": " + std::strerror(error));
    }

    std::string what_, path_;
    std::FILE* file_;
    std::uint64_t size_, position_ = 0;
};

}  // namespace

void CheckPackageInputs(const PackageInputs& inputs, const InputAllowances& allowed) {
    std::unique_ptr<InstallerSource> in32, in64;
    if (inputs.installer32) in32 = InstallerInMemory(*inputs.installer32);
    if (inputs.installer64) in64 = InstallerInMemory(*inputs.installer64);
    CheckInstallers(inputs.stub, in32.get(), in64.get(), allowed);
}

void CheckPackageSources(const PackageSources& sources, const InputAllowances& allowed) {
    CheckInstallers(sources.stub, sources.installer32.get(), sources.installer64.get(), allowed);
}

std::unique_ptr<InstallerSource> InstallerInMemory(const Bytes& bytes) {
    return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<InstallerSource> InstallerFile(const std::string& what, const std::string& path) {
    std::filesystem::path file = toolcommon::PathFromUtf8(path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        // A pipe has no size until it has been read to its end.
        Bytes bytes;
        if (auto failure = toolcommon::ReadWholeFile(path, bytes))
            throw Error(failure->action + " " + what + " " + Quoted(path) + ": " + failure->reason);
        CheckInstallerSize("the " + what + " " + Quoted(path), bytes.size());
        return std::make_unique<OwnedSource>(std::move(bytes));
    }
    // An installer's size is judged before it is opened: one of 2 GiB or
    // more is refused without reading it.
    std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) CheckInstallerSize("the " + what + " " + Quoted(path), size);
    std::FILE* stream = toolcommon::OpenForReading(file);
    if (!stream) throw Error("cannot open " + what + " " + Quoted(path) + ": " + std::strerror(errno));
    if (error) {
        std::fclose(stream);
        throw Error("cannot read " + what + " " + Quoted(path) + ": " + error.message());
    }
    return std::make_unique<FileSource>(what, path, stream, size);
}

}  // namespace stubpack
