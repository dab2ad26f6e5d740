/*
 * Turns transaction plans into encoded blocks, decodes them and checks what the extraction makes
 * of them. The first tests use plain owner and whitelist maps and look at returned values and
 * warnings. Tests with an owed slot work in two steps: deposits to known owners come back at once,
 * gains to unknown addresses are kept aside, and settling them later has to give the rest exactly
 * once. The last tests drive the whole block task against a Redis process, with owners cached,
 * loaded, refused or unreachable, and read its output channels once it has ended.
 */
#include "tidemark/chains/solana/extraction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include "common/shared_structs/checkpoint_event.hpp"
#include "support/channel_sink.hpp"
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
// Both minimums are exclusive: a SOL gain of 1000 yields nothing and 1001 is a deposit; a token
// gain of 100 yields nothing and 201 is one.
constexpr std::uint64_t kSolMinimum = 1000;
constexpr std::uint64_t kTokenMinimum = 100;
const std::string kMint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
// The ledger mint of wrapped SOL on chain 900, derived by hand from its seeds ("mint", 900 as
// u32 little-endian, SHA-256 of the mint text) under the minter program.
const std::string kWrappedSolLedgerMint = "2SWdHYo96PVUdBsHz2sh4hRnFw83NvQCx5DhMreFtZrn";

// Plans go through the block encoding and decode_block, so the extraction gets what the decoder
// produces and not structs filled in by the test.
std::vector<EncodedTransactionWithStatusMeta> decoded(const std::vector<SolanaTxPlan>& plans) {
  auto block = decode_block(test::make_block(300, plans));
  EXPECT_TRUE(block);
  return std::move(*block->transactions);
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
    // These two addresses alone have owners and these two mints alone are whitelisted, so a
    // payment to another key, such as key_filled(0x77), is no deposit.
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
    // A monostate result leaves the list empty, so comparing with Got{} means the transaction
    // yielded nothing. An error result fails the test here and cannot pass as nothing.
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

  // Exactly 1000 is not above the minimum, and an address without an owner gives no deposit even
  // for 1'000'000.
  EXPECT_EQ(deposits(test::sol_transfer(1, payer, deposit, kSolMinimum)), Got{});
  EXPECT_EQ(deposits(test::sol_transfer(1, payer, key_filled(0x77), 1'000'000)), Got{});
}

TEST_F(SolanaExtraction, NativeAmountIsTheNetIncrease) {
  struct Case {
    std::vector<std::uint64_t> pre, post;
    Got want;
  };
  const std::string d = deposit.to_string();
  // The deposit address is key 0, so each wanted amount is post[0] - pre[0]. In the first row
  // 10000 becomes 7000, a loss; in the second 13000 - 10000 gives 3000. With an empty pre list the
  // whole 1001 is the gain.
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
  // 251 - 50 = 201 is above 100, while 150 - 50 = 100 only equals it.
  EXPECT_EQ(deposits(test::token_transfer(1, kMint, deposit, 50, 251)), (Got{{"201", d}}));
  EXPECT_EQ(deposits(test::token_transfer(1, kMint, deposit, 50, 150)), Got{});  // equal to min

  // A new token account of the deposit address: no pre entry for it, others present.
  auto fresh = test::token_transfer(1, kMint, deposit, 0, 500);
  // The first pre entry belongs to the deposit's token account; another entry stays, so the list
  // is not empty. With no earlier balance to subtract, the whole 500 is the gain.
  fresh.pre_tokens.erase(fresh.pre_tokens.begin());
  EXPECT_EQ(deposits(fresh), (Got{{"500", d}}));

  // A mint into a new account in a transaction with an empty pre list yields nothing.
  auto minted = fresh;
  // Only the emptiness of the list differs from the case above: a missing entry counts as a zero
  // balance, but an empty list means no token deposits at all from this transaction.
  minted.pre_tokens.clear();
  EXPECT_EQ(deposits(minted), Got{});

  // The same deposit address receiving SOL and two tokens: native first, then post order.
  auto both = test::token_transfer(1, kMint, deposit, 0, 300);
  // Key 0 becomes the deposit address itself, with a SOL gain of 3000 - 1000 = 2000, besides the
  // token account at index 1.
  both.keys[0] = deposit;
  both.pre_balances[0] = 1'000;
  both.post_balances[0] = 1'000 + 2'000;
  both.keys.push_back(key_filled(0xa3));
  both.pre_balances.push_back(0);
  both.post_balances.push_back(0);
  both.pre_tokens.push_back({4, kMint, "0", d});
  // Account 4 is put ahead of account 1, so 700 before 300 shows that results follow the post list
  // and not the account index. The two balances share mint and owner and are still not added
  // together.
  both.post_tokens.insert(both.post_tokens.begin(), {4, kMint, "700", d});
  EXPECT_EQ(deposits(both), (Got{{"2000", d}, {"700", d}, {"300", d}}));
}

