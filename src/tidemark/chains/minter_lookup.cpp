/*
 * Derives the program addresses of a token on a chain and reads the minter program's records from
 * the account cache. Each derivation has a memo of its own, shared by all callers for the life of
 * the process. The lookups copy what they need out of a record while the map's visit runs, so no
 * reference to a record outlives it.
 */
#include "tidemark/chains/minter_lookup.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "infra/codec/codec.hpp"
#include "infra/codec/digest.hpp"
#include "infra/codec/utf8.hpp"
#include "ledger/mint.hpp"
#include "ledger/minter_program.hpp"

namespace tidemark::chains {

namespace {

// Bounded: cleared when full.
template <class V>
class DerivationMemo {
 public:
  template <class F>
  V get(std::string_view token, std::uint32_t chain_id, F compute) {
    std::string key(token);
    // The chain is always the last four bytes, so two different pairs cannot share a key, whatever
    // the token holds.
    key.append(reinterpret_cast<const char*>(&chain_id), sizeof chain_id);
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    // Computed with no lock held, so a slow search does not block other tokens. Two threads may
    // both miss and compute the same value; emplace then keeps the first.
    V value = compute();
    std::unique_lock lock(mutex_);
    // At 65536 entries everything goes at once. Callers hold copies, so clearing takes nothing
    // from them.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(std::move(key), value);
    return value;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1 << 16;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

}  // namespace

std::string unified_mint_record_address(std::string_view token, std::uint32_t chain_id) {
  // Hashing brings a token of any length down to 32 bytes, the most a single seed may have.
  auto digest = digest::sha256(codec::as_bytes(token));
  // Written out byte by byte, as the address depends on this order: chain 258 gives 02 01 00 00.
  const std::uint8_t chain_le[4] = {
      static_cast<std::uint8_t>(chain_id), static_cast<std::uint8_t>(chain_id >> 8),
      static_cast<std::uint8_t>(chain_id >> 16), static_cast<std::uint8_t>(chain_id >> 24)};
  static constexpr std::string_view kSeed = "unified";
  const quorvia::Seed seeds[] = {codec::as_bytes(kSeed), quorvia::Seed(chain_le, 4),
                                 quorvia::Seed(digest)};
  auto found = quorvia::Pubkey::find_program_address(seeds, quorvia::MINTER_PROGRAM_ID);
  // No bump gives an address with odds of 2^-255; such a token simply has no record.
  if (!found) return {};
  return found->first.to_string();
}

std::string record_address_of(std::string_view token, std::uint32_t chain_id) {
  static DerivationMemo<std::string> memo;
  return memo.get(token, chain_id, [&] { return unified_mint_record_address(token, chain_id); });
}

Result<quorvia::Pubkey> ledger_mint_of(std::string_view token, std::uint32_t chain_id) {
  // Failures are remembered too, as nullopt: a token without a mint is not searched again until
  // the memo is cleared, and the caller gets the error made below, not the one from the
  // derivation.
  static DerivationMemo<std::optional<quorvia::Pubkey>> memo;
  auto mint = memo.get(token, chain_id, [&]() -> std::optional<quorvia::Pubkey> {
    auto r = quorvia::get_quorvia_mint(token, chain_id);
    if (!r) return std::nullopt;
    return *r;
  });
  if (!mint) return fail("no ledger mint for " + std::string(token));
  return *mint;
}

UnifiedLookup lookup_unified(const UnifiedMintMaps& maps, const std::string& record_address,
                             UnifiedInfo& out) {
  // Stays true when the callback never runs, which is why Absent has to be tested first at the
  // end.
  bool usable = true;
  bool found = maps.visit(record_address, [&](const quorvia::UnifiedMintMap& record) {
    // Checked before anything is written, so `out` is untouched unless the result is Found.
    if (utf8_error(record.origin_address())) {
      usable = false;
      return;
    }
    out.ledger_mint = record.ledger_mint();
    out.origin = record.origin_text();
  });
  if (!found) return UnifiedLookup::Absent;
  return usable ? UnifiedLookup::Found : UnifiedLookup::Unusable;
}

std::optional<U256> minimum_of(const WhitelistMap& whitelist, std::string_view origin) {
  std::optional<U256> out;
  whitelist.visit(origin,
                  [&](const quorvia::WhitelistedDepositMint& m) { out = m.minimum_deposit(); });
  return out;
}

}  // namespace tidemark::chains
