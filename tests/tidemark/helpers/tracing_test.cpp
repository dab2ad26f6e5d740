/*
 * Checks the event built from a deposit: its JSON text down to the order of keys, its values for
 * an empty deposit, and its span ids when many threads build events at once. The end time and span
 * id differ from call to call, so the tests bound them or match their form, and overwrite them
 * before comparing the whole text.
 */
#include "tidemark/helpers/tracing.hpp"

#include <gtest/gtest.h>

#include <chrono>
// g++ 12 at -O1 (the sanitizer builds) takes the std::function that std::regex's compiler moves
// between its states for maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <thread>

namespace tidemark::helpers {
namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

models::CrossChainDeposit sample() {
  models::CrossChainDeposit d;
  // The largest 256-bit amount has 78 decimal digits, far beyond a JSON number's usual precision,
  // so the expected text carries it as a string.
  d.amount = ~U256(0);  // 2^256 - 1
  // The quote and the line feed must come out escaped in the JSON text.
  d.tx_hash = "0xabc\"def\ngh";
  d.quorvia_account = "Owner111";
  d.origin_mint = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  d.deposit_address = "0xDepositAddress";
  d.quorvia_mint = "Mint111";
  d.chain_id = 8453;
  return d;
}

TEST(DepositEvent, ExactJsonText) {
  // Readings before and after the call enclose the end time. Both bounds are inclusive, since all
  // three can fall in the same millisecond.
  auto before = now_ms();
  auto e = get_tidemark_event_payload(1700000000123, sample());
  auto after = now_ms();

  EXPECT_GE(e.ended_at_ms, before);
  EXPECT_LE(e.ended_at_ms, after);
  // Fix the two values drawn at build time; everything else is exact.
  e.span_id = "SPAN";
  e.ended_at_ms = 1700000000456;
  EXPECT_EQ(
      common::to_json(e),
      R"({"event_payload_publishing_source":"Tidemark","span_id":"SPAN",)"
      R"("parent_span_id":null,"started_at_ms":1700000000123,"ended_at_ms":1700000000456,)"
      R"("name":"Deposit sighted","error":null,"is_trace_terminating":true,)"
      R"("attributes":{"external_chain_tx_hash":"0xabc\"def\ngh","external_chain_id":8453,)"
      R"("done_by":"tidemark-service","employee_id":2,"quorvia_user_pubkey":"Owner111",)"
      R"("quorvia_mint":"Mint111","external_chain_deposit_address":"0xDepositAddress",)"
      R"("external_mint_address":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
      R"("amount":"115792089237316195423570985008687907853269984665640564039457584007913129639935"}})");
}

TEST(DepositEvent, ZeroAmountEmptyTextsAndAFutureStartTime) {
  models::CrossChainDeposit d;
  d.chain_id = 101;
  // One day ahead in milliseconds: the start time is passed through unchanged even when it lies
  // after the end time.
  auto future = now_ms() + 86'400'000;
  auto e = get_tidemark_event_payload(future, d);
  EXPECT_EQ(e.started_at_ms, future);
  const auto& a = e.attributes->as_object();
  EXPECT_EQ(a.at("amount"), "0");
  EXPECT_EQ(a.at("external_chain_tx_hash"), "");
  EXPECT_EQ(a.at("external_mint_address"), "");
  EXPECT_TRUE(a.at("external_chain_id").is_uint64() || a.at("external_chain_id").is_int64());
  EXPECT_EQ(a.at("external_chain_id").to_number<std::int64_t>(), 101);
}

TEST(DepositEvent, SpanIdsAreDistinctVersion4UuidsAcrossThreads) {
  // The fixed 4 is the UUID version, and the group that starts with 8, 9, a or b carries the
  // variant bits.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto deposit = sample();
  constexpr int kThreads = 4, kEach = 250;
  // Sized before the threads start, so each thread appends only to its own inner list and no lock
  // is needed. The lists are read after the joins.
  std::vector<std::vector<common::GenericOtelEventPayload>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(get_tidemark_event_payload(1, deposit));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& list : made) {
    for (const auto& e : list) {
      EXPECT_TRUE(std::regex_match(e.span_id, v4)) << e.span_id;
      EXPECT_EQ(e.attributes, made[0][0].attributes);
      ids.insert(e.span_id);
    }
  }
  // A set drops duplicates, so 4 threads with 250 events each must leave 1000 ids.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tidemark::helpers
