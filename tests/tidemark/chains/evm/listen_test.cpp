// listen: start-up reads, catch-up beside the live head loop, and the head loop's reconnections.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "support/anvil.hpp"
#include "support/eventually.hpp"
#include "support/fake_eth_node.hpp"
#include "support/redis_admin.hpp"
#include "support/silent_peer.hpp"
#include "support/test_tls.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using test::FakeEthHttpNode;
using test::FakeEthWsNode;
using L = log::Level;

bool eventually(const std::function<bool()>& probe,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return test::eventually(probe, timeout);
}

std::string fresh_address() {
  std::mt19937_64 rng(std::random_device{}());
  return fmt::format("0x{:016x}{:016x}{:08x}", rng(), rng(), static_cast<std::uint32_t>(rng()));
}

std::string eip55(const std::string& text) {
  return to_checksum_address(*quorvia::parse_evm_address(text));
}

TEST(EvmListen, CatchesUpFromTheStoredTipThenFollowsHeads) {
  LogCapture logs;
  test::AnvilProcess anvil;
  test::EthRpc rpc(anvil.url());
  const auto from = rpc.accounts().at(0);
  const auto deposit = fresh_address();
  const std::string redis = test::fresh_redis_db_url();
  const auto owner = ::quorvia::Pubkey::new_unique();
  test::RedisAdmin(redis).run({"SET", "deposit_address_owner:evm:" + deposit, owner.to_string()});

  rpc.mine(94);
  auto in_95 = rpc.send(from, deposit, "0x5f");
  ASSERT_EQ(rpc.block_of(in_95), 95u);
  rpc.mine(5);
  ASSERT_EQ(rpc.block_number(), 100u);

  ReaderSetup s;
  s.rpc_url = anvil.url();
  s.ws_url = anvil.ws_url();
  s.redis_url = redis;
  s.catchup_enabled = true;
  s.checkpoint_writes_enabled = true;
  s.timings.live_tip_interval = std::chrono::milliseconds(800);
  // No silence reconnections: heads mined while one is under way would be missed.
  s.timings.silence_timeout = std::chrono::seconds(30);
  ReaderHarness h(s, 90);
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  h.start_listen();

  // 101 and 102 do not exist yet: the catch-up does not wait for them, and stores the head.
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "Catchup finished up to 102") == 1; }))
      << logs.dump();
  EXPECT_EQ(logs.count(L::Info, "Catchup batch: 13 blocks (90..=102) with 2 workers"), 1u);
  EXPECT_EQ(logs.count(L::Info, "Completed batch 90..=102"), 1u);
  EXPECT_EQ(h.tips.height(), 100);

  // Live heads after the interval: the first writes the tip, the next one within it does not.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto in_101 = rpc.send(from, deposit, "0x65");
  ASSERT_EQ(rpc.block_of(in_101), 101u);
  ASSERT_TRUE(eventually([&] { return h.tips.height() == 101; })) << logs.dump();
  // Past the moment the write is recorded, well inside the interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rpc.mine(1);
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "BASE: At block: 102") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.tips.height(), 101);
  h.stop();

  std::map<std::string, int> amounts_by_tx;
  for (const auto& batch : h.deposits())
    for (const auto& d : batch) {
      EXPECT_EQ(d.deposit_address, eip55(deposit));
      amounts_by_tx[d.tx_hash] += 1;
    }
  EXPECT_EQ(amounts_by_tx[in_95], 1) << "found by the catch-up";
  EXPECT_EQ(amounts_by_tx[in_101], 1) << "found live";
  bool live_event_for_101 = false;
  for (const auto& batch : h.events())
    for (const auto& e : batch)
      if (e.attributes->as_object().at("external_chain_tx_hash").as_string() == in_101)
        live_event_for_101 = true;
  EXPECT_TRUE(live_event_for_101);
}

