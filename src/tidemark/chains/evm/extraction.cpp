/*
 * Finds deposits in a block's transactions and sums them per transaction. Candidate collection
 * lists the addresses that may have received something, and `transform` then matches logs and
 * plain value transfers against the owners it is given. Both find a transaction's receipt by hash
 * through the receipt index. `transform` works in two passes, first adding amounts into groups,
 * then dropping groups whose sum is not above the minimum. `extract_block` runs this for the
 * transactions in parallel and keeps their order.
 */
#include "tidemark/chains/evm/extraction.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "infra/eth/evm_address.hpp"
#include "tidemark/chains/evm/util.hpp"
#include "tidemark/helpers/tracing.hpp"

namespace tidemark::chains::evm {

namespace {

using eth::Address;
using eth::H256;

// An address fills the low 20 bytes of a 32-byte word, so the first 12 are skipped, without a
// check that they are zero. The caller must have made sure that 32 bytes are there.
Address last20(const std::uint8_t* word32) {
  Address a;
  std::memcpy(a.data(), word32 + 12, 20);
  return a;
}

bool is_zero(const Address& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// Reads the word as big-endian, eight bytes at a time with the most significant limb first. A word
// that ends in the bytes 0x01 0x02 and is zero elsewhere gives 258.
U256 word_to_u256(const std::uint8_t* word32) {
  U256 v = 0;
  for (int limb = 0; limb < 4; ++limb) {
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = x << 8 | word32[limb * 8 + i];
    v = (v << 64) | x;
  }
  return v;
}

// `amount` points into the log's data, so a `Transfer` must not outlive its log. The number is
// formed later, and just for transfers that are counted.
struct Transfer {
  Address sender;
  Address recipient;
  const std::uint8_t* amount;  // 32-byte big-endian word
};

// Sender, recipient and amount of a Transfer log, when its layout is one of the two known ones.
std::optional<Transfer> read_transfer(const eth::Log& log) {
  if (log.topics.size() >= 3) {
    // With sender and recipient in the topics, the data must be the amount alone. An ERC-721
    // transfer shares the event signature but has its token id as a fourth topic and no data, so
    // it is turned away here.
    if (log.data.size() != 32) return std::nullopt;
    return Transfer{last20(log.topics[1].data()), last20(log.topics[2].data()), log.data.data()};
  }
  // With fewer topics all three values sit in the data: sender in bytes 0..31, recipient in
  // 32..63, amount in 64..95.
  if (log.data.size() != 96) return std::nullopt;
  return Transfer{last20(log.data.data()), last20(log.data.data() + 32), log.data.data() + 64};
}

// The recipient as the candidate scan reads it: data bytes 44..63 suffice with few topics.
std::optional<Address> transfer_recipient(const eth::Log& log) {
  // Looser than `read_transfer`, which also checks the exact data size. Each recipient accepted
  // there is therefore found here as well; if this became the stricter one, `transform` could meet
  // recipients whose owners were not looked up.
  if (log.topics.size() >= 3) return last20(log.topics[2].data());
  if (log.data.size() >= 64) return last20(log.data.data() + 32);
  return std::nullopt;
}

struct Group {
  models::CrossChainDeposit record;
  quorvia::Pubkey owner;
};

// The deposits of one transaction, one record per key. It keeps a reference to the transaction
// hash, so the transaction must outlive it.
class Groups {
 public:
  Groups(const H256& tx_hash, std::uint32_t chain_id) : hash_(tx_hash), chain_(chain_id) {}

  // The hash text, formed with the first group: most transactions have none.
  const std::string& tx_hash() {
    if (tx_hash_.empty()) tx_hash_ = eth::to_hex_hash(hash_);
    return tx_hash_;
  }

  // Adds to the group of (deposit address, owner, token); `mint` makes the ledger mint of a new
  // group and is not called for an existing one.
  template <class MintFn>
  void add(std::string deposit_address, const quorvia::Pubkey& owner, std::string_view token,
           const U256& amount, MintFn mint) {
    // Two transfers of 40 and 70 of one token to one deposit address end as a single record of
    // 110.
    for (auto& g : groups_) {
      if (g.owner == owner && g.record.deposit_address == deposit_address &&
          g.record.origin_mint == token) {
        g.record.amount += amount;
        return;
      }
    }
    auto ledger_mint = mint();
    // Without a ledger mint no group is stored and the amount is dropped. A later transfer with
    // the same key finds no group and asks for the mint again.
    if (!ledger_mint) return;
    models::CrossChainDeposit d;
    d.amount = amount;
    d.tx_hash = tx_hash();
    d.quorvia_account = owner.to_string();
    d.origin_mint = std::string(token);
    d.deposit_address = std::move(deposit_address);
    d.quorvia_mint = ledger_mint->to_string();
    d.chain_id = chain_;
    groups_.push_back(Group{std::move(d), owner});
  }

  std::vector<Group>& all() { return groups_; }

 private:
  const H256& hash_;
  std::string tx_hash_;
  std::uint32_t chain_;
  std::vector<Group> groups_;  // few per transaction: a linear search beats hashing
};

}  // namespace

// A range is split while it is longer than this: 16384 receipts stay one chunk, 20000 may become
// two of 10000.
constexpr std::size_t kIndexGrain = 16384;

// The index stores pointers into `receipts`, so the receipts must stay in place for as long as the
// index is used.
ReceiptIndex build_receipt_index(std::span<const eth::Receipt> receipts) {
  std::vector<std::pair<H256, const eth::Receipt*>> entries(receipts.size());
  // An entry is a copy of 40 bytes: only lists far longer than a block's are worth splitting,
  // so a block's list runs as one chunk without waking the pool's threads.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, receipts.size(), kIndexGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Chunks write to separate elements of a vector sized beforehand, so they
                      // need no lock. The map is filled afterwards on one thread.
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        entries[i] = {receipts[i].transaction_hash, &receipts[i]};
                    });
  ReceiptIndex index;
  index.reserve(entries.size());
  // Should a hash occur twice, the later receipt wins.
  for (const auto& [hash, receipt] : entries) index.insert_or_assign(hash, receipt);
  return index;
}

