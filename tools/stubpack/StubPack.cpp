// The package builder's logic: the layout of a package, its CRC, the
// deliberate defects, and writing it out as it is made, in memory or to its
// file.
#include "StubPack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "AddressSpace.h"
#include "PeImage.h"
#include "Lzma.h"
#include "Resources.h"
#include "Records.h"
#include "Text.h"
#include "ToolFiles.h"
#include "package/CRC32.h"

namespace stubpack {

namespace {

using stub::PackageHeader;
using stub::PackageLocator;

void CheckBelowLimit(const std::string& what, std::uint64_t size) {
    if (size >= OffsetLimit)
        throw Error(what + " is " + std::to_string(size) +
                    " bytes; the stub cannot read anything at or beyond 2 GiB");
}

// Bytes after the LZMA data that a decoder must never look at: not zero, so
// that a decoder which does read them goes wrong visibly. Made and written
// in pieces, since --append-garbage takes up to 4 GiB; returns the count.
template <typename Write>
std::uint64_t AppendGarbage(const Write& write, std::uint32_t count) {
    std::uint32_t x = 0x2545F491u;
    std::vector<std::uint8_t> piece;
    for (std::uint64_t left = count; left;) {
        piece.resize(std::size_t(std::min<std::uint64_t>(left, 1 << 16)));
        for (std::uint8_t& byte : piece) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = std::uint8_t(x);
        }
        write(piece.data(), piece.size());
        left -= piece.size();
    }
    return count;
}

}  // namespace

// An installer the stub can never run: its size is a signed 32-bit count in
// the package, and the stub writes nothing of an empty one.
void CheckInstallerSize(const std::string& what, std::uint64_t size) {
    if (size == 0)
        throw Error(what + " is empty: every run would start an empty file; give the installer program");
    if (size >= OffsetLimit)
        throw Error(what + " is " + std::to_string(size) +
                    " bytes: the stub unpacks at most 2 GiB - 1, so every run would show \"damaged\"; "
                    "ship a smaller installer that fetches the rest");
}

PackOptions DefaultPackOptions() {
    PackOptions o;
    o.supportedWindows = AllNamedVersions();
    o.bitnessMessage = "This setup does not support the processor type of this computer.";
    o.windowsMessage = "This setup does not run on %USER%.";
    return o;
}

namespace {

// Where a package is written as it is made: memory for BuildPackage, a file
// for PackToFile. The records and the defects on purpose go back over it.
class PackageSink {
public:
    virtual ~PackageSink() = default;
    virtual void Append(const std::uint8_t* data, std::size_t length) = 0;
    virtual void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) = 0;
    virtual void ReadAt(std::uint64_t offset, std::uint8_t* to, std::size_t length) = 0;
    virtual void CutTo(std::uint64_t size) = 0;
    virtual std::uint64_t Size() const = 0;
};

class MemorySink : public PackageSink {
public:
    explicit MemorySink(Bytes& file) : file_(file) {}
    void Append(const std::uint8_t* data, std::size_t length) override { file_.insert(file_.end(), data, data + length); }
    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) override {
        std::memcpy(file_.data() + offset, data, length);
    }
    void ReadAt(std::uint64_t offset, std::uint8_t* to, std::size_t length) override {
        std::memcpy(to, file_.data() + offset, length);
    }
    void CutTo(std::uint64_t size) override { file_.resize(size); }
    std::uint64_t Size() const override { return file_.size(); }

private:
    Bytes& file_;
};

class FileSink : public PackageSink {
public:
    FileSink(toolcommon::OutputFile& file, std::string path) : file_(file), path_(std::move(path)) {}
    void Append(const std::uint8_t* data, std::size_t length) override { Check(file_.Append(data, length)); }
    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t length) override {
        Check(file_.WriteAt(offset, data, length));
    }
    void ReadAt(std::uint64_t offset, std::uint8_t* to, std::size_t length) override {
        Check(file_.ReadAt(offset, to, length));
    }
    void CutTo(std::uint64_t size) override { Check(file_.CutTo(size)); }
    std::uint64_t Size() const override { return file_.Size(); }

private:
    void Check(const std::optional<toolcommon::FileFailure>& failure) {
        if (failure) throw Error(failure->action + " " + Quoted(path_) + ": " + failure->reason);
    }

    toolcommon::OutputFile& file_;
    std::string path_;
};

// The installers are read in pieces of this size.
constexpr std::size_t kInstallerPiece = 1 << 20;

struct Written {
    PackageLocator locator;
    PackageHeader header;
    std::vector<std::string> warnings;
};

