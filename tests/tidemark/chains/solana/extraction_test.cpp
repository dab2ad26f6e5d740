#include "tidemark/chains/solana/extraction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/shared_structs/checkpoint_event.hpp"
#include "support/eventually.hpp"
#include "support/geyser_blocks.hpp"
#include "support/log_capture.hpp"
#include "support/minter_records.hpp"
#include "support/redis_admin.hpp"
#include "support/redis_process.hpp"
#include "support/run.hpp"
#include "tidemark/chains/solana/helpers.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"

namespace tidemark::chains::solana {
namespace {

using test::key_filled;
using test::SolanaTxPlan;

constexpr std::int64_t kDetected = 1'700'000'000'123;
constexpr std::uint64_t kSolMinimum = 1000;
constexpr std::uint64_t kTokenMinimum = 100;
const std::string kMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
// The ledger mint of wrapped SOL on chain 900, derived by hand from its seeds ("mint", 900 as
// u32 little-endian, SHA-256 of the mint text) under the minter program.
const std::string kWrappedSolLedgerMint = "2SWdHYo96PVUdBsHz2sh4hRnFw83NvQCx5DhMreFtZrn";

std::vector<EncodedTransactionWithStatusMeta> decoded(const std::vector<SolanaTxPlan>& plans) {
  auto block = decode_block(test::make_block(300, plans));
  EXPECT_TRUE(block);
  return std::move(*block->transactions);
}

// Two transactions with four deposits, two per (transaction, deposit address): `sol_and_wsol`
// gains 2,000 lamports and 5,000 of wrapped SOL on a token account it owns; `two_accounts` owns
// two token accounts of `mint` that gain 300 and 400.
std::vector<SolanaTxPlan> two_deposits_per_pair(const quorvia::Pubkey& sol_and_wsol,
                                                const quorvia::Pubkey& two_accounts,
                                                const std::string& mint) {
  auto a = test::token_transfer(1, std::string(kWrappedSol), sol_and_wsol, 0, 5'000);
  a.keys.push_back(sol_and_wsol);
  a.pre_balances.push_back(1'000);
  a.post_balances.push_back(3'000);
  auto b = test::token_transfer(2, mint, two_accounts, 0, 300);
  b.keys.push_back(key_filled(0xa3));
  b.pre_balances.push_back(0);
  b.post_balances.push_back(0);
  b.pre_tokens.push_back({4, mint, "0", two_accounts.to_string()});
  b.post_tokens.push_back({4, mint, "400", two_accounts.to_string()});
  return {a, b};
}

class SolanaExtraction : public ::testing::Test {
 protected:
  quorvia::PubkeyOwnerMap owners;
  quorvia::WhitelistedMintMap whitelist;
  const quorvia::Pubkey deposit = key_filled(0xd1);
  const quorvia::Pubkey deposit2 = key_filled(0xd2);
  const quorvia::Pubkey owner = key_filled(0x01);
  const quorvia::Pubkey owner2 = key_filled(0x02);
  const quorvia::Pubkey payer = key_filled(0x99);

  void SetUp() override {
    owners.insert_or_assign(deposit, owner);
    owners.insert_or_assign(deposit2, owner2);
    whitelist.insert_or_assign(std::string(kWrappedSol),
                               test::whitelisted_mint(std::string(kWrappedSol), kSolMinimum));
    whitelist.insert_or_assign(kMint, test::whitelisted_mint(kMint, kTokenMinimum));
  }

  Maps maps() const { return {owners, whitelist}; }

  models::ExtractionOutcome run(const SolanaTxPlan& plan) {
    auto txs = decoded({plan});
    EXPECT_EQ(txs.size(), 1u);
    return transform(txs.at(0), maps(), kDetected);
  }

  // Amount and deposit address of each deposit, in order.
  std::vector<std::pair<std::string, std::string>> deposits(const SolanaTxPlan& plan) {
    auto out = run(plan);
    EXPECT_FALSE(std::holds_alternative<models::ChainReaderError>(out));
    std::vector<std::pair<std::string, std::string>> got;
    if (auto* d = std::get_if<models::ExtractedDepositData>(&out)) {
      EXPECT_EQ(d->deposits.size(), d->events.size());
      for (const auto& x : d->deposits) got.emplace_back(x.amount.str(), x.deposit_address);
    }
    return got;
  }
  using Got = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(SolanaExtraction, NativeDepositAboveTheMinimumWithItsEvent) {
  auto plan = test::sol_transfer(0xab, payer, deposit, kSolMinimum + 1);
  auto out = run(plan);
  auto* data = std::get_if<models::ExtractedDepositData>(&out);
  ASSERT_TRUE(data);
  const std::string sig = ::tidemark::solana::base58_text(test::signature_of(0xab));
  EXPECT_EQ(data->tx_hash, sig);
  ASSERT_EQ(data->deposits.size(), 1u);
  const auto& d = data->deposits[0];
  EXPECT_EQ(d.amount, U256(kSolMinimum + 1));
  EXPECT_EQ(d.tx_hash, sig);
  EXPECT_EQ(d.quorvia_account, owner.to_string());
  EXPECT_EQ(d.origin_mint, kWrappedSol);
  EXPECT_EQ(d.deposit_address, deposit.to_string());
  EXPECT_EQ(d.quorvia_mint, kWrappedSolLedgerMint);
  EXPECT_EQ(d.chain_id, 900u);
  EXPECT_EQ(data->events[0].started_at_ms, kDetected);

  EXPECT_EQ(deposits(test::sol_transfer(1, payer, deposit, kSolMinimum)), Got{});
  EXPECT_EQ(deposits(test::sol_transfer(1, payer, key_filled(0x77), 1'000'000)), Got{});
}

TEST_F(SolanaExtraction, NativeAmountIsTheNetIncrease) {
  struct Case {
    std::vector<std::uint64_t> pre, post;
    Got want;
  };
  const std::string d = deposit.to_string();
  const Case cases[] = {
      // The deposit address pays the fee and receives in the same transaction.
      {{10'000, 1, 1}, {10'000 + 2'000 - 5'000, 1, 1}, {}},
      {{10'000, 1, 1}, {10'000 + 8'000 - 5'000, 1, 1}, {{"3000", d}}},
      // An index past the pre balances counts pre as 0.
      {{10'000}, {20'000, 1001, 1}, {{"10000", d}}},
      {{}, {1001}, {{"1001", d}}},
      // An index past the post balances is not a candidate.
      {{0, 0, 0}, {5000}, {{"5000", d}}},
  };
  for (const auto& c : cases) {
    SolanaTxPlan plan;
    plan.signature = test::signature_of(5);
    plan.keys = {deposit, key_filled(0x55), key_filled(0)};
    plan.pre_balances = c.pre;
    plan.post_balances = c.post;
    EXPECT_EQ(deposits(plan), c.want) << c.post.size();
  }
}

TEST_F(SolanaExtraction, TokenDepositsFromPreAndPostBalances) {
  const std::string d = deposit.to_string();
  EXPECT_EQ(deposits(test::token_transfer(1, kMint, deposit, 50, 251)), (Got{{"201", d}}));
  EXPECT_EQ(deposits(test::token_transfer(1, kMint, deposit, 50, 150)), Got{});  // equal to min

  // A new token account of the deposit address: no pre entry for it, others present.
  auto fresh = test::token_transfer(1, kMint, deposit, 0, 500);
  fresh.pre_tokens.erase(fresh.pre_tokens.begin());
  EXPECT_EQ(deposits(fresh), (Got{{"500", d}}));

  // A mint into a new account in a transaction with an empty pre list yields nothing.
  auto minted = fresh;
  minted.pre_tokens.clear();
  EXPECT_EQ(deposits(minted), Got{});

  // The same deposit address receiving SOL and two tokens: native first, then post order.
  auto both = test::token_transfer(1, kMint, deposit, 0, 300);
  both.keys[0] = deposit;
  both.pre_balances[0] = 1'000;
  both.post_balances[0] = 1'000 + 2'000;
  both.keys.push_back(key_filled(0xa3));
  both.pre_balances.push_back(0);
  both.post_balances.push_back(0);
  both.pre_tokens.push_back({4, kMint, "0", d});
  both.post_tokens.insert(both.post_tokens.begin(), {4, kMint, "700", d});
  EXPECT_EQ(deposits(both), (Got{{"2000", d}, {"700", d}, {"300", d}}));
}

TEST_F(SolanaExtraction, TokenAmountTexts) {
  struct Case {
    const char* post;
    bool yields;
  };
  const Case cases[] = {
      {"+1000", true}, {"1000", true},   {"-1000", false},
      {"", false},     {"+", false},     {"18446744073709551616", false},
      {"1e3", false},  {" 1000", false},
  };
  for (const auto& c : cases) {
    auto plan = test::token_transfer(1, kMint, deposit, 0, 0);
    plan.post_tokens[0].amount = c.post;
    EXPECT_EQ(deposits(plan).size(), c.yields ? 1u : 0u) << c.post;
    plan.pre_tokens.erase(plan.pre_tokens.begin());  // the path without a pre entry
    EXPECT_EQ(deposits(plan).size(), c.yields ? 1u : 0u) << c.post;
  }
}

TEST_F(SolanaExtraction, TokenRejectionsAndTheirWarnings) {
  test::LogCapture logs;
  const auto target = std::string(kReaderTarget);

  EXPECT_EQ(deposits(test::token_transfer(1, "NotWhitelistedMint", deposit, 0, 500)), Got{});
  EXPECT_EQ(deposits(test::token_transfer(2, kMint, deposit, 10, 60)), Got{});
  // A new token account with a zero balance.
  auto empty_account = test::token_transfer(3, kMint, deposit, 0, 0);
  empty_account.pre_tokens.erase(empty_account.pre_tokens.begin());
  EXPECT_EQ(deposits(empty_account), Got{});
  // The first post entry of the index has no owner; a later one of the same index has.
  auto no_owner = test::token_transfer(4, kMint, deposit, 50, 300);
  no_owner.post_tokens.insert(no_owner.post_tokens.begin(), {1, kMint, "300", ""});
  EXPECT_EQ(deposits(no_owner), Got{});
  // Without a pre entry the missing owner is silent.
  auto no_owner_fresh = no_owner;
  no_owner_fresh.pre_tokens.erase(no_owner_fresh.pre_tokens.begin());
  EXPECT_EQ(deposits(no_owner_fresh), Got{});
  // A decrease is silent.
  EXPECT_EQ(deposits(test::token_transfer(5, kMint, deposit, 500, 100)), Got{});

  EXPECT_EQ(logs.messages(target, log::Level::Warn),
            (std::vector<std::string>{
                "Deposited mint is not whitelisted: NotWhitelistedMint",
                "Deposited amount is less than minimum deposit required: [50/100]",
                "Deposited amount is less than minimum deposit required: [0/100]",
                "Missing owner in post balance",
            }));
}

TEST_F(SolanaExtraction, TransactionsThatYieldNothing) {
  auto failed = test::sol_transfer(1, payer, deposit, 1'000'000);
  failed.err = std::string("\x07\x00\x00\x00", 4);
  EXPECT_EQ(deposits(failed), Got{});

  auto txs = decoded({test::sol_transfer(2, payer, deposit, 1'000'000)});
  auto no_meta = txs[0];
  no_meta.meta.reset();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(no_meta, maps(), kDetected)));

  auto unsigned_tx = txs[0];
  std::get<UiTransaction>(unsigned_tx.transaction).signatures.clear();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(unsigned_tx, maps(), kDetected)));

  auto binary = txs[0];
  binary.transaction = ::tidemark::solana::EncodedBinaryTransaction{"AQID", "base64"};
  auto out = transform(binary, maps(), kDetected);
  ASSERT_TRUE(std::holds_alternative<models::ChainReaderError>(out));
  EXPECT_EQ(std::get<models::ChainReaderError>(out).message, "No matching statement");

  // A raw message has no account keys: no native candidates.
  auto raw = txs[0];
  std::get<UiTransaction>(raw.transaction).message = ::tidemark::solana::UiRawMessage{};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(raw, maps(), kDetected)));
}