namespace {

// Visits the candidate addresses of one transaction in candidate order.
template <class F>
void for_each_candidate(const eth::Transaction& tx, const eth::Receipt* receipt, F f) {
  if (receipt) {
    for (const auto& log : receipt->logs) {
      if (log.topics.empty()) continue;
      if (log.topics[0] == kTransferTopic) {
        if (auto to = transfer_recipient(log)) f(*to);
      } else if (log.topics[0] == kNativeReceiptTopic) {
        // For a native receipt the deposit address is the contract that emitted the log, not a
        // value inside it.
        f(log.address);
      }
    }
  }
  // Visited even without a receipt. A contract creation has no `to`.
  if (tx.to) f(*tx.to);
}

}  // namespace

std::vector<Address> collect_block_candidates(const std::vector<eth::Transaction>& txs,
                                              const ReceiptIndex& index) {
  // Duplicates dropped through an open-addressing set: cheaper than sorting the list.
  boost::unordered_flat_set<Address, EvmAddressHash> seen;
  std::vector<Address> out;
  for (const auto& tx : txs)
    for_each_candidate(tx, find_receipt(index, tx.hash), [&](const Address& a) {
      // `second` is true on the first insertion, so `out` lists addresses in the order they first
      // appear.
      if (seen.insert(a).second) out.push_back(a);
    });
  return out;
}

// Keeps duplicates, unlike `collect_block_candidates`: an address that receives two transfers in
// the transaction is listed twice.
std::vector<std::string> collect_candidate_deposit_addresses(const eth::Transaction& tx,
                                                             const eth::Receipt* receipt) {
  std::vector<std::string> out;
  for_each_candidate(tx, receipt,
                     [&](const Address& a) { out.emplace_back(checksum_text(a).view()); });
  return out;
}