TEST_F(SolanaExtraction, TokenAmountTexts) {
  struct Case {
    const char* post;
    bool yields;
  };
  // A text has to be a whole unsigned 64-bit decimal number, with a leading plus allowed.
  // 18446744073709551616 is 2^64, one more than fits; clamping it to the largest value would
  // wrongly yield a deposit.
  const Case cases[] = {
      {"+1000", true}, {"1000", true},   {"-1000", false},
      {"", false},     {"+", false},     {"18446744073709551616", false},
      {"1e3", false},  {" 1000", false},
  };
  for (const auto& c : cases) {
    auto plan = test::token_transfer(1, kMint, deposit, 0, 0);
    // The pre balance is 0, so an accepted text is a gain of 1000. A refused text yields nothing
    // and is no error either, since deposits() fails on errors.
    plan.post_tokens[0].amount = c.post;
    EXPECT_EQ(deposits(plan).size(), c.yields ? 1u : 0u) << c.post;
    plan.pre_tokens.erase(plan.pre_tokens.begin());  // the path without a pre entry
    EXPECT_EQ(deposits(plan).size(), c.yields ? 1u : 0u) << c.post;
  }
}

TEST_F(SolanaExtraction, TokenRejectionsAndTheirWarnings) {
  // The capture has to be in place before the first call, because the list at the end is the full
  // sequence of warnings in call order. A silent case is proved silent by having no line there.
  test::LogCapture logs;
  const auto target = std::string(kReaderTarget);

  EXPECT_EQ(deposits(test::token_transfer(1, "NotWhitelistedMint", deposit, 0, 500)), Got{});
  EXPECT_EQ(deposits(test::token_transfer(2, kMint, deposit, 10, 60)), Got{});
  // A new token account with a zero balance.
  auto empty_account = test::token_transfer(3, kMint, deposit, 0, 0);
  // Without a pre entry the gain is the post balance itself, 0. It is still reported, as [0/100],
  // unlike a decrease.
  empty_account.pre_tokens.erase(empty_account.pre_tokens.begin());
  EXPECT_EQ(deposits(empty_account), Got{});
  // The first post entry of the index has no owner; a later one of the same index has.
  auto no_owner = test::token_transfer(4, kMint, deposit, 50, 300);
  // The entry without an owner comes first and decides for account 1. The later one is no
  // fallback, although its gain of 300 - 50 = 250 would pass the minimum.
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
  // The length is given because the bytes hold NULs; without it the string would end after the
  // first byte. But for err, this transfer would be a deposit of 1'000'000.
  failed.err = std::string("\x07\x00\x00\x00", 4);
  EXPECT_EQ(deposits(failed), Got{});

  // One good transaction is decoded and each case below changes a copy of it in one place, so the
  // result comes from that change alone.
  auto txs = decoded({test::sol_transfer(2, payer, deposit, 1'000'000)});
  auto no_meta = txs[0];
  no_meta.meta.reset();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(no_meta, maps(), kDetected)));

  auto unsigned_tx = txs[0];
  std::get<UiTransaction>(unsigned_tx.transaction).signatures.clear();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(unsigned_tx, maps(), kDetected)));

  auto binary = txs[0];
  // A transaction still in binary form gives an error, while missing metadata or signatures just
  // count as nothing to extract.
  binary.transaction = ::tidemark::solana::EncodedBinaryTransaction{"AQID", "base64"};
  auto out = transform(binary, maps(), kDetected);
  ASSERT_TRUE(std::holds_alternative<models::ChainReaderError>(out));
  EXPECT_EQ(std::get<models::ChainReaderError>(out).message, "No matching statement");

  // A raw message has no account keys: no native candidates.
  auto raw = txs[0];
  // The balances still show the gain, but without keys there is no address to match them to.
  std::get<UiTransaction>(raw.transaction).message = ::tidemark::solana::UiRawMessage{};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(transform(raw, maps(), kDetected)));
}

