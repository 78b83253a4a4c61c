// stubpack building from any bytes as the stub, the installer, a message
// file and the icon: it refuses, or it writes a package that the stub can
// read: the locator names the header right after the rebuilt stub, the CRC
// block matches, the file is as long as the locator says, the installers and
// messages the header names lie inside the file, and a stub with resources
// is still a program whose resources read back.
//
// Input: a flags byte; a 16-bit little-endian length and that many bytes of
// stub; with flag 1, a length and the installer's bytes (else the least
// program the 32-bit slot takes), in the 64-bit slot with flag 2; with flag
// 4, a length and a message file's bytes, taken as --windows-message-file
// takes them; the rest is the icon (none when empty).
#include <cstddef>
#include <cstdint>

#include "PeImage.h"
#include "StubPack.h"
#include "package/StubTypes.h"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    stubpack::Bytes Piece() {
        std::size_t length = 0;
        if (size - at >= 2) length = data[at] | data[at + 1] << 8, at += 2;
        length = std::min(length, size - at);
        stubpack::Bytes piece(data + at, data + at + length);
        at += length;
        return piece;
    }
};

stubpack::Bytes LeastProgram(std::uint16_t machine) {
    stubpack::Bytes p(0x58, 0);
    p[0] = 'M', p[1] = 'Z', p[0x3C] = 0x40, p[0x40] = 'P', p[0x41] = 'E';
    p[0x44] = std::uint8_t(machine), p[0x45] = std::uint8_t(machine >> 8);
    return p;
}

bool Inside(std::uint64_t offset, std::uint64_t length, std::size_t fileSize) {
    return offset <= fileSize && length <= fileSize - offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    Reader in{data, size, 1};
    stubpack::PackageInputs inputs;
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.lzma.dictionarySize = 4096;
    options.lzma.preset = 0;
    options.version.strings = {{"ProductName", "Fuzz"}};
    options.version.fileVersion = stubpack::VersionNumber{1, 2, 3, 4};
    inputs.stub = in.Piece();
    stubpack::Bytes installer = flags & 1 ? in.Piece() : LeastProgram(0x14C);
    if (flags & 2)
        inputs.installer64 = installer;
    else
        inputs.installer32 = installer;
    stubpack::Package package;
    try {
        if (flags & 4) options.windowsMessage = stubpack::MessageOf(in.Piece(), "--windows-message-file", "m.txt");
        if (in.at < size) options.icon = stubpack::Bytes(data + in.at, data + size);
        stubpack::CheckPackageInputs(inputs, {});
        package = stubpack::BuildPackage(inputs, options);
    } catch (const stubpack::Error&) {
        return 0;
    }
    const stubpack::Bytes& file = package.file;
    stub::PackageLocator locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
    if (locator.headerOffset == 0 || locator.headerOffset + stub::PackageHeaderSize > file.size()) __builtin_trap();
    if (std::uint64_t(locator.expectedFileSize) != file.size()) __builtin_trap();
    stub::PackageHeader header = stub::ParsePackageHeader(file.data() + locator.headerOffset);
    for (const stub::InstallerVariant& v : {header.installer32, header.installer64}) {
        if (v.dataOffset == 0 || v.dataOffset == stub::No64BitAllowed) continue;
        if (!Inside(v.dataOffset, v.packedSize, file.size())) __builtin_trap();
    }
    for (const stub::MessageRef& m : {header.bitnessMessage, header.windowsMessage})
        if (!Inside(m.textOffset, 2ull * m.textLength, file.size())) __builtin_trap();
    std::string described = stubpack::DescribePackage(file);
    if (described.find(": matches") == std::string::npos) __builtin_trap();
    auto pe = toolcommon::ReadPe(file);
    if (!pe) __builtin_trap();
    if (pe->resourceRva && !toolcommon::ReadResourceTree(file, *pe)) __builtin_trap();
    return 0;
}
