#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvia {

// Streaming SHA-256: append byte strings, then take the digest once.
class Hasher {
 public:
  Hasher();

  void hash(std::span<const std::uint8_t> bytes);
  void hashv(std::span<const std::span<const std::uint8_t>> pieces) {
    for (auto p : pieces) hash(p);
  }
  std::array<std::uint8_t, 32> result();

 private:
  // Layout of OpenSSL's SHA256_CTX, kept opaque so this header stays free of OpenSSL.
  alignas(8) std::array<std::uint8_t, 112> state_;
};

}  // namespace quorvia
