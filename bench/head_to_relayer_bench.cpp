// One Base-sized block (support/base_block.hpp) through the live path in-process: the fake node
// pushes a head over WebSocket, the Base reader's `listen` fetches the block and its receipts
// over HTTP from the fake node, loads the owners of its candidates from a private Redis,
// extracts, and DepositPublisher posts to a local fake relayer.
//
// Each iteration is one head of a new number (same body, fresh hashes) and times the head's send
// to the arrival of the block's first relayer request (`raw_*`). Then the block request and the
// receipts request are timed alone against the same node with the project's HTTP client
// (`block_rt_us`, `receipts_rt_us`, medians); `p50_us`/`p99_us` are the raw figures minus the two
// medians, the path's own cost (aim: below 2 ms). `vs_floor` is the raw median over the two
// round trips'. `node_connections_per_head` and `redis_mgets_per_head` count what each head
// costs besides. The argument is the log level: 0 WARN, 1 INFO (the service's default, one line
// per head and deposit on standard output: run with --benchmark_out=h2r.txt
// --benchmark_out_format=console >/dev/null).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "infra/eth/eth_types.hpp"
#include "infra/eth/evm_address.hpp"
#include "infra/log.hpp"
#include "support/base_block.hpp"
#include "support/eventually.hpp"
#include "support/fake_eth_node.hpp"
#include "support/fake_http_server.hpp"
#include "support/redis_process.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"

namespace {

using tidemark::bench::percentile;

namespace asio = boost::asio;
using namespace tidemark;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFirstHead = 1000;
constexpr int kWarmHeads = 5;

std::string checksum(const std::string& lower) {
  EvmAddress a{};
  std::memcpy(a.data(), eth::parse_address(lower)->data(), a.size());
  return to_checksum_address(a);
}

// The first hex digits of every hash of block `n` (support/base_block.hpp).
std::string hash_prefix(std::uint64_t n) { return fmt::format("0x{:016x}", n); }

// What the fake node serves, swapped between heads.
struct Served {
  std::mutex mutex;
  std::shared_ptr<const test::BaseSizedBlock> block;
  std::shared_ptr<const test::BaseSizedBlock> get() {
    std::lock_guard lock(mutex);
    return block;
  }
  void set(test::BaseSizedBlock b) {
    auto p = std::make_shared<const test::BaseSizedBlock>(std::move(b));
    std::lock_guard lock(mutex);
    block = std::move(p);
  }
};

// The relayer: stamps the arrival of the first request of the awaited block, counts all.
struct Relayer {
  std::mutex mutex;
  std::condition_variable cv;
  std::string awaited;  // hash prefix of the awaited block
  std::optional<Clock::time_point> first;
  std::size_t received = 0;

  test::HttpReply on_request(const test::HttpRequestRecord& r) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      ++received;
      if (!first && !awaited.empty() && r.body.find(awaited) != std::string::npos) first = now;
    }
    cv.notify_all();
    return test::HttpReply::json(R"({"ok":true})");
  }
  void await(std::uint64_t n) {
    std::lock_guard lock(mutex);
    awaited = hash_prefix(n);
    first.reset();
  }
  std::optional<Clock::time_point> wait_first() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return first.has_value(); });
    return first;
  }
  bool wait_total(std::size_t total, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return received >= total; });
  }
  std::size_t total() {
    std::lock_guard lock(mutex);
    return received;
  }
};

