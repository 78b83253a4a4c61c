// The package builder's logic: the layout of a package, its CRC, the
// deliberate defects, and writing it out.
#include "StubPack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "AddressSpace.h"
#include "PeImage.h"
#include "Resources.h"
#include "Records.h"
#include "Text.h"
#include "ToolFiles.h"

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
// that a decoder which does read them goes wrong visibly.
void AppendGarbage(Bytes& to, std::uint32_t count) {
    std::uint32_t x = 0x2545F491u;
    for (std::uint32_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        to.push_back(std::uint8_t(x));
    }
}

}  // namespace

// An installer the stub can never run: its size is a signed 32-bit count in
// the package, and the stub writes nothing of an empty one.
void CheckInstallerSize(const std::string& what, std::uint64_t size) {
    if (size == 0)
        throw Error(what + " is empty: every run would start an empty file; give the installer program");
    if (size >= OffsetLimit)
        throw Error(what + " is " + std::to_string(size) +
                    " bytes: the stub unpacks at most 2 GiB - 1, so every run would show 'damaged'; "
                    "ship a smaller installer that fetches the rest");
}

PackOptions DefaultPackOptions() {
    PackOptions o;
    o.supportedWindows = AllNamedVersions();
    o.bitnessMessage = "This setup does not support the processor type of this computer.";
    o.windowsMessage = "This setup does not run on %USER%.";
    return o;
}

Package BuildPackage(const PackageInputs& inputs, const PackOptions& options) {
    if (inputs.stub.size() < LocatorEnd)
        throw Error("the stub is " + std::to_string(inputs.stub.size()) + " bytes; it needs at least " +
                    std::to_string(LocatorEnd) + " to hold the locator at offset 128");
    if (inputs.installer64 && options.no64Allowed)
        throw Error("--no64-allowed says there is no 64-bit installer, yet one was given");
    CheckBelowLimit("the stub", inputs.stub.size());

    Package package;
    Bytes& file = package.file;
    file = RebuildResources(inputs.stub, options);

    std::size_t headerAt = file.size();
    file.resize(file.size() + stub::PackageHeaderSize);

    PackageHeader& header = package.header;
    header = PackageHeader{};
    std::vector<std::uint8_t> props = LzmaPropertiesBytes(options.lzma);
    std::memcpy(header.lzmaProperties, props.data(), props.size());
    header.supportedWindows = options.supportedWindows;
    header.win10MinRelease = options.win10MinRelease;
    header.win10MaxRelease = options.win10MaxRelease;
    header.elevationMode = options.elevationMode;

    auto place = [&](const std::optional<Bytes>& installer, const char* what) {
        stub::InstallerVariant variant{};
        if (!installer) return variant;
        CheckInstallerSize(what, installer->size());
        Bytes packed = EncodeLzma(*installer, options.lzma);
        AppendGarbage(packed, options.appendGarbage);
        variant.dataOffset = stub::u32(file.size());
        variant.packedSize = stub::u32(packed.size());
        variant.unpackedSize = stub::u32(installer->size());
        file.insert(file.end(), packed.begin(), packed.end());
        CheckBelowLimit("the package", file.size());
        return variant;
    };
    header.installer32 = place(inputs.installer32, "the 32-bit installer");
    header.installer64 = place(inputs.installer64, "the 64-bit installer");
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
        stub::MessageRef ref{stub::u32(file.size()), stub::u16(text.size())};
        Bytes bytes = Utf16LeBytes(text);
        file.insert(file.end(), bytes.begin(), bytes.end());
        CheckBelowLimit("the package", file.size());
        return ref;
    };
    header.bitnessMessage = message(options.bitnessMessage, "the bitness message");
    header.windowsMessage = message(options.windowsMessage, "the Windows message");

    PackageLocator& locator = package.locator;
    locator.headerOffset = stub::u32(headerAt);
    locator.crcLength = options.crcLength.value_or(stub::u32(file.size() - headerAt));
    locator.expectedCrc = 0;
    locator.expectedFileSize = stub::i64(file.size());
    locator.detachedSize = options.detachedSize.value_or(options.detached ? stub::u32(file.size()) : 0);

    // The package as its installers make it, before any defect on purpose.
    package.warnings = CheckAddressSpace(header, stub::u32(file.size() - headerAt));

    // The CRC follows the overrides, so a package changed this way stays
    // whole unless the CRC itself was named.
    for (const FieldOverride& o : options.setBeforeCrc) ApplyOverride(o, locator, header);
    StoreRecords(file, headerAt, locator, header);
    if (!Overrides(options.setBeforeCrc, "expectedCrc")) {
        locator.expectedCrc = BlockCrc(file, locator.headerOffset, locator.crcLength);
        StoreRecords(file, headerAt, locator, header);
    }

    for (const FieldOverride& o : options.setAfterCrc) ApplyOverride(o, locator, header);
    StoreRecords(file, headerAt, locator, header);
    // Outside the CRC block, as the locator is: the stub reads it with the
    // locator, before any check, so that it holds for every run.
    if (options.exitCodeZero) {
        std::optional<PeView> pe = ReadPe(inputs.stub);
        if (!pe || pe->headerAt <= stub::PackageFlagsOffset || inputs.stub[stub::PackageFlagsOffset])
            throw Error("--exit-code-zero: the stub uses byte 152, where the flag goes; give the "
                        "Stub32.exe of this release");
        file[stub::PackageFlagsOffset] = stub::PackageFlagExitCodeZero;
    }

    for (const auto& [offset, bit] : options.flipBits) {
        if (offset >= file.size())
            throw Error("--flip-bit: offset " + std::to_string(offset) + " is beyond the package's " +
                        std::to_string(file.size()) + " bytes");
        if (bit > 7) throw Error("--flip-bit: bit " + std::to_string(bit) + " is not 0 to 7");
        file[offset] ^= std::uint8_t(1u << bit);
    }

    if (options.truncate) {
        std::uint64_t cut = options.truncate->count;
        if (cut > file.size())
            throw Error("--truncate: the package has only " + std::to_string(file.size()) + " bytes");
        file.resize(options.truncate->fromEnd ? file.size() - cut : cut);
    }
    return package;
}

// ---- Output -------------------------------------------------------------------------

void WriteFileAtomically(const std::string& path, const Bytes& bytes, std::optional<unsigned> mode) {
    if (auto failure = toolcommon::WriteFileAtomically(path, bytes, mode))
        throw Error(failure->action + " " + Quote(path) + ": " + failure->reason);
}

}  // namespace stubpack
