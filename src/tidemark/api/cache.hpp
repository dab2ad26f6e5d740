#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "infra/containers/bounded_set.hpp"
#include "infra/error.hpp"

namespace tidemark::api {

// Chain number in bits 64 to 127, height (block, slot, checkpoint) in bits 0 to 63.
using BlockKey = unsigned __int128;

constexpr BlockKey block_key(std::uint16_t chain_id, std::uint64_t height) {
  return (BlockKey{chain_id} << 64) | height;
}

enum class TxHashForm : std::uint8_t { Evm = 0, Sui = 1, Solana = 2 };

// A transaction's identifier as bytes: 32 for Evm and Sui, 64 for Solana.
class TxHash {
 public:
  static TxHash evm(const std::array<std::uint8_t, 32>& bytes) { return {TxHashForm::Evm, bytes}; }
  static TxHash sui(const std::array<std::uint8_t, 32>& bytes) { return {TxHashForm::Sui, bytes}; }
  static TxHash solana(const std::array<std::uint8_t, 64>& bytes);

  TxHashForm form() const { return form_; }
  std::span<const std::uint8_t> bytes() const {
    return {bytes_.data(), form_ == TxHashForm::Solana ? std::size_t{64} : std::size_t{32}};
  }

  friend bool operator==(const TxHash&, const TxHash&) = default;

 private:
  TxHash(TxHashForm form, const std::array<std::uint8_t, 32>& bytes);
  TxHash() = default;

  TxHashForm form_ = TxHashForm::Evm;
  std::array<std::uint8_t, 64> bytes_{};  // bytes past the form's length stay zero
};

struct TxKey {
  std::uint16_t chain_id;
  TxHash hash;

  friend bool operator==(const TxKey&, const TxKey&) = default;
};

// The blocks (slots, checkpoints) the live feeds reached.
class BlockCache {
 public:
  static constexpr std::size_t kKeyBytes = 16;
  explicit BlockCache(std::uint64_t capacity) : set_(kKeyBytes, capacity) {}

  void insert(BlockKey key);
  bool contains(BlockKey key) const;
  void remove(BlockKey key);

  const BoundedSet& set() const { return set_; }

 private:
  BoundedSet set_;
};

// The source transactions whose deposits were sent on.
class TxCache {
 public:
  // Chain number (2 bytes), form (1 byte), hash bytes (64, zero-padded).
  static constexpr std::size_t kKeyBytes = 2 + 1 + 64;
  explicit TxCache(std::uint64_t capacity) : set_(kKeyBytes, capacity) {}

  void insert(const TxKey& key);
  bool contains(const TxKey& key) const;

  const BoundedSet& set() const { return set_; }

 private:
  BoundedSet set_;
};

// Handle on the two caches; copies share them. Every operation may be called from any thread and
// none suspends: call them inline from asynchronous code.
class ApiCache {
 public:
  ApiCache(std::uint64_t block_capacity, std::uint64_t txn_capacity);

  BlockCache& blocks() const { return *blocks_; }
  TxCache& txns() const { return *txns_; }

 private:
  std::shared_ptr<BlockCache> blocks_;
  std::shared_ptr<TxCache> txns_;
};

// Drops every leading "0x", then reads exactly 64 hex digits.
Result<TxHash> parse_eth_tx_hash(std::string_view text);
// Base58 (Bitcoin alphabet) of exactly 32 bytes.
Result<TxHash> parse_sui_tx_digest(std::string_view text);
// Base58 (Bitcoin alphabet) of exactly 64 bytes.
Result<TxHash> parse_solana_sig(std::string_view text);

}  // namespace tidemark::api
