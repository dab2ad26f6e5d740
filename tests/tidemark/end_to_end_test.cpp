// The service binary against real Redis, RabbitMQ and anvil, with fakes for the ledger node and
// the relayer: one ERC-20 deposit from the chain to the relayer, the broker and the query API.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "ledger/mint.hpp"
#include "support/amqp_probe.hpp"
#include "support/anvil.hpp"
#include "support/deposit_scenario.hpp"
#include "support/fake_eth_node.hpp"
#include "support/redis_admin.hpp"
#include "support/sui_deposit.hpp"
#include "support/sui_json.hpp"

namespace tidemark {
namespace {

TEST(EndToEnd, DepositReachesTheRelayerTheExchangeAndTheApi) {
  test::AnvilProcess anvil;
  test::DepositScenario s({.redis_url = test::fresh_redis_db_url(),
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .anvil_http_url = anvil.url(),
                           .anvil_ws_url = anvil.ws_url(),
                           .exchange = test::unique_name("tidemark-e2e")});
  auto dump = [&] { return s.service() ? s.service()->out() + s.service()->err() : ""; };
  ASSERT_EQ(s.seed(), std::nullopt);
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY), std::nullopt) << dump();
  ASSERT_EQ(s.deposit(123456789), std::nullopt) << dump();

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
  auto txn = s.get(fmt::format("/txns/base/{}", s.tx_hash()));
  EXPECT_EQ(txn.status, 200) << txn.body;
  EXPECT_EQ(s.get("/txns/base/0x" + std::string(64, '7')).status, 404);

  EXPECT_FALSE(s.next_event(std::chrono::milliseconds(300))) << "one event for one deposit";
  EXPECT_EQ(s.relayer_requests(), 1u);
  EXPECT_EQ(s.stop_service(), 0) << dump();
}

// A Sui entry: a balance change to a deposit address on the fake Sui node.
TEST(EndToEnd, SuiDepositReachesTheRelayerTheExchangeAndTheApi) {
  const auto redis = test::fresh_redis_db_url();
  test::SuiDepositLeg sui(redis);
  test::DepositScenario s({.redis_url = redis,
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .exchange = test::unique_name("tidemark-e2e-sui"),
                           .extra_chains = {sui.chain_config()}});
  auto dump = [&] { return s.service() ? s.service()->out() + s.service()->err() : ""; };
  ASSERT_EQ(sui.seed(s), std::nullopt);
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY, test::DepositScenario::Chain::None), std::nullopt)
      << dump();
  ASSERT_EQ(sui.deposit(s, 4200), std::nullopt) << dump();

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
  EXPECT_EQ(s.get("/txns/sui/" + sui.digest()).status, 200);
  EXPECT_EQ(s.get("/txns/sui/" + test::sui_digest(1)).status, 404);
  EXPECT_EQ(s.stop_service(), 0) << dump();
}

// Without chain entries the account cache, both publishers and the query API still run.
TEST(EndToEnd, NoChainEntriesStillRunTheCachePublishersAndApi) {
  test::DepositScenario s({.redis_url = test::fresh_redis_db_url(),
                           .amqp_url = test::required_env("TIDEMARK_TEST_AMQP_URL"),
                           .exchange = test::unique_name("tidemark-e2e-bare")});
  ASSERT_EQ(s.start_service(TIDEMARK_BINARY, test::DepositScenario::Chain::None), std::nullopt)
      << "the events exchange is declared";
  auto dump = [&] { return s.service()->out() + s.service()->err(); };
  EXPECT_EQ(s.get("/health").status, 200);
  // The minter records are read again every 500 ms: the refresh loop runs.
  const auto before = s.ledger().requests().size();
  ASSERT_TRUE(test::FakeEthWsNode::wait_until(
      [&] { return s.ledger().requests().size() >= before + 4; }, std::chrono::seconds(10)))
      << dump();
  EXPECT_EQ(s.service()->out().find("INFO tidemark: listening on "), std::string::npos)
      << "no reader was started";
  EXPECT_EQ(s.stop_service(), 0) << dump();
}

}  // namespace
}  // namespace tidemark
