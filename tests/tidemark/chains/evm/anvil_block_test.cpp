// Block processing against a real EVM node (anvil) with contracts compiled by solc.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "ledger/mint.hpp"
#include "support/anvil.hpp"
#include "support/redis_admin.hpp"
#include "tidemark/chains/evm/catchup.hpp"
#include "tidemark/chains/evm/reader_fixture.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace testing;

std::string eip55(const std::string& text) {
  return to_checksum_address(*quorvia::parse_evm_address(text));
}

std::string fresh_address() {
  std::mt19937_64 rng(std::random_device{}());
  return fmt::format("0x{:016x}{:016x}{:08x}", rng(), rng(), static_cast<std::uint32_t>(rng()));
}

class EvmBlocksOnAnvil : public ::testing::Test {
 protected:
  test::EthRpc rpc{test::anvil_url()};
  std::string redis = test::fresh_redis_db_url();
  std::string from;
  ::quorvia::Pubkey owner = ::quorvia::Pubkey::new_unique();

  // Tests run in parallel on the shared node: each sends from a dev account of its own, so
  // that their nonces do not collide.
  void use_account(std::size_t i) {
    auto accounts = rpc.accounts();
    ASSERT_GT(accounts.size(), i);
    from = accounts[i];
  }
  // Registers the owner of `address` in Redis only: the block's owner load must find it.
  void register_deposit_address(const std::string& address) {
    std::string lower = address;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    test::RedisAdmin(redis).run({"SET", "deposit_address_owner:evm:" + lower, owner.to_string()});
  }
  ReaderSetup setup() {
    ReaderSetup s;
    s.rpc_url = test::anvil_url();
    s.redis_url = redis;
    return s;
  }
};

TEST_F(EvmBlocksOnAnvil, Erc20TransferOfAWhitelistedToken) {
  use_account(1);
  auto token = rpc.deploy(from, test::compile_contract(test::test_contracts_source(), "TestToken"));
  ASSERT_FALSE(token.empty());
  auto deposit = fresh_address();
  register_deposit_address(deposit);
  ReaderHarness h(setup());
  h.whitelist(eip55(token), 1000);

  auto hash = rpc.send(from, token, "0x0", test::erc20_transfer_data(deposit, 123456));
  auto n = rpc.block_of(hash);
  h.run_live_block(n);

  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u);
  ASSERT_EQ(deposits[0].size(), 1u);
  const auto& d = deposits[0][0];
  EXPECT_EQ(d.amount, 123456);
  EXPECT_EQ(d.tx_hash, hash);
  EXPECT_EQ(d.quorvia_account, owner.to_string());
  EXPECT_EQ(d.origin_mint, eip55(token));
  EXPECT_EQ(d.deposit_address, eip55(deposit));
  EXPECT_EQ(d.quorvia_mint, ::quorvia::get_quorvia_mint(eip55(token), 8453)->to_string());
  EXPECT_EQ(d.chain_id, 8453u);
  auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0].attributes->as_object().at("amount").as_string(), "123456");
  EXPECT_TRUE(h.api.blocks().contains(api::block_key(8453, n)));
  EXPECT_TRUE(h.api.txns().contains(api::TxKey{8453, *api::parse_eth_tx_hash(hash)}));
  EXPECT_EQ(h.cache->evm_deposit_owners->get(eip55(deposit)), owner) << "loaded on demand";
}

TEST_F(EvmBlocksOnAnvil, PlainNativeTransfer) {
  use_account(2);
  auto deposit = fresh_address();
  register_deposit_address(deposit);
  ReaderHarness h(setup());
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  auto hash = rpc.send(from, deposit, "0x1000");
  h.run_live_block(rpc.block_of(hash));
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u);
  EXPECT_EQ(deposits[0][0].amount, 4096);
  EXPECT_EQ(deposits[0][0].origin_mint, kBaseChainData.wrapped_native);
  EXPECT_EQ(deposits[0][0].deposit_address, eip55(deposit));
  EXPECT_EQ(deposits[0][0].quorvia_mint,
            ::quorvia::get_quorvia_mint(kBaseChainData.wrapped_native, 8453)->to_string());
}