TEST(EvmListen, SkippedCatchupEnablesCheckpointsAtOnce) {
  struct Case {
    const char* name;
    bool catchup_enabled;
    std::int64_t stored;
  };
  for (const Case c : {Case{"switch off", false, 50}, Case{"stored height 0", true, 0}}) {
    LogCapture logs;
    test::AnvilProcess anvil;
    test::EthRpc rpc(anvil.url());
    auto s = without_redis(anvil.url(), anvil.ws_url());
    s.catchup_enabled = c.catchup_enabled;
    s.checkpoint_writes_enabled = true;
    ReaderHarness h(s, c.stored);
    h.start_listen();
    ASSERT_TRUE(eventually([&] {
      return logs.count(L::Info, "Base catchup skipped (start == 0); enabling checkpoints") == 1;
    })) << c.name;
    // The head loop may subscribe a moment after the skip line.
    ASSERT_TRUE(eventually([&] {
      rpc.mine(1);
      return logs.count(L::Info, "Checkpoint saved for network: devnet chain id: 8453") > 0;
    }, std::chrono::seconds(10)))
        << c.name << "\n" << logs.dump();
    EXPECT_EQ(logs.count(L::Info, "Catchup batch"), 0u) << c.name;
    h.stop();
  }
}

TEST(EvmListen, StartUpFailuresEndListenBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string rpc_url;
    std::optional<std::int64_t> stored;
  };
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads);
  FakeEthHttpNode http;
  http.on("eth_blockNumber", [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  FakeEthHttpNode broken;
  broken.on("eth_blockNumber",
            [](const std::string&) { return FakeEthHttpNode::rpc_error(-32000, "down"); });
  const std::vector<Case> cases = {
      {"no chain_tips row", http.url(), std::nullopt},
      {"invalid rpc_url", "not a url", 5},
      {"block number query fails", broken.url(), 5},
  };
  for (const auto& c : cases) {
    auto s = without_redis(c.rpc_url, ws.url());
    ReaderHarness h(s, c.stored);
    auto r = test::run(h.io, h.reader->listen());
    EXPECT_FALSE(r) << c.name;
  }
  EXPECT_EQ(ws.connections(), 0u);
}

TEST(EvmListen, HeadLoopSurvivesANodeRestart) {
  LogCapture logs;
  test::AnvilProcess anvil;
  auto s = without_redis(anvil.url(), anvil.ws_url());
  ReaderHarness h(s, 1);
  h.start_listen();
  test::EthRpc rpc(anvil.url());
  ASSERT_TRUE(eventually([&] {
    rpc.mine(1);
    return logs.count(L::Info, "BASE: At block: ") > 0;
  }));
  anvil.stop();
  ASSERT_TRUE(eventually(
      [&] { return logs.count(L::Error, "Failed to create web3 transport layer: ") >= 3; }))
      << logs.dump();
  anvil.start();
  const auto before = logs.count(L::Info, "BASE: At block: ");
  ASSERT_TRUE(eventually([&] {
    rpc.mine(1);
    return logs.count(L::Info, "BASE: At block: ") > before;
  })) << logs.dump();
  h.stop();
}

TEST(EvmListen, HeadLoopFollowsHeadsOverTls) {
  test::TestCa ca("Tidemark test CA");
  test::TrustOnly trust(ca);  // before any thread starts
  LogCapture logs;
  FakeEthHttpNode http;
  http.on("eth_blockNumber",
          [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads,
                   ca.issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost"));
  auto s = without_redis(http.url(), ws.url());
  // One connection for the whole test, however slowly it runs.
  s.timings.silence_timeout = std::chrono::seconds(30);
  ReaderHarness h(s, 1);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return ws.subscriptions() == 1; })) << logs.dump();
  ws.push_head(200);
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "BASE: At block: 200") == 1; }))
      << logs.dump();
  h.stop();
  EXPECT_EQ(logs.count(L::Error, "Failed to create web3 transport layer"), 0u) << logs.dump();
  EXPECT_EQ(ws.connections(), 1u);
}

// Over TLS a connection per head would be a handshake per block.
TEST(EvmListen, BlockTasksReuseTheirConnectionsToTheNode) {
  LogCapture logs;
  FakeEthHttpNode http;
  http.on("eth_blockNumber",
          [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  http.on("eth_getBlockByNumber", [](const std::string&) {
    return FakeEthHttpNode::result(R"({"number":"0xc8","transactions":[]})");
  });
  http.on("eth_getBlockReceipts",
          [](const std::string&) { return FakeEthHttpNode::result("[]"); });
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads);
  auto s = without_redis(http.url(), ws.url());
  s.timings.silence_timeout = std::chrono::seconds(30);
  ReaderHarness h(s, 1);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return ws.subscriptions() == 1; })) << logs.dump();
  std::size_t after_first = 0;
  for (std::uint64_t n = 200; n < 205; ++n) {
    const auto before = http.calls("eth_getBlockReceipts");
    ws.push_head(n);
    ASSERT_TRUE(eventually([&] { return http.calls("eth_getBlockReceipts") > before; }))
        << logs.dump();
    if (n == 200) after_first = http.server().connection_count();
  }
  EXPECT_EQ(http.server().connection_count(), after_first);
  h.stop();
}

