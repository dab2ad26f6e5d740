// The service binary against real Redis, RabbitMQ and anvil, with fakes for the ledger node and
// the relayer: one ERC-20 deposit from the chain to the relayer, the broker and the query API.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "ledger/mint.hpp"
#include "support/amqp_probe.hpp"
#include "support/anvil.hpp"
#include "support/deposit_scenario.hpp"
#include "support/eventually.hpp"
#include "support/fake_sui_node.hpp"
#include "support/redis_admin.hpp"
#include "support/solana_deposit.hpp"
#include "support/sui_deposit.hpp"
#include "support/sui_json.hpp"

namespace tidemark {
namespace {

// Runs `sql` on the database file; the error text, or "" when it worked.
std::string sqlite_exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else if (char* message = nullptr;
             sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

TEST(EndToEnd, DepositReachesTheRelayerTheExchangeAndTheApi) {
  test::AnvilProcess anvil;
  test::DepositScenario s({.redis_url = test::fresh_redis_db_url(),
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .anvil_http_url = anvil.url(),
                           .anvil_ws_url = anvil.ws_url(),
                           .exchange = test::unique_name("tidemark-e2e")});
  ASSERT_EQ(s.seed(), std::nullopt);
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY), std::nullopt) << s.dump();
  ASSERT_EQ(s.deposit(123456789), std::nullopt) << s.dump();

  EXPECT_EQ(s.relayer_target(), "POST /quorvia-deposit-check");
  EXPECT_EQ(s.relayer_body(),
            fmt::format(R"({{"chainId":8453,"transactionHash":"{}","quorviaAccountAddress":"{}",)"
                        R"("originMint":"{}","amount":"123456789"}})",
                        s.tx_hash(), s.owner(), s.token()));

  // Everything of the event is fixed but its span id and its times.
  auto event = boost::json::parse(s.event_json()).as_object();
  const std::string span_id(event.at("span_id").as_string());
  const auto started = event.at("started_at_ms").as_int64();
  const auto ended = event.at("ended_at_ms").as_int64();
  EXPECT_EQ(span_id.size(), 36u);
  EXPECT_LE(started, ended);
  const auto mint = ::quorvia::get_quorvia_mint(s.token(), 8453);
  ASSERT_TRUE(mint);
  EXPECT_EQ(s.event_json(),
            fmt::format(R"({{"event_payload_publishing_source":"Tidemark","span_id":"{}",)"
                        R"("parent_span_id":null,"started_at_ms":{},"ended_at_ms":{},)"
                        R"("name":"Deposit sighted","error":null,"is_trace_terminating":true,)"
                        R"("attributes":{{"external_chain_tx_hash":"{}","external_chain_id":8453,)"
                        R"("done_by":"tidemark-service","employee_id":2,)"
                        R"("quorvia_user_pubkey":"{}","quorvia_mint":"{}",)"
                        R"("external_chain_deposit_address":"{}","external_mint_address":"{}",)"
                        R"("amount":"123456789"}}}})",
                        span_id, started, ended, s.tx_hash(), s.owner(), mint->to_string(),
                        s.deposit_address(), s.token()));

  auto block = s.get(fmt::format("/blocks/base/{}", s.deposit_block()));
  EXPECT_EQ(block.status, 200) << block.body;
  auto txn = s.get_once_recorded(fmt::format("/txns/base/{}", s.tx_hash()));
  EXPECT_EQ(txn.status, 200) << txn.body;
  EXPECT_EQ(s.get("/txns/base/0x" + std::string(64, '7')).status, 404);

