/*
 * Finds deposits in Solana transactions by comparing balances before and after, and publishes them
 * live. For one transaction, scan matches each rise in lamports or tokens to an owner of the
 * receiving address and holds it against the mint's minimum; extract_into runs that over a block
 * in parallel. When the block's owners were not loaded from Redis, rises to addresses without an
 * owner go into an OwedSlot, and settle turns them into deposits once owners are known.
 * solana_block_task takes one block through these steps, while owed_slots_task gives the owed
 * slots their way to load owners and settle.
 */
#include "tidemark/chains/solana/extraction.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "infra/codec/decimal.hpp"
#include "infra/log.hpp"
#include "tidemark/chains/live_results.hpp"
#include "tidemark/chains/minter_lookup.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains::solana {

namespace {

using quorvia::Pubkey;
using ::tidemark::solana::ParsedAccount;
using ::tidemark::solana::UiParsedMessage;
using ::tidemark::solana::UiTransaction;
using ::tidemark::solana::UiTransactionTokenBalance;

constexpr std::uint32_t kChainId = models::kSolanaChainId;
// The Solana explorer's base address, as EXPLORER_MAP holds it for chain 900.
constexpr std::string_view kExplorer = "https://solscan.io";

// Null unless the transaction is in the JSON form with a parsed message. The pointer leads into
// `tx` and is good only as long as that lives.
const std::vector<ParsedAccount>* parsed_keys(const EncodedTransactionWithStatusMeta& tx) {
  const auto* ui = std::get_if<UiTransaction>(&tx.transaction);
  if (!ui) return nullptr;
  const auto* parsed = std::get_if<UiParsedMessage>(&ui->message);
  return parsed ? &parsed->account_keys : nullptr;
}

// Absent text and text that is not a valid key both come out empty, so callers need a single
// check.
std::optional<Pubkey> parse_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto key = Pubkey::from_str(*text);
  if (!key) return std::nullopt;
  return *key;
}

// The static empty list gives the returned reference something lasting to point to when the field
// is absent.
const std::vector<UiTransactionTokenBalance>& or_empty(
    const std::optional<std::vector<UiTransactionTokenBalance>>& list) {
  static const std::vector<UiTransactionTokenBalance> empty;
  return list ? *list : empty;
}


// Empty when the token has no ledger mint on this chain, so passing the whitelist and the minimum
// is not enough by itself to make a deposit.
std::optional<models::CrossChainDeposit> make_deposit(const U256& amount, const std::string& sig,
                                                      const Pubkey& owner, std::string_view token,
                                                      const Pubkey& deposit_address) {
  auto mint = ledger_mint_of(token, kChainId);
  if (!mint) return std::nullopt;
  models::CrossChainDeposit d;
  d.amount = amount;
  d.tx_hash = sig;
  d.quorvia_account = owner.to_string();
  d.origin_mint = std::string(token);
  d.deposit_address = deposit_address.to_string();
  d.quorvia_mint = mint->to_string();
  d.chain_id = kChainId;
  return d;
}

// An index past the end reads as 0, so an account missing from the pre balances counts as having
// held nothing.
std::uint64_t lamports_at(const std::vector<std::uint64_t>& balances, std::size_t i) {
  return i < balances.size() ? balances[i] : 0;
}

// The native amount of account i: its lamports' rise, when above the wrapped-SOL minimum.
std::optional<U256> native_rise(const ::tidemark::solana::UiTransactionStatusMeta& meta,
                                std::size_t i, const Maps& maps) {
  const std::uint64_t pre = lamports_at(meta.pre_balances, i);
  const std::uint64_t post = lamports_at(meta.post_balances, i);
  // Must come before the subtraction, which is unsigned and would wrap round to a huge amount if
  // the balance fell.
  if (pre >= post) return std::nullopt;
  const U256 amount = post - pre;
  auto minimum = minimum_of(maps.whitelisted_deposit_mints, kWrappedSol);
  // The rise must be strictly above the minimum: with a minimum of 1000000, a rise of 1000000 is
  // refused and one of 1000001 is kept. Without a minimum for wrapped SOL no native rise counts.
  if (!minimum || !(*minimum < amount)) return std::nullopt;
  return amount;
}

std::optional<models::CrossChainDeposit> native_step(
    const Pubkey& key, const Pubkey& owner, const ::tidemark::solana::UiTransactionStatusMeta& meta,
    std::size_t i, const std::string& sig, const Maps& maps) {
  auto amount = native_rise(meta, i, maps);
  if (!amount) return std::nullopt;
  // Native SOL is booked under the wrapped-SOL mint, and the account that gained it is itself the
  // deposit address.
  return make_deposit(*amount, sig, owner, kWrappedSol, key);
}