TEST(SolanaCandidates, AccountKeysAndPostTokenOwners) {
  auto plan = test::token_transfer(1, kMint, key_filled(0x31), 0, 5);
  plan.loaded_writable = {key_filled(0x41)};
  plan.pre_tokens[1].owner = key_filled(0x32).to_string();  // pre owners are not collected
  plan.post_tokens[1].owner = "not a key";
  auto txs = decoded({plan});
  auto got = collect_candidate_deposit_addresses(txs[0]);
  std::unordered_set<quorvia::Pubkey> want = {key_filled(0x99), key_filled(0xa1), key_filled(0xa2),
                                              key_filled(0x06), key_filled(0x41), key_filled(0x31)};
  EXPECT_EQ(got, want);
}

// The relayer body and the event of one Solana deposit, written out by hand.
TEST_F(SolanaExtraction, RelayerBodyAndEventOfADeposit) {
  auto out = run(test::sol_transfer(0xab, payer, deposit, 5000));
  auto* data = std::get_if<models::ExtractedDepositData>(&out);
  ASSERT_TRUE(data);
  const std::string sig =
      "4S55ApgNWn8YKQL5J2uuxtfZrYXQZqBs8BUJTqGv3us4cAefggxxMLavbor7u47x4BfUhDRkfFBpW2rJTU6YMxux";
  ASSERT_EQ(data->tx_hash, sig);
  EXPECT_EQ(quorvia::DepositPublisher::relayer_request_body(data->deposits[0]),
            R"({"chainId":900,"transactionHash":")" + sig +
                R"(","quorviaAccountAddress":"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi",)"
                R"("originMint":"So11111111111111111111111111111111111111112","amount":"5000"})");

  auto event = data->events[0];
  EXPECT_EQ(event.span_id.size(), 36u);
  EXPECT_GE(event.ended_at_ms, kDetected);
  event.span_id = "00000000-0000-4000-8000-000000000000";
  event.ended_at_ms = 1'700'000'000'456;
  EXPECT_EQ(
      common::to_json(event),
      R"({"event_payload_publishing_source":"Tidemark",)"
      R"("span_id":"00000000-0000-4000-8000-000000000000","parent_span_id":null,)"
      R"("started_at_ms":1700000000123,"ended_at_ms":1700000000456,)"
      R"("name":"Deposit sighted","error":null,"is_trace_terminating":true,)"
      R"("attributes":{"external_chain_tx_hash":")" +
          sig +
          R"(","external_chain_id":900,)"
          R"("done_by":"tidemark-service","employee_id":2,)"
          R"("quorvia_user_pubkey":"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi",)"
          R"("quorvia_mint":"2SWdHYo96PVUdBsHz2sh4hRnFw83NvQCx5DhMreFtZrn",)"
          R"("external_chain_deposit_address":"F83muwL8bL5M9vH5ASB2oxJS2By4mHVNnHJ9BSND9dQk",)"
          R"("external_mint_address":"So11111111111111111111111111111111111111112",)"
          R"("amount":"5000"}})");
}