models::ExtractionOutcome transform(const EvmChainData& chain, Owners evm_deposit_owners,
                                    const WhitelistMap& whitelisted_deposit_mints,
                                    const UnifiedMintMaps& unified_mint_maps,
                                    const eth::Transaction& tx, const eth::Receipt* receipt,
                                    std::int64_t detection_time_ms) {
  // Owners are looked up by bytes; the EIP-55 texts are formed only for owned addresses.
  Groups groups(tx.hash, chain.chain_id);
  const auto native_mint = [&] { return ledger_mint_of(chain.wrapped_native, chain.chain_id); };

  // Keeps native value from being counted twice. If a transaction sends 5 to an owned contract
  // that logs a native receipt of 5, the log adds 5 and `tx.value` is ignored.
  bool saw_native_receipt = false;
  if (receipt) {
    for (const auto& log : receipt->logs) {
      if (log.topics.empty()) continue;
      const H256& topic0 = log.topics[0];
      if (topic0 == kTransferTopic) {
        auto t = read_transfer(log);
        // ERC-20 tokens log a mint as a transfer from the zero address; these are not counted.
        if (!t || is_zero(t->sender)) continue;
        auto owner = evm_deposit_owners.get(t->recipient);
        if (!owner) continue;
        std::string deposit_address = checksum_text(t->recipient).str();
        std::string token = checksum_text(log.address).str();
        UnifiedInfo unified;
        auto lookup =
            lookup_unified(unified_mint_maps, record_address_of(token, chain.chain_id), unified);
        // An unusable record drops the token's contributions rather than falling back to a mint
        // the minter program did not name.
        if (lookup == UnifiedLookup::Unusable) continue;
        // The whitelist is asked about the unified origin when there is one, while the group is
        // keyed by the token itself. Two tokens with one origin thus stay separate deposits.
        const std::string& origin = lookup == UnifiedLookup::Found ? unified.origin : token;
        if (!whitelisted_deposit_mints.contains(origin)) continue;
        groups.add(std::move(deposit_address), *owner, token, word_to_u256(t->amount), [&] {
          return lookup == UnifiedLookup::Found ? Result<quorvia::Pubkey>(unified.ledger_mint)
                                                : ledger_mint_of(token, chain.chain_id);
        });
      } else if (topic0 == kNativeReceiptTopic) {
        if (log.data.size() != 32) continue;
        // Set before the owner is looked up, so a receipt for an address nobody owns also rules
        // out the `tx.value` path. A log of the wrong size does not get this far and leaves that
        // path open.
        saw_native_receipt = true;
        auto owner = evm_deposit_owners.get(log.address);
        if (!owner) continue;
        std::string deposit_address = checksum_text(log.address).str();
        if (!whitelisted_deposit_mints.contains(chain.wrapped_native)) continue;
        groups.add(std::move(deposit_address), *owner, chain.wrapped_native,
                   word_to_u256(log.data.data()), native_mint);
      }
    }
  }

  // The fallback for plain transfers, which also applies when there is no receipt at all.
  if (!saw_native_receipt && tx.to) {
    auto owner = evm_deposit_owners.get(*tx.to);
    if (owner && whitelisted_deposit_mints.contains(chain.wrapped_native))
      groups.add(checksum_text(*tx.to).str(), *owner, chain.wrapped_native, tx.value, native_mint);
  }

  if (groups.all().empty()) return std::monostate{};

  models::ExtractedDepositData out;
  for (auto& g : groups.all()) {
    UnifiedInfo unified;
    // Looked up again because a group keeps just its token. For native groups this is the first
    // lookup, so an unusable record for the wrapped native token drops them here.
    auto lookup = lookup_unified(unified_mint_maps,
                                 record_address_of(g.record.origin_mint, chain.chain_id), unified);
    if (lookup == UnifiedLookup::Unusable) continue;
    const std::string& origin =
        lookup == UnifiedLookup::Found ? unified.origin : g.record.origin_mint;
    auto minimum = minimum_of(whitelisted_deposit_mints, origin);
    // The minimum applies to the sum and must be exceeded. With a minimum of 100, two transfers of
    // 60 pass together as 120, while a sum of exactly 100 is dropped.
    if (!minimum || !(g.record.amount > *minimum)) continue;
    // The event is built once the group's sum is final.
    out.events.push_back(helpers::get_tidemark_event_payload(detection_time_ms, g.record));
    // Moved after the event has been built from the record; the other way round the event would
    // read a moved-from record. Events and deposits share their positions.
    out.deposits.push_back(std::move(g.record));
  }
  if (out.deposits.empty()) return std::monostate{};
  out.tx_hash = groups.tx_hash();
  return out;
}

std::optional<models::ExtractedDepositData> extract_transaction(
    const EvmChainData& chain, Owners evm_deposit_owners,
    const WhitelistMap& whitelisted_deposit_mints, const UnifiedMintMaps& unified_mint_maps,
    const eth::Transaction& tx, const ReceiptIndex& index, std::int64_t detection_time_ms) {
  auto outcome = transform(chain, evm_deposit_owners, whitelisted_deposit_mints, unified_mint_maps,
                           tx, find_receipt(index, tx.hash), detection_time_ms);
  if (auto* data = std::get_if<models::ExtractedDepositData>(&outcome)) return std::move(*data);
  return std::nullopt;
}

std::vector<models::ExtractedDepositData> extract_block(
    const EvmChainData& chain, Owners evm_deposit_owners,
    const WhitelistMap& whitelisted_deposit_mints, const UnifiedMintMaps& unified_mint_maps,
    const std::vector<eth::Transaction>& txs, const ReceiptIndex& index,
    std::int64_t detection_time_ms) {
  // One slot per transaction: threads write to separate slots, and reading them in order
  // afterwards gives the block's order however the work was scheduled. Slots of transactions
  // without deposits stay empty and are skipped.
  std::vector<std::optional<models::ExtractedDepositData>> slots(txs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, txs.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        slots[i] = extract_transaction(chain, evm_deposit_owners,
                                                       whitelisted_deposit_mints, unified_mint_maps,
                                                       txs[i], index, detection_time_ms);
                    });
  std::vector<models::ExtractedDepositData> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace tidemark::chains::evm