// The first entry with the index wins; null means the account has no entry. The pointer leads into
// `list`, so the list must outlive it.
const UiTransactionTokenBalance* first_at(const std::vector<UiTransactionTokenBalance>& list,
                                          std::uint8_t account_index) {
  for (const auto& b : list)
    if (b.account_index == account_index) return &b;
  return nullptr;
}

// A token account's rise and the deposit address it would go to (the post balance's owner),
// before the owner and the whitelist are looked at.
struct TokenRise {
  // In the token's raw units: post less pre, or the whole post amount when the account has no pre
  // entry.
  U256 amount;
  // Points into the transaction's meta, which must outlive this struct.
  const UiTransactionTokenBalance* post;
  Pubkey deposit_address;
};

// Pairs the pre and post entries by account index, since the two lists need not have the same
// length or order.
std::optional<TokenRise> token_rise(const ::tidemark::solana::UiTransactionStatusMeta& meta,
                                    std::uint8_t a) {
  const auto* pre = first_at(or_empty(meta.pre_token_balances), a);
  const auto* post = first_at(or_empty(meta.post_token_balances), a);
  if (!post) return std::nullopt;
  auto post_amount = parse_unsigned_decimal<std::uint64_t>(post->ui_token_amount.amount);
  U256 amount;
  // A pre amount that cannot be parsed ends the search; taken as zero, it would turn the whole
  // balance into a deposit. A missing entry does count as zero: from 200 to 500 the rise is 300,
  // but an account first listed with 500 rises by 500.
  if (pre) {
    auto pre_amount = parse_unsigned_decimal<std::uint64_t>(pre->ui_token_amount.amount);
    if (!pre_amount || !post_amount || *post_amount <= *pre_amount) return std::nullopt;
    if (!post->owner) {
      log::warn(kReaderTarget, "Missing owner in post balance");
      return std::nullopt;
    }
    amount = *post_amount - *pre_amount;
  } else {
    if (!post_amount) return std::nullopt;
    // This can be 0, which both callers refuse, as no minimum is below it.
    amount = *post_amount;
  }
  // An unreadable owner ends here without a warning, and so does a missing one when there was no
  // pre entry.
  auto deposit_address = parse_key(post->owner);
  if (!deposit_address) return std::nullopt;
  return TokenRise{amount, post, *deposit_address};
}

// The rise of token account `a`, whose post balance's owner is the deposit address of `owner`.
std::optional<models::CrossChainDeposit> token_step(
    const ::tidemark::solana::UiTransactionStatusMeta& meta, std::uint8_t a, const Pubkey& owner,
    const std::string& sig, const Maps& maps) {
  auto rise = token_rise(meta, a);
  if (!rise) return std::nullopt;

  auto minimum = minimum_of(maps.whitelisted_deposit_mints, rise->post->mint);
  // The owner is known by now, so somebody's deposit is being refused and the reason is logged,
  // unlike in token_gain.
  if (!minimum) {
    log::warn(kReaderTarget, "Deposited mint is not whitelisted: {}", rise->post->mint);
    return std::nullopt;
  }
  if (!(*minimum < rise->amount)) {
    log::warn(kReaderTarget, "Deposited amount is less than minimum deposit required: [{}/{}]",
              rise->amount.str(), minimum->str());
    return std::nullopt;
  }
  return make_deposit(rise->amount, sig, owner, rise->post->mint, rise->deposit_address);
}

// The same rise to an address without an owner, kept when it would be a deposit once an owner
// is known; silent, as nobody is known to have deposited.
std::optional<OwedSlot::NewGain> token_gain(const ::tidemark::solana::UiTransactionStatusMeta& meta,
                                            std::uint8_t a, const Maps& maps) {
  auto rise = token_rise(meta, a);
  if (!rise) return std::nullopt;
  auto minimum = minimum_of(maps.whitelisted_deposit_mints, rise->post->mint);
  if (!minimum || !(*minimum < rise->amount)) return std::nullopt;
  // Narrowing to 64 bits loses nothing, as the rise was worked out from 64-bit amounts.
  return OwedSlot::NewGain{rise->deposit_address, rise->post->mint,
                           rise->amount.convert_to<std::uint64_t>()};
}