// The block task against a private Redis whose commands are counted.
class SolanaBlockTask : public ::testing::Test {
 protected:
  test::RedisProcess redis;
  boost::asio::io_context io;
  std::optional<quorvia::QuorviaAccountCache> cache;
  api::ApiCache api{100, 100};
  const quorvia::Pubkey deposit = key_filled(0xd1);
  const quorvia::Pubkey owner = key_filled(0x01);
  static constexpr std::uint64_t kSlot = 77;
  chains::Backoff owner_retry{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 2};

  void SetUp() override { use(redis.url()); }
  void use(const std::string& url) {
    config::VerifierConfig cfg;
    cfg.redis_url = url;
    auto c = quorvia::QuorviaAccountCache::create(io.get_executor(), "http://127.0.0.1:1", cfg);
    ASSERT_TRUE(c) << c.error().describe();
    cache.emplace(std::move(*c));
    cache->whitelisted_deposit_mints->insert_or_assign(
        std::string(kWrappedSol), test::whitelisted_mint(std::string(kWrappedSol), kSolMinimum));
    cache->whitelisted_deposit_mints->insert_or_assign(
        kMint, test::whitelisted_mint(kMint, kTokenMinimum));
  }

  // Amount and deposit address of every deposit sent, in order.
  static std::vector<std::pair<std::string, std::string>> amounts(
      const std::vector<models::DepositBatch>& batches) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& batch : batches)
      for (const auto& d : batch) out.emplace_back(d.amount.str(), d.deposit_address);
    return out;
  }

  struct Sent {
    std::vector<models::DepositBatch> deposits;
    std::vector<models::EventBatch> events;
  };
  Sent run_block(const std::vector<SolanaTxPlan>& plans) {
    auto [dtx, drx] = make_channel<models::DepositBatch>();
    auto [etx, erx] = make_channel<models::EventBatch>();
    test::run(io, solana_block_task(kSlot, decoded(plans), kDetected, *cache, dtx, etx, api,
                                    owner_retry));
    dtx = {};
    etx = {};
    Sent sent;
    test::run(io, [&]() -> boost::asio::awaitable<void> {
      for (auto b = co_await drx.recv_many(100); !b.empty(); b = co_await drx.recv_many(100))
        for (auto& x : b) sent.deposits.push_back(std::move(x));
      for (auto b = co_await erx.recv_many(100); !b.empty(); b = co_await erx.recv_many(100))
        for (auto& x : b) sent.events.push_back(std::move(x));
    }());
    return sent;
  }
};

