/*
 * Checks how the balance changes of a Sui transaction become deposits: which changes qualify,
 * which mint and origin each deposit carries, and what is held back when an owner lookup misses.
 * The fixture fills owner, whitelist and unified mint maps and builds transactions by hand, and
 * most tests pass these to transform through a helper that also checks each deposit against its
 * event. The owner-turning test calls extract_transactions directly with an OwedPage, then settles
 * that page. Coin types appear in both short and long forms, since the maps are keyed by the long
 * one.
 */
#include "tidemark/chains/sui/extraction.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "ledger/mint.hpp"
#include "support/log_capture.hpp"
#include "support/sui_json.hpp"
#include "tidemark/chains/minter_fixtures.hpp"

namespace tidemark::chains::sui {
namespace {

using namespace tidemark::sui;
using chains::testing::add_unified;
using chains::testing::add_whitelisted;

constexpr std::int64_t kDetected = 1'700'000'000'456;
const std::string kCoinShort = "0x2::sui::SUI";
// The "0x", 63 zeros and the 2 make the full 64-digit address that the short 0x2 stands for, so
// both spellings must lead to one whitelist entry and one origin mint.
const std::string kCoin = "0x" + std::string(63, '0') + "2::sui::SUI";
const std::string kUsdc =
    "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";

quorvia::Pubkey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return quorvia::Pubkey(k);
}

// GoogleTest builds a new fixture for each test, so the maps start empty and entries added by one
// test never reach another.
class SuiExtraction : public ::testing::Test {
 protected:
  OwnerMap owners;
  WhitelistMap whitelist;
  UnifiedMintMaps unified;
  const std::string deposit = test::sui_address(1);
  const std::string other = test::sui_address(2);
  const quorvia::Pubkey owner = key_of(0x11);

  // Only this address gets an owner; the second address stays unknown, so a change to it can show
  // what happens to a non-deposit address.
  void SetUp() override { owners.insert_or_assign(deposit, owner); }