// A transaction's deposits with their events, in the same order.
models::ExtractedDepositData with_events(std::string sig,
                                         std::vector<models::CrossChainDeposit> deposits,
                                         std::int64_t detection_time_ms) {
  models::ExtractedDepositData out;
  out.tx_hash = std::move(sig);
  out.events.reserve(deposits.size());
  for (const auto& d : deposits)
    out.events.push_back(helpers::get_tidemark_event_payload(detection_time_ms, d));
  // Moved only after the loop has built the events from them. Index i must name the same deposit
  // in both lists, which SentDeposits::unsent relies on.
  out.deposits = std::move(deposits);
  return out;
}

// `transform`, also keeping in `gains` (when given) the rises to addresses without an owner
// that would be deposits once one is known. Each address's owner is looked up once per balance
// and decides it; with a pass's owners an address is a deposit address for all of its balances
// or for none.
models::ExtractionOutcome scan(const EncodedTransactionWithStatusMeta& tx, const Maps& maps,
                               std::int64_t detection_time_ms,
                               std::vector<OwedSlot::NewGain>* gains) {
  // Solana rolls back the transfers of a failed transaction, so it holds no deposits; without meta
  // there are no balances to compare.
  if (!tx.meta || tx.meta->err) return std::monostate{};
  const auto& meta = *tx.meta;
  const auto* ui = std::get_if<UiTransaction>(&tx.transaction);
  // Another encoding is reported as an error outcome, which extract_into later drops with the
  // empty ones.
  if (!ui) return models::ChainReaderError{"No matching statement"};
  // Guards both uses of front(): the one in `signature` and the one in extract_into for a
  // transaction with gains.
  if (ui->signatures.empty()) return std::monostate{};
  // Formed only once a deposit is found: most transactions have none.
  std::string sig;
  auto signature = [&]() -> const std::string& {
    if (sig.empty()) sig = ::tidemark::solana::base58_text(ui->signatures.front());
    return sig;
  };
  static const std::vector<ParsedAccount> no_keys;
  const auto* parsed = std::get_if<UiParsedMessage>(&ui->message);
  // If the message is not parsed there are no keys and the native loop does nothing, but the token
  // loop still runs, as it takes its addresses from the balances.
  const auto& keys = parsed ? parsed->account_keys : no_keys;

  std::vector<models::CrossChainDeposit> deposits;
  // Keeps i within both the keys and the post balances. The pre balances may be shorter, which is
  // why they are read through lamports_at.
  const std::size_t native_end = std::min(meta.post_balances.size(), keys.size());
  for (std::size_t i = 0; i < native_end; ++i) {
    // Balances before owners: most accounts gain nothing and then cost no owner lookup.
    if (lamports_at(meta.pre_balances, i) >= meta.post_balances[i]) continue;
    const Pubkey key(keys[i].pubkey);
    if (auto owner = maps.svm_deposit_owners.get(key)) {
      if (auto d = native_step(key, *owner, meta, i, signature(), maps))
        deposits.push_back(std::move(*d));
    } else if (gains) {
      if (auto amount = native_rise(meta, i, maps))
        gains->push_back({key, std::string(kWrappedSol), amount->convert_to<std::uint64_t>()});
    }
  }

  const auto& pre_tokens = or_empty(meta.pre_token_balances);
  const auto& post_tokens = or_empty(meta.post_token_balances);
  // If either list is empty the token balances are skipped whole, so token_rise meets a missing
  // pre entry only when some other account has one.
  if (!pre_tokens.empty() && !post_tokens.empty()) {
    for (const auto& b : post_tokens) {
      // Tokens land in a token account, so the address looked up is the owner named in the balance
      // and not the account's own key, as it is for native SOL.
      auto address = parse_key(b.owner);
      if (!address) continue;
      if (auto owner = maps.svm_deposit_owners.get(*address)) {
        if (auto d = token_step(meta, b.account_index, *owner, signature(), maps))
          deposits.push_back(std::move(*d));
      } else if (gains) {
        if (auto g = token_gain(meta, b.account_index, maps)) gains->push_back(*g);
      }
    }
  }

  // Gains already pushed stay with the caller even when no deposit was found.
  if (deposits.empty()) return std::monostate{};
  return with_events(signature(), std::move(deposits), detection_time_ms);
}