TEST_F(SolanaBlockTask, LoadsOwnersOnceAndPublishesInBlockOrder) {
  test::LogCapture logs;
  test::RedisAdmin admin(redis.url());
  admin.run({"SET", "deposit_address_owner:svm:" + deposit.to_string(), owner.to_string()});
  const auto payer = key_filled(0x99);
  auto sent = run_block({test::sol_transfer(1, payer, deposit, 2000),
                         test::sol_transfer(2, payer, key_filled(0x77), 2000),
                         test::sol_transfer(3, payer, deposit, 3000)});
  EXPECT_EQ(redis.calls("mget"), 1);
  ASSERT_EQ(sent.deposits.size(), 2u);
  EXPECT_EQ(sent.deposits[0][0].amount, U256(2000));
  EXPECT_EQ(sent.deposits[1][0].amount, U256(3000));
  EXPECT_EQ(sent.deposits[0][0].quorvia_account, owner.to_string());
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.events[1][0].started_at_ms, kDetected);

  const auto sig1 = ::tidemark::solana::base58_text(test::signature_of(1));
  const auto sig3 = ::tidemark::solana::base58_text(test::signature_of(3));
  EXPECT_EQ(logs.messages(kReaderTarget, log::Level::Info),
            (std::vector<std::string>{
                "Detected quorvia deposit at this tx_hash: https://solscan.io/tx/" + sig1,
                "Detected quorvia deposit at this tx_hash: https://solscan.io/tx/" + sig3}));
  EXPECT_TRUE(api.txns().contains(api::TxKey{900, *api::parse_solana_sig(sig1)}));
  EXPECT_TRUE(api.txns().contains(api::TxKey{900, *api::parse_solana_sig(sig3)}));
  EXPECT_FALSE(api.txns().contains(api::TxKey{
      900, *api::parse_solana_sig(::tidemark::solana::base58_text(test::signature_of(2)))}));
}

