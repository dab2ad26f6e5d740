// listen: start-up reads, catch-up beside the live head loop, and the head loop's reconnections.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "infra/redis/redis.hpp"
#include "support/anvil.hpp"
#include "support/eventually.hpp"
#include "support/fake_eth_node.hpp"
#include "support/manual_clock.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/silent_peer.hpp"
#include "support/test_tls.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;
using test::FakeEthHttpNode;
using test::FakeEthWsNode;
using test::HttpReply;
using L = log::Level;

using test::eventually;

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
  // The live tip interval on a clock of the test's own, so that no write depends on how fast
  // the machine runs.
  test::ManualClock clock;
  s.timings.tip_clock = clock.clock();
  s.timings.live_tip_interval = std::chrono::seconds(60);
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
  clock.advance(std::chrono::seconds(60));
  auto in_101 = rpc.send(from, deposit, "0x65");
  ASSERT_EQ(rpc.block_of(in_101), 101u);
  ASSERT_TRUE(eventually([&] { return h.tips.height() == 101; })) << logs.dump();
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
    std::string cause = "";  // part of the error's text
  };
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads);
  FakeEthHttpNode http;
  http.on("eth_blockNumber", [](const std::string&) { return FakeEthHttpNode::result("\"0x64\""); });
  FakeEthHttpNode broken;
  broken.on("eth_blockNumber",
            [](const std::string&) { return FakeEthHttpNode::rpc_error(-32000, "down"); });
  FakeEthHttpNode holding;
  holding.on("eth_blockNumber", [](const std::string&) {
    auto reply = FakeEthHttpNode::result("\"0x64\"");
    reply.delay = std::chrono::seconds(60);
    return reply;
  });
  const std::vector<Case> cases = {
      {"no chain_tips row", http.url(), std::nullopt},
      {"invalid rpc_url", "not a url", 5},
      {"block number query fails", broken.url(), 5},
      {"block number query held open", holding.url(), 5, "Operation timed out after "},
  };
  for (const auto& c : cases) {
    auto s = without_redis(c.rpc_url, ws.url());
    s.timings.request_timeout = std::chrono::milliseconds(300);
    ReaderHarness h(s, c.stored);
    auto r = test::run(h.io, h.reader->listen());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().describe().find(c.cause), std::string::npos)
        << c.name << ": " << r.error().describe();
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
  // The head before the first one pushed: no blocks between to fill.
  http.on("eth_blockNumber",
          [](const std::string&) { return FakeEthHttpNode::result("\"0xc7\""); });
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
          [](const std::string&) { return FakeEthHttpNode::result("\"0xc7\""); });
  http.on("eth_getBlockByNumber", [](const std::string&) {
    return FakeEthHttpNode::result(R"({"number":"0xc8","transactions":[]})");
  });
  http.on("eth_getBlockReceipts",
          [](const std::string&) { return FakeEthHttpNode::result("[]"); });
  FakeEthWsNode ws(FakeEthWsNode::AfterSubscribe::PushHeads);
  auto s = without_redis(http.url(), ws.url());
  // One subscription, and so one client, for the whole test, however slowly it runs.
  s.timings.silence_timeout = std::chrono::seconds(30);
  // A tip written after every block tells the test the block's requests have all ended: a head
  // sent while the last one's receipts are still being read would rightly take a second
  // connection.
  s.checkpoint_writes_enabled = true;
  s.timings.live_tip_interval = std::chrono::seconds(0);
  ReaderHarness h(s, 1);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return ws.subscriptions() == 1; })) << logs.dump();
  std::size_t after_first = 0;
  for (std::uint64_t n = 200; n < 205; ++n) {
    ws.push_head(n);
    const auto saved = "Checkpoint saved for network: devnet chain id: 8453 height: " +
                       std::to_string(n);
    ASSERT_TRUE(eventually([&] { return logs.count(L::Info, saved) == 1; })) << logs.dump();
    if (n == 200) after_first = http.server().connection_count();
  }
  EXPECT_EQ(http.server().connection_count(), after_first);
  // Every receipts request came over the one connection.
  std::set<std::size_t> receipts_connections;
  for (const auto& r : http.server().requests())
    if (r.body.find("eth_getBlockReceipts") != std::string::npos)
      receipts_connections.insert(r.connection);
  EXPECT_EQ(receipts_connections.size(), 1u);
  h.stop();
  EXPECT_EQ(ws.connections(), 1u);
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
  // Longer than the test's waits: only the closing can bring the reconnections.
  s.timings.silence_timeout = std::chrono::seconds(120);
  ReaderHarness h(s, 1);
  h.start_listen();
  ASSERT_TRUE(eventually([&] { return ws.connections() >= 3; })) << logs.dump();
  h.stop();
  EXPECT_GE(logs.count(L::Warn, "Received no new messages from ARBITRUM's websocket stream over "
                                "the past 120s, restarting connection"),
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

// An address whose owner only Redis knows, under its own key.
const std::string kFresh = "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb";
const quorvia::Pubkey kFreshOwner = [] {
  std::array<std::uint8_t, 32> k;
  k.fill(0x09);
  return quorvia::Pubkey(k);
}();

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// The hash of block n's transfer to kFresh.
std::string fresh_hash_of(std::uint64_t n) { return fmt::format("0x{:064x}", n + 0x100000); }

std::string transfer(const std::string& hash, const std::string& to, std::uint64_t wei) {
  return fmt::format(R"({{"hash":"{}","to":"{}","value":"{}",)"
                     R"("from":"0x1111111111111111111111111111111111111111"}})",
                     hash, to, eth::to_quantity(wei));
}

// Block n holds one native transfer of n wei to the deposit address, hash n, and with `fresh`
// one to kFresh.
std::string block_reply(std::uint64_t n, bool fresh = false) {
  std::string txs = transfer(hash_of(n), "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", n);
  if (fresh) txs += "," + transfer(fresh_hash_of(n), "0xd1220a0cf47c7b9be7a2e6ba89f429762e7b9adb", n);
  return fmt::format(R"({{"number":"{}","transactions":[{}]}})", eth::to_quantity(n), txs);
}

std::string receipts_reply(std::uint64_t n) {
  return fmt::format(
      R"([{{"blockNumber":"{}","transactionHash":"{}","transactionIndex":"0x0",)"
      R"("cumulativeGasUsed":"0x1","logsBloom":"0x{}","logs":[]}}])",
      eth::to_quantity(n), hash_of(n), std::string(512, '0'));
}

// Two tokens whose EIP-55 texts are their lower-case ones.
const std::string kTokenA = "0x1000000000000000000000000000000000000001";
const std::string kTokenB = "0x1000000000000000000000000000000000000002";
// The hashes of block n's transaction of both tokens to kFresh, and of its second coin transfer
// to kFresh.
std::string tokens_hash_of(std::uint64_t n) { return fmt::format("0x{:064x}", n + 0x200000); }
std::string coin_hash_of(std::uint64_t n) { return fmt::format("0x{:064x}", n + 0x300000); }

std::string word_of(const std::string& address) {
  return "0x" + std::string(24, '0') + address.substr(2);
}

// Block n's transactions of block_reply(n, true), then one sending kTokenA and kTokenB to kFresh
// and one more coin transfer to kFresh.
std::string block_with_tokens_reply(std::uint64_t n) {
  std::string txs = transfer(hash_of(n), "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", n) + "," +
                    transfer(fresh_hash_of(n), lower(kFresh), n) + "," +
                    transfer(tokens_hash_of(n), kTokenA, 0) + "," +
                    transfer(coin_hash_of(n), lower(kFresh), n + 1);
  return fmt::format(R"({{"number":"{}","transactions":[{}]}})", eth::to_quantity(n), txs);
}

std::string receipts_with_tokens_reply(std::uint64_t n) {
  constexpr std::string_view kTopic =
      "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";
  auto log = [&](const std::string& token, std::uint64_t amount) {
    return fmt::format(R"({{"address":"{}","topics":["{}","{}","{}"],"data":"0x{:064x}"}})",
                       token, kTopic, word_of("0x1111111111111111111111111111111111111111"),
                       word_of(lower(kFresh)), amount);
  };
  auto receipt = [&](const std::string& hash, std::string logs) {
    return fmt::format(R"({{"blockNumber":"{}","transactionHash":"{}","transactionIndex":"0x0",)"
                       R"("cumulativeGasUsed":"0x1","logsBloom":"0x{}","logs":[{}]}})",
                       eth::to_quantity(n), hash, std::string(512, '0'), logs);
  };
  return "[" + receipt(hash_of(n), "") + "," +
         receipt(tokens_hash_of(n), log(kTokenA, 5) + "," + log(kTokenB, 7)) + "]";
}

// The ERROR line of live block n owed because the node would not serve it.
std::string not_fetched(std::uint64_t n) {
  return owed_line(n, kNotFetched) + fmt::format(": Failed to fetch block {} or its receipts", n);
}

// The block number of a request's params: ["0x65", true] or ["0x65"].
std::uint64_t requested(const std::string& params) {
  auto at = params.find("\"0x");
  return std::stoull(params.substr(at + 3), nullptr, 16);
}

}  // namespace gap

// A node at block 100 whose every block holds one deposit, refusing the blocks the test names for
// as long as it says, and holding open the requests it names once; heads and reconnections come
// when the test says. The catch-up is off, so checkpoints are on at once, and every live block
// that is published writes its tip.
class LiveFeed : public ::testing::Test {
 protected:
  LogCapture logs;
  std::mutex mutex;
  std::set<std::uint64_t> refused;
  std::set<std::uint64_t> receipts_refused;
  std::set<std::uint64_t> with_fresh;  // blocks that also pay kFresh
  std::set<std::uint64_t> with_tokens;  // blocks that pay kFresh coin twice and two tokens
  std::set<std::pair<std::string, std::uint64_t>> held_once;  // method and block
  std::vector<std::uint64_t> fetched;  // eth_getBlockByNumber, in arrival order
  // Blocks above do not exist yet.
  std::atomic<std::uint64_t> mined{std::numeric_limits<std::uint64_t>::max()};
  // The node's block number: 100, or the highest head that head() sent.
  std::atomic<std::uint64_t> node_head{100};
  // With a lag, the node's HTTP side serves a block only that long after the node has it (at
  // push() or make()), and its block number is the highest it serves: a provider that answers
  // HTTP from a backend behind its WebSocket's.
  std::chrono::milliseconds lag{0};                                // under `mutex`
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> made;  // under `mutex`
  // Each block is "no such block" to this many of its requests first, as to the 11 attempts of
  // a live block when the node's HTTP side trails by more than they take (under `mutex`).
  std::size_t unserved_requests = 0;