// The whole package onto `out`: the stub with its resources, the header's
// place, each installer packed as it is read, the messages; then the records,
// the CRC and the defects on purpose over what was written.
Written WritePackage(PackageSink& out, const Bytes& stubFile, InstallerSource* installer32,
                     InstallerSource* installer64, const PackOptions& options, const PackProgress& progress) {
    if (stubFile.size() < LocatorEnd)
        throw Error("the stub is " + std::to_string(stubFile.size()) + " bytes; it needs at least " +
                    std::to_string(LocatorEnd) + " to hold the locator at offset 128");
    if (installer64 && options.no64Allowed)
        throw Error("--no64-allowed says there is no 64-bit installer, yet one was given");
    CheckBelowLimit("the stub", stubFile.size());

    Written w;
    {
        Bytes front = RebuildResources(stubFile, options);
        front.resize(front.size() + stub::PackageHeaderSize);
        out.Append(front.data(), front.size());
    }
    const std::size_t headerAt = std::size_t(out.Size() - stub::PackageHeaderSize);

    PackageHeader& header = w.header;
    header = PackageHeader{};
    std::vector<std::uint8_t> props = LzmaPropertiesBytes(options.lzma);
    std::memcpy(header.lzmaProperties, props.data(), props.size());
    header.supportedWindows = options.supportedWindows;
    header.win10MinRelease = options.win10MinRelease;
    header.win10MaxRelease = options.win10MaxRelease;
    header.elevationMode = options.elevationMode;

    // Everything after the header, and its CRC, as it is written: the CRC of
    // the usual block is the header's joined to it.
    std::uint32_t tailCrc = 0;
    std::uint64_t tailLength = 0;
    auto write = [&](const std::uint8_t* data, std::size_t length) {
        out.Append(data, length);
        tailCrc = CombineCrc32(tailCrc, stub::ComputeCrc32(data, stub::i32(length)), length);
        tailLength += length;
    };

    const std::uint64_t total = (installer32 ? installer32->Size() : 0) + (installer64 ? installer64->Size() : 0);
    std::uint64_t done = 0;
    Bytes piece;
    auto place = [&](InstallerSource* installer, const char* what) {
        stub::InstallerVariant variant{};
        if (!installer) return variant;
        const std::uint64_t size = installer->Size();
        CheckInstallerSize(what, size);
        variant.dataOffset = stub::u32(out.Size());
        LzmaStreamEncoder encoder(options.lzma);
        piece.resize(std::size_t(std::min<std::uint64_t>(size, kInstallerPiece)));
        for (std::uint64_t at = 0; at < size;) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(piece.size(), size - at));
            installer->Read(at, piece.data(), n);
            encoder.Pack(piece.data(), n, write);
            at += n;
            done += n;
            if (progress) progress(done, total);
        }
        installer->CheckEnd();
        encoder.Finish(write);
        std::uint64_t packed = encoder.PackedSize() + AppendGarbage(write, options.appendGarbage);
        variant.packedSize = stub::u32(packed);
        variant.unpackedSize = stub::u32(size);
        CheckBelowLimit("the package", out.Size());
        return variant;
    };
    header.installer32 = place(installer32, "the 32-bit installer");
    header.installer64 = place(installer64, "the 64-bit installer");
    piece = Bytes();
    if (options.no64Allowed) header.installer64.dataOffset = stub::No64BitAllowed;

    auto message = [&](const std::string& utf8, const char* what) {
        std::u16string text;
        try {
            text = Utf8ToUtf16(utf8);
        } catch (const Error& e) {
            throw Error(std::string(what) + ": " + e.what());
        }
        if (text.size() > 0xFFFF)
            throw Error(std::string(what) + " is " + std::to_string(text.size()) +
                        " UTF-16 units: its length field holds at most 65535, so the stub would "
                        "show it cut; shorten it to 65535 units or fewer");
        stub::MessageRef ref{stub::u32(out.Size()), stub::u16(text.size())};
        Bytes bytes = Utf16LeBytes(text);
        write(bytes.data(), bytes.size());
        CheckBelowLimit("the package", out.Size());
        return ref;
    };
    header.bitnessMessage = message(options.bitnessMessage, "the bitness message");
    header.windowsMessage = message(options.windowsMessage, "the Windows message");

    const std::uint64_t fileSize = out.Size();
    PackageLocator& locator = w.locator;
    locator.headerOffset = stub::u32(headerAt);
    locator.crcLength = options.crcLength.value_or(stub::u32(fileSize - headerAt));
    locator.expectedCrc = 0;
    locator.expectedFileSize = stub::i64(fileSize);
    locator.detachedSize = options.detachedSize.value_or(options.detached ? stub::u32(fileSize) : 0);

    // The package as its installers make it, before any defect on purpose.
    w.warnings = CheckAddressSpace(header, stub::u32(fileSize - headerAt));

    auto store = [&] {
        std::uint8_t bytes[stub::PackageHeaderSize > stub::PackageLocatorSize ? stub::PackageHeaderSize
                                                                              : stub::PackageLocatorSize];
        stub::SerializePackageLocator(locator, bytes);
        out.WriteAt(stub::PackageLocatorOffset, bytes, stub::PackageLocatorSize);
        stub::SerializePackageHeader(header, bytes);
        out.WriteAt(headerAt, bytes, stub::PackageHeaderSize);
    };
    // The CRC follows the overrides, so a package changed this way stays
    // whole unless the CRC itself was named.
    for (const FieldOverride& o : options.setBeforeCrc) ApplyOverride(o, locator, header);
    store();
    if (!Overrides(options.setBeforeCrc, "expectedCrc")) {
        if (locator.headerOffset == headerAt && locator.crcLength == tailLength + stub::PackageHeaderSize) {
            std::uint8_t bytes[stub::PackageHeaderSize];
            stub::SerializePackageHeader(header, bytes);
            locator.expectedCrc = CombineCrc32(stub::ComputeCrc32(bytes, stub::PackageHeaderSize), tailCrc, tailLength);
        } else {
            // A block of another start or length, set on purpose: read back.
            locator.expectedCrc = BlockCrc(fileSize, locator.headerOffset, locator.crcLength,
                                           [&](std::uint64_t at, std::uint8_t* to, std::size_t n) { out.ReadAt(at, to, n); });
        }
        store();
    }

    for (const FieldOverride& o : options.setAfterCrc) ApplyOverride(o, locator, header);
    store();
    // Outside the CRC block, as the locator is: the stub reads it with the
    // locator, before any check, so that it holds for every run.
    if (options.exitCodeZero) {
        std::optional<toolcommon::PeView> pe = toolcommon::ReadPe(stubFile);
        if (!pe || pe->headerAt <= stub::PackageFlagsOffset || stubFile[stub::PackageFlagsOffset])
            throw Error("--exit-code-zero: the stub uses byte 152, where the flag goes; give the "
                        "Stub32.exe of this release");
        const std::uint8_t flags = stub::PackageFlagExitCodeZero;
        out.WriteAt(stub::PackageFlagsOffset, &flags, 1);
    }

    for (const auto& [offset, bit] : options.flipBits) {
        if (offset >= out.Size())
            throw Error("--flip-bit: offset " + std::to_string(offset) + " is beyond the package's " +
                        std::to_string(out.Size()) + " bytes");
        if (bit > 7) throw Error("--flip-bit: bit " + std::to_string(bit) + " is not 0 to 7");
        std::uint8_t byte;
        out.ReadAt(offset, &byte, 1);
        byte ^= std::uint8_t(1u << bit);
        out.WriteAt(offset, &byte, 1);
    }

    if (options.truncate) {
        std::uint64_t cut = options.truncate->count;
        if (cut > out.Size())
            throw Error("--truncate: the package has only " + std::to_string(out.Size()) + " bytes");
        out.CutTo(options.truncate->fromEnd ? out.Size() - cut : cut);
    }
    return w;
}

}  // namespace

