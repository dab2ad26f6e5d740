#include "tidemark/chains/sui/sui_reader.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/log.hpp"
#include "infra/sui/client.hpp"
#include "tidemark/chains/live_results.hpp"
#include "tidemark/chains/reader_handles.hpp"
#include "tidemark/chains/sui/extraction.hpp"
#include "tidemark/chains/sui/page.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains::sui {

namespace asio = boost::asio;
using tidemark::sui::SuiClient;
using tidemark::sui::SuiTransaction;
using tidemark::sui::TransactionBlockResponseQuery;
using tidemark::sui::TransactionDigest;
using tidemark::sui::TransactionPage;

struct SuiReader::State : ReaderHandles {
  SuiTimings timings;
  std::shared_ptr<OwedPages> owed;
};

namespace {

constexpr std::uint16_t kChain16 = kSuiChainId;

// Everything of every transaction: the feed hands whole transactions to the extraction.
TransactionBlockResponseQuery full_query() {
  tidemark::sui::TransactionBlockResponseOptions o;
  o.show_input = true;
  o.show_raw_input = false;
  o.show_effects = true;
  o.show_events = true;
  o.show_object_changes = true;
  o.show_balance_changes = true;
  o.show_raw_effects = false;
  return TransactionBlockResponseQuery{o};
}

asio::awaitable<Result<TransactionPage>> query_page(const SuiClient& client,
                                                    const TransactionBlockResponseQuery& query,
                                                    const std::optional<TransactionDigest>& cursor,
                                                    std::uint64_t limit, bool descending) {
  auto body = co_await client.query_transaction_blocks(query, cursor, limit, descending);
  if (!body) co_return std::unexpected(std::move(body.error()));
  body->reserve(body->size() + kReadPadding);
  co_return read_transaction_page(*body);
}

// No stored cursor when the row cannot be read or holds none; a stored text that is not a
// digest is the one error that ends listen.
asio::awaitable<Result<std::optional<TransactionDigest>>> stored_cursor(const SuiReader::State& s) {
  auto tip = co_await db::fetch_chain_tip(s.db, kSuiChainId, s.config.quorvia_network_name);
  // The statement changes the row only for a greater height: a write of this one or below would
  // store nothing.
  if (tip) s.last_tip_write->stored(tip->height);
  if (!tip || !tip->sui_cursor || tip->sui_cursor->empty())
    co_return std::optional<TransactionDigest>{};
  auto hash = api::parse_sui_tx_digest(*tip->sui_cursor);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  TransactionDigest digest;
  std::ranges::copy(hash->bytes(), digest.bytes.begin());
  co_return std::optional<TransactionDigest>(digest);
}

asio::awaitable<SuiClient> build_client(const SuiReader::State& s) {
  for (;;) {
    auto client = co_await SuiClient::build(s.chain_config.rpc_url, s.chain_config.ws_url,
                                            s.timings.request_timeout, s.timings.connect_timeout);
    if (client) co_return std::move(*client);
    log::error(kTarget, "Failed to create sui rpc client: {}", client.error().describe());
    co_await pause(s.timings.retry_pause);
  }
}

// The page's checkpoint scan and its new transactions, in checkpoint order.
std::vector<const SuiTransaction*> scan_page(const SuiReader::State& s, const TransactionPage& page,
                                             ExpiringSet& seen, std::uint64_t& highest) {
  std::vector<const SuiTransaction*> fresh;
  fresh.reserve(page.data.size());
  for (const auto& tx : page.data) {
    const std::uint64_t checkpoint = tx.checkpoint.value_or(0);
    if (checkpoint > highest) {
      log::info(kTarget, "SUI: At block: {}", checkpoint);
      s.api.blocks().insert(api::block_key(kChain16, checkpoint));
      highest = checkpoint;
    }
    if (seen.insert(fmt::format("{}-{}", checkpoint, tx.digest_text))) fresh.push_back(&tx);
  }
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto* a, const auto* b) {
    return a->checkpoint.value_or(0) < b->checkpoint.value_or(0);
  });
  return fresh;
}

LiveOutlet live_outlet() {
  return {kTarget, kChain16,
          fmt::format("{}/txblock/", models::explorer_base(kSuiChainId).value_or("")),
          &api::parse_sui_tx_digest};
}