// Deposits that share their transaction and deposit address all go out.
TEST_F(SolanaBlockTask, EveryDepositOfATransactionGoesOut) {
  const auto wallet = key_filled(0xd2);
  test::RedisAdmin admin(redis.url());
  admin.run({"SET", "deposit_address_owner:svm:" + deposit.to_string(), owner.to_string()});
  admin.run({"SET", "deposit_address_owner:svm:" + wallet.to_string(), owner.to_string()});
  auto sent = run_block(two_deposits_per_pair(deposit, wallet, kMint));
  const auto d = deposit.to_string();
  const auto w = wallet.to_string();
  EXPECT_EQ(amounts(sent.deposits),
            (std::vector<std::pair<std::string, std::string>>{
                {"2000", d}, {"5000", d}, {"300", w}, {"400", w}}));
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.events[0].size() + sent.events[1].size(), 4u);
}

TEST_F(SolanaBlockTask, ABlockOfFailedTransactionsAsksRedisNothing) {
  auto failed = test::sol_transfer(1, key_filled(0x99), deposit, 2000);
  failed.err = std::string("\x00\x00\x00\x00", 4);
  auto sent = run_block({failed, failed});
  EXPECT_EQ(redis.calls("mget"), 0);
  EXPECT_TRUE(sent.deposits.empty());
  EXPECT_TRUE(sent.events.empty());
}

