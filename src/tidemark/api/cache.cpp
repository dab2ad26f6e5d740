/*
 * Keeps track of blocks and transactions in two bounded sets of fixed-length byte keys, and parses
 * transaction identifiers from text. Each set operation first encodes its key, so a lookup finds
 * an entry only while both use the same byte layout. The parsers check digits and length, then
 * return a TxHash marked with its form, which becomes part of a transaction key.
 */
#include "tidemark/api/cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "infra/codec/codec.hpp"

namespace tidemark::api {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Names the first character outside the alphabet and its byte position; a non-ASCII character is
// shown whole when it is well-formed UTF-8, else as its byte value.
std::string base58_fault(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && kBase58Alphabet.find(text[at]) != std::string_view::npos) ++at;
  // Decoding failed although each character is in the alphabet, so there is no position to name.
  if (at == text.size()) return "provided string could not be decoded";
  auto lead = static_cast<unsigned char>(text[at]);
  // The length follows from the UTF-8 lead byte: 0xC3 gives 2 and 0xE2 gives 3. Bytes 0x80 to 0xC1
  // cannot start a character and give 0, which leads to the hex message.
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  bool whole = len > 0 && at + len <= text.size();
  for (std::size_t i = 1; whole && i < len; ++i)
    whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
  // Control characters also take the hex form, so a newline is reported as 0x0a and does not break
  // the message.
  if (whole && lead >= 0x20 && lead != 0x7F)
    return fmt::format("provided string contained invalid character '{}' at byte {}",
                       text.substr(at, len), at);
  return fmt::format("provided string contained invalid byte 0x{:02x} at byte {}", lead, at);
}

// Both texts are prefixes: the first is completed with the fault found, the second with the
// decoded size, as in "got 31".
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_base58_exact(std::string_view text,
                                                        std::string_view invalid_text,
                                                        std::string_view length_text) {
  auto bytes = codec::base58_decode(text);
  if (!bytes) return fail(fmt::format("{}{}", invalid_text, base58_fault(text)));
  // Must precede the copy, which relies on exactly N bytes to fill the array without running past
  // it.
  if (bytes->size() != N) return fail(fmt::format("{}{}", length_text, bytes->size()));
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Lowest byte first. Chain 900 (0x0384) at height 1 gives byte 0 = 0x01, byte 8 = 0x84, byte 9 =
// 0x03 and zeros elsewhere.
std::array<std::uint8_t, BlockCache::kKeyBytes> encode(BlockKey key) {
  std::array<std::uint8_t, BlockCache::kKeyBytes> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(key >> (8 * i));
  return out;
}

// The array starts zeroed because a 32-byte hash fills only bytes 3 to 34; unset bytes after it
// would make equal keys differ. Chain 8453 (0x2105) is stored as 0x05, 0x21.
std::array<std::uint8_t, TxCache::kKeyBytes> encode(const TxKey& key) {
  std::array<std::uint8_t, TxCache::kKeyBytes> out{};
  out[0] = static_cast<std::uint8_t>(key.chain_id);
  out[1] = static_cast<std::uint8_t>(key.chain_id >> 8);
  out[2] = static_cast<std::uint8_t>(key.hash.form());
  auto bytes = key.hash.bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + 3);
  return out;
}

}  // namespace

// Fills the first half only. The second half keeps its zeros, which the defaulted comparison needs
// because it covers all 64 bytes.
TxHash::TxHash(TxHashForm form, const std::array<std::uint8_t, 32>& bytes) : form_(form) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

TxHash TxHash::solana(const std::array<std::uint8_t, 64>& bytes) {
  TxHash h;
  h.form_ = TxHashForm::Solana;
  h.bytes_ = bytes;
  return h;
}

void BlockCache::insert(BlockKey key) { set_.insert(encode(key)); }
bool BlockCache::contains(BlockKey key) const { return set_.contains(encode(key)); }
void BlockCache::remove(BlockKey key) { set_.remove(encode(key)); }

void TxCache::insert(const TxKey& key) { set_.insert(encode(key)); }
bool TxCache::contains(const TxKey& key) const { return set_.contains(encode(key)); }

ApiCache::ApiCache(std::uint64_t block_capacity, std::uint64_t txn_capacity)
    : blocks_(std::make_shared<BlockCache>(block_capacity)),
      txns_(std::make_shared<TxCache>(txn_capacity)) {}

Result<TxHash> parse_eth_tx_hash(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // Counted after the prefix is gone, so "0x" with 64 digits passes. It also makes the digits
  // match the 32-byte buffer below.
  if (text.size() != 64)
    return fail(fmt::format("Invalid tx hash length: expected 64 hex chars, got {}", text.size()));
  std::array<std::uint8_t, 32> bytes;
  if (auto r = codec::hex_decode_into(text, bytes); !r)
    return fail(fmt::format("Invalid hex in tx hash: {}", r.error()));
  return TxHash::evm(bytes);
}

Result<TxHash> parse_sui_tx_digest(std::string_view text) {
  auto bytes = decode_base58_exact<32>(text, "Invalid base58 in Sui digest: ",
                                       "Invalid Sui digest length: expected 32 bytes, got ");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return TxHash::sui(*bytes);
}

Result<TxHash> parse_solana_sig(std::string_view text) {
  auto bytes = decode_base58_exact<64>(
      text, "Invalid base58 in Solana signature: ",
      "Invalid Solana signature length: expected 64 bytes, got ");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return TxHash::solana(*bytes);
}

}  // namespace tidemark::api