Package BuildPackage(const PackageInputs& inputs, const PackOptions& options) {
    Package package;
    MemorySink sink(package.file);
    std::unique_ptr<InstallerSource> in32, in64;
    if (inputs.installer32) in32 = InstallerInMemory(*inputs.installer32);
    if (inputs.installer64) in64 = InstallerInMemory(*inputs.installer64);
    Written w = WritePackage(sink, inputs.stub, in32.get(), in64.get(), options, nullptr);
    package.locator = w.locator;
    package.header = w.header;
    package.warnings = std::move(w.warnings);
    return package;
}

void PackToFile(PackageSources& sources, const PackOptions& options, const std::string& output,
                std::optional<unsigned> mode, const PackProgress& progress,
                const std::function<void(const std::string&)>& warn) {
    toolcommon::OutputFile file;
    if (auto failure = file.Create(output))
        throw Error(failure->action + " " + Quoted(output) + ": " + failure->reason);
    FileSink sink(file, output);
    Written w = WritePackage(sink, sources.stub, sources.installer32.get(), sources.installer64.get(), options,
                             progress);
    if (warn)
        for (const std::string& text : w.warnings) warn(text);
    if (auto failure = file.Commit(mode)) throw Error(failure->action + " " + Quoted(output) + ": " + failure->reason);
}

// ---- Output -------------------------------------------------------------------------

void WriteFileAtomically(const std::string& path, const Bytes& bytes, std::optional<unsigned> mode) {
    if (auto failure = toolcommon::WriteFileAtomically(path, bytes, mode))
        throw Error(failure->action + " " + Quoted(path) + ": " + failure->reason);
}

}  // namespace stubpack
