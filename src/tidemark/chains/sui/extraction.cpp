#include "tidemark/chains/sui/extraction.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <optional>

#include "infra/log.hpp"
#include "tidemark/helpers/tracing.hpp"

namespace tidemark::chains::sui {

using tidemark::sui::Int128;
using tidemark::sui::SuiTransaction;

namespace {

U256 to_u256(Int128 positive) {
  const auto v = static_cast<unsigned __int128>(positive);
  U256 out = static_cast<std::uint64_t>(v >> 64);
  out <<= 64;
  out |= static_cast<std::uint64_t>(v);
  return out;
}

}  // namespace

models::ExtractionOutcome transform(const OwnerMap& sui_deposit_owners,
                                    const WhitelistMap& whitelisted_deposit_mints,
                                    const UnifiedMintMaps& unified_mint_maps,
                                    const SuiTransaction& tx, std::int64_t detection_time_ms) {
  if (!tx.balance_changes) return std::monostate{};
  models::ExtractedDepositData out;
  for (const auto& change : *tx.balance_changes) {
    auto address = change.owner.get_owner_address();
    if (!address) {
      log::warn(kTarget, "Failed to get owner address for balance change: {}",
                address.error().describe());
      continue;
    }
    if (!sui_deposit_owners.contains(*address)) continue;
    if (!change.coin_type.is_struct()) continue;
    if (change.amount < 0) continue;
    const std::string coin_type = change.coin_type.to_canonical_string();

    UnifiedInfo unified;
    const auto lookup =
        lookup_unified(unified_mint_maps, record_address_of(coin_type, kSuiChainId), unified);
    if (lookup == UnifiedLookup::Unusable) continue;
    const bool found = lookup == UnifiedLookup::Found;
    const auto minimum = minimum_of(whitelisted_deposit_mints, found ? unified.origin : coin_type);
    if (!minimum) continue;
    const U256 amount = to_u256(change.amount);
    if (!(*minimum < amount)) continue;
    std::optional<quorvia::Pubkey> ledger_mint;
    if (found) {
      ledger_mint = unified.ledger_mint;
    } else if (auto derived = ledger_mint_of(coin_type, kSuiChainId)) {
      ledger_mint = *derived;
    }
    // The owner again: the cache's refresh may have removed it since the first look.
    const auto owner = sui_deposit_owners.get(*address);
    if (!owner || !ledger_mint) continue;

    models::CrossChainDeposit d;
    d.amount = amount;
    d.tx_hash = tx.digest_text;
    d.quorvia_account = owner->to_string();
    d.origin_mint = coin_type;
    d.deposit_address = tidemark::sui::address_text(*address).str();
    d.quorvia_mint = ledger_mint->to_string();
    d.chain_id = kSuiChainId;
    out.events.push_back(helpers::get_tidemark_event_payload(detection_time_ms, d));
    out.deposits.push_back(std::move(d));
  }
  if (out.deposits.empty()) return std::monostate{};
  out.tx_hash = tx.digest_text;
  return out;
}

namespace {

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

std::vector<models::ExtractedDepositData> extract_transactions(
    const OwnerMap& sui_deposit_owners, const WhitelistMap& whitelisted_deposit_mints,
    const UnifiedMintMaps& unified_mint_maps, const std::vector<const SuiTransaction*>& txs,
    std::int64_t detection_time_ms) {
  std::vector<std::optional<models::ExtractedDepositData>> slots(txs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, txs.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto outcome = transform(sui_deposit_owners, whitelisted_deposit_mints,
                                                 unified_mint_maps, *txs[i], detection_time_ms);
                        if (auto* data = std::get_if<models::ExtractedDepositData>(&outcome))
                          slots[i] = std::move(*data);
                      }
                    });
  std::vector<models::ExtractedDepositData> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace tidemark::chains::sui