  std::atomic<bool> block_number_fails{false};
  // The next eth_blockNumber is answered only at the node's next release_replies().
  std::atomic<bool> hold_block_number{false};
  // After what their handlers use: a request can still be in hand while the test ends.
  FakeEthHttpNode http;
  FakeEthWsNode ws{FakeEthWsNode::AfterSubscribe::PushHeads};

  void SetUp() override {
    // The lines of tips held below a block still being done.
    log::set_filter("info,tidemark::chains::base::base_reader=debug");
    http.on("eth_blockNumber", [this](const std::string&) {
      if (block_number_fails) return FakeEthHttpNode::rpc_error(-32000, "overloaded");
      auto reply = FakeEthHttpNode::result(fmt::format("\"0x{:x}\"", served_head()));
      reply.until_released = hold_block_number.exchange(false);
      return reply;
    });
    http.on("eth_getBlockByNumber", [this](const std::string& params) {
      const auto n = gap::requested(params);
      std::lock_guard lock(mutex);
      fetched.push_back(n);
      // Whether or not the block exists yet, as a rate limit refuses.
      if (refused.contains(n)) return FakeEthHttpNode::rpc_error(-32000, "pruned");
      if (n > mined || not_served_yet(n) ||
          static_cast<std::size_t>(std::ranges::count(fetched, n)) <= unserved_requests)
        return FakeEthHttpNode::result("null");
      return held("eth_getBlockByNumber", n,
                  FakeEthHttpNode::result(with_tokens.contains(n)
                                              ? gap::block_with_tokens_reply(n)
                                              : gap::block_reply(n, with_fresh.contains(n))));
    });
    http.on("eth_getBlockReceipts", [this](const std::string& params) {
      const auto n = gap::requested(params);
      std::lock_guard lock(mutex);
      if (n > mined) return FakeEthHttpNode::result("[]");
      if (not_served_yet(n)) return FakeEthHttpNode::result("null");
      if (receipts_refused.contains(n)) return FakeEthHttpNode::rpc_error(-32000, "unavailable");
      return held("eth_getBlockReceipts", n,
                  FakeEthHttpNode::result(with_tokens.contains(n)
                                              ? gap::receipts_with_tokens_reply(n)
                                              : gap::receipts_reply(n)));
    });
  }

  std::uint64_t served_head() {
    std::lock_guard lock(mutex);
    if (lag.count() == 0) return node_head;
    std::uint64_t out = 100;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [n, at] : made)
      if (now >= at + lag) out = std::max(out, n);
    return out;
  }
  // Under `mutex`.
  bool not_served_yet(std::uint64_t n) const {
    auto it = made.find(n);
    return it != made.end() && std::chrono::steady_clock::now() < it->second + lag;
  }

  // `reply`, held open for a minute when it is the one named; under `mutex`.
  HttpReply held(const std::string& method, std::uint64_t n, HttpReply reply) {
    if (held_once.erase({method, n}) > 0) reply.delay = std::chrono::seconds(60);
    return reply;
  }
  void hold_once(const std::string& method, std::uint64_t n) {
    std::lock_guard lock(mutex);
    held_once.insert({method, n});
  }

  void refuse(std::uint64_t n, bool on = true) { set(refused, n, on); }
  void refuse_receipts(std::uint64_t n, bool on = true) { set(receipts_refused, n, on); }
  void pay_fresh(std::uint64_t n) { set(with_fresh, n, true); }
  void set(std::set<std::uint64_t>& which, std::uint64_t n, bool on) {
    std::lock_guard lock(mutex);
    if (on) {
      which.insert(n);
    } else {
      which.erase(n);
    }
  }

  // kFresh's owner is in it.
  const std::string redis_url = fresh_owner_in(test::fresh_redis_db_url());
  static std::string fresh_owner_in(std::string url) {
    test::RedisAdmin(url).run({"SET", "deposit_address_owner:evm:" + gap::lower(gap::kFresh),
                               gap::kFreshOwner.to_string()});
    return url;
  }

  ReaderSetup setup() {
    ReaderSetup s;
    s.rpc_url = http.url();
    s.ws_url = ws.url();
    s.redis_url = redis_url;
    s.checkpoint_writes_enabled = true;
    s.timings.live_tip_interval = std::chrono::seconds(0);
    // Reconnections only when the test cuts the connection.
    s.timings.silence_timeout = std::chrono::seconds(60);
    return s;
  }
  // The node's HTTP side `by` behind its WebSocket, and a node's own pause between fetches.
  ReaderSetup lagging_setup(std::chrono::milliseconds by) {
    {
      std::lock_guard lock(mutex);
      lag = by;
    }
    auto s = setup();
    s.timings.fetch_retry_pause = std::chrono::milliseconds(100);
    return s;
  }
  // A failing block keeps failing, run after run, until the test lets it through.
  ReaderSetup retrying_setup() {
    auto s = setup();
    s.timings.backoff_first = std::chrono::milliseconds(20);
    s.timings.backoff_max = std::chrono::milliseconds(20);
    s.timings.backoff_retries = 100000;
    return s;
  }

  // Redis through a user whose MGET it refuses until told; with `hour_pauses`, only an owner
  // refresh can end the owed task's pauses within a test.
  ReaderSetup refusing_setup(const test::MgetRefusingUser& refusing, bool hour_pauses = false) {
    auto s = setup();
    s.redis_url = refusing.url();
    if (hour_pauses) {
      s.timings.backoff_first = std::chrono::hours(1);
      s.timings.owed_pause_max = std::chrono::hours(1);
    }
    return s;
  }
  // kDeposit's owner in Redis's set too, so that a refresh keeps it.
  static void mirror_deposit(const std::string& url) {
    std::array<std::uint8_t, 32> k;
    k.fill(0x01);
    test::RedisAdmin(url).add_owner("evm", gap::lower(gap::kDeposit),
                                    quorvia::Pubkey(k).to_string());
  }

  // kDeposit's owner known and the coin whitelisted, then listen started.
  static void launch(ReaderHarness& h) {
    h.add_owner(gap::kDeposit, 0x01);
    h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
    h.start_listen();
  }
  bool start(ReaderHarness& h) {
    launch(h);
    return eventually([&] {
      return ws.subscriptions() >= 1 &&
             logs.count(L::Info, "Base catchup skipped (start == 0); enabling checkpoints") == 1;
    });
  }
  // The node has block `n` from now on, without announcing it.
  void make(std::uint64_t n) {
    std::lock_guard lock(mutex);
    made.emplace(n, std::chrono::steady_clock::now());
    if (n > node_head) node_head = n;
  }
  void push(std::uint64_t n) {
    make(n);
    ws.push_head(n);
  }
  // Pushes head `n` and waits until its block task has begun.
  bool head(std::uint64_t n) {
    push(n);
    return eventually(
        [&] { return logs.count(L::Info, fmt::format("BASE: At block: {}", n)) == 1; });
  }
  bool reconnect() {
    const auto subscribed = ws.subscriptions();
    ws.drop_connections();
    return eventually([&] { return ws.subscriptions() > subscribed; });
  }

  // The heights of the tip writes so far.
  std::vector<std::int64_t> saved() const {
    std::vector<std::int64_t> out;
    const std::string prefix = "Checkpoint saved for network: devnet chain id: 8453 height: ";
    for (const auto& text : logs.texts(L::Info, prefix))
      out.push_back(std::stoll(text.substr(prefix.size())));
    return out;
  }
  bool saved_eventually(std::int64_t height) {
    return eventually([&] { return std::ranges::count(saved(), height) > 0; });
  }
  bool saves_eventually(std::size_t n) {
    return eventually([&] { return saved().size() >= n; });
  }
  // Block `n`'s task has come to its tip call: a tip at it or past it was written, or one of
  // such a block was held below a block not done (a block done later may have made the call).
  bool written_or_held(std::uint64_t n) {
    const std::string held = "Chain tip of block ";
    return eventually([&] {
      if (std::ranges::any_of(saved(), [&](auto h) { return h >= static_cast<std::int64_t>(n); }))
        return true;
      return std::ranges::any_of(logs.texts(L::Debug, held), [&](const std::string& t) {
        return std::stoull(t.substr(held.size())) >= n;
      });
    });
  }
  static bool published(ReaderHarness& h, std::uint64_t n) {
    return h.api.txns().contains(api::TxKey{8453, *api::parse_eth_tx_hash(gap::hash_of(n))});
  }
  // Head `n` is published and the blocks from `first` up to it were filled.
  bool filled(ReaderHarness& h, std::uint64_t first, std::uint64_t n) {
    const auto line = fmt::format(
        "Processed blocks {}..={} missed while the head subscription was down", first, n - 1);
    return eventually([&] { return published(h, n) && logs.count(L::Info, line) == 1; });
  }
  // The INFO line of an owed block done.
  bool done_eventually(std::string_view block) {
    const auto line = fmt::format("Owed block [{}] is done", block);
    return eventually([&] { return logs.count(L::Info, line) == 1; });
  }
  // The owed task has failed at block `n` for the tenth time in a row.
  bool owed_failing(std::uint64_t n) {
    return eventually([&] {
      return logs.count(L::Warn, fmt::format("Owed block [{}] failed again (10 failed attempts in a "
                                             "row): ",
                                             n)) == 1;
    });
  }
  bool retrying(std::uint64_t n) {
    return eventually([&] {
      return logs.count(L::Warn, fmt::format("Processing block {} failed on attempt 1: Failed to "
                                             "fetch block {} or its receipts",
                                             n, n)) == 1;
    });
  }

  static std::map<std::string, int> deposits_by_tx(ReaderHarness& h) {
    std::map<std::string, int> out;
    for (const auto& batch : h.deposits())
      for (const auto& d : batch) out[d.tx_hash] += 1;
    return out;
  }
  static std::map<std::string, int> events_by_tx(ReaderHarness& h) {
    std::map<std::string, int> out;
    for (const auto& batch : h.events())
      for (const auto& e : batch)
        out[std::string(e.attributes->as_object().at("external_chain_tx_hash").as_string())] += 1;
    return out;
  }
  static std::map<std::string, int> once_each(std::initializer_list<std::uint64_t> blocks) {
    std::map<std::string, int> out;
    for (auto n : blocks) out[gap::hash_of(n)] = 1;
    return out;
  }
  static std::map<std::string, int> once_each(std::uint64_t first, std::uint64_t last) {
    std::map<std::string, int> out;
    for (auto n = first; n <= last; ++n) out[gap::hash_of(n)] = 1;
    return out;
  }
};