double elapsed_us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void BM_HeadToRelayer(benchmark::State& state) {
  log::set_filter(state.range(0) ? "info" : "warn");
  test::RedisProcess redis;
  test::BaseBlockMaker maker;
  Served served;
  served.set(maker.make(kFirstHead));

  test::FakeEthHttpNode node;
  node.on("eth_blockNumber",
          [](const std::string&) { return test::FakeEthHttpNode::result(R"("0x3e8")"); });
  node.on("eth_getBlockByNumber",
          [&](const std::string&) { return test::HttpReply::json(served.get()->block_reply); });
  node.on("eth_getBlockReceipts",
          [&](const std::string&) { return test::HttpReply::json(served.get()->receipts_reply); });
  test::FakeEthWsNode ws(test::FakeEthWsNode::AfterSubscribe::PushHeads);
  Relayer relayer;
  test::FakeHttpServer relayer_server(
      [&](const test::HttpRequestRecord& r) { return relayer.on_request(r); });

  chains::evm::testing::ReaderSetup setup;
  setup.rpc_url = node.url();
  setup.ws_url = ws.url();
  setup.redis_url = redis.url();
  setup.timings = {};  // the service's: no reconnection between heads
  auto h = std::make_unique<chains::evm::testing::ReaderHarness>(setup, 1);
  std::uint8_t key = 1;
  for (const auto& a : maker.deposit_addresses()) h->add_owner(checksum(a), key++);
  for (int i = 0; i < 5; ++i) h->whitelist(checksum(maker.tokens()[i]), 1);

  auto publisher = tidemark::quorvia::DepositPublisher::create(
      h->io.get_executor(), h->deposit_sink.take_receiver(), "http://ledger.invalid",
      relayer_server.url(""));
  auto published = asio::co_spawn(
      h->io, tidemark::quorvia::DepositPublisher::start_deposits_receiver_channel(std::move(publisher)),
      asio::use_future);
  h->start_listen();
  if (!test::eventually([&] { return ws.subscriptions() >= 1; })) {
    state.SkipWithError("the reader did not subscribe");
    return;
  }

  // Made and dropped while the reader's context lives.
  std::optional<http::Client> client(std::in_place, h->io.get_executor());
  const auto round_trip = [&](std::string body) {
    return asio::co_spawn(
               h->io,
               [&, body = std::move(body)]() -> asio::awaitable<double> {
                 http::Request request;
                 request.method = "POST";
                 request.url = node.url();
                 request.headers = {{"content-type", "application/json"}};
                 request.body = body;
                 const auto start = Clock::now();
                 auto response = co_await client->send(std::move(request));
                 const auto end = Clock::now();
                 if (!response || response->body.size() < 1000) co_return -1.0;
                 co_return elapsed_us(start, end);
               },
               asio::use_future)
        .get();
  };

  // Warm-up heads: connections, the owner misses' first Redis load, and the number of
  // relayer requests one block makes.
  std::uint64_t n = kFirstHead;
  std::size_t per_block = 0;
  for (int i = 0; i < kWarmHeads; ++i, ++n) {
    served.set(maker.make(n));
    const auto before = relayer.total();
    relayer.await(n);
    ws.push_head(n);
    if (!relayer.wait_first()) {
      state.SkipWithError("no relayer request for a warm-up head");
      return;
    }
    relayer.wait_total(before + 1000000, std::chrono::milliseconds(300));
    per_block = relayer.total() - before;
  }

  std::vector<double> raw, block_rt, receipts_rt;
  // Connections opened to the node per head; the round trips' client keeps one of its own.
  const auto connections_before = node.server().connection_count();
  // The block's candidates not known as owners are asked of Redis at every head.
  const auto mgets_before = redis.calls("mget");
  std::size_t heads = 0;
  for (auto _ : state) {
    served.set(maker.make(n));
    const auto before = relayer.total();
    relayer.await(n);
    const auto sent = Clock::now();
    ws.push_head(n);
    const auto first = relayer.wait_first();
    if (!first) {
      state.SkipWithError("no relayer request for a head");
      break;
    }
    raw.push_back(elapsed_us(sent, *first));
    ++heads;
    state.SetIterationTime(raw.back() / 1e6);
    if (!relayer.wait_total(before + per_block, std::chrono::seconds(10))) {
      state.SkipWithError("a block's deposits did not all reach the relayer");
      break;
    }
    block_rt.push_back(round_trip(fmt::format(
        R"({{"id":1,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["{}",true]}})",
        eth::to_quantity(n))));
    receipts_rt.push_back(round_trip(chains::evm::block_receipts_request(n)));
    if (block_rt.back() < 0 || receipts_rt.back() < 0) {
      state.SkipWithError("a round trip failed");
      break;
    }
    ++n;
  }
  if (!raw.empty() && !block_rt.empty()) {
    const double trips = percentile(block_rt, 0.5) + percentile(receipts_rt, 0.5);
    state.counters["p50_us"] = percentile(raw, 0.5) - trips;
    state.counters["p99_us"] = percentile(raw, 0.99) - trips;
    state.counters["raw_p50_us"] = percentile(raw, 0.5);
    state.counters["raw_p99_us"] = percentile(raw, 0.99);
    state.counters["block_rt_us"] = percentile(block_rt, 0.5);
    state.counters["receipts_rt_us"] = percentile(receipts_rt, 0.5);
    state.counters["vs_floor"] = percentile(raw, 0.5) / trips;
    state.counters["requests_per_block"] = static_cast<double>(per_block);
    state.counters["node_connections_per_head"] =
        static_cast<double>(node.server().connection_count() - connections_before - 1) /
        static_cast<double>(heads);
    state.counters["redis_mgets_per_head"] =
        static_cast<double>(redis.calls("mget") - mgets_before) / static_cast<double>(heads);

  }
  h->stop();
  client.reset();
  h.reset();
  log::set_filter("info");
}
BENCHMARK(BM_HeadToRelayer)
    ->ArgName("info")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