  EXPECT_FALSE(s.next_event(std::chrono::milliseconds(300))) << "one event for one deposit";
  EXPECT_EQ(s.relayer_requests(), 1u);
  EXPECT_EQ(s.stop_service(), 0) << s.dump();
}

// A Sui entry: a balance change to a deposit address on the fake Sui node.
TEST(EndToEnd, SuiDepositReachesTheRelayerTheExchangeAndTheApi) {
  const auto redis = test::fresh_redis_db_url();
  test::SuiDepositLeg sui(redis);
  test::DepositScenario s({.redis_url = redis,
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .exchange = test::unique_name("tidemark-e2e-sui"),
                           .extra_chains = {sui.chain_config()}});
  ASSERT_EQ(sui.seed(s), std::nullopt);
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY, test::DepositScenario::Chain::None), std::nullopt)
      << s.dump();
  ASSERT_EQ(sui.deposit(s, 4200), std::nullopt) << s.dump();

  EXPECT_EQ(sui.relayer_body(),
            fmt::format(R"({{"chainId":101,"transactionHash":"{}","quorviaAccountAddress":"{}",)"
                        R"("originMint":"{}","amount":"4200"}})",
                        sui.digest(), sui.owner(), sui.coin_type()));
  auto event = boost::json::parse(sui.event_json()).as_object();
  const auto& attributes = event.at("attributes").as_object();
  EXPECT_EQ(attributes.at("external_chain_tx_hash").as_string(), sui.digest());
  EXPECT_EQ(attributes.at("external_chain_id").as_int64(), 101);
  EXPECT_EQ(attributes.at("external_chain_deposit_address").as_string(), sui.deposit_address());
  EXPECT_EQ(attributes.at("quorvia_mint").as_string(),
            ::quorvia::get_quorvia_mint(sui.coin_type(), 101)->to_string());

  EXPECT_EQ(s.get(fmt::format("/blocks/sui/{}", test::SuiDepositLeg::kCheckpoint)).status, 200);
  EXPECT_EQ(s.get_once_recorded("/txns/sui/" + sui.digest()).status, 200);
  EXPECT_EQ(s.get("/txns/sui/" + test::sui_digest(1)).status, 404);
  EXPECT_EQ(s.stop_service(), 0) << s.dump();
}

// A Solana entry: a SOL payment to a deposit address in a block played by the fake Geyser server.
TEST(EndToEnd, SolanaDepositReachesTheRelayerTheExchangeAndTheApi) {
  const auto redis = test::fresh_redis_db_url();
  test::SolanaDepositLeg sol(redis);
  test::DepositScenario s({.redis_url = redis,
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .exchange = test::unique_name("tidemark-e2e-solana"),
                           .extra_chains = {sol.chain_config()}});
  ASSERT_EQ(sol.seed(s), std::nullopt);
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY, test::DepositScenario::Chain::None), std::nullopt)
      << s.dump();
  ASSERT_EQ(sol.deposit(s, 2'500'000), std::nullopt) << s.dump();

  EXPECT_EQ(sol.relayer_body(),
            fmt::format(R"({{"chainId":900,"transactionHash":"{}","quorviaAccountAddress":"{}",)"
                        R"("originMint":"So11111111111111111111111111111111111111112",)"
                        R"("amount":"2500000"}})",
                        sol.signature(), sol.owner()));
  auto event = boost::json::parse(sol.event_json()).as_object();
  const auto& attributes = event.at("attributes").as_object();
  EXPECT_EQ(attributes.at("external_chain_tx_hash").as_string(), sol.signature());
  EXPECT_EQ(attributes.at("external_chain_id").as_int64(), 900);
  EXPECT_EQ(attributes.at("external_chain_deposit_address").as_string(), sol.deposit_address());

  const auto requests = sol.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().token, test::SolanaDepositLeg::kToken);
  EXPECT_EQ(s.get(fmt::format("/blocks/solana/{}", test::SolanaDepositLeg::kSlot)).status, 200);
  EXPECT_EQ(s.get_once_recorded("/txns/solana/" + sol.signature()).status, 200);
  EXPECT_EQ(s.get(fmt::format("/blocks/solana/{}", test::SolanaDepositLeg::kSlot + 1)).status,
            404);
  EXPECT_EQ(s.stop_service(), 0) << s.dump();
}

// Without chain entries the account cache, both publishers and the query API still run.
TEST(EndToEnd, NoChainEntriesStillRunTheCachePublishersAndApi) {
  test::DepositScenario s({.redis_url = test::fresh_redis_db_url(),
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .exchange = test::unique_name("tidemark-e2e-bare")});
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY, test::DepositScenario::Chain::None), std::nullopt)
      << "the events exchange is declared";
  EXPECT_EQ(s.get("/health").status, 200);
  // The minter records are read again every 500 ms: the refresh loop runs.
  const auto before = s.ledger().requests().size();
  ASSERT_TRUE(test::eventually(
      [&] { return s.ledger().requests().size() >= before + 4; }, std::chrono::seconds(10)))
      << s.dump();
  EXPECT_EQ(s.service()->out().find("INFO tidemark: listening on "), std::string::npos)
      << "no reader was started";
  EXPECT_EQ(s.stop_service(), 0) << s.dump();
}