TEST_F(EvmBlocksOnAnvil, ContractEmittingTheNativeReceiptEvent) {
  use_account(3);
  auto receiver =
      rpc.deploy(from, test::compile_contract(test::test_contracts_source(), "NativeReceiver"));
  ASSERT_FALSE(receiver.empty());
  register_deposit_address(receiver);
  ReaderHarness h(setup());
  h.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  auto hash = rpc.send(from, receiver, "0x309");  // 777 wei
  auto n = rpc.block_of(hash);
  ASSERT_TRUE(h.run_process_block(n));
  auto deposits = h.deposits();
  ASSERT_EQ(deposits.size(), 1u);
  // The event suppresses the plain transfer to the same address: 777, not twice that.
  EXPECT_EQ(deposits[0][0].amount, 777);
  EXPECT_EQ(deposits[0][0].origin_mint, kBaseChainData.wrapped_native);
  EXPECT_EQ(deposits[0][0].deposit_address, eip55(receiver));
}

// A node that makes no block meanwhile: the blocks past the head seen at start-up do not exist
// when the catch-up reaches them, and are left to the live feed.
TEST(EvmCatchupOnAnvil, BlocksPastTheStartupHeadNotMadeYetAreLeftToTheLiveFeed) {
  LogCapture logs;
  test::AnvilProcess anvil;  // of its own, so nothing mines on it
  test::EthRpc rpc(anvil.url());
  rpc.mine(3);
  const std::uint64_t head = rpc.block_number();
  auto s = without_redis(anvil.url());  // empty blocks need no owner load
  s.catchup_enabled = true;
  s.checkpoint_writes_enabled = true;
  s.timings.backoff_first = std::chrono::milliseconds(1);
  s.timings.backoff_max = std::chrono::milliseconds(2);
  ReaderHarness h(s, 1);

  struct Case {
    const char* name;
    std::optional<std::uint64_t> start_head;
    bool left;  // else it fails
  };
  const std::vector<Case> cases = {
      {"above the head seen at start-up", head, true},
      {"at the head seen at start-up: the node had it then", head + 1, false},
      {"no head known", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = h.run_process_block(head + 1, c.start_head);
    EXPECT_EQ(r.has_value(), c.left) << c.name;
    if (r) {
      EXPECT_EQ(*r, CatchupBlock::LeftToLiveFeed) << c.name;
    } else {
      EXPECT_EQ(r.error().describe(),
                fmt::format("Failed to fetch block {} or its receipts", head + 1));
    }
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto record = run_record(1);  // as listen begins it, from the stored tip
  test::run(h.io, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto transport = eth::HttpTransport::create(ex, anvil.url());
    http::Client client(ex);
    co_await run_catchup(*h.reader, *transport, client, 1, head + 2, head, flag, record);
  }());
  EXPECT_TRUE(flag->load()) << logs.dump();
  EXPECT_EQ(logs.count(log::Level::Info, fmt::format("Catchup finished up to {}", head + 2)), 1u);
  EXPECT_EQ(logs.count(log::Level::Error, "Catchup task failed"), 0u);
  EXPECT_EQ(logs.count(log::Level::Info,
                       fmt::format("Block [{}] is past the head seen at start-up", head + 2)),
            1u);
  EXPECT_EQ(h.tips.height(), static_cast<std::int64_t>(head))
      << "no height is stored for blocks the chain had not made";
  EXPECT_EQ(record->tip(head + 2), head) << "nothing holds them, yet no tip passes them";
  record->done(head + 1);  // the live feed reads them
  record->done(head + 2);
  EXPECT_EQ(record->tip(head + 2), head + 2);

  // A node that cannot be reached is no "no such block", past the head or not.
  anvil.stop();
  EXPECT_FALSE(h.run_process_block(head + 1, head));
  EXPECT_GT(logs.count(log::Level::Warn, "Failed to get block transactions due to: "), 0u);
}

}  // namespace
}  // namespace tidemark::chains::evm