// Candidates are wider than deposits: the collector is given no whitelist, so 0x31 is in the set
// although its gain is only 5.
TEST(SolanaCandidates, AccountKeysAndPostTokenOwners) {
  auto plan = test::token_transfer(1, kMint, key_filled(0x31), 0, 5);
  plan.loaded_writable = {key_filled(0x41)};
  plan.pre_tokens[1].owner = key_filled(0x32).to_string();  // pre owners are not collected
  // A post owner that does not parse as a key is skipped, and the other candidates are still
  // collected.
  plan.post_tokens[1].owner = "not a key";
  auto txs = decoded({plan});
  auto got = collect_candidate_deposit_addresses(txs[0]);
  // 0x99, 0xa1, 0xa2 and 0x06 are the plan's own keys, 0x41 is the loaded one and 0x31 the post
  // owner that is left.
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
  // The whole text is compared, so the order of the fields counts, as does the amount being a JSON
  // string while the chain id is a number.
  EXPECT_EQ(quorvia::DepositPublisher::relayer_request_body(data->deposits[0]),
            R"({"chainId":900,"transactionHash":")" + sig +
                R"(","quorviaAccountAddress":"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi",)"
                R"("originMint":"So11111111111111111111111111111111111111112","amount":"5000"})");

  // The span id and the end time are checked loosely and then overwritten in a copy with fixed
  // values, so that the complete JSON text can be compared.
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

// Every deposit of a block, as (transaction, amount, deposit address, token, account, mint).
using Flat = std::vector<std::string>;
// One line of text for each deposit makes results easy to sort and compare. Events are not in the
// text; only their number is checked against the deposits.
Flat flat(const std::vector<models::ExtractedDepositData>& results) {
  Flat out;
  for (const auto& r : results) {
    EXPECT_EQ(r.deposits.size(), r.events.size());
    for (const auto& d : r.deposits)
      out.push_back(fmt::format("{} {} {} {} {} {}", r.tx_hash.substr(0, 6), d.amount.str(),
                                d.deposit_address, d.origin_mint, d.quorvia_account,
                                d.quorvia_mint));
  }
  return out;
}