class SilentOrClosingNode : public ::testing::Test {
 protected:
  LogCapture logs;
  FakeEthHttpNode http;
  void SetUp() override {
    http.on("eth_blockNumber", [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  }
  ReaderSetup setup(const FakeEthWsNode& ws, bool arbitrum = false) {
    auto s = without_redis(http.url(), ws.url());
    s.arbitrum = arbitrum;
    return s;
  }
};

TEST_F(SilentOrClosingNode, SilenceTimesOutThenReconnects) {
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::Silent);
  auto s = setup(ws);
  s.timings.silence_timeout = std::chrono::milliseconds(150);
  ReaderHarness h(s, 1);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return ws.unsubscriptions() >= 2 && ws.connections() >= 3; }))
      << logs.dump();
  h.stop();
  EXPECT_GE(logs.count(L::Warn, "Received no new messages from BASE's websocket stream over the "
                                "past 150ms, restarting connection"),
            2u);
  EXPECT_EQ(logs.count(L::Error, "Failed to unsubscribe"), 0u);
}

// A node that takes the connection and never answers the TLS handshake holds no try for longer
// than its limit: each one is logged and followed by the next.
TEST_F(SilentOrClosingNode, AStalledHandshakeFailsTheConnectAndIsTriedAgain) {
  test::SilentPeer silent;
  auto s = without_redis(http.url(), silent.url("wss"));
  s.timings.connect_timeout = std::chrono::milliseconds(200);
  ReaderHarness h(s, 1);
  h.start_listen();
  const std::string line = "Failed to create web3 transport layer: TLS handshake with " +
                           silent.url("wss") + " failed: timed out after 200ms";
  ASSERT_TRUE(eventually([&] { return logs.count(L::Error, line) >= 2; })) << logs.dump();
  h.stop();
}

TEST_F(SilentOrClosingNode, ClosedSubscriptionReconnectsAtOnce) {
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::Close);
  auto s = setup(ws, true);
  s.timings.silence_timeout = std::chrono::seconds(10);
  ReaderHarness h(s, 1);
  h.start_listen();
  // Three connections well inside one silence time-out.
  ASSERT_TRUE(eventually([&] { return ws.connections() >= 3; }, std::chrono::seconds(5)))
      << logs.dump();
  h.stop();
  EXPECT_GE(logs.count(L::Warn, "Received no new messages from ARBITRUM's websocket stream over "
                                "the past 10s, restarting connection"),
            2u);
  EXPECT_GE(logs.count(L::Error, "Failed to unsubscribe from websocket stream: "), 2u);
  EXPECT_EQ(logs.count(L::Info, "Starting websocket for Arbitrum..."), 1u);
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with("Received no new messages")) {
      EXPECT_EQ(line.target, "tidemark::chains::arb::arb_reader");
    }
  }
}


