/*
 * Finds deposits in the balance changes of Sui transactions. One scan serves both transform and
 * the parallel extract_transactions: a change counts when its address has an owner, its coin leads
 * to a whitelisted token and its amount exceeds the minimum. Where an OwedPage is given, changes
 * that lack only the owner are stored in it, and settle later turns them into deposits once owners
 * are supplied. The collect functions list the addresses whose owners a caller would look up
 * beforehand.
 */
#include "tidemark/chains/sui/extraction.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "infra/log.hpp"
#include "tidemark/helpers/tracing.hpp"

namespace tidemark::chains::sui {

using tidemark::sui::Int128;
using tidemark::sui::SuiTransaction;

namespace {

// The value must not be negative, as the unsigned cast would turn -1 into 2^128 - 1. It is carried
// over in 64-bit halves: 2^64 + 5 gives a high half of 1, shifted up by 64, and a low half of 5
// put in with the or.
U256 to_u256(Int128 positive) {
  const auto v = static_cast<unsigned __int128>(positive);
  U256 out = static_cast<std::uint64_t>(v >> 64);
  out <<= 64;
  out |= static_cast<std::uint64_t>(v);
  return out;
}

// The ledger mint of a positive balance change in `coin_type`, its owner aside: when the coin's
// origin token (a unified-mint record's, or the coin type itself) is whitelisted with a minimum
// below the amount.
std::optional<quorvia::Pubkey> qualified_mint(const WhitelistMap& whitelisted_deposit_mints,
                                              const UnifiedMintMaps& unified_mint_maps,
                                              const std::string& coin_type, const U256& amount) {
  UnifiedInfo unified;
  const auto lookup =
      lookup_unified(unified_mint_maps, record_address_of(coin_type, kSuiChainId), unified);
  // An unusable record rejects the coin outright. Only when there is no record at all does the
  // coin type stand for itself below, both in the whitelist and in deriving the ledger mint.
  if (lookup == UnifiedLookup::Unusable) return std::nullopt;
  const bool found = lookup == UnifiedLookup::Found;
  const auto minimum = minimum_of(whitelisted_deposit_mints, found ? unified.origin : coin_type);
  // The comparison is strict: with a minimum of 100, an amount of 100 is rejected and 101 passes.
  // It also means a zero amount never qualifies, whatever the minimum.
  if (!minimum || !(*minimum < amount)) return std::nullopt;
  if (found) return unified.ledger_mint;
  // Reached only for a coin without a unified record that passed the minimum; if no mint can be
  // derived, the change is no deposit.
  if (auto derived = ledger_mint_of(coin_type, kSuiChainId)) return *derived;
  return std::nullopt;
}

// Adds one deposit and its event together, so the two lists of `out` stay the same length and
// match by index. The coin type that was actually received is recorded as origin mint, even when a
// unified record names another origin token.
void add_deposit(models::ExtractedDepositData& out, const std::string& digest_text,
                 const tidemark::sui::SuiAddress& address, const quorvia::Pubkey& owner,
                 const std::string& coin_type, const U256& amount,
                 const quorvia::Pubkey& ledger_mint, std::int64_t detection_time_ms) {
  models::CrossChainDeposit d;
  d.amount = amount;
  d.tx_hash = digest_text;
  d.quorvia_account = owner.to_string();
  d.origin_mint = coin_type;
  d.deposit_address = tidemark::sui::address_text(address).str();
  d.quorvia_mint = ledger_mint.to_string();
  d.chain_id = kSuiChainId;
  // The event is built from `d`, so it has to come before the move on the next line.
  out.events.push_back(helpers::get_tidemark_event_payload(detection_time_ms, d));
  out.deposits.push_back(std::move(d));
}

// `transform`, also keeping in `gains` (when given) the balance changes to addresses without an
// owner that would be deposits once one is known. Each change's owner is looked up once and
// decides it; with a pass's owners an address is a deposit address for all of its changes or for
// none.
models::ExtractionOutcome scan(Owners sui_deposit_owners,
                               const WhitelistMap& whitelisted_deposit_mints,
                               const UnifiedMintMaps& unified_mint_maps, const SuiTransaction& tx,
                               std::int64_t detection_time_ms,
                               std::vector<OwedPage::NewGain>* gains) {
  if (!tx.balance_changes) return std::monostate{};
  models::ExtractedDepositData out;
  for (const auto& change : *tx.balance_changes) {
    auto address = change.owner.get_owner_address();
    if (!address) {
      log::warn(kTarget, "Failed to get owner address for balance change: {}",
                address.error().describe());
      continue;
    }
    const auto owner = sui_deposit_owners.get(*address);
    // Without a place for gains, an unowned address ends here, before the coin type text and the
    // mint lookups are paid for. Past this line a missing owner implies that `gains` is set, which
    // the push below relies on.
    if (!owner && !gains) continue;
    if (!change.coin_type.is_struct()) continue;
    // Negative changes are outflows. They must be dropped before to_u256, where they would turn
    // into huge amounts.
    if (change.amount < 0) continue;
    std::string coin_type = change.coin_type.to_canonical_string();
    const U256 amount = to_u256(change.amount);
    const auto ledger_mint =
        qualified_mint(whitelisted_deposit_mints, unified_mint_maps, coin_type, amount);
    if (!ledger_mint) continue;
    // Checked only after the mint qualified, so what is kept lacks nothing but an owner. The coin
    // type can be moved because this branch no longer needs it.
    if (!owner) {
      gains->push_back({*address, std::move(coin_type), change.amount});
      continue;
    }
    add_deposit(out, tx.digest_text, *address, *owner, coin_type, amount, *ledger_mint,
                detection_time_ms);
  }
  // A transaction with gains but no deposits also reports nothing; its gains reach the caller only
  // through the pointer.
  if (out.deposits.empty()) return std::monostate{};
  out.tx_hash = tx.digest_text;
  return out;
}

}  // namespace

models::ExtractionOutcome transform(Owners sui_deposit_owners,
                                    const WhitelistMap& whitelisted_deposit_mints,
                                    const UnifiedMintMaps& unified_mint_maps,
                                    const SuiTransaction& tx, std::int64_t detection_time_ms) {
  return scan(sui_deposit_owners, whitelisted_deposit_mints, unified_mint_maps, tx,
              detection_time_ms, nullptr);
}

// Repeats the second half of the scan for stored gains. The mint and minimum are worked out again
// from the maps passed in now, so a gain that qualified when stored is dropped if these maps no
// longer accept it.
std::vector<models::ExtractedDepositData> settle(const OwedPage& owed, Owners owners,
                                                 const WhitelistMap& whitelisted_deposit_mints,
                                                 const UnifiedMintMaps& unified_mint_maps,
                                                 std::int64_t detection_time_ms) {
  std::vector<models::ExtractedDepositData> out;
  owed.for_each_tx([&](const tidemark::sui::TransactionDigest& digest, auto gains) {
    models::ExtractedDepositData data;
    for (const auto& g : gains) {
      const auto owner = owners.get(g.address);
      if (!owner) continue;
      // A gain holds an index into the page's token list instead of the coin type text itself.
      const auto& coin_type = owed.tokens[g.token];
      const U256 amount = to_u256(g.amount);
      const auto ledger_mint =
          qualified_mint(whitelisted_deposit_mints, unified_mint_maps, coin_type, amount);
      if (!ledger_mint) continue;
      // The digest text is made at the first deposit, so transactions that yield none skip the
      // conversion. It has to be set before add_deposit, which copies it into the deposit.
      if (data.tx_hash.empty()) data.tx_hash = tidemark::sui::digest_text(digest);
      add_deposit(data, data.tx_hash, g.address, *owner, coin_type, amount, *ledger_mint,
                  detection_time_ms);
    }
    if (!data.deposits.empty()) out.push_back(std::move(data));
  });
  return out;
}

namespace {

// Changes whose owner has no single address are passed over without a log line; the scan is where
// they are warned about. The set drops repeated addresses, within one transaction and across
// several.
void add_candidates(const SuiTransaction& tx, std::unordered_set<std::string>& into) {
  if (!tx.balance_changes) return;
  for (const auto& change : *tx.balance_changes) {
    if (auto address = change.owner.get_owner_address())
      into.insert(tidemark::sui::address_text(*address).str());
  }
}

}  // namespace

std::unordered_set<std::string> collect_candidate_deposit_addresses(const SuiTransaction& tx) {
  std::unordered_set<std::string> out;
  add_candidates(tx, out);
  return out;
}

std::unordered_set<std::string> collect_candidate_deposit_addresses(
    const std::vector<const SuiTransaction*>& txs) {
  std::unordered_set<std::string> out;
  out.reserve(4 * txs.size());  // a few balance changes each
  for (const auto* tx : txs) add_candidates(*tx, out);
  return out;
}

// Gives raw addresses rather than their text, in order of appearance and with repeats, so a caller
// that needs distinct ones has to remove duplicates.
std::vector<tidemark::sui::SuiAddress> collect_candidate_addresses(
    const std::vector<const SuiTransaction*>& txs) {
  std::vector<tidemark::sui::SuiAddress> out;
  out.reserve(4 * txs.size());  // a few balance changes each
  for (const auto* tx : txs) {
    if (!tx->balance_changes) continue;
    for (const auto& change : *tx->balance_changes)
      if (auto address = change.owner.get_owner_address()) out.push_back(*address);
  }
  return out;
}

// Scans in parallel, then merges on the calling thread. The result follows the order of `txs`
// however the work was split, and leaves out transactions without deposits.
std::vector<models::ExtractedDepositData> extract_transactions(
    Owners sui_deposit_owners, const WhitelistMap& whitelisted_deposit_mints,
    const UnifiedMintMaps& unified_mint_maps, const std::vector<const SuiTransaction*>& txs,
    std::int64_t detection_time_ms, OwedPage* owed) {
  std::vector<std::optional<models::ExtractedDepositData>> slots(txs.size());
  // Empty when no page is given. The loop below takes the address of gains[i] only when `owed` is
  // set, so it never indexes the empty vector.
  std::vector<std::vector<OwedPage::NewGain>> gains(owed ? txs.size() : 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, txs.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto outcome =
                            scan(sui_deposit_owners, whitelisted_deposit_mints, unified_mint_maps,
                                 *txs[i], detection_time_ms, owed ? &gains[i] : nullptr);
                        if (auto* data = std::get_if<models::ExtractedDepositData>(&outcome))
                          slots[i] = std::move(*data);
                      }
                    });
  // The page is filled only after the loop has finished: the workers write to lists of their own,
  // so `owed` needs no lock and receives the transactions in order. Those without gains are not
  // added.
  if (owed) {
    for (std::size_t i = 0; i < gains.size(); ++i)
      if (!gains[i].empty()) owed->add(txs[i]->digest, gains[i]);
    owed->shrink();
  }
  std::vector<models::ExtractedDepositData> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace tidemark::chains::sui
