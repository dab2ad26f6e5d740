#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tidemark {

using EvmAddress = std::array<std::uint8_t, 20>;

// EIP-55 mixed-case text: "0x" and 40 digits, letters upper-cased where Keccak-256 of the
// lower-case digits has a nibble of 8 or more.
std::string to_checksum_address(const EvmAddress& address);
// "0x" and the 40 lower-case digits.
std::string to_lower_address(const EvmAddress& address);

}  // namespace tidemark