namespace gap {

const std::string kDeposit = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

std::string hash_of(std::uint64_t n) { return fmt::format("0x{:064x}", n); }

// Block n holds one native transfer of n wei to the deposit address, hash n.
std::string block_reply(std::uint64_t n) {
  return fmt::format(
      R"({{"number":"{0}","transactions":[{{"hash":"{1}","to":"{2}","value":"{0}",)"
      R"("from":"0x1111111111111111111111111111111111111111"}}]}})",
      eth::to_quantity(n), hash_of(n), "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
}

std::string receipts_reply(std::uint64_t n) {
  return fmt::format(
      R"([{{"blockNumber":"{}","transactionHash":"{}","transactionIndex":"0x0",)"
      R"("cumulativeGasUsed":"0x1","logsBloom":"0x{}","logs":[]}}])",
      eth::to_quantity(n), hash_of(n), std::string(512, '0'));
}

// The block number of a request's params: ["0x65", true] or ["0x65"].
std::uint64_t requested(const std::string& params) {
  auto at = params.find("\"0x");
  return std::stoull(params.substr(at + 3), nullptr, 16);
}

}  // namespace gap

// Heads mined while the subscription was down are processed in the catch-up's form before the
// first head after the reconnection; a block that fails every run is logged and left behind, an
// adjacent head fills nothing, and a jump past the bound is logged, not fetched.
TEST(EvmListen, ReconnectionFillsTheBlocksBetweenTheHeads) {
  LogCapture logs;
  FakeEthHttpNode http;
  std::mutex mutex;
  std::vector<std::uint64_t> fetched;
  http.on("eth_blockNumber", [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  http.on("eth_getBlockByNumber", [&](const std::string& params) {
    const auto n = gap::requested(params);
    {
      std::lock_guard lock(mutex);
      fetched.push_back(n);
    }
    if (n == 102) return FakeEthHttpNode::rpc_error(-32000, "pruned");
    return FakeEthHttpNode::result(gap::block_reply(n));
  });
  http.on("eth_getBlockReceipts", [](const std::string& params) {
    return FakeEthHttpNode::result(gap::receipts_reply(gap::requested(params)));
  });
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads);
  ReaderSetup s;
  s.rpc_url = http.url();
  s.ws_url = ws.url();
  s.redis_url = test::fresh_redis_db_url();
  s.timings.silence_timeout = std::chrono::milliseconds(300);
  ReaderHarness h(s, 1);
  h.add_owner(gap::kDeposit, 0x01);
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  h.start_listen();

  auto head_after_reconnection = [&](std::uint64_t n) {
    const auto subscribed = ws.subscriptions();
    ASSERT_TRUE(eventually([&] { return ws.subscriptions() > subscribed; })) << logs.dump();
    ws.push_head(n);
    ASSERT_TRUE(eventually([&] {
      return logs.count(L::Info, fmt::format("BASE: At block: {}", n)) == 1;
    })) << logs.dump();
  };
  ASSERT_TRUE(eventually([&] { return ws.subscriptions() >= 1; })) << logs.dump();
  ws.push_head(100);
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "BASE: At block: 100") == 1; }));
  head_after_reconnection(105);
  head_after_reconnection(106);
  head_after_reconnection(608);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.stop();

  EXPECT_EQ(logs.texts(L::Warn, "Head subscription resumed"),
            std::vector<std::string>{"Head subscription resumed past block 100: processing "
                                     "blocks 101..=104 missed while it was down"});
  EXPECT_EQ(logs.count(L::Error, "Processing block 102 failed after 10 attempts: "), 1u)
      << logs.dump();
  EXPECT_EQ(logs.count(L::Error, "Gave up block [102] missed while the head subscription was "
                                 "down: Failed to fetch block 102 or its receipts"),
            1u);
  EXPECT_EQ(logs.count(L::Info, "Processed blocks"), 0u) << "one block was given up";
  EXPECT_EQ(logs.texts(L::Error, "Head subscription resumed at"),
            std::vector<std::string>{"Head subscription resumed at block 608 after block 106: "
                                     "the 501 blocks between are more than 500 and are not "
                                     "processed in this run"});

  std::map<std::string, int> by_tx;
  for (const auto& batch : h.deposits())
    for (const auto& d : batch) by_tx[d.tx_hash] += 1;
  const std::map<std::string, int> expected = {
      {gap::hash_of(100), 1}, {gap::hash_of(101), 1}, {gap::hash_of(103), 1},
      {gap::hash_of(104), 1}, {gap::hash_of(105), 1}, {gap::hash_of(106), 1},
      {gap::hash_of(608), 1}};
  EXPECT_EQ(by_tx, expected);
  // The catch-up's form: the gap's blocks reach neither the events nor the query API.
  EXPECT_FALSE(h.api.blocks().contains(api::block_key(8453, 103)));
  EXPECT_TRUE(h.api.blocks().contains(api::block_key(8453, 105)));
  std::size_t events = 0;
  for (const auto& batch : h.events()) events += batch.size();
  EXPECT_EQ(events, 4u) << "100, 105, 106 and 608 only";
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(), [](auto n) { return n > 106 && n < 608; }),
            0)
      << "the jump is not fetched";
}
}  // namespace
}  // namespace tidemark::chains::evm
