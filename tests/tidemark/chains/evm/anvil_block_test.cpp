// Block processing against a real EVM node (anvil) with contracts compiled by solc.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "ledger/mint.hpp"
#include "support/anvil.hpp"
#include "support/redis_admin.hpp"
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

}  // namespace
}  // namespace tidemark::chains::evm
