// The Solana feed end to end on loopback: the fake Geyser server plays mainnet-sized blocks
// (3,000 entries, one deposit each) back to back over TLS to the reader, whose block tasks load
// owners from a private Redis and whose deposits a publisher posts to a fake relayer.
//
// - `blocks_per_s`: blocks over the time from the first block's send to the relayer request of
//   the last block's deposit (budget: at least 20);
// - `p50_ms`, `p99_ms`: from the server's send of a block to the relayer request of its deposit.
//
// BM_FeedThroughARedisStop: the reader's resident memory while Redis goes away and comes back.
// Blocks of 2,000 entries come 2.5 a second, each with one deposit to a cached owner and, on a
// third of its transactions, lamport and token rises to addresses Redis does not know, of
// whitelisted tokens above their minimum: with Redis away, all of these are owed. Redis is up for
// the first argument's seconds, stopped for the second's and up again for the third's.
// - `peak_up_mib`: the highest resident size while Redis is up (after the first block);
// - `peak_stop_mib`: the highest from the stop to the end, the recovery included;
// - `growth_mib`: the second less the first (budget: at most 128);
// - `dropped`: ERROR lines of owed misses dropped at the cap (at most one a minute, each counting
//   the blocks dropped since the last); `first_drop_s`, `last_drop_s`: when the first and the
//   last came, after the stop;
// - `capped_mib`, `capped_end_mib`: the median resident size over the 30 s after the first drop
//   and over the 30 s before Redis comes back; `flat_mib`: the second less the first.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bench_stats.hpp"
#include "infra/async/spawn.hpp"
#include "infra/codec/codec.hpp"
#include "infra/log.hpp"
#include "ledger/pubkey.hpp"
#include "support/fake_geyser.hpp"
#include "support/fake_http_server.hpp"
#include "support/geyser_blocks.hpp"
#include "support/minter_records.hpp"
#include "support/redis_process.hpp"
#include "tidemark/chains/solana/extraction.hpp"
#include "tidemark/chains/solana/reader_fixture.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"

namespace {

using tidemark::bench::percentile;

using namespace tidemark;
namespace sol = tidemark::chains::solana;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 3000;
constexpr int kBlocks = 60;

const ::quorvia::Pubkey kDeposit = test::key_filled(0xd1);
const ::quorvia::Pubkey kOwner = test::key_filled(0x01);

// Block `n`: two thirds vote-like entries, the rest transfers with token balances and logs, and
// one SOL payment to the deposit address whose signature starts with n.
std::string block_bytes(std::uint32_t n) {
  std::mt19937_64 rng(n);
  auto txs = test::mainnet_like_entries(rng, kEntries - 1, {});
  auto deposit = test::sol_transfer(0, test::random_key(rng), kDeposit, 5'000'000);
  for (auto& b : deposit.signature) b = static_cast<std::uint8_t>(rng());
  std::memcpy(deposit.signature.data(), &n, sizeof n);
  txs.insert(txs.begin() + kEntries / 2, std::move(deposit));
  return test::block_update(300'000'000 + n, txs).SerializeAsString();
}

// The block number in a relayer body: the first four bytes of its transaction's signature.
std::optional<std::uint32_t> block_of(const std::string& body) {
  const std::string key = "\"transactionHash\":\"";
  auto at = body.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  auto end = body.find('"', at);
  auto bytes = codec::base58_decode(std::string_view(body).substr(at, end - at));
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::uint32_t n;
  std::memcpy(&n, bytes->data(), sizeof n);
  return n;
}

// A reader of the server's stream, with the deposit address's owner cached and wrapped SOL
// whitelisted above `sol_minimum`.
std::unique_ptr<sol::testing::SolanaHarness> feed_harness(const test::FakeGeyser& server,
                                                          const std::string& redis_url,
                                                          std::uint64_t sol_minimum) {
  sol::testing::SolanaSetup setup;
  setup.endpoint = server.endpoint();
  setup.redis_url = redis_url;
  setup.timings.silence_timeout = std::chrono::seconds(30);
  auto h = std::make_unique<sol::testing::SolanaHarness>(setup);
  h->cache().svm_deposit_owners->insert_or_assign(kDeposit, kOwner);
  h->cache().whitelisted_deposit_mints->insert_or_assign(
      std::string(sol::kWrappedSol),
      test::whitelisted_mint(std::string(sol::kWrappedSol), sol_minimum));
  return h;
}

void BM_FeedBlocksToRelayer(benchmark::State& state) {
  log::set_filter("error");
  std::vector<std::string> blocks;
  for (std::uint32_t n = 0; n < kBlocks; ++n) blocks.push_back(block_bytes(n));
  test::RedisProcess redis;

  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> relayed;
  test::FakeHttpServer relayer([&](const test::HttpRequestRecord& r) {
    const auto at = Clock::now();
    if (auto n = block_of(r.body)) {
      std::lock_guard lock(mutex);
      relayed.emplace(*n, at);
    }
    return test::HttpReply::json(R"({"ok":true})");
  });

  std::vector<double> latencies;
  double total_s = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      relayed.clear();
    }
    test::FakeGeyser server;
    std::vector<test::FakeGeyser::Step> steps;
    for (const auto& b : blocks) steps.push_back(test::FakeGeyser::Step::raw(b));
    auto h = feed_harness(server, redis.url(), 0);

    boost::asio::io_context publisher_io;
    auto work = boost::asio::make_work_guard(publisher_io);
    spawn(publisher_io.get_executor(),
          tidemark::quorvia::DepositPublisher::start_deposits_receiver_channel(
              tidemark::quorvia::DepositPublisher::create(
                  publisher_io.get_executor(), h->take_deposits(), "http://ledger.invalid",
                  relayer.url(""))));
    std::thread publisher_thread([&] { publisher_io.run(); });