// With the catch-up on, the run's record counts as done only what lies up to the catch-up's first
// block: while the catch-up is stuck on the blocks above it, none of them counts as done.
TEST_F(LiveFeed, WithTheCatchupOnTheRunCountsAsDoneOnlyUpToItsFirstBlock) {
  refuse(99);
  refuse(100);
  auto s = retrying_setup();
  s.catchup_enabled = true;
  ReaderHarness h(s, 98);
  launch(h);
  ASSERT_TRUE(retrying(99) && retrying(100)) << logs.dump();
  const auto live = h.reader->unfinished()->live_tip();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->highest, 98u);
}

// A relayer that refuses the deposits of the transactions it is told to, with 503 unless told
// otherwise, and takes the rest.
class RefusingRelayer {
 public:
  RefusingRelayer()
      : server_([this](const test::HttpRequestRecord& r) {
          std::lock_guard lock(mutex_);
          for (const auto& tx : refused_) {
            if (r.body.find(tx) == std::string::npos) continue;
            ++refusals_;
            return HttpReply::json("{}", status_);
          }
          for (auto& [tx, n] : taken_)
            if (r.body.find(tx) != std::string::npos) ++n;
          return HttpReply::json("{}");
        }) {}
  std::string url() const { return server_.url(""); }
  // Counts the deposits of `tx` taken from now on.
  void count(const std::string& tx) {
    std::lock_guard lock(mutex_);
    taken_.emplace(tx, 0);
  }
  void refuse(std::set<std::string> txs, int status = 503) {
    std::lock_guard lock(mutex_);
    refused_ = std::move(txs);
    status_ = status;
  }
  std::size_t refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::size_t taken(const std::string& tx) {
    std::lock_guard lock(mutex_);
    return taken_[tx];
  }

 private:
  std::mutex mutex_;
  std::set<std::string> refused_;
  int status_ = 503;
  std::size_t refusals_ = 0;
  std::map<std::string, std::size_t> taken_;
  test::FakeHttpServer server_;  // last: its thread reads the rest
};

// Retries that go on for the whole test.
constexpr quorvia::RelayerTimings kEndlessRetries{.request_timeout = std::chrono::seconds(5),
                                                  .retry_first = std::chrono::milliseconds(5),
                                                  .retry_max = std::chrono::milliseconds(20),
                                                  .retry_window = std::chrono::hours(1)};

// A live block is done once the relayer has taken its deposits, not once they are queued: while
// it retries them, the tip stays below the block, though the blocks after it are done.
TEST_F(LiveFeed, TheTipPassesABlockOnlyOnceTheRelayerHasTakenItsDeposits) {
  RefusingRelayer relayer;
  relayer.refuse({gap::hash_of(102)});
  ReaderHarness h(setup(), 5);
  h.relay_to(relayer.url(), kEndlessRetries);
  ASSERT_TRUE(start(h));
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(saved_eventually(101));
  ASSERT_TRUE(head(102));
  ASSERT_TRUE(head(103));
  ASSERT_TRUE(written_or_held(103)) << logs.dump();
  ASSERT_TRUE(eventually([&] { return relayer.refusals() >= 3; })) << "retried";
  EXPECT_EQ(saved(), (std::vector<std::int64_t>{101}));

  relayer.refuse({});
  ASSERT_TRUE(saved_eventually(103)) << logs.dump();
  EXPECT_EQ(std::ranges::max(saved()), 103);
}

// A block whose deposits were dropped before the relayer took them (here by the test, as a
// publisher that ended would) is owed: the owed task sends them again, and only then does the tip
// pass it.
TEST_F(LiveFeed, ABlockWhoseDepositsWereDroppedIsOwedAndSentAgain) {
  auto s = setup();
  s.deposit_tickets = test::DepositSink::Tickets::Hold;
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h));
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(eventually([&] { return h.deposit_sink.held() == 1; }));
  h.deposit_sink.drop_held();
  ASSERT_TRUE(eventually([&] { return logs.count(L::Error, owed_line(101, kNotDelivered)) == 1; }))
      << logs.dump();
  ASSERT_TRUE(eventually([&] { return h.deposit_sink.held() == 1; })) << "sent again";
  EXPECT_TRUE(saved().empty());

  h.deposit_sink.settle_held();
  ASSERT_TRUE(done_eventually("101"));
  ASSERT_TRUE(saved_eventually(101));
  EXPECT_EQ(deposits_by_tx(h), (std::map<std::string, int>{{gap::hash_of(101), 2}}));
}

struct OwedCase {
  const char* name;
  std::vector<std::uint64_t> before;  // heads before `head`
  bool reconnects;                    // between `before` and `head`
  std::uint64_t head;      // the last head before the owed block is seen
  std::uint64_t refused;   // a block the node does not serve until the test lets it
  bool receipts = false;  // only its receipts are refused
  std::string error;      // the ERROR line of the owed block or range
  std::string done;       // the owed block whose done line comes last
  std::uint64_t held;     // the lowest owed block
  std::vector<std::uint64_t> catchup_form;  // blocks that go out without events
  bool thrown = false;    // the task of block `refused` ends by an exception, before the heads
};
void PrintTo(const OwedCase& c, std::ostream* os) { *os << c.name; }

class OwedBlock : public LiveFeed, public ::testing::WithParamInterface<OwedCase> {};

// A block a fault left undone is owed and read again in the background until it is done, for
// as long as the fault lasts (well past the catch-up's retries); a block owed behind it meanwhile
// is done all the same. Until then the tip stays below it; then the next tip passes it, and every
// deposit goes once, in the form of the path that owed it.
TEST_P(OwedBlock, IsReadAgainUntilDoneAndHoldsTheTipUntilThen) {
  const auto& c = GetParam();
  auto s = setup();
  s.timings.backoff_first = std::chrono::milliseconds(1);
  s.timings.backoff_max = std::chrono::milliseconds(2);
  s.timings.backoff_retries = 2;
  s.timings.owed_pause_max = std::chrono::milliseconds(5);
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  if (c.receipts) {
    refuse_receipts(c.refused);
  } else {
    refuse(c.refused);
  }
  if (c.thrown) {
    auto task = [](UnfinishedBlock) -> boost::asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    };
    spawn(h.io.get_executor(),
          task(UnfinishedBlock(h.reader->unfinished(), c.refused, BlockForm::Live)));
    ASSERT_TRUE(eventually([&] { return logs.count(L::Error, c.error) == 1; })) << logs.dump();
  }
  for (auto n : c.before) ASSERT_TRUE(head(n));
  if (c.reconnects) {
    ASSERT_TRUE(reconnect());
  }
  ASSERT_TRUE(head(c.head));
  ASSERT_TRUE(eventually([&] { return logs.count(L::Error, c.error) == 1; })) << logs.dump();
  ASSERT_TRUE(owed_failing(c.refused)) << logs.dump();
  ASSERT_TRUE(head(c.head + 1));
  ASSERT_TRUE(written_or_held(c.head + 1)) << logs.dump();
  for (auto height : saved()) EXPECT_LT(height, static_cast<std::int64_t>(c.held));

  refuse(c.refused, false);
  refuse_receipts(c.refused, false);
  ASSERT_TRUE(done_eventually(c.done)) << logs.dump();
  ASSERT_TRUE(head(c.head + 2));
  ASSERT_TRUE(saved_eventually(static_cast<std::int64_t>(c.head + 2))) << logs.dump();
  h.stop();

  EXPECT_EQ(h.tips.height(), static_cast<std::int64_t>(c.head + 2));
  auto all = once_each(c.before.empty() ? c.head : c.before.front(), c.head + 2);
  if (c.thrown) all[gap::hash_of(c.refused)] = 1;
  EXPECT_EQ(deposits_by_tx(h), all);
  for (auto n : c.catchup_form) all.erase(gap::hash_of(n));
  EXPECT_EQ(events_by_tx(h), all);
  std::size_t owed_lines = 0;
  for (const auto& line : logs.lines())
    if (line.level == L::Error && line.text.find(" owed: ") != std::string::npos) ++owed_lines;
  EXPECT_EQ(owed_lines, 1u) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    LiveFeed, OwedBlock,
    ::testing::Values(
        OwedCase{"LiveBlockNotServed", {}, false, 101, 101, false, gap::not_fetched(101), "101",
                 101},
        OwedCase{"LiveBlockReceiptsNotServed", {}, false, 101, 101, true, gap::not_fetched(101),
                 "101", 101},
        OwedCase{"GapFillBlockNotServed",
                 {101},
                 true,
                 104,
                 103,
                 false,
                 owed_line(103, kRunsFailed) + ": Failed to fetch block 103 or its receipts",
                 "103",
                 103,
                 {102, 103}},
        OwedCase{"JumpOfMoreThan500",
                 {101},
                 false,
                 700,
                 102,
                 false,
                 "Blocks [102..=699] are owed: head 700 came after block 101, and the 598 blocks "
                 "between are more than 500 to fill at once; they are read again in the "
                 "background, and the chain tip stays below them until then",
                 "102",
                 102},
        OwedCase{"JumpOfMoreThan500AfterAReconnection",
                 {101},
                 true,
                 700,
                 102,
                 false,
                 "Blocks [102..=699] are owed: the head subscription resumed at block 700 after "
                 "block 101, and the 598 blocks between are more than 500 to fill at once; they "
                 "are read again in the background, and the chain tip stays below them until then",
                 "102",
                 102},
        OwedCase{"BlockWhoseTaskThrows",
                 {},
                 false,
                 101,
                 50,
                 false,
                 owed_line(50, "its task ended before it was done"),
                 "50",
                 50,
                 {},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// While Redis fails the owner loads, a new live block sends the deposits of its cached owners at
// once and is owed without asking Redis itself: the owed task's load is the reader's only one. A
// successful owner refresh ends the owed task's pause at once; then each miss's deposit goes
// once, and the tip passes the blocks of the outage.
TEST_F(LiveFeed, WhileRedisFailsTheOwnerLoadsNewBlocksLeaveThemToTheOwedTask) {
  test::RedisProcess redis;
  fresh_owner_in(redis.url());
  mirror_deposit(redis.url());
  test::MgetRefusingUser refusing(redis.url());
  ReaderHarness h(refusing_setup(refusing, true), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  for (std::uint64_t n = 101; n <= 105; ++n) pay_fresh(n);
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error, owed_line(101, kOwnersNotLoaded) +
                                    ": Failed to read Redis keys: ") == 1;
  })) << logs.dump();
  for (std::uint64_t n = 102; n <= 105; ++n) {
    ASSERT_TRUE(head(n));
    ASSERT_TRUE(eventually([&] {
      return logs.count(L::Error, owed_line(n, "Redis is failing the owner loads of the owed "
                                               "blocks, so only the deposits of owners already "
                                               "known were sent")) == 1;
    })) << logs.dump();
  }
  EXPECT_EQ(redis.rejected_calls("mget"), 1) << "block 101's own load, and no other";
  EXPECT_EQ(logs.count(L::Warn, "Failed to refresh EVM deposit address misses from Redis: "), 1u);
  auto sent = deposits_by_tx(h);
  EXPECT_EQ(sent, once_each(101, 105)) << "the cached owner's deposits at once";

  for (auto height : saved()) EXPECT_LT(height, 101) << "no tip reaches an owed block";

  refusing.allow_mget();
  (void)boost::asio::co_spawn(h.io, h.cache->refresh_once(), boost::asio::use_future).get();
  for (std::uint64_t n = 101; n <= 105; ++n)
    ASSERT_TRUE(done_eventually(std::to_string(n))) << logs.dump();
  ASSERT_TRUE(saved_eventually(105)) << "the tip follows the owed blocks as they are done\n"
                                     << logs.dump();
  ASSERT_TRUE(head(106));
  ASSERT_TRUE(saved_eventually(106)) << logs.dump();
  h.stop();

  for (const auto& [tx, count] : deposits_by_tx(h)) sent[tx] += count;
  auto want = once_each(101, 106);
  for (std::uint64_t n = 101; n <= 105; ++n) want[gap::fresh_hash_of(n)] = 1;
  EXPECT_EQ(sent, want);
}

