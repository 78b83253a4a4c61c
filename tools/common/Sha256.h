// SHA-256, for the fingerprint of the stub that the tools print and that
// the release archives list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace toolcommon {

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t length);
// Lower-case hexadecimal, as sha256sum prints it.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace toolcommon