// Drops empty outcomes and errors without a log line, and keeps the rest in the order of their
// transactions.
std::vector<models::ExtractedDepositData> kept_results(
    std::vector<models::ExtractionOutcome>& outcomes) {
  std::vector<models::ExtractedDepositData> out;
  for (auto& o : outcomes)
    if (auto* data = std::get_if<models::ExtractedDepositData>(&o)) out.push_back(std::move(*data));
  return out;
}

LiveOutlet live_outlet() {
  return {kReaderTarget, static_cast<std::uint16_t>(kChainId), fmt::format("{}/tx/", kExplorer),
          &api::parse_solana_sig};
}

// Visits the account keys and the owners of the post token balances, the same addresses scan looks
// up. The two must stay in step: an address missed here would have no owner loaded, and its
// deposit would be passed over. An address named twice is visited twice.
template <class F>
void for_each_candidate(const EncodedTransactionWithStatusMeta& tx, F f) {
  if (const auto* keys = parsed_keys(tx))
    for (const auto& k : *keys) f(Pubkey(k.pubkey));
  if (tx.meta && tx.meta->post_token_balances)
    for (const auto& b : *tx.meta->post_token_balances)
      if (auto owner = parse_key(b.owner)) f(*owner);
}

}  // namespace

void collect_candidate_deposit_addresses(const EncodedTransactionWithStatusMeta& tx,
                                         std::vector<Pubkey>& out) {
  // Repeats are kept, so that one list can gather a whole block cheaply; the overload below
  // returns a set without them.
  for_each_candidate(tx, [&](const Pubkey& k) { out.push_back(k); });
}

std::unordered_set<Pubkey> collect_candidate_deposit_addresses(
    const EncodedTransactionWithStatusMeta& tx) {
  std::vector<Pubkey> keys;
  collect_candidate_deposit_addresses(tx, keys);
  return {keys.begin(), keys.end()};
}

models::ExtractionOutcome transform(const EncodedTransactionWithStatusMeta& tx, const Maps& maps,
                                    std::int64_t detection_time_ms) {
  // With no list for gains, rises to addresses without an owner are passed over silently.
  return scan(tx, maps, detection_time_ms, nullptr);
}

namespace {

// The block's deposit data on the data-parallel pool; with `owed`, the gains to the misses are
// added to it.
std::vector<models::ExtractedDepositData> extract_into(
    const std::vector<EncodedTransactionWithStatusMeta>& txs, const Maps& maps,
    std::int64_t detection_time_ms, OwedSlot* owed) {
  // Sized before the loop, with one element for each transaction, so parallel workers write to
  // separate elements without a lock and the order of the results does not depend on scheduling.
  std::vector<models::ExtractionOutcome> outcomes(txs.size());
  std::vector<std::vector<OwedSlot::NewGain>> gains(owed ? txs.size() : 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, txs.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        outcomes[i] =
                            scan(txs[i], maps, detection_time_ms, owed ? &gains[i] : nullptr);
                    });
  // The parallel loop has ended, so `owed` is filled from this thread alone and in transaction
  // order.
  if (owed) {
    for (std::size_t i = 0; i < gains.size(); ++i) {
      // Only a transaction with a signature yields gains.
      if (!gains[i].empty())
        owed->add(std::get<UiTransaction>(txs[i].transaction).signatures.front(), gains[i]);
    }
    owed->shrink();
  }
  return kept_results(outcomes);
}

}  // namespace

std::vector<models::ExtractedDepositData> extract_block(
    const std::vector<EncodedTransactionWithStatusMeta>& txs, const Maps& maps,
    std::int64_t detection_time_ms) {
  return extract_into(txs, maps, detection_time_ms, nullptr);
}

std::vector<models::ExtractedDepositData> extract_block(
    const std::vector<EncodedTransactionWithStatusMeta>& txs, const Maps& maps,
    std::int64_t detection_time_ms, OwedSlot& owed) {
  return extract_into(txs, maps, detection_time_ms, &owed);
}

// Rebuilds deposits from the kept gains without the transactions themselves. Addresses that still
// have no owner are skipped, and a transaction left with no deposits gives no result.
std::vector<models::ExtractedDepositData> settle(const OwedSlot& owed,
                                                 OwnerLookup<Pubkey> owners,
                                                 std::int64_t detection_time_ms) {
  std::vector<models::ExtractedDepositData> out;
  owed.for_each_tx([&](const ::tidemark::solana::Signature& signature, auto gains) {
    std::string sig;
    std::vector<models::CrossChainDeposit> deposits;
    for (const auto& g : gains) {
      auto owner = owners.get(g.address);
      if (!owner) continue;
      // Encoded at the first gain with an owner, so it is filled whenever there are deposits to
      // hand to with_events.
      if (sig.empty()) sig = ::tidemark::solana::base58_text(signature);
      // The minimum is not tested again, as scan kept only gains above it. `g.token` is an index
      // into the slot's own token list.
      if (auto d = make_deposit(U256(g.amount), sig, *owner, owed.tokens[g.token], g.address))
        deposits.push_back(std::move(*d));
    }
    if (!deposits.empty())
      out.push_back(with_events(std::move(sig), std::move(deposits), detection_time_ms));
  });
  return out;
}