class OwedPass : public LiveFeed, public ::testing::WithParamInterface<bool> {};

// Redis refuses the owner loads while a block pays an address whose owner only Redis knows, two
// tokens in one transaction and coin in two others. The mirrored owner's deposit goes at once;
// once Redis answers, the owed pass sends each of the others once, both tokens included, in the
// live form. A fault while it sends (at its last transaction) leaves the block owed with what it
// had sent: the next reading sends only the rest.
TEST_P(OwedPass, SendsEveryDepositOfItsMissesOnce) {
  const bool fault = GetParam();
  test::RedisProcess redis;
  fresh_owner_in(redis.url());
  mirror_deposit(redis.url());
  test::MgetRefusingUser refusing(redis.url());
  ReaderHarness h(refusing_setup(refusing), 5);
  h.whitelist(gap::kTokenA, 0);
  h.whitelist(gap::kTokenB, 0);
  ASSERT_TRUE(start(h)) << logs.dump();
  set(with_tokens, 101, true);
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error, owed_line(101, kOwnersNotLoaded)) == 1;
  })) << logs.dump();
  EXPECT_EQ(deposits_by_tx(h), once_each({101})) << "the mirrored owner's at once";
  if (fault) logs.throw_once("/tx/" + gap::coin_hash_of(101));

  refusing.allow_mget();
  // The owners' part of a refresh (the ledger's is not served here).
  ASSERT_TRUE(boost::asio::co_spawn(h.io, h.cache->update_deposit_addresses(),
                                    boost::asio::use_future)
                  .get());
  ASSERT_TRUE(done_eventually("101")) << logs.dump();
  ASSERT_TRUE(head(102));
  ASSERT_TRUE(saved_eventually(102)) << logs.dump();
  h.stop();

  std::map<std::pair<std::string, std::string>, int> sent;  // (transaction, token)
  for (const auto& batch : h.deposits())
    for (const auto& d : batch) sent[{d.tx_hash, d.origin_mint}] += 1;
  const std::string native(kBaseChainData.wrapped_native);
  EXPECT_EQ(sent, (std::map<std::pair<std::string, std::string>, int>{
                      {{gap::hash_of(102), native}, 1},
                      {{gap::fresh_hash_of(101), native}, 1},
                      {{gap::tokens_hash_of(101), gap::kTokenA}, 1},
                      {{gap::tokens_hash_of(101), gap::kTokenB}, 1},
                      {{gap::coin_hash_of(101), native}, 1}}));
  auto events = events_by_tx(h);
  EXPECT_EQ(events[gap::tokens_hash_of(101)], 2);
  EXPECT_EQ(events[gap::coin_hash_of(101)], 1);
  // The fault came as the last transaction's line was logged, before its deposit was sent.
  const std::string coin_line =
      "Detected quorvia deposit at this tx_hash: https://basescan.org/tx/" + gap::coin_hash_of(101);
  EXPECT_EQ(logs.count(L::Info, coin_line), fault ? 2u : 1u)
      << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(LiveFeed, OwedPass, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CutShortByAFault" : "InOneReading");
});

struct ScheduleCase {
  const char* name;
  bool mirrored;        // the deposit address is in Redis's set, so refreshes need MGET
  bool node_fails;      // once Redis answers, the node stops serving the block
};
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class OwedSchedule : public LiveFeed, public ::testing::WithParamInterface<ScheduleCase> {};

// An owner refresh ends the owed task's pause once after Redis failed an owner load. When the
// reading it let start fails again, for the node or for its own MGET while refreshes succeed,
// the block waits for its schedule: refreshes every 500 ms do not read it again.
TEST_P(OwedSchedule, OneRefreshEndsThePauseAfterARedisFailureThenTheScheduleHolds) {
  const auto& c = GetParam();
  test::RedisProcess redis;
  fresh_owner_in(redis.url());
  if (c.mirrored) mirror_deposit(redis.url());
  test::MgetRefusingUser refusing(redis.url());
  ReaderHarness h(refusing_setup(refusing, true), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  pay_fresh(101);
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error, owed_line(101, kOwnersNotLoaded)) == 1;
  })) << logs.dump();
  if (c.node_fails) refuse(101);
  if (c.mirrored) refusing.allow_mget();
  // The owners' part of a refresh (the ledger's is not served here).
  auto refresh = [&] {
    return boost::asio::co_spawn(h.io, h.cache->update_deposit_addresses(),
                                 boost::asio::use_future)
        .get();
  };
  const auto reads = [&] {
    std::lock_guard lock(mutex);
    return std::ranges::count(fetched, 101u);
  };
  const auto before = reads();
  ASSERT_TRUE(refresh()) << logs.dump();
  const std::string again = "Owed block [101] failed again (";
  ASSERT_TRUE(eventually([&] { return logs.count(L::Warn, again) == 1; })) << logs.dump();
  const auto one_reading = reads() - before;
  EXPECT_GE(one_reading, 1);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(refresh()) << logs.dump();
  // A reading would start at once; the correct task starts none for an hour.
  EXPECT_FALSE(eventually([&] { return logs.count(L::Warn, again) > 1; },
                          std::chrono::seconds(2)))
      << logs.dump();
  EXPECT_EQ(reads() - before, one_reading) << "no reading at each refresh";
  h.stop();
}

INSTANTIATE_TEST_SUITE_P(
    LiveFeed, OwedSchedule,
    ::testing::Values(ScheduleCase{"TheNodeFailsAfterARedisBlip", true, true},
                      ScheduleCase{"ItsOwnMgetKeepsFailingWhileRefreshesSucceed", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault in the owed task past the reading itself (here, as it logs the failed attempt) is
// logged, and the block stays owed: it is read again on the schedule and done, once.
TEST_F(LiveFeed, AFaultInTheOwedTaskLeavesTheBlockOwedAndItIsDoneLater) {
  ReaderHarness h(setup(), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  refuse(101);
  logs.throw_once("Owed block [101] failed again (1 failed attempts in a row)");
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error, "Reading the owed blocks again failed: injected fault; they "
                                "stay owed and are read again in ") == 1;
  })) << logs.dump();
  refuse(101, false);
  ASSERT_TRUE(done_eventually("101")) << logs.dump();
  ASSERT_TRUE(head(102));
  ASSERT_TRUE(saved_eventually(102)) << logs.dump();
  h.stop();
  EXPECT_EQ(deposits_by_tx(h), once_each({101, 102}));
  EXPECT_EQ(events_by_tx(h), once_each({101, 102}));
}

