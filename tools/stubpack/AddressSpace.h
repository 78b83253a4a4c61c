// Whether the Windows a package allows can give the stub the address space
// its installer needs: the stub holds the packed and the unpacked installer
// and the decoder's window at once, in a 32-bit process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/StubTypes.h"

namespace stubpack {

// The address space the stub takes for a variant at its peak: the CRC
// block of crcLength bytes first, released before the packed stream, the
// decoder's window of max(dictionary, 4096) bytes and the unpacked stream
// are held together. 0 for a variant the package does not have.
std::uint64_t AddressSpaceNeeded(const stub::InstallerVariant& variant,
                                 std::uint32_t dictionarySize, std::uint32_t crcLength);

// A warning for each kind of Windows (32-bit, 64-bit) among the allowed
// ones that cannot hold the variant the stub takes there, naming those
// Windows and the sizes. Throws Error when no allowed Windows can hold the
// package.
std::vector<std::string> CheckAddressSpace(const stub::PackageHeader& header,
                                           std::uint32_t crcLength);

}  // namespace stubpack