// What is owed of a transaction whose addresses had no owner gives, once the owners are known,
// the deposits the extraction gives: the same rules, amounts and tokens, and nothing twice when
// some owners were known at first.
TEST_F(SolanaExtraction, OwedGainsGiveTheDepositsOnceTheOwnersAreKnown) {
  auto fresh = test::token_transfer(4, kMint, deposit, 0, 500);
  fresh.pre_tokens.erase(fresh.pre_tokens.begin());
  auto minted = fresh;
  minted.signature = test::signature_of(5);
  minted.pre_tokens.clear();
  auto failed = test::sol_transfer(8, payer, deposit, 1'000'000);
  failed.err = std::string("\x07\x00\x00\x00", 4);
  // Seven deposits are expected: 1001 from the first transfer, 201 to deposit2, 500 to the fresh
  // account and four from the pairs added below. The other plans are at the minimum, minted with
  // an empty pre list, not whitelisted, failed, or paid to a key without an owner.
  std::vector<SolanaTxPlan> plans = {
      test::sol_transfer(1, payer, deposit, kSolMinimum + 1),
      test::sol_transfer(2, payer, deposit, kSolMinimum),
      test::token_transfer(3, kMint, deposit2, 50, 251),
      fresh,
      minted,
      test::token_transfer(6, "NotWhitelistedMint", deposit, 0, 500),
      failed,
      test::sol_transfer(9, payer, key_filled(0x77), 1'000'000),  // never a deposit address
  };
  for (auto& p : test::two_deposits_per_pair(10, deposit, deposit2, kMint)) plans.push_back(p);
  const auto txs = decoded(plans);
  const auto all_known = flat(extract_block(txs, maps(), kDetected));
  ASSERT_EQ(all_known.size(), 7u);

  struct Case {
    const char* name;
    std::vector<quorvia::Pubkey> known_first;
  } cases[] = {{"no owner known", {}}, {"one known", {deposit2}}};
  // With deposit2 known first, 201, 300 and 400 go at once and 1001, 500, 2000 and 5000 are
  // settled later. With no owner known, all seven wait in the slot.
  for (const auto& c : cases) {
    test::LogCapture logs;
    quorvia::PubkeyOwnerMap first;
    for (const auto& k : c.known_first) first.insert_or_assign(k, *owners.get(k));
    // Given this slot, extract_block returns the deposits of known owners and records the gains to
    // the other addresses in it. settle() then turns those into deposits with the complete owner
    // map.
    OwedSlot owed(300);
    auto sent = flat(extract_block(txs, {first, whitelist}, kDetected, owed));
    EXPECT_TRUE(logs.messages(std::string(kReaderTarget), log::Level::Warn).empty())
        << c.name << ": nobody is known to have deposited";
    for (const auto& d : flat(settle(owed, owners, kDetected))) sent.push_back(d);
    // Settled deposits are appended after the first ones, so the order differs from the reference
    // and both sides are sorted. Duplicates stay in the vectors, so a deposit given twice fails
    // just as a missing one does.
    std::ranges::sort(sent);
    auto want = all_known;
    std::ranges::sort(want);
    EXPECT_EQ(sent, want) << c.name;
  }
}

// Owners whose answer for some addresses turns after the first lookup of each, as the shared
// map's does when a refresh or a load changes it under a scan.
class TurningOwners {
 public:
  // Keeps a reference to the owner map, which has to outlive this object. Past lookups are
  // remembered for the object's life, so each scan needs a new one.
  TurningOwners(const quorvia::PubkeyOwnerMap& owners, std::vector<quorvia::Pubkey> turning,
                bool known_first)
      : owners_(owners), turning_(std::move(turning)), known_first_(known_first) {}

  // With known_first the first lookup of a turning key gives its owner and later ones nothing;
  // without it the first gives nothing and later ones the owner. Keys outside the turning list
  // never have an owner here.
  std::optional<quorvia::Pubkey> get(const quorvia::Pubkey& key) const {
    if (std::ranges::find(turning_, key) == turning_.end()) return std::nullopt;
    // turning_ does not change after construction and is read without the lock. looked_ changes
    // even in this const method, so concurrent lookups have to take turns.
    std::lock_guard lock(mutex_);
    const bool first = looked_.insert(key).second;
    return first == known_first_ ? owners_.get(key) : std::nullopt;
  }

 private:
  const quorvia::PubkeyOwnerMap& owners_;
  std::vector<quorvia::Pubkey> turning_;
  bool known_first_;
  mutable std::mutex mutex_;
  mutable std::unordered_set<quorvia::Pubkey> looked_;
};

