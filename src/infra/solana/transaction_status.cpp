/*
 * Turns a confirmed block into its encoded form, moving the large vectors and strings across
 * instead of copying them. Each transaction is handled independently: its message gets a flat list
 * of account keys with signer and writable flags, and its status meta is carried over with empty
 * token-balance texts dropped. Because no state is shared between transactions, the block's
 * transactions are encoded in parallel.
 */
#include "infra/solana/transaction_status.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "infra/codec/codec.hpp"

namespace tidemark::solana {

std::string base58_text(const Key& key) { return codec::base58_encode(key); }
std::string base58_text(const Signature& signature) { return codec::base58_encode(signature); }

namespace {

// BPFLoaderUpgradeab1e11111111111111111111111: with it among the keys, invoked programs keep
// their writability.
constexpr Key kUpgradeableLoader = {2,  168, 246, 145, 78,  136, 161, 176, 226, 16, 21,
                                    62, 247, 99,  174, 43,  0,   194, 185, 61,  22, 193,
                                    36, 210, 192, 83,  122, 16,  4,   128, 0,   0};

// The account keys in account-index order (static keys, then for version 0 the loaded writable
// and the loaded readonly addresses), with signer and writable flags as the runtime sees them.
template <class Message>
std::vector<ParsedAccount> parsed_account_keys(const Message& m, LoadedAddresses* loaded) {
  // The header gives only counts, as the static keys are ordered: writable signers, readonly
  // signers, writable non-signers, readonly non-signers. With 5 keys, 2 signatures, 1 readonly
  // signed and 1 readonly unsigned, writable_signed is 1 and writable_unsigned is 2: keys 0 and 1
  // sign, and keys 0, 2 and 3 are writable.
  const auto& h = m.header;
  const std::size_t num_static = m.account_keys.size();
  const std::size_t signed_count = h.num_required_signatures;
  // The min keeps a header that claims more readonly keys than exist from wrapping the unsigned
  // subtraction; the count becomes 0 instead.
  const std::size_t writable_signed =
      signed_count - std::min<std::size_t>(h.num_readonly_signed_accounts, signed_count);
  const std::size_t unsigned_count = num_static > signed_count ? num_static - signed_count : 0;
  const std::size_t writable_unsigned =
      unsigned_count - std::min<std::size_t>(h.num_readonly_unsigned_accounts, unsigned_count);

  std::vector<ParsedAccount> keys;
  keys.reserve(num_static + (loaded ? loaded->writable.size() + loaded->readonly.size() : 0));
  for (std::size_t i = 0; i < num_static; ++i) {
    bool signer = i < signed_count;
    bool writable = signer ? i < writable_signed : i - signed_count < writable_unsigned;
    keys.push_back({m.account_keys[i], writable, signer, ParsedAccountSource::Transaction});
  }
  // Writable addresses must come before readonly ones, since instructions refer to accounts by
  // position in this combined list. Loaded addresses never sign.
  if (loaded) {
    for (const auto& k : loaded->writable)
      keys.push_back({k, true, false, ParsedAccountSource::LookupTable});
    for (const auto& k : loaded->readonly)
      keys.push_back({k, false, false, ParsedAccountSource::LookupTable});
  }

  // Runs after the loaded addresses are appended, so a loader that came from a lookup table counts
  // too.
  bool has_loader = std::any_of(keys.begin(), keys.end(), [](const ParsedAccount& a) {
    return a.pubkey == kUpgradeableLoader;
  });
  if (!has_loader) {
    // A program invoked by a top-level instruction loses its writable flag, whatever the header
    // said. An index beyond the keys is skipped; inner instructions are not consulted.
    for (const auto& ix : m.instructions)
      if (ix.program_id_index < keys.size()) keys[ix.program_id_index].writable = false;
  }
  return keys;
}

// An empty owner or program id is left out of the encoded balance.
std::optional<std::vector<TransactionTokenBalance>> encode_token_balances(
    std::optional<std::vector<TransactionTokenBalance>>&& list) {
  // An absent list stays absent, which keeps it distinct from a list that is present but empty.
  if (list) {
    for (auto& b : *list) {
      if (b.owner && b.owner->empty()) b.owner.reset();
      if (b.program_id && b.program_id->empty()) b.program_id.reset();
    }
  }
  return std::move(list);
}

// Takes the meta apart field by field. The loaded addresses are not carried over, so the caller
// has to merge them into the account keys itself.
UiTransactionStatusMeta encode_meta(TransactionStatusMeta&& m) {
  UiTransactionStatusMeta u;
  u.err = std::move(m.err);
  u.fee = m.fee;
  u.pre_balances = std::move(m.pre_balances);
  u.post_balances = std::move(m.post_balances);
  u.inner_instructions = std::move(m.inner_instructions);
  u.log_messages = std::move(m.log_messages);
  u.pre_token_balances = encode_token_balances(std::move(m.pre_token_balances));
  u.post_token_balances = encode_token_balances(std::move(m.post_token_balances));
  u.rewards = std::move(m.rewards);
  u.return_data = std::move(m.return_data);
  u.compute_units_consumed = m.compute_units_consumed;
  return u;
}

EncodedTransactionWithStatusMeta encode_transaction(VersionedTransactionWithStatusMeta&& tx) {
  EncodedTransactionWithStatusMeta out;
  UiTransaction ui;
  ui.signatures = std::move(tx.transaction.signatures);
  UiParsedMessage parsed;
  if (auto* legacy = std::get_if<LegacyMessage>(&tx.transaction.message)) {
    // The keys are built before the instructions are moved out, because the writable flags depend
    // on which programs are invoked; with the order reversed, the list would be empty and no
    // program would lose its flag. The version 0 branch keeps the same order.
    parsed.account_keys = parsed_account_keys(*legacy, nullptr);
    parsed.recent_blockhash = legacy->recent_blockhash;
    parsed.instructions = std::move(legacy->instructions);
    out.version = TransactionVersion::Legacy;
  } else {
    auto& v0 = std::get<V0Message>(tx.transaction.message);
    parsed.account_keys = parsed_account_keys(v0, &tx.meta.loaded_addresses);
    parsed.recent_blockhash = v0.recent_blockhash;
    parsed.instructions = std::move(v0.instructions);
    parsed.address_table_lookups = std::move(v0.address_table_lookups);
    out.version = TransactionVersion::V0;
  }
  ui.message = std::move(parsed);
  out.transaction = std::move(ui);
  out.meta = encode_meta(std::move(tx.meta));
  return out;
}

}  // namespace

// Block rewards and the partition count are not copied, so those fields stay absent in the result.
Result<UiConfirmedBlock> encode_block_json_parsed(VersionedConfirmedBlock&& block) {
  UiConfirmedBlock out;
  out.previous_blockhash = std::move(block.previous_blockhash);
  out.blockhash = std::move(block.blockhash);
  out.parent_slot = block.parent_slot;
  out.block_time = block.block_time;
  out.block_height = block.block_height;
  // Sized up front so that each task assigns only to its own index: no lock is needed, and the
  // block's order is kept whichever task finishes first. An empty block yields a present, empty
  // list.
  auto& txs = out.transactions.emplace(block.transactions.size());
  // Returns only once every range is done, so the references captured by the lambda stay valid
  // throughout.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, txs.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        txs[i] = encode_transaction(std::move(block.transactions[i]));
                    });
  return out;
}

}  // namespace tidemark::solana
