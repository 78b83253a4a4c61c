// SHA-256, for the digest that a package's signature covers and the
// fingerprint of the installed stub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace toolcommon {

// The SHA-256 of the given ranges of bytes, one after the other.
struct ByteRange {
    const std::uint8_t* data;
    std::size_t size;
};
std::vector<std::uint8_t> Sha256(const std::vector<ByteRange>& ranges);

// Of one block, in lower-case hexadecimal as sha256sum prints it.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace toolcommon