// An address whose owner turns up, or goes, between two of its balances in one transaction (the
// SOL and the wrapped SOL of one wallet; two token accounts of one owner): the balance decided
// known goes now, the other is owed, and settling it once the owner is known gives the rest.
TEST_F(SolanaExtraction, AnOwnerThatTurnsWithinATransactionLosesNoDeposit) {
  const auto txs = decoded(test::two_deposits_per_pair(1, deposit, deposit2, kMint));
  const auto all_known = flat(extract_block(txs, maps(), kDetected));
  ASSERT_EQ(all_known.size(), 4u);
  for (const bool known_first : {false, true}) {
    const char* name = known_first ? "an owner that goes" : "an owner that comes";
    // The counts of two below hold only if the owner is looked up once for each balance. An extra
    // lookup ahead of the scan would use up the first answer, and both balances of an address
    // would then get the same one.
    TurningOwners turning(owners, {deposit, deposit2}, known_first);
    OwedSlot owed(300);
    auto sent = flat(extract_block(txs, {turning, whitelist}, kDetected, owed));
    EXPECT_EQ(sent.size(), 2u) << name << ": one of each pair's two goes now";
    const auto settled = flat(settle(owed, owners, kDetected));
    EXPECT_EQ(settled.size(), 2u) << name << ": the other is owed";
    sent.insert(sent.end(), settled.begin(), settled.end());
    std::ranges::sort(sent);
    auto want = all_known;
    std::ranges::sort(want);
    EXPECT_EQ(sent, want) << name;
  }
}

// The block task against a private Redis whose commands are counted, with the owed misses of its
// reader.
class SolanaBlockTask : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the cache goes before the io_context whose executor
  // it was made with, and the Redis process goes last.
  test::RedisProcess redis;
  boost::asio::io_context io;
  // Empty until connect() fills it. A second connect() replaces the cache, so owners have to be
  // put in after it.
  std::optional<quorvia::QuorviaAccountCache> cache;
  api::ApiCache api{100, 100};
  const quorvia::Pubkey deposit = key_filled(0xd1);
  const quorvia::Pubkey owner = key_filled(0x01);
  const quorvia::Pubkey fresh = key_filled(0xd2);
  static constexpr std::uint64_t kSlot = 77;
  std::shared_ptr<OwedSlots> owed = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});

  void SetUp() override { connect(redis.url()); }

  // A new account cache on `redis_url`, with the whitelist.
  void connect(const std::string& redis_url) {
    config::VerifierConfig cfg;
    cfg.redis_url = redis_url;
    auto c = quorvia::QuorviaAccountCache::create(io.get_executor(), "http://127.0.0.1:1", cfg);
    ASSERT_TRUE(c) << c.error().describe();
    cache.emplace(std::move(*c));
    // The mints are put in by hand, so the whitelist is there even when a test stops Redis or has
    // a command refused.
    cache->whitelisted_deposit_mints->insert_or_assign(
        std::string(kWrappedSol), test::whitelisted_mint(std::string(kWrappedSol), kSolMinimum));
    cache->whitelisted_deposit_mints->insert_or_assign(
        kMint, test::whitelisted_mint(kMint, kTokenMinimum));
  }

  // Amount and deposit address of every deposit sent, in order.
  static std::vector<std::pair<std::string, std::string>> amounts(
      const std::vector<std::vector<models::CrossChainDeposit>>& batches) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& batch : batches)
      for (const auto& d : batch) out.emplace_back(d.amount.str(), d.deposit_address);
    return out;
  }

  // Each inner vector is one received batch, and the tests count on one batch for each transaction
  // that has deposits.
  struct Sent {
    std::vector<std::vector<models::CrossChainDeposit>> deposits;
    std::vector<std::vector<common::GenericOtelEventPayload>> events;
  };
  // Runs the block task to its end and then collects what it sent. Without `into` the misses go to
  // the fixture's own `owed`; a test that compares or caps them passes a separate one.
  Sent run_block(const std::vector<SolanaTxPlan>& plans, std::uint64_t slot = kSlot,
                 std::shared_ptr<OwedSlots> into = nullptr) {
    auto [dtx, drx] = make_channel<models::DepositBatch>();
    auto [etx, erx] = make_channel<models::EventBatch>();
    if (!into) into = owed;
    test::run(
        io, solana_block_task(into->enter(slot), decoded(plans), kDetected, *cache, dtx, etx, api));
    // The test's own senders have to go before the drain: the channel ends only when no sender is
    // left, and without that recv_many would wait for more and not return the empty batch that
    // ends the loops.
    dtx = {};
    etx = {};
    Sent sent;
    // The captures live in the temporary lambda and not in the coroutine, so the coroutine has to
    // finish within this one statement.
    test::run(io, [&]() -> boost::asio::awaitable<void> {
      for (auto b = co_await drx.recv_many(100); !b.empty(); b = co_await drx.recv_many(100))
        for (auto& x : b) sent.deposits.push_back(std::move(x.deposits));
      for (auto b = co_await erx.recv_many(100); !b.empty(); b = co_await erx.recv_many(100))
        for (auto& x : b) sent.events.push_back(std::move(x.events));
    }());
    return sent;
  }
};