  static BalanceChange change(Owner::Kind kind, const std::string& address, const std::string& coin,
                              Int128 amount) {
    // Both parse results are dereferenced unchecked, so callers must pass an address and a coin
    // type that parse.
    return BalanceChange{Owner{kind, *parse_address(address), 0}, *parse_type_tag(coin), amount};
  }
  BalanceChange to_deposit(const std::string& coin, Int128 amount) const {
    return change(Owner::Kind::AddressOwner, deposit, coin, amount);
  }
  // The optional keeps two cases apart: nullopt means the transaction carries no balance change
  // list, an empty vector means the list is there with nothing in it.
  static SuiTransaction tx(std::optional<std::vector<BalanceChange>> changes) {
    SuiTransaction t;
    t.digest_text = test::sui_digest(77);
    t.digest = *parse_digest(t.digest_text);
    t.checkpoint = 5;
    t.balance_changes = std::move(changes);
    return t;
  }
  // Runs transform and returns its deposits in order. An error result fails the test, and a result
  // without deposit data comes back as an empty list, so callers can compare sizes without
  // touching the variant.
  std::vector<models::CrossChainDeposit> deposits(const SuiTransaction& t) {
    auto out = transform(owners, whitelist, unified, t, kDetected);
    EXPECT_FALSE(std::holds_alternative<models::ChainReaderError>(out));
    auto* data = std::get_if<models::ExtractedDepositData>(&out);
    if (!data) return {};
    EXPECT_EQ(data->tx_hash, t.digest_text);
    EXPECT_EQ(data->deposits.size(), data->events.size());
    // Deposits and events pair up by index: event i must name the same outside mint as deposit i
    // and start at the detection time passed in.
    for (std::size_t i = 0; i < data->events.size(); ++i) {
      EXPECT_EQ(data->events[i].started_at_ms, kDetected);
      EXPECT_EQ(data->events[i].attributes->as_object().at("external_mint_address").as_string(),
                data->deposits[i].origin_mint);
    }
    return data->deposits;
  }
};

// The whitelist minimum is 100 and must be exceeded, so 100 yields nothing and 101 yields a
// deposit. Two changes of 150 and 160 in the same coin stay two deposits instead of one of 310.
TEST_F(SuiExtraction, OneDepositPerQualifyingBalanceChange) {
  add_whitelisted(whitelist, kCoin, 100);
  const auto derived = quorvia::get_quorvia_mint(kCoin, 101)->to_string();
  struct Case {
    const char* name;
    std::optional<std::vector<BalanceChange>> changes;
    std::vector<std::string> amounts;  // of the deposits, in order
  } cases[] = {
      {"balance changes absent", std::nullopt, {}},
      {"no balance change", std::vector<BalanceChange>{}, {}},
      {"exactly the minimum", std::vector{to_deposit(kCoinShort, 100)}, {}},
      {"the minimum plus 1", std::vector{to_deposit(kCoinShort, 101)}, {"101"}},
      {"zero", std::vector{to_deposit(kCoin, 0)}, {}},
      {"negative: paid gas", std::vector{to_deposit(kCoin, -5000)}, {}},
      {"not a deposit address",
       std::vector{change(Owner::Kind::AddressOwner, other, kCoin, 500)},
       {}},
      {"object and consensus owners count",
       std::vector{change(Owner::Kind::ObjectOwner, deposit, kCoin, 300),
                   change(Owner::Kind::ConsensusAddressOwner, deposit, kCoin, 400)},
       {"300", "400"}},
      {"not whitelisted", std::vector{to_deposit(kUsdc, 500)}, {}},
      {"not a struct",
       std::vector{to_deposit("u64", 500), to_deposit("vector<" + kCoin + ">", 500)},
       {}},
      {"never summed",
       std::vector{to_deposit(kCoin, 150), to_deposit(kCoinShort, 160)},
       {"150", "160"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of one case from failing the next.
    test::LogCapture logs;
    auto found = deposits(tx(c.changes));
    // This has to be an ASSERT, because the loop below indexes the expected amounts by the number
    // of deposits found.
    ASSERT_EQ(found.size(), c.amounts.size()) << c.name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& d = found[i];
      EXPECT_EQ(d.amount.str(), c.amounts[i]) << c.name;
      EXPECT_EQ(d.tx_hash, test::sui_digest(77));
      EXPECT_EQ(d.quorvia_account, owner.to_string());
      EXPECT_EQ(d.origin_mint, kCoin) << "the long form, also from the short one";
      EXPECT_EQ(d.deposit_address, deposit);
      EXPECT_EQ(d.quorvia_mint, derived) << "no record: derived with chain 101";
      EXPECT_EQ(d.chain_id, 101u);
    }
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(logs.lines().empty()) << c.name << ": " << logs.lines().front().message;
  }
}

TEST_F(SuiExtraction, OwnerWithoutAnAddressIsLoggedAndTheRestExamined) {
  // With a minimum of 0 the amounts 7, 8 and 9 would all qualify, which leaves the owner kind as
  // the only reason to skip one.
  add_whitelisted(whitelist, kCoin, 0);
  test::LogCapture logs;
  auto shared = to_deposit(kCoin, 7);
  shared.owner.kind = Owner::Kind::Shared;
  auto immutable = to_deposit(kCoin, 8);
  immutable.owner.kind = Owner::Kind::Immutable;
  auto found = deposits(tx(std::vector{shared, immutable, to_deposit(kCoin, 9)}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].amount, 9);
  auto warns = logs.lines(kTarget, log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns)
    EXPECT_TRUE(w.message.starts_with("Failed to get owner address for balance change: "))
        << w.message;
}

TEST_F(SuiExtraction, UnifiedMintRecordNamesTheMintAndTheWhitelistedOrigin) {
  const auto record_mint = key_of(0x42);
  const std::string origin = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  add_unified(unified, kUsdc, 101, record_mint, origin);
  // The minimum is taken from the entry of the record's origin, so of the two changes 1000 is left
  // out and 1001 passes.
  add_whitelisted(whitelist, origin, 1000);
  // The coin's own entry, with a lower minimum, does not count beside a record.
  add_whitelisted(whitelist, kUsdc, 0);
  auto found = deposits(tx(std::vector{to_deposit(kUsdc, 1000), to_deposit(kUsdc, 1001)}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].amount, 1001);
  EXPECT_EQ(found[0].quorvia_mint, record_mint.to_string());
  EXPECT_EQ(found[0].origin_mint, kUsdc) << "the outside token stays the coin type";

  // Nor when the record's origin is not whitelisted: no fallback to the coin's own entry.
  const std::string tide = "0x" + std::string(63, '0') + "3::tide::TIDE";
  add_unified(unified, tide, 101, record_mint, "NotWhitelistedOrigin");
  add_whitelisted(whitelist, tide, 0);
  EXPECT_TRUE(deposits(tx(std::vector{to_deposit(tide, 50)})).empty());

  // A record whose origin bytes are not UTF-8 yields nothing, not the derived mint.
  add_whitelisted(whitelist, kCoin, 0);
  // The explicit length makes a two-byte string; 0xff and 0xfe never occur in valid UTF-8. The
  // coin is whitelisted at 0, so falling back to the derived mint would show up as a deposit of
  // 50.
  add_unified(unified, kCoin, 101, record_mint, std::string("\xff\xfe", 2));
  EXPECT_TRUE(deposits(tx(std::vector{to_deposit(kCoinShort, 50)})).empty());
}

TEST_F(SuiExtraction, TwoCoinTypesToOneAddressInListOrder) {
  add_whitelisted(whitelist, kCoin, 0);
  add_whitelisted(whitelist, kUsdc, 0);
  auto found = deposits(tx(std::vector{to_deposit(kUsdc, 20), to_deposit(kCoinShort, 10)}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].origin_mint, kUsdc);
  EXPECT_EQ(found[0].quorvia_mint, quorvia::get_quorvia_mint(kUsdc, 101)->to_string())
      << "USDC on Sui is the Solana USDC mint";
  EXPECT_EQ(found[1].origin_mint, kCoin);
  EXPECT_EQ(found[1].amount, 10);
}

// Owners whose answer for the deposit address turns after its first lookup, as the shared map's
// does when a refresh or a load changes it under a scan.
class TurningOwners {
 public:
  // Keeps a reference to the owner map, which must therefore outlive this object.
  TurningOwners(const OwnerMap& owners, SuiAddress turning, bool known_first)
      : owners_(owners), turning_(turning), known_first_(known_first) {}

  std::optional<quorvia::Pubkey> get(const SuiAddress& address) const {
    // Other addresses return before the counter moves, so only lookups of the turning address
    // count.
    if (address != turning_) return std::nullopt;
    const bool first = looked_++ == 0;
    // With known_first true, the first lookup gives the owner and later ones nothing; with false,
    // the first gives nothing and later ones the owner.
    return first == known_first_ ? owners_.get(address) : std::nullopt;
  }

 private:
  const OwnerMap& owners_;
  SuiAddress turning_;
  bool known_first_;
  // Mutable because get is const yet must count its calls.
  mutable std::atomic<int> looked_{0};
};

// The owner of an address turns up, or goes, between its two coin types in one transaction: the
// change decided known goes now, the other is owed, and settling it once the owner is known
// gives the rest.
TEST_F(SuiExtraction, AnOwnerThatTurnsWithinATransactionLosesNoDeposit) {
  add_whitelisted(whitelist, kCoin, 0);
  add_whitelisted(whitelist, kUsdc, 0);
  const auto t = tx(std::vector{to_deposit(kUsdc, 20), to_deposit(kCoinShort, 10)});
  const std::vector<const SuiTransaction*> txs = {&t};
  // Flattens results into one string per deposit, so that runs can be compared whole, including
  // amount, mint and account.
  const auto text = [](const std::vector<models::ExtractedDepositData>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      EXPECT_EQ(r.deposits.size(), r.events.size());
      for (const auto& d : r.deposits)
        out.push_back(d.tx_hash + " " + d.amount.str() + " " + d.origin_mint + " " +
                      d.deposit_address + " " + d.quorvia_account + " " + d.quorvia_mint);
    }
    return out;
  };
  // The baseline with a steady owner: index 0 is the USDC deposit of 20, index 1 the SUI deposit
  // of 10.
  const auto all_known = text(extract_transactions(owners, whitelist, unified, txs, kDetected));
  ASSERT_EQ(all_known.size(), 2u);
  for (const bool known_first : {false, true}) {
    const char* name = known_first ? "an owner that goes" : "an owner that comes";
    TurningOwners turning(owners, *parse_address(deposit), known_first);
    OwedPage owed(OwedPage::Mark{});
    // For an owner that goes, the USDC change is sent and the SUI change lands in the owed page;
    // for one that comes, it is the reverse.
    auto sent = text(extract_transactions(turning, whitelist, unified, txs, kDetected, &owed));
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0], all_known[known_first ? 0 : 1]) << name;
    // Settling uses the plain map, where the address is known throughout, so the owed change now
    // resolves to the same deposit as in the baseline.
    const auto settled = text(settle(owed, owners, whitelist, unified, kDetected));
    ASSERT_EQ(settled.size(), 1u) << name << ": the other is owed";
    EXPECT_EQ(settled[0], all_known[known_first ? 1 : 0]) << name;
  }
}

// Candidates depend on the owner alone: the negative amount and the coins missing from the
// whitelist still count. Four changes give two addresses, since the shared owner has none and the
// deposit address, seen twice, is kept once.
TEST_F(SuiExtraction, CandidatesAreTheOwnersWithAnAddress) {
  auto shared = to_deposit(kCoin, 1);
  shared.owner.kind = Owner::Kind::Shared;
  auto t = tx(std::vector{to_deposit(kCoin, 1), change(Owner::Kind::ObjectOwner, other, kCoin, -1),
                          shared, to_deposit(kUsdc, 3)});
  EXPECT_EQ(collect_candidate_deposit_addresses(t),
            (std::unordered_set<std::string>{deposit, other}));
  EXPECT_TRUE(collect_candidate_deposit_addresses(tx(std::nullopt)).empty());
}

}  // namespace
}  // namespace tidemark::chains::sui