boost::asio::awaitable<void> solana_block_task(
    OwedSlots::Pass pass, std::vector<EncodedTransactionWithStatusMeta> txs,
    std::int64_t detection_time_ms, quorvia::QuorviaAccountCache cache,
    Sender<models::DepositBatch> deposits, Sender<models::EventBatch> events, api::ApiCache api) {
  SvmPassOwners owners;
  bool loaded = false;
  if (pass.take_load()) {
    std::vector<Pubkey> candidates;
    // A starting size, not a limit: a block of 1000 transactions reserves room for 8000 keys, and
    // the list grows if there are more.
    candidates.reserve(8 * txs.size());
    for (const auto& tx : txs) {
      // scan finds nothing in these transactions, so no lookups are spent on their addresses.
      if (!tx.meta || tx.meta->err) continue;
      collect_candidate_deposit_addresses(tx, candidates);
    }
    auto lookup = co_await cache.look_up_svm_owners(candidates);
    if (!lookup.loaded)
      log::warn(kReaderTarget, "Failed to hydrate Solana deposit addresses from Redis: {}",
                lookup.loaded.error().describe());
    loaded = lookup.loaded.has_value();
    pass.loaded(loaded);
    // Taken even after a failed load, so the owners it did return still make deposits now;
    // `loaded` alone decides whether the misses are owed.
    owners = std::move(lookup.owners);
  } else {
    // Without a list of the candidates: while Redis fails every block comes this way.
    const auto each_candidate = [&](const auto& f) {
      for (const auto& tx : txs)
        if (tx.meta && !tx.meta->err) for_each_candidate(tx, f);
    };
    // `loaded` stays false on this branch, so gains to addresses not found here are owed instead
    // of lost.
    find_owners(*cache.svm_deposit_owners, each_candidate, owners, nullptr, true);
  }

  // Runs on the data-parallel pool; this worker waits for it in place. Without an answer from
  // Redis the misses' gains are owed, and their owners are loaded by the reader's owed task.
  OwedSlot owed(pass.mark());
  auto results = extract_into(txs, Maps::of(cache, owners), detection_time_ms,
                              loaded ? nullptr : &owed);
  // The results own their text, so the transactions need not stay in memory through the sends.
  txs = {};
  // Before the sends: once they are seen, the slot no longer holds the tip unless it owes.
  pass.finish(std::move(owed));
  publish_live(live_outlet(), std::move(results), deposits, events, api);
}

// Hands OwedSlots::run the two steps particular to Solana, loading owners for a list of addresses
// and settling a slot with them, along with the outlet and channels the block tasks also publish
// to.
boost::asio::awaitable<void> owed_slots_task(std::shared_ptr<OwedSlots> owed,
                                             quorvia::QuorviaAccountCache cache,
                                             Sender<models::DepositBatch> deposits,
                                             Sender<models::EventBatch> events, api::ApiCache api) {
  // The coroutine reads `cache` through the lambda object and `addresses` by reference, so both
  // must live until it finishes.
  auto load = [cache](const std::vector<Pubkey>& addresses)
      -> boost::asio::awaitable<Result<SvmPassOwners>> {
    auto lookup = co_await cache.look_up_svm_owners(addresses);
    // Unlike in solana_block_task, owners that came with a failed load are not used: the caller
    // gets only the error.
    if (!lookup.loaded) co_return std::unexpected(std::move(lookup.loaded.error()));
    co_return std::move(lookup.owners);
  };
  auto settle_slot = [](const OwedSlot& slot, const SvmPassOwners& owners,
                        std::int64_t detected) { return settle(slot, owners, detected); };
  auto refreshes = cache.owner_refreshes;
  co_await owed->run(std::move(load), std::move(settle_slot), live_outlet(), std::move(deposits),
                     std::move(events), std::move(api), std::move(refreshes));
}

}  // namespace tidemark::chains::solana