TEST_F(SolanaBlockTask, LoadsOwnersOnceAndPublishesInBlockOrder) {
  test::LogCapture logs;
  test::RedisAdmin admin(redis.url());
  // The owner is in Redis and not in the cache, so the deposits can go out only if the task loads
  // it. Redis has no owner for the address the second transaction pays.
  admin.run({"SET", "deposit_address_owner:svm:" + deposit.to_string(), owner.to_string()});
  const auto payer = key_filled(0x99);
  auto sent = run_block({test::sol_transfer(1, payer, deposit, 2000),
                         test::sol_transfer(2, payer, key_filled(0x77), 2000),
                         test::sol_transfer(3, payer, deposit, 3000)});
  // One MGET covers the addresses of all three transactions.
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
  // Only transactions with a deposit are recorded in the API cache, so the second one must be
  // absent.
  EXPECT_TRUE(api.txns().contains(api::TxKey{900, *api::parse_solana_sig(sig1)}));
  EXPECT_TRUE(api.txns().contains(api::TxKey{900, *api::parse_solana_sig(sig3)}));
  EXPECT_FALSE(api.txns().contains(api::TxKey{
      900, *api::parse_solana_sig(::tidemark::solana::base58_text(test::signature_of(2)))}));
  EXPECT_EQ(owed->counted_bytes(), 0u) << "Redis answered: nothing is owed";
}

// Deposits that share their transaction and deposit address all go out.
TEST_F(SolanaBlockTask, EveryDepositOfATransactionGoesOut) {
  const auto wallet = key_filled(0xd2);
  test::RedisAdmin admin(redis.url());
  admin.run({"SET", "deposit_address_owner:svm:" + deposit.to_string(), owner.to_string()});
  admin.run({"SET", "deposit_address_owner:svm:" + wallet.to_string(), owner.to_string()});
  auto sent = run_block(test::two_deposits_per_pair(1, deposit, wallet, kMint));
  const auto d = deposit.to_string();
  const auto w = wallet.to_string();
  // 2000 and 5000 share one transaction and address, as do 300 and 400, so keying deposits by that
  // pair would lose half of them.
  EXPECT_EQ(amounts(sent.deposits),
            (std::vector<std::pair<std::string, std::string>>{
                {"2000", d}, {"5000", d}, {"300", w}, {"400", w}}));
  ASSERT_EQ(sent.events.size(), 2u);
  EXPECT_EQ(sent.events[0].size() + sent.events[1].size(), 4u);
}

