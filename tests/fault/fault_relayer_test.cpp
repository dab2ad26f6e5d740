// The service while its relayer answers 500, then refuses connections, then hangs on a request:
// each failed submission is retried and logged with its cause, none is lost once the relayer is
// back within the retry window, and a hung request holds later deposits no longer than its
// time-out. Deposits come from the fake Geyser server, so that no node paces them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "fault/fault_fixture.hpp"
#include "support/fake_geyser.hpp"
#include "support/solana_deposit.hpp"

namespace tidemark::test {
namespace {

using namespace std::chrono_literals;

TEST(FaultMatrix, RelayerAnswering500ThenRefusingThenHanging) {
  const auto redis = fresh_redis_db_url();
  SolanaDepositLeg sol(redis);
  FaultRow row({.redis_url = redis,
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .exchange = unique_name("tidemark-fault-relayer"),
                .extra_chains = {sol.chain_config()}});
  ASSERT_EQ(sol.seed(row.s), std::nullopt);
  ASSERT_TRUE(row.start(DepositScenario::Chain::None)) << row.dump();
  ASSERT_TRUE(sol.server().wait_for_requests(1, 30s)) << row.dump();
  const auto sig = static_cast<std::uint8_t>(std::random_device{}());
  const auto payment = [&](int i) {
    return sol.payment(SolanaDepositLeg::kSlot + 200 + i, static_cast<std::uint8_t>(sig + i),
                       8000 + i);
  };
  const auto pay = [&](const SolanaDepositLeg::Payment& p) {
    EXPECT_TRUE(sol.server().play(FakeGeyser::Step::update(p.update)));
    return p.signature;
  };
  const auto out = [&] { return row.s.service()->out(); };
  const std::string warn = "WARN tidemark::quorvia::deposit_publisher: Relayer submission of ";
  const auto retried = [&](const std::string& tx, std::size_t n = 1) {
    return FaultRow::eventually([&] { return FaultRow::count(out(), warn + tx) >= n; }, 45s);
  };
  const auto requests_for = [&](const std::string& tx) {
    std::size_t n = 0;
    for (const auto& r : row.s.relayer().requests()) n += r.body.find(tx) != std::string::npos;
    return n;
  };

  const auto before = pay(payment(0));
  row.expect_everywhere(before, "before", "solana");

  // 500 with a body.
  row.s.relayer().set_handler(
      [](const HttpRequestRecord&) { return HttpReply::text("relayer overloaded", 500); });
  const auto overloaded = pay(payment(1));
  ASSERT_TRUE(retried(overloaded)) << row.dump();

  // Gone: connections refused.
  row.s.stop_relayer();
  const auto refused = pay(payment(2));
  ASSERT_TRUE(retried(refused)) << row.dump();

  // Back on its port, answering all but the first request of the next deposit, which it holds
  // far past the request time-out.
  const auto hung_payment = payment(3);
  const auto hung = hung_payment.signature;
  auto held = std::make_shared<std::atomic<bool>>(false);
  row.s.restart_relayer([held, hung](const HttpRequestRecord& r) {
    if (r.body.find(hung) != std::string::npos && !held->exchange(true))
      return HttpReply{.delay = 150s};
    return HttpReply::json(R"({"status":"accepted"})");
  });
  pay(hung_payment);
  ASSERT_TRUE(FaultRow::eventually([&] { return held->load(); })) << row.dump();
  const auto later_from = std::chrono::steady_clock::now();
  const auto later = pay(payment(4));
  ASSERT_TRUE(row.relayed(later, 60s)) << row.dump();
  const auto waited = std::chrono::steady_clock::now() - later_from;
  std::cout << "[ note ] the deposit behind the hung request reached the relayer after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
  EXPECT_LT(waited, 40s) << "no longer than the 30 s request time-out, and a little";

  // Every deposit of the fault delivered once the relayer answers again.
  for (const auto& tx : {overloaded, refused, later}) row.expect_everywhere(tx, "after", "solana");
  ASSERT_TRUE(retried(hung)) << "the hung request timed out and was retried\n" << row.dump();
  EXPECT_TRUE(FaultRow::eventually([&] { return requests_for(hung) >= 2; }, 30s)) << row.dump();
  row.expect_everywhere(hung, "the hung one", "solana");

  const auto text = out();
  const auto line_of = [&](const std::string& tx) {
    const auto at = text.find(warn + tx);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(line_of(overloaded).find("status 500"), std::string::npos) << line_of(overloaded);
  EXPECT_NE(line_of(overloaded).find("relayer overloaded"), std::string::npos)
      << line_of(overloaded);
  EXPECT_NE(line_of(refused).find("Failed to connect"), std::string::npos) << line_of(refused);
  EXPECT_NE(line_of(hung).find("Operation timed out after 30"), std::string::npos)
      << line_of(hung);
  EXPECT_EQ(text.find("Failed submit mint_request transaction"), std::string::npos)
      << "nothing was dropped\n" << text;
  row.finish();
}

}  // namespace
}  // namespace tidemark::test