TEST_F(SolanaBlockTask, ARedisFailureLeavesTheOwnersAlreadyKnown) {
  test::LogCapture logs;
  redis.stop();
  cache->svm_deposit_owners->insert_or_assign(deposit, owner);
  auto sent = run_block({test::sol_transfer(1, key_filled(0x99), deposit, 2000)});
  ASSERT_EQ(sent.deposits.size(), 1u);
  auto warns = logs.messages(kReaderTarget, log::Level::Warn);
  ASSERT_EQ(warns.size(), 3u) << "the load's own, then the retries' of attempts 1 and 2";
  EXPECT_TRUE(
      warns[0].starts_with("Failed to hydrate Solana deposit addresses from Redis: Failed "
                           "to get Redis connection: "))
      << warns[0];
  auto errors = logs.messages(kReaderTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[1].starts_with(
      "Gave up the deposit address misses of slot 77: deposits to addresses whose owners could "
      "not be loaded were not sent: Failed to get Redis connection: "))
      << errors[1];
}

// Redis refuses the owner load for a while: the deposits of a cached owner go at once, the load
// of the miss is retried beside them, and the miss's deposits are sent once Redis answers; each
// deposit and event once, also where one transaction has two for one deposit address.
TEST_F(SolanaBlockTask, CachedOwnersGoAtOnceAndTheMissesOnceRedisAnswers) {
  test::LogCapture logs;
  const auto fresh = key_filled(0xd2);
  const auto fresh_owner = key_filled(0x02);
  test::RedisAdmin(redis.url())
      .run({"SET", "deposit_address_owner:svm:" + fresh.to_string(), fresh_owner.to_string()});
  test::MgetRefusingUser refusing(redis.url());
  use(refusing.url());
  cache->svm_deposit_owners->insert_or_assign(deposit, owner);
  // Only the miss is asked of Redis.
  for (std::uint8_t k : {0x99, 0xa1, 0xa2, 0xa3, 0x06})
    cache->svm_deposit_owners->insert_or_assign(key_filled(k), key_filled(0x98));
  owner_retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), 100000};

  auto deposits = make_channel<models::DepositBatch>();
  auto events = make_channel<models::EventBatch>();
  std::vector<models::DepositBatch> sent;
  auto collect = [&] {
    for (auto& b : test::drain(deposits)) sent.push_back(std::move(b));
    return sent.size();
  };
  test::MgetRefusingUser::Running block(refusing, [&] {
    test::run(io, solana_block_task(kSlot, decoded(two_deposits_per_pair(deposit, fresh, kMint)),
                                    kDetected, *cache, deposits.first, events.first, api,
                                    owner_retry));
  });
  auto retried = [&] {
    for (const auto& m : logs.messages(kReaderTarget, log::Level::Warn))
      if (m.starts_with("Loading the owners of slot 77's deposit address misses failed on "
                        "attempt 2: Failed to read Redis keys: "))
        return true;
    return false;
  };
  ASSERT_TRUE(test::eventually([&] { return collect() >= 1 && retried(); }))
      << "sent: " << sent.size();
  const auto d = deposit.to_string();
  const auto f = fresh.to_string();
  using Amounts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(amounts(sent), (Amounts{{"2000", d}, {"5000", d}}));

  block.finish();
  collect();
  EXPECT_EQ(amounts(sent), (Amounts{{"2000", d}, {"5000", d}, {"300", f}, {"400", f}}));
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_FALSE(sent[1].empty());
  EXPECT_EQ(sent[1][0].quorvia_account, fresh_owner.to_string());
  std::size_t event_count = 0;
  for (const auto& batch : test::drain(events)) event_count += batch.size();
  EXPECT_EQ(event_count, 4u);
  EXPECT_TRUE(logs.messages(kReaderTarget, log::Level::Error).empty());
}

}  // namespace
}  // namespace tidemark::chains::solana