// One transaction pays an address whose owner is cached and one whose owner only Redis knows,
// while Redis refuses MGET: the cached owner's deposit goes with the block, the other's once the
// owed task's load is answered, and neither twice.
TEST_F(SolanaBlockTask, ACachedAndAnOwedAddressOfOneTransactionEachGoOnce) {
  using namespace std::chrono_literals;
  // This user is refused MGET until allow_mget(), so the load fails while Redis itself is up and
  // the owner can still be written through the other URL.
  test::MgetRefusingUser refusing(redis.url());
  connect(refusing.url());
  cache->svm_deposit_owners->insert_or_assign(deposit, owner);
  const auto fresh_owner = key_filled(0x0e);
  test::RedisAdmin(redis.url())
      .run({"SET", "deposit_address_owner:svm:" + fresh.to_string(), fresh_owner.to_string()});
  // Two gains in one transaction: 500 of the token to `fresh`, and 4000 - 1000 = 3000 lamports to
  // `deposit`, whose owner is cached.
  auto tx = test::token_transfer(1, kMint, fresh, 0, 500);
  tx.keys.push_back(deposit);
  tx.pre_balances.push_back(1'000);
  tx.post_balances.push_back(4'000);
  auto owing = std::make_shared<OwedSlots>(kReaderTarget,
                                           OwedLimits{.first_pause = 10ms, .max_pause = 10ms});
  auto sent = run_block({tx}, kSlot, owing);
  EXPECT_EQ(amounts(sent.deposits),
            (std::vector<std::pair<std::string, std::string>>{{"3000", deposit.to_string()}}));
  EXPECT_EQ(redis.rejected_calls("mget"), 1);
  // The slot stays marked while something of it is owed. The wait below takes the disappearance of
  // the mark as the sign that settling is done.
  ASSERT_EQ(owing->lowest_mark(), kSlot);

  refusing.allow_mget();
  test::DepositSink later;
  test::EventSink later_events;
  boost::asio::co_spawn(io,
                        owed_slots_task(owing, *cache, later.sender(), later_events.sender(), api),
                        boost::asio::detached);
  // The context runs on its own thread while this one polls. restart() clears the stopped state
  // that an earlier run leaves, in which run() would return at once.
  std::thread thread([this] {
    io.restart();
    io.run();
  });
  const bool settled = test::eventually([&] { return !owing->lowest_mark(); });
  // Stop and join come before the fatal assertion: leaving the test with a joinable std::thread
  // would call std::terminate. stop() also ends run() if the task is still waiting.
  io.stop();
  thread.join();
  test::settle_blocking_work();
  ASSERT_TRUE(settled);
  const auto batches = later.drain();
  EXPECT_EQ(amounts(batches),
            (std::vector<std::pair<std::string, std::string>>{{"500", fresh.to_string()}}));
  EXPECT_EQ(batches.at(0).at(0).quorvia_account, fresh_owner.to_string());
  // The refused MGET counts under rejected_calls and not here, so this one call is the load that
  // the owed task made.
  EXPECT_EQ(redis.calls("mget"), 1);
}

TEST_F(SolanaBlockTask, ABlockOfFailedTransactionsAsksRedisNothing) {
  auto failed = test::sol_transfer(1, key_filled(0x99), deposit, 2000);
  // Four zero bytes still mark a failed transaction: that err is set counts, not its content. The
  // explicit length keeps the bytes, as the literal begins with a NUL. Failed transactions leave
  // no address to load.
  failed.err = std::string("\x00\x00\x00\x00", 4);
  auto sent = run_block({failed, failed});
  EXPECT_EQ(redis.calls("mget"), 0);
  EXPECT_TRUE(sent.deposits.empty());
  EXPECT_TRUE(sent.events.empty());
}

// Redis is down: the cached owner's deposit goes at once, and of the rest only the gains to the
// misses are owed: a block with two thousand more transactions, whose misses gain nothing that
// could be a deposit, owes exactly as much.
TEST_F(SolanaBlockTask, ARedisFailureSendsTheCachedOwnersAndOwesOnlyTheGains) {
  test::LogCapture logs;
  redis.stop();
  // This owner needs no Redis, so 2000 still goes out. The 3000 lamports and 500 tokens go to
  // `fresh`, whose owner cannot be loaded, and are owed.
  cache->svm_deposit_owners->insert_or_assign(deposit, owner);
  const auto payer = key_filled(0x99);
  const std::vector<SolanaTxPlan> small = {test::sol_transfer(1, payer, deposit, 2000),
                                           test::sol_transfer(2, payer, fresh, 3000),
                                           test::token_transfer(3, kMint, fresh, 0, 500)};
  std::vector<SolanaTxPlan> large = small;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds pay exactly the SOL minimum and even rounds a token that is not whitelisted, so
    // neither could become a deposit whoever owned the address.
    auto t = i % 2
                 ? test::sol_transfer(4, test::random_key(rng), test::random_key(rng), kSolMinimum)
                 : test::token_transfer(4, "NotWhitelistedMint", test::random_key(rng), 0, 900);
    // Each extra transaction has 800 bytes of log text and its own random signature, so keeping
    // any of that would make the larger block's count grow.
    t.log_messages.assign(8, std::string(100, 'x'));
    for (auto& b : t.signature) b = static_cast<std::uint8_t>(rng());
    large.push_back(std::move(t));
  }
  auto owed_large = std::make_shared<OwedSlots>(kReaderTarget, OwedLimits{});
  using Run = std::pair<const std::vector<SolanaTxPlan>*, std::shared_ptr<OwedSlots>>;
  // Both runs use the same slot number but separate OwedSlots, so neither count includes the
  // other.
  for (const auto& [plans, into] : {Run{&small, owed}, Run{&large, owed_large}}) {
    auto sent = run_block(*plans, kSlot, into);
    EXPECT_EQ(amounts(sent.deposits),
              (std::vector<std::pair<std::string, std::string>>{{"2000", deposit.to_string()}}));
  }
  EXPECT_GT(owed->counted_bytes(), 0u);
  EXPECT_LT(owed->counted_bytes(), 1024u) << "two signatures and their gains";
  EXPECT_EQ(owed_large->counted_bytes(), owed->counted_bytes());
  auto warns = logs.messages(kReaderTarget, log::Level::Warn);
  // One warning for each of the two blocks, however many addresses could not be loaded.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(
      warns[0].starts_with("Failed to hydrate Solana deposit addresses from Redis: Failed "
                           "to get Redis connection: "))
      << warns[0];
  EXPECT_TRUE(logs.messages(kReaderTarget, log::Level::Error).empty());
}

