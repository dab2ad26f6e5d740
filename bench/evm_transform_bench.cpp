// EVM extraction of a Base-sized block (support/base_block.hpp: 200 transactions, about 890 KB of
// receipts JSON with 1000 logs) next to simdjson parsing the same bytes.
//
// - BM_SimdjsonParseReceipts: the floor, a simdjson DOM parse of the receipts reply;
// - BM_DecodeCandidatesTransform: the block's whole path: the reply read into the receipts, the
//   receipt index, the candidate set, its owners' lookups in the cache and `transform` of every
//   transaction, on one thread.
//   `vs_floor` is the median of its time over the median of the floor's, the two timed in turn
//   in each iteration so that both see the same state of the machine (budget 1.5, aim 1.0);
// - the rest show the parts on their own.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "infra/eth/eth_types.hpp"
#include "infra/eth/evm_address.hpp"
#include "ledger/minter_records.hpp"
#include "support/base_block.hpp"
#include "tidemark/chains/evm/extraction.hpp"

namespace {

using tidemark::bench::seconds_since;
using tidemark::bench::median;

using namespace tidemark;
using chains::evm::kBaseChainData;

constexpr int kOwners = 100000;

struct World {
  std::string receipts_json;
  std::string block_json;
  std::vector<eth::Transaction> txs;
  eth::BlockReceipts receipts;
  chains::evm::ReceiptIndex index;
  chains::evm::OwnerMap owners;
  chains::evm::WhitelistMap whitelist;
  chains::evm::UnifiedMintMaps unified;
  std::size_t deposits = 0;

  World() {
    test::BaseBlockMaker maker;
    std::mt19937_64 rng(42);
    const auto owner_key = [&] {
      std::array<std::uint8_t, 32> k;
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      return quorvia::Pubkey(k);
    };
    for (const auto& text : maker.deposit_addresses()) {
      EvmAddress a{};
      std::memcpy(a.data(), eth::parse_address(text)->data(), 20);
      owners.insert_or_assign(to_checksum_address(a), owner_key());
    }
    for (int i = static_cast<int>(maker.deposit_addresses().size()); i < kOwners; ++i) {
      EvmAddress a;
      for (auto& b : a) b = static_cast<std::uint8_t>(rng());
      owners.insert_or_assign(to_checksum_address(a), owner_key());
    }
    for (int i = 0; i < 5; ++i) {
      EvmAddress a{};
      std::memcpy(a.data(), eth::parse_address(maker.tokens()[i])->data(), 20);
      quorvia::WhitelistedDepositMint m;
      m.data[0] = 1;
      auto text = to_checksum_address(a);
      std::memcpy(m.data.data() + 8, text.data(), text.size());
      whitelist.insert_or_assign(text, m);
    }
    auto made = maker.make(0x1234);
    receipts_json = std::move(made.receipts_reply);
    block_json = std::move(made.block_reply);

    receipts = *eth::parse_block_receipts_response(receipts_json);
    txs = std::move((**eth::parse_get_block_response(block_json)).transactions);
    index = chains::evm::build_receipt_index(this->receipts.receipts);
  }

  // All transactions of the block, one after the other on this thread, with the owners of the
  // cache's map or those a pass found.
  std::size_t transform_all() const { return transform_all(index, owners); }
  std::size_t transform_all(const chains::evm::ReceiptIndex& idx,
                            chains::evm::Owners found_owners) const {
    std::size_t found = 0;
    for (const auto& tx : txs) {
      auto out = chains::evm::transform(kBaseChainData, found_owners, whitelist, unified, tx,
                                        chains::evm::find_receipt(idx, tx.hash), 1);
      found += std::holds_alternative<models::ExtractedDepositData>(out);
    }
    return found;
  }
};

const World& world() {
  static World w;
  return w;
}

void BM_SimdjsonParseReceipts(benchmark::State& state) {
  const auto& w = world();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(w.receipts_json.data(), w.receipts_json.size(), true).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * w.receipts_json.size());
  state.counters["json_bytes"] = static_cast<double>(w.receipts_json.size());
  std::size_t logs = 0;
  for (const auto& r : w.receipts) logs += r.logs.size();
  state.counters["logs"] = static_cast<double>(logs);
}

void BM_TransformBlock(benchmark::State& state) {
  const auto& w = world();
  std::size_t found = 0;
  for (auto _ : state) {
    found = w.transform_all();
    benchmark::DoNotOptimize(found);
  }
  state.counters["txs_with_deposits"] = static_cast<double>(found);
}

// The candidate scan (the block's distinct candidate addresses) and then the transform.
void BM_CandidatesAndTransformBlock(benchmark::State& state) {
  const auto& w = world();
  for (auto _ : state) {
    auto c = chains::evm::collect_block_candidates(w.txs, w.index);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(w.transform_all());
  }
}

void BM_DecodeCandidatesTransform(benchmark::State& state) {
  const auto& w = world();
  simdjson::dom::parser parser;
  // The HTTP client's body, as the block task hands it to the reader.
  std::string body = w.receipts_json;
  const auto floor_parse = [&] {
    simdjson::dom::element doc;
    auto err = parser.parse(w.receipts_json.data(), w.receipts_json.size(), true).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  };
  floor_parse();
  std::vector<double> floor, path, decode, candidates;
  std::size_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    floor_parse();
    floor.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    auto receipts = eth::parse_block_receipts_response(body);
    if (!receipts) state.SkipWithError("receipts unreadable");
    decode.push_back(seconds_since(start));
    const auto decoded = std::chrono::steady_clock::now();
    auto idx = chains::evm::build_receipt_index(receipts->receipts);
    auto c = chains::evm::collect_block_candidates(w.txs, idx);
    // The pass's lookups in the cache: its owners, and the misses it would ask Redis for.
    EvmPassOwners pass;
    auto misses = find_owners(w.owners, c, pass, false);
    benchmark::DoNotOptimize(misses);
    candidates.push_back(seconds_since(decoded));
    found = w.transform_all(idx, pass);
    path.push_back(seconds_since(start));
    state.SetIterationTime(path.back());
  }
  state.counters["vs_floor"] = median(path) / median(floor);
  state.counters["floor_us"] = median(floor) * 1e6;
  state.counters["decode_us"] = median(decode) * 1e6;
  state.counters["index_candidates_us"] = median(candidates) * 1e6;
  state.counters["txs_with_deposits"] = static_cast<double>(found);
}

// For reference: reading the same bytes into the typed receipts.
void BM_DecodeReceipts(benchmark::State& state) {
  const auto& w = world();
  for (auto _ : state) {
    auto r = eth::parse_block_receipts_response(w.receipts_json);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_SimdjsonParseReceipts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CandidatesAndTransformBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeReceipts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCandidatesTransform)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
