// The Solana feed end to end on loopback: the fake Geyser server plays mainnet-sized blocks
// (3,000 entries, one deposit each) back to back over TLS to the reader, whose block tasks load
// owners from a private Redis and whose deposits a publisher posts to a fake relayer.
//
// - `blocks_per_s`: blocks over the time from the first block's send to the relayer request of
//   the last block's deposit (budget: at least 20);
// - `p50_ms`, `p99_ms`: from the server's send of a block to the relayer request of its deposit.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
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
    sol::testing::SolanaSetup setup;
    setup.endpoint = server.endpoint();
    setup.redis_url = redis.url();
    setup.timings.silence_timeout = std::chrono::seconds(30);
    auto h = std::make_unique<sol::testing::SolanaHarness>(setup);
    h->cache().svm_deposit_owners->insert_or_assign(kDeposit, kOwner);
    h->cache().whitelisted_deposit_mints->insert_or_assign(
        std::string(sol::kWrappedSol), test::whitelisted_mint(std::string(sol::kWrappedSol), 0));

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

}  // namespace

BENCHMARK(BM_FeedBlocksToRelayer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
