#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/evm_address.hpp"
#include "infra/sharded_map.hpp"
#include "ledger/pubkey.hpp"

namespace tidemark {

struct EvmAddressHash {
  std::size_t operator()(const EvmAddress& a) const noexcept {
    std::uint64_t x, y;
    std::uint32_t z;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 8, 8);
    std::memcpy(&z, a.data() + 16, 4);
    return (x ^ std::rotl(y, 29) ^ z) * 0x9e3779b97f4a7c15ULL;
  }
};

// EVM deposit address in its EIP-55 text -> owner, with a second index by the 20 address bytes
// that always holds the same entries. The chain readers test every address of a block, and by
// bytes that needs no EIP-55 text (a Keccak-256 each); the text is formed only for owned ones.
//
// A text key that is not the EIP-55 form of an address has no byte entry, so a byte lookup finds
// exactly what a lookup by the address's EIP-55 text finds. Writers of one address are serialized
// so that the two indexes cannot end up apart; readers take no extra lock.
class EvmOwnerMap {
 public:
  using Owner = ::quorvia::Pubkey;

  std::optional<Owner> get(std::string_view text) const { return by_text_.get(text); }
  bool contains(std::string_view text) const { return by_text_.contains(text); }
  std::optional<Owner> get(const EvmAddress& address) const { return by_bytes_.get(address); }
  bool contains(const EvmAddress& address) const { return by_bytes_.contains(address); }

  void insert_or_assign(std::string text, Owner owner);
  // Inserts under the address's EIP-55 text.
  void insert_or_assign(const EvmAddress& address, Owner owner);
  bool erase(std::string_view text);

  std::size_t size() const { return by_text_.size(); }

  // Traversal by text key, as ShardedMap's.
  template <class F>
  void for_each(F&& f) const {
    by_text_.for_each(f);
  }
  static constexpr std::size_t shard_count() { return TextMap::shard_count(); }
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    by_text_.for_each_in_shard(shard, f);
  }

 private:
  using TextMap = ShardedMap<std::string, Owner, TextHash>;

  std::mutex& writer_lock(const EvmAddress& address) {
    return writer_locks_[EvmAddressHash{}(address) % writer_locks_.size()];
  }

  TextMap by_text_;
  ShardedMap<EvmAddress, Owner, EvmAddressHash> by_bytes_;
  std::array<std::mutex, 64> writer_locks_;
};

}  // namespace tidemark
