// stubpack building from any bytes as the stub and as the icon: it refuses,
// or it writes a package that the stub can read: the locator names the
// header right after the rebuilt stub, the CRC block matches, the file is as
// long as the locator says, and a stub with resources is still a program
// whose resources read back. Input: a 16-bit little-endian length, that many
// bytes of stub, then the icon (none when empty).
#include <cstddef>
#include <cstdint>

#include "PeImage.h"
#include "StubPack.h"
#include "package/StubTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t stubSize = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
    stubpack::PackageInputs inputs;
    inputs.stub.assign(data + 2, data + 2 + stubSize);
    // The least program that the 32-bit slot takes.
    stubpack::Bytes installer(0x58, 0);
    installer[0] = 'M', installer[1] = 'Z', installer[0x3C] = 0x40, installer[0x40] = 'P', installer[0x41] = 'E';
    installer[0x44] = 0x4C, installer[0x45] = 0x01;
    inputs.installer32 = installer;
    stubpack::PackOptions options = stubpack::DefaultPackOptions();
    options.lzma.dictionarySize = 4096;
    options.lzma.preset = 0;
    options.version.strings = {{"ProductName", "Fuzz"}};
    options.version.fileVersion = stubpack::VersionNumber{1, 2, 3, 4};
    if (2 + stubSize < size) options.icon = stubpack::Bytes(data + 2 + stubSize, data + size);
    stubpack::Package package;
    try {
        stubpack::CheckPackageInputs(inputs, {});
        package = stubpack::BuildPackage(inputs, options);
    } catch (const stubpack::Error&) {
        return 0;
    }
    const stubpack::Bytes& file = package.file;
    stub::PackageLocator locator = stub::ParsePackageLocator(file.data() + stub::PackageLocatorOffset);
    if (locator.headerOffset == 0 || locator.headerOffset + stub::PackageHeaderSize > file.size()) __builtin_trap();
    if (std::uint64_t(locator.expectedFileSize) != file.size()) __builtin_trap();
    std::string described = stubpack::DescribePackage(file);
    if (described.find(": matches") == std::string::npos) __builtin_trap();
    auto pe = stubpack::ReadPe(file);
    if (!pe) __builtin_trap();
    if (pe->resourceRva && !stubpack::ReadResourceTree(file, *pe)) __builtin_trap();
    return 0;
}
