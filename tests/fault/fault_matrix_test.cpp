// The service binary while one of its peers fails: a deposit before the fault, one during it and
// one after recovery, what reached the relayer, the exchange and the query API, the log lines,
// and /health answering throughout.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fault/fault_fixture.hpp"
#include "support/rabbitmq_process.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/sui_json.hpp"

namespace tidemark::test {
namespace {

using namespace std::chrono_literals;

// Redis away for 5 s and back on its port with its data: each refresh cycle meanwhile says why it
// failed, known owners still match, a deposit to an owner Redis knows only under its own key goes
// once Redis is back, and an address registered on its return is found. A stop while a block is
// still owed names it.
TEST(FaultMatrix, RedisStoppedFiveSecondsAndBackWithItsData) {
  RedisProcess redis(RedisProcess::Data::KeptAcrossRestarts);
  AnvilProcess anvil;
  FaultRow row({.redis_url = redis.url(),
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .anvil_http_url = anvil.url(),
                .anvil_ws_url = anvil.ws_url(),
                .exchange = unique_name("tidemark-fault-redis")});
  ASSERT_TRUE(row.start()) << row.dump();
  const auto before = row.send(101);
  row.expect_everywhere(before, "before");
  const auto unmirrored = row.register_evm_address(false);
  const auto unmirrored_too = row.register_evm_address(false);

  redis.stop();
  std::this_thread::sleep_for(1s);
  const auto during = row.send(102);
  EXPECT_TRUE(row.relayed(during)) << "a known owner still matches\n" << row.dump();
  // Its block is owed until Redis answers again.
  const auto owed = row.send(104, unmirrored);
  std::this_thread::sleep_for(4s);
  redis.start();

  const auto fresh = row.register_evm_address();
  const auto after = row.send(103, fresh);
  row.expect_everywhere(after, "after, to an address registered on Redis's return");
  row.expect_everywhere(owed, "owed while Redis was away");
  EXPECT_TRUE(row.event_for(during)) << row.dump();
  EXPECT_TRUE(row.in_api(during)) << row.dump();

  auto out = row.s.service()->out();
  const auto warns = FaultRow::count(
      out, "WARN tidemark::quorvia::cache: Failed to refresh Quorvia account cache: ");
  EXPECT_GE(warns, 5u) << "one per 500 ms cycle\n" << out;
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << "with its cause\n" << out;

  // A stop while a block is still owed says so.
  redis.stop();
  const auto unsent = row.send(105, unmirrored_too);
  const auto block = row.rpc().block_of(unsent);
  ASSERT_TRUE(row.s.service()->wait_for_output(fmt::format("Block [{}] is owed: ", block)))
      << row.dump();
  // Each once, the owed one too, after all that followed it.
  for (const auto& tx : {before, during, owed, after})
    EXPECT_EQ(row.relayed_count(tx), 1u) << tx << "\n" << row.dump();
  row.finish();
  out = row.s.service()->out();
  EXPECT_NE(out.find(fmt::format(
                "Shutting down with blocks still owed: [{}]; their deposits may not all have "
                "been sent, and the chain tip stays below them, but with the catch-up off no "
                "later start reads them again",
                block)),
            std::string::npos)
      << out;
}

// The ledger node first drops every request, then answers garbage: refresh WARNs, the whitelist
// already read stays in force, and the next good answer is taken up.
TEST(FaultMatrix, LedgerNodeDownThenGarbage) {
  AnvilProcess anvil;
  FaultRow row({.redis_url = fresh_redis_db_url(),
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .anvil_http_url = anvil.url(),
                .anvil_ws_url = anvil.ws_url(),
                .exchange = unique_name("tidemark-fault-ledger")});
  ASSERT_TRUE(row.start()) << row.dump();
  row.expect_everywhere(row.send(201), "before");

  auto& ledger = row.s.ledger();
  const auto requests = ledger.requests().size();
  for (int i = 0; i < 8; ++i) ledger.push_reply(HttpReply{.close = true});
  for (const char* garbage : {"{", "\x01\x02\xff", R"({"jsonrpc":"2.0","id":1,"result":7})",
                              R"({"jsonrpc":"2.0","id":1,"result":{"value":[{"pubkey":5}]}})",
                              "<html>502</html>", "[]", "null", R"({"error":"x"})"})
    ledger.push_reply(HttpReply::json(garbage));
  const auto during = row.send(202);
  EXPECT_TRUE(row.relayed(during)) << "the whitelist already read stays\n" << row.dump();
  ASSERT_TRUE(FaultRow::eventually([&] { return ledger.requests().size() >= requests + 20; }, 30s))
      << "the scripted replies were all asked for\n" << row.dump();

  EXPECT_TRUE(row.event_for(during)) << row.dump();
  EXPECT_TRUE(row.in_api(during)) << row.dump();
  row.expect_everywhere(row.send(203), "after");
  const auto out = row.s.service()->out();
  EXPECT_GE(FaultRow::count(
                out, "WARN tidemark::quorvia::cache: Failed to refresh Quorvia account cache: "),
            4u)
      << out;
  row.finish();
}

// Makes the file unwritable for the service, or writable again. Root ignores permission bits, so
// as root the file gets the immutable flag instead.
bool set_read_only(const std::string& path, bool read_only) {
  if (::geteuid() == 0)
    return std::system(fmt::format("chattr {}i '{}' 2>/dev/null", read_only ? '+' : '-', path)
                           .c_str()) == 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(path,
                  read_only ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                            : fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  return !ec;
}

// The chain-tip file made unwritable, then removed: every tip write says it failed, and the feed
// goes on.
TEST(FaultMatrix, SqliteReadOnlyThenRemoved) {
  AnvilProcess anvil;
  FaultRow row({.redis_url = fresh_redis_db_url(),
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .anvil_http_url = anvil.url(),
                .anvil_ws_url = anvil.ws_url(),
                .exchange = unique_name("tidemark-fault-sqlite"),
                .service_args = {"--checkpoint-writes-enabled"}});
  ASSERT_TRUE(row.seed()) << row.dump();
  const auto db = row.s.db_path();
  // Unwritable from the start: a successful write would hold the next one back a minute.
  ASSERT_TRUE(set_read_only(db, true));
  struct Unlock {
    std::string path;
    ~Unlock() { (void)set_read_only(path, false); }
  } unlock{db};
  ASSERT_TRUE(row.start_seeded()) << row.dump();
  row.expect_everywhere(row.send(301), "before");
  row.expect_everywhere(row.send(302), "during, read-only");
  const std::string failed = "WARN tidemark::chains::util: Failed to update chain tip (chain=8453, ";
  ASSERT_TRUE(FaultRow::eventually([&] { return FaultRow::count(row.s.service()->out(), failed) >= 2; }))
      << row.dump();
  const auto read_only = FaultRow::count(row.s.service()->out(), failed);

  ASSERT_TRUE(set_read_only(db, false));
  std::filesystem::remove(db);
  row.expect_everywhere(row.send(303), "after removal");
  ASSERT_TRUE(FaultRow::eventually(
      [&] { return FaultRow::count(row.s.service()->out(), failed) > read_only; }))
      << "a write to a removed file is a failure too\n" << row.dump();
  const auto out = row.s.service()->out();
  EXPECT_EQ(out.find("Checkpoint saved"), std::string::npos) << out;
  EXPECT_NE(out.find("database file was removed or renamed since it was opened"), std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(db)) << "nothing writes a new file in its place";
  row.finish();
}

// anvil stopped and started again with its chain: the head loop reconnects, and a deposit mined
// before the new subscription is found by the gap fill (or live, should the subscription win).
TEST(FaultMatrix, EvmNodeStoppedAndBackWithItsChain) {
  AnvilProcess anvil(AnvilProcess::Chain::KeptAcrossRestarts);
  FaultRow row({.redis_url = fresh_redis_db_url(),
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .anvil_http_url = anvil.url(),
                .anvil_ws_url = anvil.ws_url(),
                .exchange = unique_name("tidemark-fault-evm")});
  ASSERT_TRUE(row.start()) << row.dump();
  const auto before = row.send(401);
  row.expect_everywhere(before, "before");
  const auto height = row.rpc().block_number();

  anvil.stop();
  const std::string refused = "ERROR tidemark::chains::base::base_reader: Failed to create web3 "
                              "transport layer: ";
  ASSERT_TRUE(FaultRow::eventually(
      [&] { return FaultRow::count(row.s.service()->out(), refused) >= 2; }, 20s))
      << row.dump();
  anvil.start();
  ASSERT_GE(row.rpc().block_number(), height) << "the chain was kept";
  // At once, ahead of the next reconnection attempt (every 500 ms); then the chain goes on, so
  // that a head comes on the new subscription.
  const auto during = row.send(402);
  row.rpc().mine(2);
  EXPECT_TRUE(FaultRow::eventually([&] {
    row.rpc().mine(1);
    return row.relayed(during, 500ms);
  })) << row.dump();
  const auto after = row.send(403);
  row.expect_everywhere(after, "after");

  const auto out = row.s.service()->out();
  const bool filled = out.find("Head subscription resumed past block") != std::string::npos;
  std::cout << "[ note ] the deposit mined while the subscription was down was found "
            << (filled ? "by the gap fill (relayer only: no event, no query-API entry)"
                       : "live: the subscription came back first")
            << "\n";
  if (filled) {
    // The fill runs beside the live feed and may still be on its last blocks.
    EXPECT_TRUE(FaultRow::eventually([&] {
      return row.s.service()->out().find("Processed blocks ") != std::string::npos;
    })) << row.s.service()->out();
  } else {
    EXPECT_TRUE(row.event_for(during)) << row.dump();
  }
  row.finish();
}

// The Sui node answers 500, then a truncated page, then a page whose transaction is malformed:
// each is a WARN and the same cursor is asked again; the deposits around it still arrive.
TEST(FaultMatrix, SuiNodeErrorsTruncatedJsonAndAMalformedTransaction) {
  const auto redis = fresh_redis_db_url();
  SuiDepositLeg sui(redis);
  FaultRow row({.redis_url = redis,
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .exchange = unique_name("tidemark-fault-sui"),
                .extra_chains = {sui.chain_config()}});
  ASSERT_EQ(sui.seed(row.s), std::nullopt);
  ASSERT_TRUE(row.start(DepositScenario::Chain::None)) << row.dump();
  ASSERT_EQ(sui.deposit(row.s, 501), std::nullopt) << row.dump();

  auto& node = sui.node();
  const auto asked = node.queries().size();
  node.push_reply(HttpReply::json(R"({"error":"boom"})", 500));
  node.push_reply(HttpReply::json(
      R"({"jsonrpc":"2.0","id":1,"result":{"data":[{"digest":"AbC","transaction":{"data":)"));
  node.push_reply(HttpReply::json(
      sui_page_reply({R"({"digest":42,"checkpoint":"x","balanceChanges":"no"})"},
                     sui_digest(99), false)));
  // Paid while the node misbehaves: served once the scripted replies are used up.
  const auto pay = [&](const std::string& digest, const char* amount) {
    node.append(digest, sui_tx_json({.digest = digest,
                                     .checkpoint = SuiDepositLeg::kCheckpoint + 1,
                                     .balance_changes = {{{address_owner(sui.deposit_address()),
                                                           sui.coin_type(), amount}}}}));
  };
  const auto during = sui_digest(std::random_device{}());
  pay(during, "502");
  ASSERT_TRUE(node.wait_for_queries(asked + 4, 30s)) << row.dump();
  const auto queries = node.queries();
  for (std::size_t i = asked + 1; i < asked + 4; ++i)
    EXPECT_EQ(queries[i].cursor, queries[asked].cursor) << "query " << i << " asks the same cursor";

  for (const auto& digest : {during, sui_digest(std::random_device{}())}) {
    if (digest != during) pay(digest, "503");  // after the faults
    EXPECT_TRUE(row.relayed(digest)) << row.dump();
    EXPECT_TRUE(row.event_for(digest)) << row.dump();
    EXPECT_TRUE(row.in_api(digest, SuiDepositLeg::kChainName)) << row.dump();
  }

  const auto out = row.s.service()->out();
  EXPECT_GE(FaultRow::count(out, "WARN tidemark::chains::sui::sui_reader: Failed to query "
                                 "transactions: "),
            3u)
      << out;
  row.finish();
}

// The broker taken away and brought back on its port: each event meanwhile gives the two
// publishing ERROR lines, deposits still reach the relayer, and events after its return reach
// the exchange without a restart.
TEST(FaultMatrix, RabbitMqStoppedAndBack) {
  RabbitMqProcess broker;
  ASSERT_TRUE(broker.ok()) << "a private rabbitmq-server did not start";
  AnvilProcess anvil;
  FaultRow row({.redis_url = fresh_redis_db_url(),
                .amqp_url = broker.url(),
                .anvil_http_url = anvil.url(),
                .anvil_ws_url = anvil.ws_url(),
                .exchange = unique_name("tidemark-fault-amqp")});
  ASSERT_TRUE(row.start()) << row.dump();
  row.expect_everywhere(row.send(601), "before");

  ASSERT_TRUE(broker.stop());
  const auto during = row.send(602);
  EXPECT_TRUE(row.relayed(during)) << row.dump();
  EXPECT_TRUE(row.in_api(during)) << row.dump();
  const std::string publish_failed =
      "ERROR tidemark::quorvia::trace_publisher: [TracePublisher] Failed to publish message to "
      "amqp due to: ";
  const std::string trace_failed =
      "ERROR tidemark::quorvia::trace_publisher: Failed to publish trace message: ";
  ASSERT_TRUE(FaultRow::eventually([&] {
    return FaultRow::count(row.s.service()->out(), trace_failed) >= 1;
  })) << row.dump();
  EXPECT_EQ(FaultRow::count(row.s.service()->out(), publish_failed), 1u) << row.dump();

  ASSERT_TRUE(broker.start());
  AmqpProbe probe(broker.url());
  ASSERT_TRUE(probe.ok());
  const auto queue = probe.bind_queue(row.s.exchange());
  ASSERT_FALSE(queue.empty()) << "the durable exchange is still there";
  const auto after = row.send(603);
  EXPECT_TRUE(row.relayed(after)) << row.dump();
  std::optional<AmqpProbe::Message> event;
  for (int i = 0; i < 20 && !event; ++i) {
    auto m = probe.get(queue, 1s);
    if (m && m->body.find(after) != std::string::npos) event = m;
  }
  EXPECT_TRUE(event) << "the event after the return reached the exchange\n" << row.dump();
  row.finish();
}

}  // namespace
}  // namespace tidemark::test
