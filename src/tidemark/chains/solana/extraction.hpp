#pragma once

// Deposits of Solana transactions: native SOL from lamport balances of deposit addresses, SPL
// tokens from the token balances of accounts that deposit addresses own. The block task finds,
// sends and records the deposits of one decoded block.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/solana/transaction_status.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/solana/owed_slot.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains::solana {

using ::tidemark::solana::EncodedTransactionWithStatusMeta;

inline constexpr std::string_view kReaderTarget = "tidemark::chains::solana::solana_reader";
inline constexpr std::string_view kWrappedSol = "So11111111111111111111111111111111111111112";

// What the extraction reads: the owners (as a pass found them) and the account cache's
// whitelist.
struct Maps {
  OwnerLookup<quorvia::Pubkey> svm_deposit_owners;
  const quorvia::WhitelistedMintMap& whitelisted_deposit_mints;

  // The cache's owner map as it stands, for tests and benchmarks.
  static Maps of(const quorvia::QuorviaAccountCache& cache) {
    return {*cache.svm_deposit_owners, *cache.whitelisted_deposit_mints};
  }
  static Maps of(const quorvia::QuorviaAccountCache& cache, const SvmPassOwners& owners) {
    return {owners, *cache.whitelisted_deposit_mints};
  }
};

// The account keys of a parsed message and the owners of the post token balances, as keys.
std::unordered_set<quorvia::Pubkey> collect_candidate_deposit_addresses(
    const EncodedTransactionWithStatusMeta& tx);
// The same, appended to `out`, repeats included: a block's union goes to the owner loader, which
// drops the repeats among the few keys it does not know.
void collect_candidate_deposit_addresses(const EncodedTransactionWithStatusMeta& tx,
                                         std::vector<quorvia::Pubkey>& out);

// The deposits of one transaction: nothing, its deposit data, or "No matching statement" for a
// transaction that is not in the JSON form.
models::ExtractionOutcome transform(const EncodedTransactionWithStatusMeta& tx, const Maps& maps,
                                    std::int64_t detection_time_ms);

// The block's deposit data on the data-parallel pool, in transaction order.
std::vector<models::ExtractedDepositData> extract_block(
    const std::vector<EncodedTransactionWithStatusMeta>& txs, const Maps& maps,
    std::int64_t detection_time_ms);
// The same, also adding to `owed` the gains to addresses without an owner that would be
// deposits once an owner is known.
std::vector<models::ExtractedDepositData> extract_block(
    const std::vector<EncodedTransactionWithStatusMeta>& txs, const Maps& maps,
    std::int64_t detection_time_ms, OwedSlot& owed);

// The deposit data of the owed gains whose address has an owner in `owners`, in the
// transactions' order.
std::vector<models::ExtractedDepositData> settle(const OwedSlot& owed,
                                                 OwnerLookup<quorvia::Pubkey> owners,
                                                 std::int64_t detection_time_ms);

// One decoded block, as its pass: the owners of its candidates looked up once (the misses asked
// of Redis), extraction from those, then per transaction with deposits its log line, its
// deposits, its events and its `txns` record. When Redis fails the owner load, or the reader
// already owes misses or loads owners, the deposits of cached owners go at once and the gains to
// the misses join the reader's owed misses.
boost::asio::awaitable<void> solana_block_task(
    OwedSlots::Pass pass, std::vector<EncodedTransactionWithStatusMeta> txs,
    std::int64_t detection_time_ms, quorvia::QuorviaAccountCache cache,
    Sender<models::DepositBatch> deposits, Sender<models::EventBatch> events, api::ApiCache api);

// The reader's owed task (on a strand of its own): loads the owners of the owed slots' gains
// until Redis answers, then sends the deposits they match. Never ends.
boost::asio::awaitable<void> owed_slots_task(std::shared_ptr<OwedSlots> owed,
                                             quorvia::QuorviaAccountCache cache,
                                             Sender<models::DepositBatch> deposits,
                                             Sender<models::EventBatch> events, api::ApiCache api);

}  // namespace tidemark::chains::solana