// A reader whose start fails is logged by the service and ends alone: here Arbitrum, whose
// chain-tip row is missing, and Sui, whose stored cursor is not a digest, while Base goes on
// following the chain.
TEST(EndToEnd, FailedReaderIsLoggedAndTheOthersGoOn) {
  test::AnvilProcess anvil;
  test::FakeSuiNode sui;
  test::DepositScenario s(
      {.redis_url = test::fresh_redis_db_url(),
       .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
       .anvil_http_url = anvil.url(),
       .anvil_ws_url = anvil.ws_url(),
       .exchange = test::unique_name("tidemark-e2e-reader"),
       .extra_chains = {fmt::format("sui;{};{};;", sui.rpc_url(), sui.ws_url())},
       .service_args = {"--chain-configs",
                        fmt::format("arbitrum;{};{};;", anvil.url(), anvil.ws_url())}});
  ASSERT_EQ(s.seed(), std::nullopt);  // a row for Base only
  ASSERT_EQ(sqlite_exec(s.db_path(),
                        "INSERT INTO chain_tips (chain_id, quorvia_network, height, "
                        "sui_cursor) VALUES (101, 'devnet', 5, 'abc');"),
            "");
  // Returns once Base has recorded a new block.
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY), std::nullopt) << s.dump();
  for (const char* line :
       {"ERROR tidemark: Error in chain reader Query returned no rows\n",
        "ERROR tidemark: Error in chain reader Invalid Sui digest length: expected 32 bytes, got "
        "3\n"})
    EXPECT_TRUE(s.service()->wait_for_output(line)) << line << s.dump();
  const auto out = s.service()->out();
  for (const char* chain : {"arbitrum", "sui"})
    EXPECT_NE(out.find(std::string("INFO tidemark: listening on ") + chain), std::string::npos)
        << out;
  EXPECT_EQ(out.find("ARB: At block: "), std::string::npos) << out;
  EXPECT_EQ(out.find("SUI: Querying "), std::string::npos) << out;
  EXPECT_EQ(sui.ws().connections(), 0u) << "the Sui client is never built";
  EXPECT_TRUE(sui.queries().empty());
  // Base still follows blocks made after those lines.
  test::EthRpc rpc(anvil.url());
  rpc.mine();
  const auto target = fmt::format("/blocks/base/{}", rpc.block_number());
  EXPECT_TRUE(test::eventually([&] { return s.get(target).status == 200; })) << s.dump();
  EXPECT_EQ(s.stop_service(), 0) << s.dump();
}

std::optional<std::int64_t> stored_height(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT height FROM chain_tips", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A chain-tip write that is under way when the interrupt comes is let finish before the exit.
TEST(EndToEnd, InterruptDuringASlowTipWriteStillStoresTheHeight) {
  test::AnvilProcess anvil;
  test::DepositScenario s({.redis_url = test::fresh_redis_db_url(),
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .anvil_http_url = anvil.url(),
                           .anvil_ws_url = anvil.ws_url(),
                           .exchange = test::unique_name("tidemark-e2e-stop"),
                           .service_args = {"--checkpoint-writes-enabled"},
                           .service_env = {"SPDLOG_LEVEL=info,tidemark::chains::util=debug"}});
  ASSERT_EQ(s.seed(), std::nullopt);
  const auto seeded = stored_height(s.db_path());
  ASSERT_TRUE(seeded);

  // Another connection holds the write lock, so the service's tip write waits for it (within the
  // service's busy time-out).
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(s.db_path().c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto release = [&] {
    if (lock) sqlite3_close(lock);
    lock = nullptr;
  };
  const auto started = s.start_service(TIDEMARK_BINARY);
  if (started) release();
  ASSERT_EQ(started, std::nullopt) << s.dump();
  // A block's write stores a new height only once no lower block is still being done (the run's
  // first head may leave a gap to fill, done in any order with the live blocks): until one write
  // has begun, each deposit makes another block. The interrupt follows the write's start at once,
  // well inside the busy time-out.
  const std::string writing = "Writing chain tip (chain=8453, network=devnet, height=";
  bool begun = false;
  for (int i = 0; i < 20; ++i) {
    begun = s.service()->wait_for_output(writing, std::chrono::seconds(2));
    if (begun) break;
    const auto deposited = s.deposit(5);
    if (deposited) release();
    ASSERT_EQ(deposited, std::nullopt) << s.dump();
  }
  if (!begun) release();
  ASSERT_TRUE(begun) << s.dump();
  s.service()->signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  release();

  EXPECT_EQ(s.service()->wait(std::chrono::seconds(30)), 0) << s.dump();
  EXPECT_GT(stored_height(s.db_path()).value_or(0), *seeded) << s.dump();
}

}  // namespace
}  // namespace tidemark
