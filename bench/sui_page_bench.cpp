// A page of 1,000 Sui transaction blocks with every option shown (2-10 KB of JSON each; 5% pay a
// deposit address), against 100,000 known deposit addresses:
//
// - BM_SimdjsonParse: the floor, a bare simdjson parse of the page's bytes;
// - BM_PageReadCandidatesTransform: the feed's work on the page: reading it into the slim
//   records, the candidate addresses of the page with their owners' lookups in the cache, and
//   `transform` of every transaction.
//   `vs_floor` is the median of its time over the median of the floor's, the two timed in turn in
//   each iteration so that both see the same state of the machine (budget: 1.5); the argument
//   is the size of the data-parallel pool (0: all cores);
// - BM_FeedThroughput: the whole feed (HTTP paging, reading, owner loads from a private Redis,
//   extraction, delivery) over 20,000 transactions of a fake node that caps pages at 1,000, from
//   the start of listen until the node is asked for the page after the last one. `tx_per_s`.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "infra/log.hpp"
#include "support/fake_sui_node.hpp"
#include "support/redis_process.hpp"
#include "support/sui_json.hpp"
#include "tidemark/chains/minter_fixtures.hpp"
#include "tidemark/chains/sui/extraction.hpp"
#include "tidemark/chains/sui/page.hpp"
#include "tidemark/chains/sui/reader_fixture.hpp"

namespace {

using tidemark::bench::seconds_since;
using tidemark::bench::median;

using namespace tidemark;
namespace sui = tidemark::chains::sui;

constexpr int kPageTxs = 1000;
constexpr int kOwners = 100000;
constexpr int kFeedTxs = 20000;
constexpr std::size_t kNodePage = 1000;

const std::string kSui = "0x2::sui::SUI";
const std::string kUsdc =
    "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";

// `count` transaction texts, the n-th with digest sui_digest(n): the sender pays gas in SUI, one
// to three others receive coins, every 20th pays a deposit address as well.
std::vector<std::string> make_transactions(int count,
                                           const std::vector<std::string>& deposit_addresses) {
  std::mt19937_64 rng(11);
  const std::string lp = test::sui_address(77) + "::pool::LP<0x2::sui::SUI, " + kUsdc + ">";
  const std::vector<std::string> coins = {kSui, kUsdc, lp, test::sui_address(78) + "::x::X"};
  std::vector<std::string> out;
  for (int t = 0; t < count; ++t) {
    const auto n = static_cast<std::uint64_t>(t);
    std::vector<test::SuiChange> changes = {
        {test::address_owner(test::sui_address(900000 + n)), kSui, "-1747880"}};
    const int recipients = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < recipients; ++r)
      changes.push_back({test::address_owner(test::sui_address(rng() % 1000000)),
                         coins[rng() % coins.size()], std::to_string(1000 + rng() % 100000)});
    if (t % 20 == 0)
      changes.push_back({test::address_owner(deposit_addresses[rng() % deposit_addresses.size()]),
                         coins[rng() % 2], std::to_string(1000 + rng() % 100000)});
    out.push_back(test::sui_tx_json({.digest = test::sui_digest(n),
                                     .checkpoint = 1000 + n / 50,
                                     .balance_changes = std::move(changes),
                                     .extra = static_cast<int>(rng() % 7)}));
  }
  return out;
}

struct World {
  std::vector<std::string> deposit_addresses;
  std::string page;  // the JSON-RPC reply of kPageTxs transactions
  sui::OwnerMap owners;
  chains::WhitelistMap whitelist;
  chains::UnifiedMintMaps unified;

  World() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < kOwners; ++i) {
      auto address = test::sui_address(5000000 + static_cast<std::uint64_t>(i));
      std::array<std::uint8_t, 32> k;
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      owners.insert_or_assign(address, ::quorvia::Pubkey(k));
      if (i < 100) deposit_addresses.push_back(address);
    }
    chains::testing::add_whitelisted(whitelist, "0x" + std::string(63, '0') + "2::sui::SUI", 10);
    chains::testing::add_whitelisted(whitelist, kUsdc, 10);
    page = test::sui_page_reply(make_transactions(kPageTxs, deposit_addresses),
                                test::sui_digest(kPageTxs - 1), true);
    page.reserve(page.size() + simdjson::SIMDJSON_PADDING);
  }

  struct Work {
    double read = 0, candidates = 0, transform = 0;  // seconds
    std::size_t found = 0;                           // transactions with deposits
  };

  // Reading, the page's candidates and the extraction.
  Work feed_work() const {
    Work out;
    auto start = std::chrono::steady_clock::now();
    auto read = sui::read_transaction_page(page);
    if (!read) throw std::runtime_error(read.error().describe());
    std::vector<const tidemark::sui::SuiTransaction*> txs;
    txs.reserve(read->data.size());
    for (const auto& tx : read->data) txs.push_back(&tx);
    auto mark = std::chrono::steady_clock::now();
    out.read = std::chrono::duration<double>(mark - start).count();
    start = mark;
    // The pass's lookups in the cache: its owners, and the misses it would ask Redis for.
    tidemark::SuiPassOwners pass;
    auto misses = tidemark::find_owners(owners, sui::collect_candidate_addresses(txs), pass, true);
    benchmark::DoNotOptimize(misses);
    mark = std::chrono::steady_clock::now();
    out.candidates = std::chrono::duration<double>(mark - start).count();
    start = mark;
    out.found = sui::extract_transactions(pass, whitelist, unified, txs, 1).size();
    out.transform = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }
};