// Every open link to Redis goes quiet without closing (new ones work): a live block's owner load
// ends at the time limit rather than holding the block, the cached owner's deposit goes at once,
// and the owed block is read again over a new link, which sends the miss's deposit.
TEST_F(LiveFeed, AQuietRedisLinkTimesOutAndTheOwedBlockIsReadOverANewLink) {
  const std::string url = test::fresh_redis_db_url();
  auto endpoint = redis::parse_url(url);
  ASSERT_TRUE(endpoint);
  test::FreezingProxy proxy(endpoint->port);
  auto s = setup();
  s.redis_url = fmt::format("redis://127.0.0.1:{}/{}", proxy.port(), endpoint->database);
  s.redis_timeouts.progress = std::chrono::milliseconds(500);
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  // Block 100's miss has no owner yet: its load leaves a pooled link behind.
  pay_fresh(100);
  pay_fresh(101);
  ASSERT_TRUE(head(100));
  ASSERT_TRUE(saved_eventually(100)) << logs.dump();
  ASSERT_EQ(proxy.links(), 1u);
  fresh_owner_in(url);
  proxy.freeze_open_links();

  ASSERT_TRUE(head(101));
  ASSERT_TRUE(done_eventually("101")) << logs.dump();
  ASSERT_TRUE(head(102));
  ASSERT_TRUE(saved_eventually(102)) << logs.dump();
  h.stop();
  EXPECT_EQ(logs.count(L::Warn,
                       "Failed to refresh EVM deposit address misses from Redis: Failed to read "
                       "Redis keys: Redis command timed out: nothing was sent or received for "
                       "500ms"),
            1u)
      << logs.dump();
  auto want = once_each(100, 102);
  want[gap::fresh_hash_of(101)] = 1;
  EXPECT_EQ(deposits_by_tx(h), want);
  EXPECT_EQ(proxy.links(), 2u);
}

// The blocks a reconnection jumped over are filled beside the live feed: a head after the gap
// is published while a gap block still fails, and no tip reaches that block until it is done.
TEST_F(LiveFeed, GapFillLeavesLiveHeadsFreeButHoldsTheTip) {
  ReaderHarness h(retrying_setup(), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  refuse(102);
  ASSERT_TRUE(head(100));
  ASSERT_TRUE(saved_eventually(100)) << logs.dump();
  ASSERT_TRUE(reconnect());
  ASSERT_TRUE(head(105));
  ASSERT_TRUE(retrying(102)) << logs.dump();
  ASSERT_TRUE(eventually([&] { return published(h, 105); })) << logs.dump();
  ASSERT_TRUE(head(106));
  ASSERT_TRUE(eventually([&] { return published(h, 106); })) << logs.dump();
  ASSERT_TRUE(written_or_held(105) && written_or_held(106)) << logs.dump();
  for (auto height : saved()) EXPECT_LE(height, 101) << "no tip at or past block 102";
  EXPECT_EQ(logs.count(L::Info, "Processed blocks"), 0u) << "block 102 is still being retried";

  refuse(102, false);
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Info, "Processed blocks 101..=104 missed while the head subscription "
                               "was down") == 1;
  })) << logs.dump();
  ASSERT_TRUE(head(107));
  ASSERT_TRUE(saved_eventually(107)) << logs.dump();
  h.stop();

  EXPECT_EQ(deposits_by_tx(h), once_each({100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(events_by_tx(h), once_each({100, 105, 106, 107})) << "the gap in the catch-up's form";
}

// The first head of each new subscription is compared with the last head before it: the blocks
// between are filled, and one that fails every run is owed; no tip reaches it meanwhile.
TEST_F(LiveFeed, ReconnectionFillsTheBlocksBetweenTheHeads) {
  auto s = setup();
  s.timings.backoff_first = std::chrono::milliseconds(1);
  s.timings.backoff_max = std::chrono::milliseconds(2);
  s.timings.backoff_retries = 2;
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  refuse(102);
  ASSERT_TRUE(head(100));
  ASSERT_TRUE(reconnect());
  ASSERT_TRUE(head(105));
  const auto owed = owed_line(102, kRunsFailed) + ": Failed to fetch block 102 or its receipts";
  ASSERT_TRUE(eventually([&] { return logs.count(L::Error, owed) == 1; })) << logs.dump();
  ASSERT_TRUE(reconnect());
  ASSERT_TRUE(head(106));
  for (std::uint64_t n : {100, 105, 106}) ASSERT_TRUE(written_or_held(n)) << logs.dump();
  h.stop();
  for (auto height : saved()) EXPECT_LE(height, 101) << "no tip at or past block 102";
  EXPECT_EQ(h.tips.height(), 101);

  EXPECT_EQ(logs.texts(L::Warn, "Head subscription resumed"),
            std::vector<std::string>{"Head subscription resumed past block 100: processing "
                                     "blocks 101..=104 missed while it was down"});
  EXPECT_EQ(logs.count(L::Error, "Processing block 102 failed after 2 attempts: "), 1u)
      << logs.dump();
  EXPECT_EQ(logs.count(L::Info, "Processed blocks"), 0u) << "one block is owed";
  EXPECT_EQ(deposits_by_tx(h), once_each({100, 101, 103, 104, 105, 106}));
  EXPECT_EQ(events_by_tx(h), once_each({100, 105, 106}));
  EXPECT_FALSE(h.api.blocks().contains(api::block_key(8453, 103)));
  EXPECT_TRUE(h.api.blocks().contains(api::block_key(8453, 105)));
}

// A node that announces only some of its blocks (it imported several at once, or a provider
// dropped notifications): the blocks a head jumped over are filled beside the feed without a
// reconnection, and no tip reaches them until they are done.
TEST_F(LiveFeed, BlocksTheNodeSentNoHeadForAreFilled) {
  ReaderHarness h(retrying_setup(), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  refuse(102);
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(saved_eventually(101)) << logs.dump();
  ASSERT_TRUE(head(104));
  ASSERT_TRUE(retrying(102)) << logs.dump();
  ASSERT_TRUE(eventually([&] { return published(h, 104); })) << logs.dump();
  ASSERT_TRUE(written_or_held(104)) << logs.dump();
  for (auto height : saved()) EXPECT_LE(height, 101) << "no tip at or past block 102";

  refuse(102, false);
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Info, "Processed blocks 102..=103, for which the node sent no head") == 1;
  })) << logs.dump();
  ASSERT_TRUE(head(105));
  ASSERT_TRUE(saved_eventually(105)) << logs.dump();
  h.stop();

  EXPECT_EQ(logs.texts(L::Warn, "Head "),
            std::vector<std::string>{"Head 104 came after block 101: processing blocks "
                                     "102..=103, for which the node sent no head"});
  EXPECT_EQ(ws.subscriptions(), 1u) << "no reconnection";
  EXPECT_EQ(deposits_by_tx(h), once_each({101, 102, 103, 104, 105}));
  EXPECT_EQ(events_by_tx(h), once_each({101, 104, 105}))
      << "the filled blocks in the catch-up's form";
}

// A head that cannot be read, or has no number, is an error item: it holds nothing and block 0 is
// neither fetched nor held for it; the next head's comparison fills the block it stood for.
TEST_F(LiveFeed, AHeadWithoutANumberIsAnErrorItemAndTheNextHeadFillsItsBlock) {
  ReaderHarness h(setup(), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  ASSERT_TRUE(head(101));
  ws.push_head_json(R"({"hash":"0x01"})");
  ws.push_head_json(R"({"number":"0xnot-hex"})");
  const std::string error_item =
      "Error receiving new heads over websocket stream due to: Failed to read a new head: ";
  ASSERT_TRUE(eventually([&] { return logs.count(L::Warn, error_item) == 2; })) << logs.dump();
  ASSERT_TRUE(head(103));
  ASSERT_TRUE(eventually([&] {
    return published(h, 103) &&
           logs.count(L::Info, "Processed blocks 102..=102, for which the node sent no head") == 1;
  })) << logs.dump();
  ASSERT_TRUE(head(104));
  ASSERT_TRUE(saved_eventually(104)) << logs.dump();
  h.stop();

  EXPECT_EQ(logs.count(L::Warn, error_item + "no block number"), 1u) << logs.dump();
  EXPECT_EQ(logs.count(L::Info, "BASE: At block: 0"), 0u);
  EXPECT_FALSE(h.api.blocks().contains(api::block_key(8453, 0)));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(fetched, 0u), 0);
  }
  for (auto height : saved()) EXPECT_NE(height, 0);
  EXPECT_EQ(deposits_by_tx(h), once_each({101, 102, 103, 104}));
}

struct UntrueHeadCase {
  const char* name;
  std::string header_json;  // the head that cannot be true
  std::string warning;      // how its error item begins, before the node's number
  std::string reason;       // and how it goes on
  bool check_fails = false;  // the node cannot give its block number meanwhile
};
void PrintTo(const UntrueHeadCase& c, std::ostream* os) { *os << c.name; }

class UntrueHead : public LiveFeed, public ::testing::WithParamInterface<UntrueHeadCase> {};

// A head that jumps past the node's block number waits for the node; one that stays above it for
// the wait limit is an error item: it fetches and holds nothing and leaves the highest block as it
// was. Heads that come meanwhile go on; an ordinary head asks the node nothing; a later jump is
// filled once, and tips go on.
TEST_P(UntrueHead, HoldsNothingAfterItsWaitAndTheFeedGoesOn) {
  const auto& c = GetParam();
  auto s = setup();
  s.timings.head_wait_limit = std::chrono::milliseconds(500);
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(saved_eventually(101)) << logs.dump();
  block_number_fails = c.check_fails;
  ws.push_head_json(c.header_json);
  ASSERT_TRUE(head(102)) << logs.dump();
  const std::string error_item = "Error receiving new heads over websocket stream due to: ";
  const auto expired = [&] {
    std::size_t n = 0;
    for (const auto& text : logs.texts(L::Warn, error_item + c.warning))
      if (text.find(c.reason) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return expired() == 1; })) << logs.dump();
  block_number_fails = false;
  const auto asked = http.calls("eth_blockNumber");
  ASSERT_TRUE(head(103));
  ASSERT_TRUE(saved_eventually(103)) << logs.dump();
  EXPECT_EQ(http.calls("eth_blockNumber"), asked) << "an ordinary head asks the node nothing";
  ASSERT_TRUE(head(105));
  ASSERT_TRUE(eventually([&] {
    return published(h, 105) &&
           logs.count(L::Info, "Processed blocks 104..=104, for which the node sent no head") == 1;
  })) << logs.dump();
  ASSERT_TRUE(head(106));
  ASSERT_TRUE(saved_eventually(106)) << logs.dump();
  h.stop();

  EXPECT_EQ(logs.count(L::Error, ""), 0u) << logs.dump();
  EXPECT_EQ(expired(), 1u);
  EXPECT_EQ(deposits_by_tx(h), once_each(101, 106));
  EXPECT_EQ(h.tips.height(), 106);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::ranges::count_if(fetched, [](auto n) { return n < 101 || n > 106; }), 0)
      << "nothing fetched for the head that cannot be true";
}

