// One owner refresh of the account cache against a real Redis (TIDEMARK_TEST_REDIS_URL, or a
// redis-server on 127.0.0.1:6379) holding N EVM deposit addresses: SMEMBERS, MGET, parsing, the
// EIP-55 keys and the sync into the shared map. The ledger and Zelkor steps are not included.
// Each iteration first times the floor, a raw hiredis SMEMBERS of the set and MGET of its members
// (replies read into hiredis's objects, nothing parsed), then the refresh; `vs_floor` is the
// median refresh time over the median floor time (budget 1.3 at 1M, 1.2 at 100k).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench_stats.hpp"
#include "infra/log.hpp"
#include "infra/redis/redis.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace {

using tidemark::bench::seconds_since;
using tidemark::bench::median;

std::string base_url() {
  const char* u = std::getenv("TIDEMARK_TEST_REDIS_URL");
  return u != nullptr ? u : "redis://127.0.0.1:6379";
}

void fill(const std::string& url, long n) {
  auto ep = tidemark::redis::parse_url(url);
  redisContext* c = redisConnect(ep->host.c_str(), ep->port);
  auto cmd = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  };
  cmd({"SELECT", std::to_string(ep->database)});
  cmd({"FLUSHDB"});
  const std::string owner = quorvia::Pubkey::new_unique().to_string();
  long pending = 2;
  for (long i = 0; i < n; i += 1000) {
    std::vector<std::string> mset{"MSET"}, sadd{"SADD", "deposit_address_owner_keys:evm"};
    for (long j = i; j < std::min(n, i + 1000); ++j) {
      std::string key = fmt::format("deposit_address_owner:evm:0x{:040x}", j * 7919 + 1);
      mset.push_back(key);
      mset.push_back(owner);
      sadd.push_back(std::move(key));
    }
    cmd(mset);
    cmd(sadd);
    pending += 2;
  }
  for (long i = 0; i < pending; ++i) {
    void* r = nullptr;
    redisGetReply(c, &r);
    freeReplyObject(r);
  }
  redisFree(c);
}

// SMEMBERS and MGET of the members over one blocking hiredis connection; the SVM and Sui sets
// of the refresh are empty here and cost one small round trip each, left out.
double raw_floor(redisContext* c) {
  const auto start = std::chrono::steady_clock::now();
  auto* set = static_cast<redisReply*>(
      redisCommand(c, "SMEMBERS %s", "deposit_address_owner_keys:evm"));
  std::vector<const char*> argv{"MGET"};
  std::vector<size_t> lens{4};
  for (size_t i = 0; i < set->elements; ++i) {
    argv.push_back(set->element[i]->str);
    lens.push_back(set->element[i]->len);
  }
  auto* values = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  const double t = seconds_since(start);
  benchmark::DoNotOptimize(values->elements);
  freeReplyObject(values);
  freeReplyObject(set);
  return t;
}

void BM_OwnerRefresh(benchmark::State& state) {
  tidemark::log::set_filter("warn");
  const long n = state.range(0);
  const std::string url = base_url() + "/" + std::to_string(900 + n % 97);
  fill(url, n);
  boost::asio::io_context io;
  tidemark::config::VerifierConfig cfg;
  cfg.redis_url = url;
  auto cache = tidemark::quorvia::QuorviaAccountCache::create(io.get_executor(), "", cfg);
  auto ep = tidemark::redis::parse_url(url);
  redisContext* raw = redisConnect(ep->host.c_str(), ep->port);
  freeReplyObject(redisCommand(raw, "SELECT %d", static_cast<int>(ep->database)));
  std::vector<double> floor, refresh;
  for (auto _ : state) {
    floor.push_back(raw_floor(raw));
    const auto start = std::chrono::steady_clock::now();
    auto fut = boost::asio::co_spawn(io, cache->update_deposit_addresses(), boost::asio::use_future);
    io.restart();
    io.run();
    auto r = fut.get();
    refresh.push_back(seconds_since(start));
    state.SetIterationTime(refresh.back());
    if (!r) state.SkipWithError(r.error().describe().c_str());
  }
  redisFree(raw);
  state.counters["addresses"] = static_cast<double>(cache->evm_deposit_owners->size());
  state.counters["floor_ms"] = median(floor) * 1e3;
  state.counters["vs_floor"] = median(refresh) / median(floor);
}
BENCHMARK(BM_OwnerRefresh)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)
    ->Iterations(7)->UseManualTime();

}  // namespace