const World& world() {
  static World w;
  return w;
}

void parse_floor(simdjson::dom::parser& parser) {
  simdjson::dom::element doc;
  auto err = parser.parse(world().page).get(doc);
  benchmark::DoNotOptimize(err);
  benchmark::DoNotOptimize(doc);
}

void BM_SimdjsonParse(benchmark::State& state) {
  world();
  simdjson::dom::parser parser;
  for (auto _ : state) parse_floor(parser);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(world().page.size()));
  state.counters["page_bytes"] = static_cast<double>(world().page.size());
}

// Each iteration times a floor parse and then the feed's work, so that both see the same state
// of the machine; the reported time is the feed's work alone.
void BM_PageReadCandidatesTransform(benchmark::State& state) {
  const auto& w = world();
  std::unique_ptr<tbb::global_control> limit;
  if (state.range(0) > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  parse_floor(parser);
  benchmark::DoNotOptimize(w.feed_work().found);  // memoised derivations, thread parsers warm
  std::vector<double> floor, work, read, candidates, transform;
  std::size_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    parse_floor(parser);
    floor.push_back(seconds_since(start));
    const auto done = w.feed_work();
    work.push_back(done.read + done.candidates + done.transform);
    read.push_back(done.read);
    candidates.push_back(done.candidates);
    transform.push_back(done.transform);
    found = done.found;
    state.SetIterationTime(work.back());
  }
  state.counters["vs_floor"] = median(work) / median(floor);
  state.counters["floor_ms"] = median(floor) * 1e3;
  state.counters["read_ms"] = median(read) * 1e3;
  state.counters["candidates_ms"] = median(candidates) * 1e3;
  state.counters["transform_ms"] = median(transform) * 1e3;
  state.counters["txs_with_deposits"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kPageTxs);
}

void BM_FeedThroughput(benchmark::State& state) {
  const auto& w = world();
  log::set_filter("error");
  test::RedisProcess redis;
  test::FakeSuiNode node(kNodePage);
  auto txs = make_transactions(kFeedTxs, w.deposit_addresses);
  for (int t = 0; t < kFeedTxs; ++t)
    node.append(test::sui_digest(static_cast<std::uint64_t>(t)), std::move(txs[t]));
  const std::string last = test::sui_digest(kFeedTxs - 1);
  // The query after the last page, among those from `from` on.
  const auto done = [&](std::size_t from) {
    auto q = node.queries();
    for (std::size_t i = from; i < q.size(); ++i)
      if (q[i].cursor == last) return true;
    return false;
  };
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The start query fails: the feed reads from the oldest transaction.
    node.push_reply(test::FakeEthHttpNode::rpc_error(-32000, "no start"));
    chains::sui::testing::SuiSetup setup;
    setup.rpc_url = node.rpc_url();
    setup.ws_url = node.ws_url();
    setup.redis_url = redis.url();
    setup.timings.idle_pause = std::chrono::milliseconds(1);  // after the last page
    auto h = std::make_unique<chains::sui::testing::SuiHarness>(setup);
    w.owners.for_each([&](const std::string& a, const ::quorvia::Pubkey& o) { h->own(a, o); });
    h->whitelist("0x" + std::string(63, '0') + "2::sui::SUI", 10);
    h->whitelist(kUsdc, 10);
    const auto before = node.queries().size();
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    h->start_listen();
    while (!done(before)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.counters["tx_per_s"] = kFeedTxs * static_cast<double>(state.iterations()) / total;
  state.counters["deposits_per_round"] = kFeedTxs / 20.0;
  log::set_filter("info");
}

BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageReadCandidatesTransform)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