// Past the cap the oldest slots are dropped with an ERROR naming them; at shutdown an ERROR names
// the slots still owed.
TEST_F(SolanaBlockTask, TheCapDropsTheOldestAndAStopNamesTheRest) {
  test::LogCapture logs;
  redis.stop();
  const std::vector<SolanaTxPlan> block = {test::sol_transfer(1, key_filled(0x99), fresh, 3000)};
  // This run measures what one such block costs. The cap is derived from it, so the test does not
  // depend on the size of a record.
  run_block(block, 1);
  const auto one = owed->counted_bytes();
  ASSERT_GT(one, 0u);

  // Room for two and a half blocks: slots 11 and 12 fit, and 13 would bring the count to 3 * one,
  // so slot 11 is dropped and 2 * one is left.
  const OwedLimits limits{.cap_bytes = 2 * one + one / 2};
  auto capped = std::make_shared<OwedSlots>(kReaderTarget, limits);
  for (std::uint64_t slot : {11, 12, 13}) run_block(block, slot, capped);
  EXPECT_EQ(capped->counted_bytes(), 2 * one);
  EXPECT_EQ(capped->lowest_mark().value_or(0), 12u);
  EXPECT_EQ(logs.messages(kReaderTarget, log::Level::Error),
            (std::vector<std::string>{fmt::format(
                "Dropped the owed deposit address misses of slot 11: the owed misses passed their "
                "cap of {} bytes, so deposits to addresses whose owners could not be loaded were "
                "not sent",
                limits.cap_bytes)}));

  capped->report_at_shutdown();
  // The capture still holds the drop message as errors[0], so the shutdown message is the second.
  // It names 12 and 13 but not the dropped 11.
  auto errors = logs.messages(kReaderTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1],
            "At shutdown the deposit address misses of slots 12, 13 were still owed: deposits to "
            "addresses whose owners could not be loaded were not sent");
}

}  // namespace
}  // namespace tidemark::chains::solana