    server.script(std::move(steps));
    h->start_listen();
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (relayed.size() == kBlocks) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto sends = server.send_times();
    {
      std::lock_guard lock(mutex);
      for (std::uint32_t n = 0; n < kBlocks; ++n)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(relayed[n] - sends[n]).count());
      total_s += std::chrono::duration<double>(relayed[kBlocks - 1] - sends[0]).count();
    }
    h->stop();
    publisher_io.stop();
    publisher_thread.join();
    h.reset();
  }
  state.counters["blocks_per_s"] = kBlocks * static_cast<double>(state.iterations()) / total_s;
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["block_bytes"] = static_cast<double>(blocks.front().size());
  log::set_filter("info");
}

// The resident size of this process, sampled every 20 ms.
class RssSampler {
 public:
  RssSampler() : thread_([this] { run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  // The highest sample from `from` to `to`, in MiB.
  double peak_mib(Clock::time_point from, Clock::time_point to = Clock::time_point::max()) const {
    std::lock_guard lock(mutex_);
    std::size_t peak = 0;
    for (const auto& [at, bytes] : samples_)
      if (at >= from && at <= to) peak = std::max(peak, bytes);
    return static_cast<double>(peak) / (1 << 20);
  }
  double median_mib(Clock::time_point from, Clock::time_point to) const {
    std::vector<double> in;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [at, bytes] : samples_)
        if (at >= from && at <= to) in.push_back(static_cast<double>(bytes) / (1 << 20));
    }
    return in.empty() ? 0 : tidemark::bench::median(std::move(in));
  }

 private:
  static std::size_t rss() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        samples_.emplace_back(Clock::now(), rss());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::size_t>> samples_;
  std::thread thread_;
};

// Block `n` of the stop benchmark: its own random keys, so that every block owes new addresses.
std::string owing_block_bytes(std::uint32_t n) {
  std::mt19937_64 rng(1'000'000 + n);
  auto txs = test::mainnet_like_entries(rng, 1999, {});
  auto deposit = test::sol_transfer(0, test::random_key(rng), kDeposit, 5'000'000);
  for (auto& b : deposit.signature) b = static_cast<std::uint8_t>(rng());
  txs.insert(txs.begin(), std::move(deposit));
  return test::block_update(400'000'000 + n, txs).SerializeAsString();
}

void BM_FeedThroughARedisStop(benchmark::State& state) {
  const auto up = std::chrono::seconds(state.range(0));
  const auto down = std::chrono::seconds(state.range(1));
  const auto after = std::chrono::seconds(state.range(2));
  constexpr auto kEvery = std::chrono::milliseconds(400);
  log::set_filter("error");
  std::mutex mutex;
  std::optional<Clock::time_point> first_drop, last_drop;
  std::size_t dropped = 0;
  log::set_observer([&](log::Level, std::string_view, std::string_view message) {
    if (!message.starts_with("Dropped the owed deposit address misses")) return;
    std::lock_guard lock(mutex);
    ++dropped;
    last_drop = Clock::now();
    if (!first_drop) first_drop = last_drop;
  });
  test::RedisProcess redis(test::RedisProcess::Data::KeptAcrossRestarts);
  for (auto _ : state) {
    RssSampler rss;
    test::FakeGeyser server;
    auto h = feed_harness(server, redis.url(), 1000);
    h->cache().whitelisted_deposit_mints->insert_or_assign(
        test::kUsdcMint, test::whitelisted_mint(test::kUsdcMint, 100));
    h->start_listen();
    server.wait_for_requests(1);

    const auto start = Clock::now();
    const auto stop_at = start + up;
    const auto back_at = stop_at + down;
    const auto end = back_at + after;
    bool stopped = false, restarted = false;
    std::size_t deposits = 0;
    std::uint32_t n = 0;
    for (auto next = start; next < end; next += kEvery) {
      auto bytes = owing_block_bytes(n++);
      std::this_thread::sleep_until(next);
      if (!stopped && next >= stop_at) {
        redis.stop();
        stopped = true;
      }
      if (!restarted && next >= back_at) {
        redis.start();
        restarted = true;
      }
      server.play(test::FakeGeyser::Step::raw(std::move(bytes)));
      deposits += h->deposits().size();
    }
    h->stop();
    h.reset();
    std::lock_guard lock(mutex);
    state.counters["blocks"] = n;
    state.counters["deposit_batches"] = static_cast<double>(deposits);
    state.counters["peak_up_mib"] = rss.peak_mib(start + kEvery, stop_at);
    state.counters["peak_stop_mib"] = rss.peak_mib(stop_at, end);
    state.counters["growth_mib"] =
        rss.peak_mib(stop_at, end) - rss.peak_mib(start + kEvery, stop_at);
    state.counters["dropped"] = static_cast<double>(dropped);
    if (first_drop) {
      state.counters["first_drop_s"] = std::chrono::duration<double>(*first_drop - stop_at).count();
      state.counters["last_drop_s"] = std::chrono::duration<double>(*last_drop - stop_at).count();
      const auto window = std::chrono::seconds(30);
      const double capped = rss.median_mib(*first_drop, *first_drop + window);
      const double capped_end = rss.median_mib(back_at - window, back_at);
      state.counters["capped_mib"] = capped;
      state.counters["capped_end_mib"] = capped_end;
      state.counters["flat_mib"] = capped_end - capped;
    }
  }
  log::set_observer(nullptr);
  log::set_filter("info");
}

}  // namespace

BENCHMARK(BM_FeedBlocksToRelayer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedThroughARedisStop)
    ->Args({60, 200, 70})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