INSTANTIATE_TEST_SUITE_P(
    LiveFeed, UntrueHead,
    ::testing::Values(
        UntrueHeadCase{"TwoToTheSixtyFourLessOne", R"({"number":"0xffffffffffffffff"})",
                       "Head 18446744073709551615 is still above the node's block number ",
                       " after 500ms: it is not processed"},
        UntrueHeadCase{"FarAboveTheNode", R"({"number":"0xf4265"})",
                       "Head 1000037 is still above the node's block number ",
                       " after 500ms: it is not processed"},
        UntrueHeadCase{"WhileTheCheckFails", R"({"number":"0x6e"})",
                       "Head 110 is still above the node's block number 100 after 500ms, and its "
                       "last check failed: it is not processed: ",
                       "overloaded", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LagCase {
  const char* name;
  std::vector<std::uint64_t> before;  // heads that go first, each done before the next
  bool reconnects;                    // after them
  std::uint64_t made;                 // a block the node has but announces no head for
  std::uint64_t jump;                 // the head after it, and the one right behind it
};
void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

class LaggingNode : public LiveFeed, public ::testing::WithParamInterface<LagCase> {};

// The node's HTTP side serves each block 300 ms after the node has it, so a head that jumps comes
// while that side's block number is below it: the head waits for the node rather than being
// dropped, and so does the head that follows it at once. Every deposit goes once, each announced
// block in the live form with its event, the block jumped over in the catch-up's, and the tip
// follows.
TEST_P(LaggingNode, AJumpHeadWaitsForTheNodeAndEveryDepositGoesOnce) {
  const auto& c = GetParam();
  // An ordinary head's retries outlast the lag.
  ReaderHarness h(lagging_setup(std::chrono::milliseconds(300)), 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  for (auto n : c.before) {
    ASSERT_TRUE(head(n));
    ASSERT_TRUE(saved_eventually(static_cast<std::int64_t>(n))) << logs.dump();
  }
  if (c.reconnects) {
    ASSERT_TRUE(reconnect());
  }
  make(c.made);
  push(c.jump);
  ASSERT_TRUE(head(c.jump + 1)) << logs.dump();
  ASSERT_TRUE(head(c.jump + 2)) << logs.dump();
  ASSERT_TRUE(saved_eventually(static_cast<std::int64_t>(c.jump + 2))) << logs.dump();
  h.stop();

  EXPECT_EQ(logs.count(L::Warn, "Error receiving new heads"), 0u) << logs.dump();
  EXPECT_EQ(logs.count(L::Error, "Block ["), 0u) << "nothing owed";
  const std::uint64_t first = c.before.empty() ? 101 : c.before.front();
  EXPECT_EQ(deposits_by_tx(h), once_each(first, c.jump + 2));
  auto live = once_each(first, c.jump + 2);
  live.erase(gap::hash_of(c.made));
  EXPECT_EQ(events_by_tx(h), live);
  EXPECT_EQ(h.tips.height(), static_cast<std::int64_t>(c.jump + 2));
}

INSTANTIATE_TEST_SUITE_P(
    LiveFeed, LaggingNode,
    ::testing::Values(LagCase{"FromStartUp", {}, false, 101, 102},
                      LagCase{"AfterAHeadThatNeverCame", {101}, false, 102, 103},
                      LagCase{"AfterAReconnection", {101}, true, 102, 103}),
    [](const auto& info) { return std::string(info.param.name); });

// The node's HTTP side trails by longer than a block's 11 attempts (1.5 s here, and however long
// the attempts take, none of them is served), so no live block finishes on its first reading:
// each is owed and done by the owed task once the node serves it. The stored tip follows them as
// they are done, and no tip is written before every block up to it is done.
TEST_F(LiveFeed, WithEveryBlockOwedTheTipFollowsTheBlocksAsTheyAreDone) {
  auto s = lagging_setup(std::chrono::milliseconds(1500));
  {
    std::lock_guard lock(mutex);
    unserved_requests = static_cast<std::size_t>(s.timings.fetch_attempts);
  }
  s.timings.backoff_first = std::chrono::milliseconds(200);
  s.timings.owed_pause_max = std::chrono::milliseconds(400);
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  for (std::uint64_t n = 101; n <= 106; ++n) ASSERT_TRUE(head(n)) << logs.dump();
  for (std::uint64_t n = 101; n <= 106; ++n)
    ASSERT_TRUE(done_eventually(std::to_string(n))) << logs.dump();
  ASSERT_TRUE(saved_eventually(106)) << logs.dump();
  h.stop();

  for (std::uint64_t n = 101; n <= 106; ++n)
    EXPECT_EQ(logs.count(L::Error, gap::not_fetched(n)), 1u) << n << "\n" << logs.dump();
  EXPECT_EQ(deposits_by_tx(h), once_each(101, 106));
  EXPECT_EQ(events_by_tx(h), once_each(101, 106));
  // In the order of the lines: a tip is written only once every block up to it is done.
  std::set<std::uint64_t> done;
  const std::string saved_prefix = "Checkpoint saved for network: devnet chain id: 8453 height: ";
  for (const auto& line : logs.lines()) {
    const auto n = std::string_view(line.text);
    if (n.starts_with("Owed block [") && n.ends_with("] is done")) {
      done.insert(std::stoull(std::string(n.substr(12))));
    } else if (n.starts_with(saved_prefix)) {
      const auto height = std::stoull(std::string(n.substr(saved_prefix.size())));
      for (std::uint64_t b = 101; b <= height; ++b)
        EXPECT_TRUE(done.contains(b)) << "tip " << height << " before block " << b << " was done";
    }
  }
  EXPECT_EQ(h.tips.height(), 106);
}

struct HungCheckCase {
  const char* name;
  bool released;  // the node lets go of the check before its time limit
  std::chrono::milliseconds limit;
};
void PrintTo(const HungCheckCase& c, std::ostream* os) { *os << c.name; }

class HungCheck : public LiveFeed, public ::testing::WithParamInterface<HungCheckCase> {};

// A jump head waits for a node whose HTTP side trails by 300 ms, and the node holds the first
// check of its block number open. The check runs beside the head loop: a head that comes
// meanwhile (101 again, as a node announces after a short reorg) is processed at once. The
// waiting head goes on once a later check finds the node has it: after the node lets the first
// go, or when the first outlasts its time limit.
TEST_P(HungCheck, HeadsGoOnMeanwhileAndTheWaitingHeadGoesOnAtALaterCheck) {
  const auto& c = GetParam();
  auto s = lagging_setup(std::chrono::milliseconds(300));
  s.timings.head_check_timeout = c.limit;
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(saved_eventually(101)) << logs.dump();
  const auto asked = http.calls("eth_blockNumber");
  hold_block_number = true;
  make(102);
  push(103);
  ASSERT_TRUE(eventually([&] { return http.calls("eth_blockNumber") > asked; })) << logs.dump();
  push(101);
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "BASE: At block: 101") == 2; }))
      << logs.dump();
  if (c.released) http.server().release_replies();
  ASSERT_TRUE(eventually([&] {
    return published(h, 103) &&
           logs.count(L::Info, "Processed blocks 102..=102, for which the node sent no head") == 1;
  })) << logs.dump();
  ASSERT_TRUE(saved_eventually(103)) << logs.dump();
  h.stop();
  http.server().release_replies();

  EXPECT_EQ(logs.count(L::Warn, "Error receiving new heads"), 0u) << logs.dump();
  if (!c.released) {
    EXPECT_GE(logs.count(L::Debug, "The check of the node's block number for the waiting heads "
                                   "failed: "),
              1u)
        << logs.dump();
  }
  auto twice = once_each(101, 103);
  twice[gap::hash_of(101)] = 2;
  EXPECT_EQ(deposits_by_tx(h), twice);
  twice.erase(gap::hash_of(102));
  EXPECT_EQ(events_by_tx(h), twice);
}

INSTANTIATE_TEST_SUITE_P(
    LiveFeed, HungCheck,
    ::testing::Values(HungCheckCase{"UntilTheNodeLetsItGo", true, std::chrono::minutes(10)},
                      HungCheckCase{"PastItsTimeLimit", false, std::chrono::milliseconds(500)}),
    [](const auto& info) { return std::string(info.param.name); });

class FirstHead : public LiveFeed, public ::testing::WithParamInterface<bool> {};

// The WebSocket endpoint comes up only after blocks were mined: the run's first head is compared
// with the head seen at start-up and the blocks between are filled, among them those past that
// head that the catch-up found not yet made and left to the live feed.
TEST_P(FirstHead, FillsTheBlocksSinceTheStartupHead) {
  const bool catchup = GetParam();
  auto s = setup();
  s.catchup_enabled = catchup;
  mined = 100;
  ws.set_down(true);
  ReaderHarness h(s, catchup ? 98 : 5);
  launch(h);
  const std::string ready = catchup ? "Catchup finished up to 102"
                                    : "Base catchup skipped (start == 0); enabling checkpoints";
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Info, ready) == 1 &&
           logs.count(L::Error, "Failed to create web3 transport layer: ") > 0;
  })) << logs.dump();
  mined = 105;
  ws.set_down(false);
  ASSERT_TRUE(eventually([&] { return ws.subscriptions() == 1; })) << logs.dump();
  ASSERT_TRUE(head(105));
  ASSERT_TRUE(filled(h, 101, 105)) << logs.dump();
  h.stop();

  EXPECT_EQ(logs.texts(L::Warn, "Head subscription resumed"),
            std::vector<std::string>{"Head subscription resumed past block 100: processing "
                                     "blocks 101..=104 missed while it was down"});
  auto expected = once_each({101, 102, 103, 104, 105});
  if (catchup) expected.merge(once_each({98, 99, 100}));
  EXPECT_EQ(deposits_by_tx(h), expected);
}

INSTANTIATE_TEST_SUITE_P(LiveFeed, FirstHead, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AfterACatchup" : "CatchupSkipped");
});

