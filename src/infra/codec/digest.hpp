#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tidemark::digest {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(std::span<const std::uint8_t> data);
// Keccak-256 as Ethereum uses it (padding byte 0x01, not SHA3-256's 0x06).
Digest32 keccak256(std::span<const std::uint8_t> data);

// Whether 32 bytes are the compressed encoding of an Edwards25519 point: y is the low 255 bits
// little-endian taken mod p, the sign bit is ignored, and the point exists when x^2 has a root.
bool is_on_ed25519_curve(const Digest32& bytes);

}  // namespace tidemark::digest