// Owner loading, extraction and delivery of the page's new transactions, as its pass: the owners
// of its candidates are looked up once (the misses asked of Redis) and decide the whole page.
// When Redis fails the owner load, or the reader already owes misses, the deposits of cached
// owners go at once and the gains to the misses join the owed misses, whose owners the owed task
// loads. What it sent carries tickets of `delivery`.
asio::awaitable<void> handle_new(const SuiReader::State& s,
                                 const std::vector<const SuiTransaction*>& fresh,
                                 OwedPage::Mark before, const models::DeliveryWatch& delivery) {
  auto pass = s.owed->enter(std::move(before));
  const bool ask_redis = pass.take_load();
  auto lookup = co_await s.cache.look_up_sui_owners(collect_candidate_addresses(fresh), ask_redis);
  bool loaded = false;
  if (ask_redis) {
    if (!lookup.loaded)
      log::warn(kTarget, "Failed to hydrate Sui deposit addresses from Redis: {}",
                lookup.loaded.error().describe());
    loaded = lookup.loaded.has_value();
    pass.loaded(loaded);
  }
  OwedPage owed(pass.mark());
  // Runs on the data-parallel pool; this worker waits for it in place.
  auto results = extract_transactions(lookup.owners, *s.cache.whitelisted_deposit_mints,
                                      *s.cache.unified_mint_maps, fresh, helpers::now_ms(),
                                      loaded ? nullptr : &owed);
  pass.finish(std::move(owed));
  publish_live(live_outlet(), std::move(results), s.deposits, s.events, s.api, nullptr, &delivery);
}

asio::awaitable<void> owed_pages_task(std::shared_ptr<const SuiReader::State> state) {
  const auto& s = *state;
  auto load = [&s](const std::vector<tidemark::sui::SuiAddress>& addresses)
      -> asio::awaitable<Result<SuiPassOwners>> {
    auto lookup = co_await s.cache.look_up_sui_owners(addresses);
    if (!lookup.loaded) co_return std::unexpected(std::move(lookup.loaded.error()));
    co_return std::move(lookup.owners);
  };
  auto settle_page = [&s](const OwedPage& page, const SuiPassOwners& owners,
                          std::int64_t detected) {
    return settle(page, owners, *s.cache.whitelisted_deposit_mints, *s.cache.unified_mint_maps,
                  detected);
  };
  co_await s.owed->run(std::move(load), std::move(settle_page), live_outlet(), s.deposits, s.events,
                       s.api, s.cache.owner_refreshes);
}

// The pages read whose deposits and events may still be on their way, oldest first: the stored
// cursor passes a page only once what it and every page before it sent is out. A page of which
// something was dropped holds it for the rest of the run, so that the next start reads it again.
class PagesOut {
 public:
  struct Page {
    OwedPage::Mark before;  // where the feed stood before it
    std::uint64_t highest;  // and after it
    std::optional<TransactionDigest> cursor;
    std::shared_ptr<std::atomic<int>> state;
  };
  enum : int { kOnItsWay, kOut, kDropped };

  void add(OwedPage::Mark before, std::uint64_t highest, std::optional<TransactionDigest> cursor,
           models::DeliveryWatch delivery) {
    // A page that sent nothing is out: behind one out already, that one's write becomes its,
    // which bounds the pages a relayer outage leaves waiting.
    if (!delivery.issued() && !pages_.empty() && pages_.back().state->load() == kOut) {
      pages_.back().highest = highest;
      pages_.back().cursor = std::move(cursor);
      return;
    }
    auto state = std::make_shared<std::atomic<int>>(kOnItsWay);
    delivery.then([state](bool out) { state->store(out ? kOut : kDropped); });
    pages_.push_back(Page{std::move(before), highest, std::move(cursor), std::move(state)});
  }
  // The oldest page, once it is out (or something of it was dropped).
  std::optional<Page> take() {
    if (pages_.empty() || pages_.front().state->load() == kOnItsWay) return std::nullopt;
    auto page = std::move(pages_.front());
    pages_.pop_front();
    if (page.state->load() == kDropped && !held_) {
      held_ = page.before;
      log::error(kTarget,
                 "Deposits or checkpoint events of the page after digest {} were dropped before "
                 "they went out: the stored cursor stays before that page, so the next start "
                 "reads it again",
                 page.before.cursor ? tidemark::sui::digest_text(*page.before.cursor)
                                    : std::string("<none>"));
    }
    return page;
  }
  const std::optional<OwedPage::Mark>& held() const { return held_; }