class LeftToTheLiveFeed : public LiveFeed, public ::testing::WithParamInterface<bool> {};

// The catch-up from the stored tip 100 finds block 101 not made yet and leaves it to the live
// feed; block 102, which the node refuses until it is owed, is owed. Then 101 and 102 are made
// and the owed task reads 102: no tip passes 101, which nothing holds, until some path has read
// it. With the WebSocket away no path does, and the next start's catch-up sends its deposit; with
// it up, head 101 is read and the tip follows.
TEST_P(LeftToTheLiveFeed, NoTipPassesTheBlockUntilTheLiveFeedReadsIt) {
  const bool ws_up = GetParam();
  auto s = setup();
  s.catchup_enabled = true;
  mined = 100;
  refuse(102);
  ws.set_down(!ws_up);
  ReaderHarness h(s, 100);
  launch(h);
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Info, "Catchup finished up to 102") == 1 &&
           logs.count(L::Error, owed_line(102, kRunsFailed)) == 1;
  })) << logs.dump();
  EXPECT_EQ(logs.count(L::Info, "Block [101] is past the head seen at start-up"), 1u);

  make(101);
  make(102);
  mined = 102;
  refuse(102, false);
  // The tip call the owed task makes for block 102, found in log order after its done line: a
  // write, or the line of a tip held below it.
  const auto owed_tip_call = [&] {
    const auto lines = logs.lines();
    const auto done = std::ranges::find_if(
        lines, [](const LogLine& l) { return l.text == "Owed block [102] is done"; });
    return std::any_of(done, lines.end(), [](const LogLine& l) {
      return l.text == "Checkpoint saved for network: devnet chain id: 8453 height: 102" ||
             l.text.starts_with("Chain tip of block 102 held at ");
    });
  };
  ASSERT_TRUE(eventually(owed_tip_call)) << logs.dump();
  EXPECT_EQ(h.tips.height(), 100) << "block 101 is not read yet\n" << logs.dump();

  if (ws_up) {
    ASSERT_TRUE(head(101));
    ASSERT_TRUE(saved_eventually(102)) << logs.dump();
    mined = 103;
    ASSERT_TRUE(head(102) && head(103));
    ASSERT_TRUE(saved_eventually(103)) << logs.dump();
    h.stop();
    EXPECT_EQ(deposits_by_tx(h)[gap::hash_of(101)], 1) << "found live";
    return;
  }
  h.stop();
  EXPECT_FALSE(deposits_by_tx(h).contains(gap::hash_of(101)));
  EXPECT_EQ(h.tips.height(), 100);

  // The next start, with the WebSocket up: its catch-up reads block 101 from the stored tip.
  ws.set_down(false);
  make(103);
  make(104);
  mined = 104;
  s.tips_file = h.tips.file();
  ReaderHarness next(s);
  launch(next);
  ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "Catchup finished up to 106") == 1; }))
      << logs.dump();
  next.stop();
  EXPECT_EQ(deposits_by_tx(next), once_each(100, 104));
  EXPECT_EQ(next.tips.height(), 104);
}

INSTANTIATE_TEST_SUITE_P(LiveFeed, LeftToTheLiveFeed, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WebSocketUp" : "WebSocketAwayThenARestart");
});

// A node that holds a request open fails that attempt at the request time-out, with a text that
// says so; the block is fetched again and its deposit sent.
TEST_F(LiveFeed, ARequestTheNodeHoldsOpenTimesOutAndIsTriedAgain) {
  auto s = setup();
  s.timings.request_timeout = std::chrono::seconds(2);
  ReaderHarness h(s, 5);
  ASSERT_TRUE(start(h)) << logs.dump();
  hold_once("eth_getBlockByNumber", 101);
  hold_once("eth_getBlockReceipts", 102);
  ASSERT_TRUE(head(101));
  ASSERT_TRUE(head(102));
  ASSERT_TRUE(eventually([&] { return published(h, 101) && published(h, 102); })) << logs.dump();
  h.stop();

  const std::string failed = "HTTP POST " + http.url() + " failed: Operation timed out after ";
  EXPECT_GE(logs.count(L::Warn,
                       "Failed to get block transactions due to: eth_getBlockByNumber "
                       "request failed: " +
                           failed),
            1u)
      << logs.dump();
  EXPECT_GE(logs.count(L::Warn, "Failed to get block receipts: " + failed), 1u) << logs.dump();
  EXPECT_EQ(deposits_by_tx(h), once_each({101, 102}));
  EXPECT_EQ(events_by_tx(h), once_each({101, 102}));
}

// A link that goes quiet without closing: the subscribe and unsubscribe replies that never come
// end at their deadline, the connection is replaced, and the blocks mined meanwhile are filled.
TEST_F(LiveFeed, AQuietLinkEndsAtTheRequestDeadlinesAndTheGapIsFilled) {
  auto s = setup();
  s.timings.silence_timeout = std::chrono::milliseconds(300);
  s.timings.subscribe_timeout = std::chrono::seconds(1);
  ReaderHarness h(s, 5);
  h.add_owner(gap::kDeposit, 0x01);
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  ws.withhold("eth_subscribe");
  h.start_listen();
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error,
                      "Failed to subscribe to new heads: eth_subscribe timed out after 1s") > 0;
  })) << logs.dump();
  ws.withhold("eth_subscribe", false);
  ws.withhold("eth_unsubscribe");
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error,
                      "Failed to unsubscribe from websocket stream: eth_unsubscribe "
                      "timed out after 1s") > 0;
  })) << logs.dump();
  ws.withhold("eth_unsubscribe", false);
  node_head = 104;
  ws.push_head_on_next_subscribe(104);
  ASSERT_TRUE(filled(h, 101, 104)) << logs.dump();
  h.stop();
  EXPECT_EQ(deposits_by_tx(h), once_each({101, 102, 103, 104}));
}

class RedisOutage : public ::testing::TestWithParam<bool> {};

// Redis stops for longer than any retry schedule while blocks are mined on a real node: the
// deposit of a mirrored owner goes at once; the blocks with misses are owed, and once Redis is
// back the deposit of an owner known only under its own key goes, once; the tip then passes
// every block of the outage, with the catch-up on or off.
TEST_P(RedisOutage, OwesTheBlocksWithMissesUntilRedisIsBack) {
  const bool catchup = GetParam();
  LogCapture logs;
  test::AnvilProcess anvil;
  test::EthRpc rpc(anvil.url());
  const auto from = rpc.accounts().at(0);
  test::RedisProcess redis(test::RedisProcess::Data::KeptAcrossRestarts);
  const auto mirrored = fresh_address();
  const auto fresh = fresh_address();
  const auto fresh_owner = ::quorvia::Pubkey::new_unique();
  test::RedisAdmin(redis.url())
      .run({"SET", "deposit_address_owner:evm:" + fresh, fresh_owner.to_string()});
  rpc.mine(3);

  ReaderSetup s;
  s.rpc_url = anvil.url();
  s.ws_url = anvil.ws_url();
  s.redis_url = redis.url();
  s.catchup_enabled = catchup;
  s.checkpoint_writes_enabled = true;
  s.timings.live_tip_interval = std::chrono::seconds(0);
  s.timings.silence_timeout = std::chrono::seconds(30);
  s.timings.backoff_retries = 2;
  s.timings.owed_pause_max = std::chrono::milliseconds(20);
  ReaderHarness h(s, static_cast<std::int64_t>(rpc.block_number()));
  h.add_owner(eip55(mirrored), 0x01);
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  h.start_listen();
  // A block seen live: the subscription is up.
  bool following = false;
  for (int i = 0; i < 50 && !following; ++i) {
    rpc.mine(1);
    const auto seen = fmt::format("BASE: At block: {}", rpc.block_number());
    following = eventually([&] { return logs.count(L::Info, seen) == 1; },
                           std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(following) << logs.dump();
  // The catch-up also reads the two blocks past the start-up head, and a deposit there would go
  // out twice (once in each form): the deposits come after it.
  if (catchup) {
    ASSERT_TRUE(eventually([&] { return logs.count(L::Info, "Catchup finished up to ") == 1; }))
        << logs.dump();
  }

  redis.stop();
  std::map<std::string, int> sent;
  auto collect = [&] {
    for (const auto& batch : h.deposits())
      for (const auto& d : batch) sent[d.tx_hash] += 1;
  };
  const auto to_mirrored = rpc.send(from, mirrored, "0x64");
  ASSERT_TRUE(eventually([&] {
    collect();
    return sent.contains(to_mirrored);
  })) << logs.dump();
  const auto to_fresh = rpc.send(from, fresh, "0x65");
  const auto fresh_block = rpc.block_of(to_fresh);
  const auto to_nobody = rpc.send(from, fresh_address(), "0x66");
  const auto nobody_block = rpc.block_of(to_nobody);
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Error, owed_line(fresh_block, kOwnersNotLoaded)) == 1 &&
           logs.count(L::Error, fmt::format("Block [{}] is owed: ", nobody_block)) == 1;
  })) << logs.dump();
  // Far past any retry schedule of the old kind.
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : logs.texts(L::Warn, "Owed block ["))
      if (text.find("(10 failed attempts in a row)") != std::string::npos) return true;
    return false;
  })) << logs.dump();
  collect();
  EXPECT_FALSE(sent.contains(to_fresh)) << "not before Redis is back";

  redis.start();
  for (auto n : {fresh_block, nobody_block})
    ASSERT_TRUE(eventually([&] {
      return logs.count(L::Info, fmt::format("Owed block [{}] is done", n)) == 1;
    })) << logs.dump();
  rpc.mine(1);
  const auto last = static_cast<std::int64_t>(rpc.block_number());
  ASSERT_TRUE(eventually([&] { return h.tips.height() == last; })) << logs.dump();
  h.stop();

  collect();
  EXPECT_EQ(sent, (std::map<std::string, int>{{to_mirrored, 1}, {to_fresh, 1}}));
  std::map<std::string, int> events;
  for (const auto& batch : h.events())
    for (const auto& e : batch)
      events[std::string(e.attributes->as_object().at("external_chain_tx_hash").as_string())] += 1;
  EXPECT_EQ(events, sent) << "both in the live form";
}

