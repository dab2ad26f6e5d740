#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/error.hpp"
#include "ledger/pubkey.hpp"

namespace tidemark::chains {

// Derivations of a token (its unified-mint record address, its ledger mint) are pure functions
// of the token text and the chain, and each is a program-address search of tens of
// microseconds; the same tokens come back block after block. Bounded: cleared when full.
template <class V>
class DerivationMemo {
 public:
  template <class F>
  V get(std::string_view token, std::uint32_t chain_id, F compute) {
    std::string key(token);
    key.append(reinterpret_cast<const char*>(&chain_id), sizeof chain_id);
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    V value = compute();
    std::unique_lock lock(mutex_);
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(std::move(key), value);
    return value;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1 << 16;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

// get_quorvia_mint through one process-wide memo.
Result<quorvia::Pubkey> ledger_mint_of(std::string_view token, std::uint32_t chain_id);

}  // namespace tidemark::chains
