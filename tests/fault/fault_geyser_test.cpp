// The service while its Geyser server misbehaves: not listening, rejecting the subscription,
// silent, closing the stream, sending a message past the 64 MiB limit, sending bytes that do not
// parse. Solana deposits before, during and after still arrive, and the process lives on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fault/fault_fixture.hpp"
#include "support/fake_geyser.hpp"
#include "support/ports.hpp"
#include "support/solana_deposit.hpp"

namespace tidemark::test {
namespace {

using namespace std::chrono_literals;
using Step = FakeGeyser::Step;

constexpr const char* kReader = "tidemark::chains::solana::solana_reader: ";

std::string line(const char* level, const std::string& text) {
  return fmt::format("{} {}{}", level, kReader, text);
}

TEST(FaultMatrix, GeyserRefusingSilentClosingOversizedAndGarbage) {
  const auto redis = fresh_redis_db_url();
  SolanaDepositLeg sol(redis);  // the seeding and the deposit address; its own server stays idle
  const auto port = free_port();
  std::optional<FakeGeyser> geyser(std::in_place, port);
  FaultRow row({.redis_url = redis,
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .exchange = unique_name("tidemark-fault-geyser"),
                .extra_chains = {SolanaDepositLeg::chain_config(geyser->endpoint())}});
  ASSERT_EQ(sol.seed(row.s), std::nullopt);
  ASSERT_TRUE(row.start(DepositScenario::Chain::None)) << row.dump();
  const auto sig = static_cast<std::uint8_t>(std::random_device{}());
  const auto slot = SolanaDepositLeg::kSlot + 100;
  const auto count = [&](const std::string& text) {
    return FaultRow::count(row.s.service()->out(), text);
  };

  ASSERT_TRUE(geyser->wait_for_requests(1, 30s)) << row.dump();
  const auto before = sol.payment(slot, sig, 7001);
  ASSERT_TRUE(geyser->play(Step::update(before.update)));
  row.expect_everywhere(before.signature, "before", "solana");

  // Not listening: every connection attempt fails, 500 ms apart.
  geyser.reset();
  const auto refused = line("ERROR", "Failed to get yellowstone connection, due to: ");
  ASSERT_TRUE(FaultRow::eventually([&] { return count(refused) >= 2; }, 20s)) << row.dump();
  const auto ended = line("WARN", "No message received from yellowstone stream, reconnecting to "
                                  "yellowstone");
  const auto failed = line("ERROR", "YellowStone message error, due to: ");
  const auto ended_before = count(ended), failed_before = count(failed);

  // Back on the same port, each stream with its fault. A stream whose script is done stays open
  // and silent.
  const auto during = sol.payment(slot + 1, static_cast<std::uint8_t>(sig + 1), 7002);
  std::string oversized(70u << 20, '\0');
  oversized[0] = 0x0a;  // a plausible start: field 1, length-delimited
  geyser.emplace(FakeGeyser::Options{
      .port = port,
      .scripts = {{Step::error(16, "invalid x-token")},  // UNAUTHENTICATED, before the headers
                  {},                                    // silent from the start
                  {Step::update(during.update)},         // silent after a block
                  {Step::close()},
                  {Step::raw(std::move(oversized))},
                  {Step::raw("\xff\xff\xff\xff\x0f garbage \x80\x80")}}});
  ASSERT_TRUE(geyser->wait_for_streams(4, 40s)) << row.dump();
  // The service's 2 s start only once a stream has opened (and again after its block), so the
  // server's own records show at least that much before the next stream.
  const auto opened = geyser->stream_open_times();
  for (std::size_t silent : {1, 2}) {
    const auto silence = opened[silent + 1] - opened[silent];
    EXPECT_GE(silence, 1900ms) << "stream " << silent << " is given its 2 s";
    EXPECT_LT(silence, 10s) << "stream " << silent;
  }
  row.expect_everywhere(during.signature, "during recovery", "solana");
  ASSERT_TRUE(geyser->wait_for_streams(7, 30s)) << "a new stream after each fault\n" << row.dump();
  ASSERT_TRUE(geyser->wait_for_requests(7, 10s)) << row.dump();

  const auto after = sol.payment(slot + 2, static_cast<std::uint8_t>(sig + 2), 7003);
  ASSERT_TRUE(geyser->play(Step::update(after.update)));
  row.expect_everywhere(after.signature, "after", "solana");

  const auto out = row.s.service()->out();
  EXPECT_GE(count(line("ERROR", "Failed to get yellowstone subscription, due to: ")), 1u) << out;
  EXPECT_NE(out.find("Unauthenticated"), std::string::npos) << out;
  EXPECT_GE(count(line("INFO", "Recovering from previous connection")), 1u) << out;
  // The close alone ends a stream; the silent streams' time-outs say nothing.
  EXPECT_EQ(count(ended) - ended_before, 1u) << out;
  // The garbage is an error status. So is the oversized message when it arrives within the 2 s of
  // silence; on a loaded machine it may not, and the service reconnects without a line instead.
  // Either way the next stream delivered its deposit above.
  const auto exhausted = count(failed + "status: ResourceExhausted");
  EXPECT_LE(exhausted, 1u) << out;
  EXPECT_EQ(count(failed) - failed_before, 1u + exhausted) << out;
  EXPECT_NE(out.find("failed to decode Protobuf message"), std::string::npos) << out;
  for (const auto* s : {&before, &during, &after})
    EXPECT_EQ(count(line("INFO", fmt::format("SOLANA: At block: {}", s->update.block().slot()))),
              1u)
        << out;
  row.finish();
}

}  // namespace
}  // namespace tidemark::test
