// ApiCache: memory of `txns` at its full capacity of 5 000 000 keys, and the cost of recording and
// asking. Budget: at most 2x the raw key bytes per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tidemark/api/cache.hpp"

namespace {

using tidemark::api::ApiCache;
using tidemark::api::block_key;
using tidemark::api::TxHash;
using tidemark::api::TxKey;

constexpr std::uint64_t kTxnCapacity = 5'000'000;
constexpr std::uint64_t kBlockCapacity = 50'000;

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Key n of a mix like the service's: EVM hashes on Base and Arbitrum, Sui digests, Solana
// signatures. The bytes are pseudo-random like real hashes.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TxKey txn(std::uint64_t n) {
  std::uint64_t state = n * 8;
  std::array<std::uint8_t, 64> b;
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t w = splitmix(state);
    std::memcpy(b.data() + i, &w, 8);
  }
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), b.data(), 32);
  switch (n % 4) {
    case 0: return TxKey{8453, TxHash::evm(h)};
    case 1: return TxKey{42161, TxHash::evm(h)};
    case 2: return TxKey{101, TxHash::sui(h)};
    default: return TxKey{900, TxHash::solana(b)};
  }
}

void BM_TxnsMemoryAtCapacity(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = resident_bytes();
    auto cache = std::make_unique<ApiCache>(kBlockCapacity, kTxnCapacity);
    // Past capacity, so the set also goes through its eviction path.
    for (std::uint64_t n = 0; n < kTxnCapacity + kTxnCapacity / 10; ++n) cache->txns().insert(txn(n));
    malloc_trim(0);
    std::size_t after = resident_bytes();
    const auto& set = cache->txns().set();
    double entries = static_cast<double>(set.size());
    double table = static_cast<double>(set.memory_bytes()) / entries;
    double rss = static_cast<double>(after - before) / entries;
    constexpr double kRawKey = tidemark::api::TxCache::kKeyBytes;  // chain, form, 64 hash bytes
    state.counters["entries"] = entries;
    state.counters["raw_key_bytes"] = kRawKey;
    state.counters["table_bytes_per_entry"] = table;
    state.counters["rss_bytes_per_entry"] = rss;
    state.counters["table_vs_raw"] = table / kRawKey;
    state.counters["rss_vs_raw"] = rss / kRawKey;
  }
}
BENCHMARK(BM_TxnsMemoryAtCapacity)->Iterations(1)->Unit(benchmark::kMillisecond);

// Shared between the threads of the benchmarks below; filled once, to capacity.
ApiCache& full_cache() {
  static ApiCache* cache = [] {
    auto* c = new ApiCache(kBlockCapacity, kTxnCapacity);
    for (std::uint64_t n = 0; n < kTxnCapacity; ++n) c->txns().insert(txn(n));
    for (std::uint64_t n = 0; n < kBlockCapacity; ++n) c->blocks().insert(block_key(8453, n));
    return c;
  }();
  return *cache;
}

void BM_TxnsAskPresent(benchmark::State& state) {
  ApiCache& cache = full_cache();
  std::vector<TxKey> keys;
  for (std::uint64_t i = 0; i < 4096; ++i) keys.push_back(txn(i * 1201 + state.thread_index()));
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += cache.txns().contains(keys[i++ & 4095]);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxnsAskPresent)->Threads(1)->Threads(8)->UseRealTime();

void BM_TxnsAskAbsent(benchmark::State& state) {
  ApiCache& cache = full_cache();
  std::vector<TxKey> keys;
  for (std::uint64_t i = 0; i < 4096; ++i) keys.push_back(txn(kTxnCapacity * 3 + i * 8 + state.thread_index()));
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += cache.txns().contains(keys[i++ & 4095]);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxnsAskAbsent)->Threads(1)->Threads(8)->UseRealTime();

// Recording into the full cache: every new key displaces the oldest.
void BM_TxnsRecordWhenFull(benchmark::State& state) {
  ApiCache& cache = full_cache();
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), txn(kTxnCapacity * 7).hash.bytes().data(), 32);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A fresh key each time: its first bytes carry a per-thread counter.
    std::uint64_t salt = (n++ << 4) | static_cast<std::uint64_t>(state.thread_index());
    std::memcpy(h.data(), &salt, sizeof salt);
    cache.txns().insert(TxKey{8453, TxHash::evm(h)});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxnsRecordWhenFull)->Threads(1)->Threads(8)->UseRealTime();

void BM_BlocksAsk(benchmark::State& state) {
  ApiCache& cache = full_cache();
  std::uint64_t n = state.thread_index();
  std::size_t found = 0;
  for (auto _ : state) found += cache.blocks().contains(block_key(8453, (n += 7919) % (2 * kBlockCapacity)));
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocksAsk)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
