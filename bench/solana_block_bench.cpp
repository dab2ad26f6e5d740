// A mainnet-sized Geyser block update (3,000 entries), serialized once: the protobuf parse alone
// (the floor: a plain ParseFromString), parse + decode_block, and parse + decode + the block
// task's candidate scan, its owners' lookups and extraction with 100,000 known owners. The paths
// parse as the feed does, onto an arena sized for the update (BM_ArenaParse shows that parse
// alone). `vs_floor` is each line's time over the floor's, both measured in this run; the thread
// argument is the data-parallel pool's size (0: all cores).

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <unordered_set>

#include <google/protobuf/arena.h>

#include "geyser.pb.h"
#include "infra/geyser/geyser_client.hpp"
#include "support/geyser_blocks.hpp"
#include "support/minter_records.hpp"
#include "tidemark/chains/solana/extraction.hpp"
#include "tidemark/chains/solana/helpers.hpp"

namespace {

namespace quorvia = tidemark::quorvia;
namespace test = tidemark::test;
namespace sol = tidemark::chains::solana;

constexpr int kEntries = 3000;
constexpr int kOwners = 100'000;

struct Fixture {
  std::string bytes;
  quorvia::PubkeyOwnerMap owners;
  quorvia::WhitelistedMintMap whitelist;
  int deposits = 0;

  Fixture() {
    std::mt19937_64 rng(42);
    std::vector<quorvia::Pubkey> deposit_addresses;
    for (int i = 0; i < kOwners; ++i) {
      auto a = test::random_key(rng);
      owners.insert_or_assign(a, test::random_key(rng));
      if (i < 1000) deposit_addresses.push_back(a);
    }
    whitelist.insert_or_assign(std::string(sol::kWrappedSol),
                               test::whitelisted_mint(std::string(sol::kWrappedSol), 1000));
    whitelist.insert_or_assign(test::kUsdcMint, test::whitelisted_mint(test::kUsdcMint, 100));

    const auto txs = test::mainnet_like_entries(rng, kEntries, deposit_addresses);
    bytes = test::block_update(300'000'000, txs).SerializeAsString();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

geyser::SubscribeUpdate parse() {
  geyser::SubscribeUpdate u;
  u.ParseFromString(fixture().bytes);
  return u;
}

// The update on its own arena, as the feed parses it.
struct ArenaUpdate {
  std::unique_ptr<google::protobuf::Arena> arena;
  geyser::SubscribeUpdate* message;
};

ArenaUpdate parse_on_arena() {
  const auto& bytes = fixture().bytes;
  const auto sizes = tidemark::yellowstone::update_arena_sizes(bytes.size());
  google::protobuf::ArenaOptions options;
  options.start_block_size = sizes.start_block;
  options.max_block_size = sizes.max_block;
  ArenaUpdate u{std::make_unique<google::protobuf::Arena>(options), nullptr};
  u.message = google::protobuf::Arena::CreateMessage<geyser::SubscribeUpdate>(u.arena.get());
  u.message->ParseFromString(bytes);
  return u;
}

template <class Parse>
double median_seconds(Parse parse_once) {
  std::vector<double> t;
  for (int i = 0; i < 15; ++i) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parse_once());
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The floor: the median of a few parses, measured once per run; the arena parse likewise.
double floor_seconds() {
  static const double floor = median_seconds(parse);
  return floor;
}
double arena_parse_seconds() {
  static const double seconds = median_seconds(parse_on_arena);
  return seconds;
}

template <class Body>
void measure(benchmark::State& state, Body body) {
  std::unique_ptr<tbb::global_control> limit;
  if (state.range(0) > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  static_cast<std::size_t>(state.range(0)));
  const double floor = floor_seconds();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_block = total / static_cast<double>(state.iterations());
  state.counters["vs_floor"] = per_block / floor;
  state.counters["vs_arena_parse"] = per_block / arena_parse_seconds();
  state.counters["bytes"] = static_cast<double>(fixture().bytes.size());
}

void BM_ProtobufParse(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(parse()); });
}

void BM_ArenaParse(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(parse_on_arena()); });
}

void BM_ParseAndDecode(benchmark::State& state) {
  measure(state, [] {
    auto u = parse_on_arena();
    auto block = sol::decode_block(std::move(*u.message->mutable_block()));
    benchmark::DoNotOptimize(block);
  });
}

void BM_ParseDecodeAndExtract(benchmark::State& state) {
  std::size_t found = 0;
  double parse_s = 0, decode_s = 0, scan_s = 0, extract_s = 0;
  using clock = std::chrono::steady_clock;
  auto secs = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  measure(state, [&] {
    auto t0 = clock::now();
    auto u = parse_on_arena();
    auto t1 = clock::now();
    auto block = sol::decode_block(std::move(*u.message->mutable_block()));
    auto t2 = clock::now();
    const auto& txs = *block->transactions;
    std::vector<quorvia::Pubkey> candidates;
    candidates.reserve(8 * txs.size());
    for (const auto& tx : txs)
      if (tx.meta && !tx.meta->err) sol::collect_candidate_deposit_addresses(tx, candidates);
    // The pass's lookups in the cache: its owners, and the misses it would ask Redis for.
    tidemark::SvmPassOwners owners;
    const auto absent = tidemark::find_owners(fixture().owners, candidates, owners, true).size();
    auto t3 = clock::now();
    auto results = sol::extract_block(txs, {owners, fixture().whitelist}, 1);
    auto t4 = clock::now();
    found = results.size();
    benchmark::DoNotOptimize(absent);
    benchmark::DoNotOptimize(results);
    parse_s += secs(t0, t1);
    decode_s += secs(t1, t2);
    scan_s += secs(t2, t3);
    extract_s += secs(t3, t4);
  });
  const double n = static_cast<double>(state.iterations()) / 1000.0;  // in ms per block
  state.counters["deposit_txs"] = static_cast<double>(found);
  state.counters["parse_ms"] = parse_s / n;
  state.counters["decode_ms"] = decode_s / n;
  state.counters["scan_ms"] = scan_s / n;
  state.counters["extract_ms"] = extract_s / n;
}

}  // namespace

BENCHMARK(BM_ProtobufParse)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArenaParse)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDecodeAndExtract)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