INSTANTIATE_TEST_SUITE_P(EvmListen, RedisOutage, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CatchupOn" : "CatchupOff");
});

// Redis refuses the owner load of a catch-up block for the whole run: the block is owed, the
// catch-up goes on and finishes, and the tip it stores stays below the block, so the next start
// reads it again and sends its deposit.
TEST(EvmListen, RestartReadsABlockStillOwedAgain) {
  LogCapture logs;
  std::atomic<std::uint64_t> node_head{6};
  FakeEthHttpNode http;
  http.on("eth_blockNumber", [&](const std::string&) {
    return FakeEthHttpNode::result(fmt::format("\"{}\"", eth::to_quantity(node_head.load())));
  });
  // Block 4 pays the deposit address, whose owner only Redis knows; the others are empty.
  http.on("eth_getBlockByNumber", [](const std::string& params) {
    const auto n = gap::requested(params);
    if (n == 4) return FakeEthHttpNode::result(gap::block_reply(n));
    return FakeEthHttpNode::result(
        fmt::format(R"({{"number":"{}","transactions":[]}})", eth::to_quantity(n)));
  });
  http.on("eth_getBlockReceipts", [](const std::string& params) {
    const auto n = gap::requested(params);
    return FakeEthHttpNode::result(n == 4 ? gap::receipts_reply(n) : "[]");
  });
  const std::string redis = test::fresh_redis_db_url();
  const auto owner = ::quorvia::Pubkey::new_unique();
  test::RedisAdmin admin(redis);
  admin.run({"SET", "deposit_address_owner:evm:0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
             owner.to_string()});
  // A user whose MGET the server refuses.
  const std::string user = "tidemark-no-mget-" + std::to_string(std::random_device{}());
  admin.run({"ACL", "SETUSER", user, "on", ">secret", "~*", "+@all", "-mget"});
  ASSERT_TRUE(redis.starts_with("redis://"));

  ReaderSetup s;
  s.rpc_url = http.url();
  s.redis_url = "redis://" + user + ":secret@" + redis.substr(8);
  s.catchup_enabled = true;
  s.checkpoint_writes_enabled = true;
  s.timings.backoff_first = std::chrono::milliseconds(1);
  s.timings.backoff_max = std::chrono::milliseconds(2);
  s.timings.backoff_retries = 2;
  auto run = [&](ReaderHarness& h, std::uint64_t end) {
    h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
    h.start_listen();
    const bool finished = eventually(
        [&] { return logs.count(L::Info, fmt::format("Catchup finished up to {}", end)) == 1; });
    h.stop();
    return finished;
  };

  ReaderHarness first(s, 2);
  ASSERT_TRUE(run(first, 8)) << logs.dump();
  admin.run({"ACL", "DELUSER", user});
  EXPECT_EQ(logs.count(L::Error, owed_line(4, kRunsFailed) + ": Failed to read Redis keys: "), 1u)
      << logs.dump();
  EXPECT_EQ(first.tips.height(), 3) << "below block 4";
  EXPECT_TRUE(first.deposits().empty());

  node_head = 9;
  s.redis_url = redis;
  s.tips_file = first.tips.file();
  ReaderHarness second(s);
  ASSERT_TRUE(run(second, 11)) << logs.dump();
  EXPECT_EQ(logs.texts(L::Info, "Catchup batch: "),
            (std::vector<std::string>{"Catchup batch: 7 blocks (2..=8) with 2 workers",
                                      "Catchup batch: 9 blocks (3..=11) with 2 workers"}));
  EXPECT_EQ(second.tips.height(), 11) << "the node had the blocks past its head";
  auto deposits = second.deposits();
  ASSERT_EQ(deposits.size(), 1u) << logs.dump();
  EXPECT_EQ(deposits[0][0].tx_hash, gap::hash_of(4));
  EXPECT_EQ(deposits[0][0].quorvia_account, owner.to_string());
  EXPECT_EQ(logs.count(L::Error, "Block [4] is owed"), 1u) << "only in the first run";
}

// What a run on a node of its own needs around its reader: the deposit address's owner in Redis,
// checkpoint writes and the catch-up on, and the deposits posted to `relayer`.
struct RelayedRun {
  test::AnvilProcess& anvil;
  RefusingRelayer& relayer;
  std::chrono::milliseconds retry_window = kEndlessRetries.retry_window;
  const std::string deposit = fresh_address();
  const std::string owner = ::quorvia::Pubkey::new_unique().to_string();
  const std::string redis = [this] {
    auto url = test::fresh_redis_db_url();
    test::RedisAdmin(url).run({"SET", "deposit_address_owner:evm:" + deposit, owner});
    return url;
  }();

  ReaderSetup setup(std::optional<std::string> tips_file = std::nullopt) const {
    ReaderSetup s;
    s.rpc_url = anvil.url();
    s.ws_url = anvil.ws_url();
    s.redis_url = redis;
    s.catchup_enabled = true;
    s.checkpoint_writes_enabled = true;
    s.timings.live_tip_interval = std::chrono::seconds(0);
    s.timings.silence_timeout = std::chrono::seconds(30);
    s.tips_file = std::move(tips_file);
    return s;
  }
  void start(ReaderHarness& h) const {
    h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
    auto timings = kEndlessRetries;
    timings.retry_window = retry_window;
    h.relay_to(relayer.url(), timings);
    h.start_listen();
  }
};

bool catchup_finished(const LogCapture& logs, std::uint64_t end) {
  return eventually(
      [&] { return logs.count(L::Info, fmt::format("Catchup finished up to {}", end)) == 1; });
}

// A live block is done only once the relayer took its deposits: while it retries one, the tip
// stays below its block though the blocks after it are done and their tip calls come; a stop then
// leaves the block to the next start's catch-up, which sends the deposit.
TEST(EvmListen, AStopWhileTheRelayerRetriesALiveDepositLeavesItsBlockToTheNextStart) {
  LogCapture logs;
  log::set_filter("info,tidemark::chains::base::base_reader=debug");
  test::AnvilProcess anvil;
  test::EthRpc rpc(anvil.url());
  const auto from = rpc.accounts().at(0);
  RefusingRelayer relayer;
  RelayedRun run{anvil, relayer};
  rpc.mine(2);
  const auto start_tip = rpc.block_number();

  ReaderHarness first(run.setup(), static_cast<std::int64_t>(start_tip));
  run.start(first);
  ASSERT_TRUE(catchup_finished(logs, start_tip + 2)) << logs.dump();
  rpc.mine(1);
  const auto before = start_tip + 1;
  ASSERT_TRUE(eventually([&] { return first.tips.height() == static_cast<std::int64_t>(before); }))
      << logs.dump();
  // The relayer is being redeployed.
  relayer.refuse({run.owner});
  const auto tx = rpc.send(from, run.deposit, "0x5f");
  const auto b = rpc.block_of(tx);
  rpc.mine(3);
  const auto held = fmt::format("Chain tip of block {} held at {}", b + 3, b - 1);
  ASSERT_TRUE(eventually([&] {
    return logs.count(L::Debug, held) >= 1 && relayer.refusals() >= 3;
  })) << logs.dump();
  first.stop();
  EXPECT_EQ(first.tips.height(), static_cast<std::int64_t>(b - 1));

  relayer.refuse({});
  relayer.count(tx);
  ReaderHarness second(run.setup(first.tips.file()));
  run.start(second);
  ASSERT_TRUE(eventually([&] { return relayer.taken(tx) == 1; })) << logs.dump();
  ASSERT_TRUE(catchup_finished(logs, b + 5)) << logs.dump();
  second.stop();
  EXPECT_EQ(second.tips.height(), static_cast<std::int64_t>(b + 3));
}

// The catch-up's blocks too are done only once the relayer took their deposits or gave them up:
// a stop while it still tries leaves the stored tip below the block, and the next start sends
// the deposit; one refused for good or retried past the window lets the tip pass.
TEST(EvmListen, ACatchupBlockIsDoneOnceTheRelayerTookOrGaveUpItsDeposit) {
  struct Case {
    const char* name;
    int status;  // the relayer's answer to the deposit in the first run
    std::chrono::milliseconds window;
    bool given_up;  // within the first run
  } cases[] = {
      {"stopped while retried", 503, std::chrono::hours(1), false},
      {"refused", 400, std::chrono::hours(1), true},
      {"retried past the window", 503, std::chrono::milliseconds(100), true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    test::AnvilProcess anvil;
    test::EthRpc rpc(anvil.url());
    const auto from = rpc.accounts().at(0);
    RefusingRelayer relayer;
    RelayedRun run{anvil, relayer, c.window};
    // Block 4 pays the deposit address; the head is 6.
    rpc.mine(3);
    const auto tx = rpc.send(from, run.deposit, "0x5f");
    ASSERT_EQ(rpc.block_of(tx), 4u) << c.name;
    rpc.mine(2);
    relayer.refuse({tx}, c.status);

    ReaderHarness first(run.setup(), 2);
    run.start(first);
    if (c.given_up) {
      ASSERT_TRUE(catchup_finished(logs, 8)) << c.name << "\n" << logs.dump();
    } else {
      ASSERT_TRUE(eventually([&] { return relayer.refusals() >= 3; })) << c.name;
    }
    first.stop();
    EXPECT_EQ(first.tips.height(), c.given_up ? 6 : 2) << c.name;
    EXPECT_EQ(logs.count(L::Error, "Failed submit mint_request transaction"), c.given_up ? 1u : 0u)
        << c.name;
    EXPECT_EQ(logs.count(L::Info, "Catchup finished"), c.given_up ? 1u : 0u) << c.name;

    relayer.refuse({});
    relayer.count(tx);
    rpc.mine(3);
    ReaderHarness second(run.setup(first.tips.file()));
    run.start(second);
    ASSERT_TRUE(catchup_finished(logs, 11)) << c.name << "\n" << logs.dump();
    second.stop();
    EXPECT_EQ(second.tips.height(), 9) << c.name;
    EXPECT_EQ(relayer.taken(tx), c.given_up ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace tidemark::chains::evm
