/*
 * Defines the ledger's key type as a plain 32-byte value that can be copied, ordered, hashed and
 * printed. Keys come from base58 text, from raw bytes, from a process-wide counter or from program
 * address derivation. Fallible construction reports through std::expected, std::optional or
 * Result.
 */
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/error.hpp"

namespace quorvia {

enum class ParsePubkeyError { WrongSize, Invalid };
std::string_view to_string(ParsePubkeyError e);

// InvalidSeeds means the digest fell on the curve, and another bump may cure it.
// MaxSeedLengthExceeded covers both too many seeds and a seed that is too long.
enum class PubkeyError { MaxSeedLengthExceeded, InvalidSeeds };

// The bump counts towards this limit, so the find functions can succeed with at most 15 seeds from
// the caller.
inline constexpr std::size_t kMaxSeeds = 16;
inline constexpr std::size_t kMaxSeedLen = 32;
// No 32-byte value needs more than 44 base58 characters.
inline constexpr std::size_t kMaxBase58Len = 44;

using Seed = std::span<const std::uint8_t>;

// A 32-byte ledger key; its text is base58.
class Pubkey {
 public:
  constexpr Pubkey() = default;
  constexpr explicit Pubkey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  static std::expected<Pubkey, ParsePubkeyError> from_str(std::string_view text);
  // A fresh key distinct from every other placeholder of the process.
  static Pubkey new_unique();

  static std::expected<Pubkey, PubkeyError> create_program_address(std::span<const Seed> seeds,
                                                                   const Pubkey& program_id);
  // Returns the address with the bump that produced it; passing that bump as a final one-byte seed
  // to create_program_address gives the same address again.
  static std::optional<std::pair<Pubkey, std::uint8_t>> try_find_program_address(
      std::span<const Seed> seeds, const Pubkey& program_id);
  static tidemark::Result<std::pair<Pubkey, std::uint8_t>> find_program_address(
      std::span<const Seed> seeds, const Pubkey& program_id);

  // The reference, and a Seed made from it, is valid only while this key lives.
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_string() const;

  // Orders keys by their bytes from the first on, not by their base58 text; defaulting it also
  // supplies equality.
  friend auto operator<=>(const Pubkey&, const Pubkey&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

void write_as_base58(const Pubkey& key, std::string& out);
std::ostream& operator<<(std::ostream& os, const Pubkey& key);

}  // namespace quorvia

template <>
struct std::hash<quorvia::Pubkey> {
  std::size_t operator()(const quorvia::Pubkey& k) const noexcept {
    // Keys are hashes or random already; eight of their bytes spread well.
    std::size_t h;
    static_assert(sizeof h <= 32);
    // Copying avoids a misaligned read, since a byte array need not be aligned for size_t.
    __builtin_memcpy(&h, k.bytes().data(), sizeof h);
    return h;
  }
};
