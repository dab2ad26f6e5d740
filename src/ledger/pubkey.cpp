/*
 * Parses, prints and derives 32-byte keys. Derivation goes from find_program_address through
 * try_find_program_address to create_program_address, which hashes the seeds, the program id and a
 * fixed marker. The search repeats that hash with a changing last seed until the digest is off the
 * Ed25519 curve. The placeholder counter is the one piece of state shared between calls.
 */
#include "ledger/pubkey.hpp"

#include <atomic>

#include "infra/codec/codec.hpp"
#include "infra/codec/digest.hpp"
#include "ledger/hasher.hpp"

namespace quorvia {

namespace {
constexpr std::string_view kPdaMarker = "ProgramDerivedAddress";
std::atomic<std::uint64_t> placeholder_counter{1};
}  // namespace

std::string_view to_string(ParsePubkeyError e) {
  return e == ParsePubkeyError::WrongSize ? "String is the wrong size" : "Invalid Base58 string";
}

std::expected<Pubkey, ParsePubkeyError> Pubkey::from_str(std::string_view text) {
  // Overlong text is refused before decoding, so it reports WrongSize even if it also holds
  // characters outside the alphabet.
  if (text.size() > kMaxBase58Len) return std::unexpected(ParsePubkeyError::WrongSize);
  std::array<std::uint8_t, 32> bytes{};
  auto n = tidemark::codec::base58_decode_into(text, bytes);
  if (!n) return std::unexpected(ParsePubkeyError::Invalid);
  if (*n != 32) return std::unexpected(ParsePubkeyError::WrongSize);
  return Pubkey(bytes);
}

Pubkey Pubkey::new_unique() {
  std::uint64_t n = placeholder_counter.fetch_add(1);
  std::array<std::uint8_t, 32> bytes{};
  // The counter fills the first eight bytes, high byte first, so 258 sets byte 6 to 1 and byte 7
  // to 2. Those are also bytes that std::hash reads on a 64-bit build.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return Pubkey(bytes);
}

std::expected<Pubkey, PubkeyError> Pubkey::create_program_address(std::span<const Seed> seeds,
                                                                  const Pubkey& program_id) {
  if (seeds.size() > kMaxSeeds) return std::unexpected(PubkeyError::MaxSeedLengthExceeded);
  for (const auto& s : seeds) {
    if (s.size() > kMaxSeedLen) return std::unexpected(PubkeyError::MaxSeedLengthExceeded);
  }
  Hasher h;
  // Seeds are joined without separators, so "ab", "c" and "a", "bc" give the same address.
  for (const auto& s : seeds) h.hash(s);
  h.hash(program_id.bytes());
  h.hash(tidemark::codec::as_bytes(kPdaMarker));
  auto digest = h.result();
  // A program address must not be a curve point, as a point could have a private key that signs
  // for it.
  if (tidemark::digest::is_on_ed25519_curve(digest)) {
    return std::unexpected(PubkeyError::InvalidSeeds);
  }
  return Pubkey(digest);
}

std::optional<std::pair<Pubkey, std::uint8_t>> Pubkey::try_find_program_address(
    std::span<const Seed> seeds, const Pubkey& program_id) {
  std::vector<Seed> with_bump(seeds.begin(), seeds.end());
  std::uint8_t bump = 255;
  // The last seed views `bump` itself, so decrementing the variable changes the next hash without
  // rebuilding the list. The values tried run from 255 down to 1.
  with_bump.push_back(Seed(&bump, 1));
  for (; bump > 0; --bump) {
    auto r = create_program_address(with_bump, program_id);
    if (r) return std::pair{*r, bump};
    // Exceeded limits do not depend on the bump value, so trying further ones would be pointless.
    if (r.error() != PubkeyError::InvalidSeeds) return std::nullopt;
  }
  return std::nullopt;
}

tidemark::Result<std::pair<Pubkey, std::uint8_t>> Pubkey::find_program_address(
    std::span<const Seed> seeds, const Pubkey& program_id) {
  if (auto r = try_find_program_address(seeds, program_id)) return *r;
  return tidemark::fail("Unable to find a viable program address bump seed");
}

// Appends to `out` and keeps what it already holds.
void write_as_base58(const Pubkey& key, std::string& out) {
  out += tidemark::codec::base58_encode(key.bytes());
}

std::string Pubkey::to_string() const { return tidemark::codec::base58_encode(bytes_); }

std::ostream& operator<<(std::ostream& os, const Pubkey& key) { return os << key.to_string(); }

}  // namespace quorvia