 private:
  std::deque<Page> pages_;
  std::optional<OwedPage::Mark> held_;
};

// The throttled chain-tip write after a page. While pages owe misses the stored cursor stays
// before the first of them, so that a restart reads it again; so it does before a page of which
// something was dropped (`held`).
asio::awaitable<void> store_tip(const SuiReader::State& s, std::uint64_t highest,
                                std::optional<TransactionDigest> cursor,
                                const std::optional<OwedPage::Mark>& held) {
  auto owing = s.owed->lowest_mark();
  if (held && (!owing || *held < *owing)) owing = held;
  if (owing) {
    highest = owing->height;
    cursor = owing->cursor;
  }
  if (!cursor) co_return;
  co_await maybe_update_sui_chain_tip(s.timings.tip_interval, s.config.checkpoint_writes_enabled,
                                      s.last_tip_write, s.db, s.config.quorvia_network_name,
                                      kSuiChainId, static_cast<std::int64_t>(highest),
                                      cursor->bytes);
}

void start_owed_task(const asio::any_io_executor& executor,
                     std::shared_ptr<const SuiReader::State> state) {
  spawn(asio::make_strand(executor), owed_pages_task(std::move(state)), kTarget);
}

}  // namespace

SuiReader::SuiReader(config::VerifierConfig config, ChainConfig chain_config,
                     quorvia::QuorviaAccountCache cache, Sender<models::DepositBatch> deposits,
                     db::Database db, Sender<models::EventBatch> events, api::ApiCache api,
                     SuiTimings timings)
    : state_(std::make_shared<State>(
          State{{std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
                 std::move(db), std::move(events), std::move(api), make_last_tip_write()},
                timings,
                std::make_shared<OwedPages>(kTarget, timings.owed)})) {}

void SuiReader::report_at_shutdown() const { state_->owed->report_at_shutdown(); }

asio::awaitable<Result<void>> SuiReader::listen() {
  auto state = state_;
  const auto& s = *state;

  auto stored = co_await stored_cursor(s);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  start_owed_task(co_await asio::this_coro::executor, state);
  std::optional<TransactionDigest> cursor = *stored;
  std::uint64_t highest = 0;
  const auto query = full_query();
  ExpiringSet seen(s.timings.seen_ttl, s.timings.seen_clock);
  PagesOut out;
  const SuiClient client = co_await build_client(s);
  std::uint64_t pages = 0;

  if (!cursor) {
    // Start after the newest transaction; without one, at the oldest the node serves.
    auto newest = co_await query_page(client, query, std::nullopt, 1, true);
    if (newest && !newest->data.empty()) {
      cursor = newest->data.front().digest;
      highest = newest->data.front().checkpoint.value_or(0);
    }
  }

  for (;;) {
    log::info(kTarget, "SUI: Querying {} txns starting from digest: {}", kPageLimit,
              cursor ? tidemark::sui::digest_text(*cursor) : std::string("<none>"));
    auto page = co_await query_page(client, query, cursor, kPageLimit, false);
    if (!page) {
      log::warn(kTarget, "Failed to query transactions: {}", page.error().describe());
      co_await pause(s.timings.retry_pause);
      continue;
    }
    const OwedPage::Mark before{pages++, highest, cursor};
    auto fresh = scan_page(s, *page, seen, highest);
    models::DeliveryWatch delivery;
    co_await handle_new(s, fresh, before, delivery);
    if (page->next_cursor) cursor = page->next_cursor;
    // Each page's write comes, in page order, once what it sent is out; the feed goes on
    // meanwhile.
    out.add(before, highest, cursor, std::move(delivery));
    while (auto done = out.take()) co_await store_tip(s, done->highest, done->cursor, out.held());
    if (!page->has_next_page) {
      log::info(kTarget, "SUI: No new txns, waiting 500ms...");
      co_await pause(s.timings.idle_pause);
    }
  }
}

}  // namespace tidemark::chains::sui
