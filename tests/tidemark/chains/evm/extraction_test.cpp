/*
 * Checks how one EVM transaction and its optional receipt turn into cross-chain deposits with
 * matching events, and which recipient addresses are collected as candidates. The fixture holds
 * the lookups that transform reads: owners by deposit address, whitelisted tokens with their
 * minimums, and unified mint records. Tests adjust these maps where needed, build a synthetic
 * transaction and logs, and pass them through run, or through deposits when only the resulting
 * list matters. The last tests need no maps: they cover candidate collection and the receipt
 * index, whose entries point into the caller's vector of receipts.
 */
#include "tidemark/chains/evm/extraction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "infra/eth/evm_address.hpp"
#include "ledger/mint.hpp"
#include "support/derivation_vectors.hpp"
#include "tidemark/chains/evm/test_fixtures.hpp"

namespace tidemark::chains::evm {
namespace {

using namespace tidemark::chains::evm::testing;

// Detection time in milliseconds, handed to transform by run; it must come back unchanged as
// started_at_ms of the event.
constexpr std::int64_t kDetected = 1'700'000'000'123;

// GoogleTest builds a new fixture object for every TEST_F, so changes a test makes to the maps do
// not leak into the next one.
class Extraction : public ::testing::Test {
 protected:
  Maps maps;
  const Address deposit = address_of(0xd1);
  const Address deposit2 = address_of(0xd2);
  const Address token = address_of(0x70);
  const Address sender = address_of(0x5e);
  const quorvia::Pubkey owner = key_of(0x01);
  const quorvia::Pubkey owner2 = key_of(0x02);

  // Keys are EIP-55 texts because lookups go by text, not by address bytes. The minimum of 100 is
  // exclusive, so the amounts in the tests sit around it: 101 makes a deposit and 100 does not.
  void SetUp() override {
    maps.owners.insert_or_assign(to_checksum_address(deposit), owner);
    maps.owners.insert_or_assign(to_checksum_address(deposit2), owner2);
    maps.whitelist(to_checksum_address(token), 100);
  }

  // Returns the raw outcome, for tests that must tell "nothing found" (monostate) from deposit
  // data. A null receipt is valid input and stands for a transaction whose receipt is not at hand.
  models::ExtractionOutcome run(const eth::Transaction& tx, const eth::Receipt* receipt,
                                const EvmChainData& chain = kBaseChainData) {
    return transform(chain, maps.owners, maps.whitelisted, maps.unified, tx, receipt, kDetected);
  }

  // Flattens the outcome to a list: monostate becomes an empty vector, while an error fails the
  // test instead of passing for "no deposits". It uses EXPECT, since the ASSERT macros return
  // without a value and cannot be used in a function that returns one.
  std::vector<models::CrossChainDeposit> deposits(const eth::Transaction& tx,
                                                  const eth::Receipt* receipt,
                                                  const EvmChainData& chain = kBaseChainData) {
    auto out = run(tx, receipt, chain);
    EXPECT_FALSE(std::holds_alternative<models::ChainReaderError>(out));
    if (auto* d = std::get_if<models::ExtractedDepositData>(&out)) {
      // Events pair with deposits by position, so the two lists must have equal length. A result
      // without deposits has to be monostate, not deposit data with an empty list.
      EXPECT_EQ(d->deposits.size(), d->events.size());
      EXPECT_FALSE(d->deposits.empty()) << "deposit data without deposits";
      return d->deposits;
    }
    return {};
  }
};

TEST_F(Extraction, StandardTransferMakesOneDepositWithItsEvent) {
  auto tx = transaction(0xab, token);
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 101)});
  auto out = run(tx, &receipt);
  auto* data = std::get_if<models::ExtractedDepositData>(&out);
  // Stops the test here if the outcome is another alternative, because the lines below dereference
  // the pointer.
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tx_hash, "0x" + hex_repeat(0xab, 32));
  ASSERT_EQ(data->deposits.size(), 1u);
  const auto& d = data->deposits[0];
  EXPECT_EQ(d.amount, 101);
  EXPECT_EQ(d.tx_hash, data->tx_hash);
  EXPECT_EQ(d.quorvia_account, owner.to_string());
  EXPECT_EQ(d.origin_mint, to_checksum_address(token));
  EXPECT_EQ(d.deposit_address, to_checksum_address(deposit));
  // The expected mint is derived from the checksum text of the token plus the chain id, 8453 for
  // Base, as no unified record exists in this test.
  EXPECT_EQ(d.quorvia_mint, quorvia::get_quorvia_mint(to_checksum_address(token), 8453)->to_string());
  EXPECT_EQ(d.chain_id, 8453u);
  ASSERT_EQ(data->events.size(), 1u);
  const auto& e = data->events[0];
  EXPECT_EQ(e.started_at_ms, kDetected);
  EXPECT_EQ(e.name, "Deposit sighted");
  ASSERT_TRUE(e.attributes);
  EXPECT_EQ(e.attributes->as_object().at("amount").as_string(), "101");
  EXPECT_EQ(e.attributes->as_object().at("external_chain_tx_hash").as_string(), data->tx_hash);
}

// Each row is run as the only log of its transaction, so a row that yields nothing is rejected on
// its own account and not outweighed by another log.
TEST_F(Extraction, TransferLayoutsAndThresholds) {
  struct Case {
    const char* name;
    eth::Log log;
    std::optional<std::uint64_t> amount;  // the deposit, or none
  };
  // Rows that test layout use 500, well over the minimum of 100, so that only the layout can be
  // the cause of a missing deposit. With one topic, the data must be exactly 96 bytes (sender,
  // recipient, amount); both 64 and 128 are rejected.
  const std::vector<Case> cases = {
      {"strictly above the minimum", transfer_log(token, sender, deposit, 101), 101},
      {"equal to the minimum", transfer_log(token, sender, deposit, 100), std::nullopt},
      {"one topic, 96 data bytes", transfer_log_in_data(token, sender, deposit, 500, 96), 500},
      {"one topic, 64 data bytes", transfer_log_in_data(token, sender, deposit, 500, 64),
       std::nullopt},
      {"one topic, 128 data bytes", transfer_log_in_data(token, sender, deposit, 500, 128),
       std::nullopt},
      {"three topics, 64 data bytes", with_data_size(transfer_log(token, sender, deposit, 500), 64),
       std::nullopt},
      // Two topics still take the data layout; topic 1 is not read.
      {"two topics, 96 data bytes",
       with_topic(transfer_log_in_data(token, sender, deposit, 500, 96), address_word(deposit2)),
       500},
      {"two topics, one 32-byte amount word",
       eth::Log{token, {kTransferTopic, address_word(sender)}, word(500)}, std::nullopt},
      {"four topics, empty data (token id)", nft_transfer_log(token, sender, deposit),
       std::nullopt},
      {"minted: zero-address sender", transfer_log(token, Address{}, deposit, 500), std::nullopt},
      {"recipient without owner", transfer_log(token, sender, address_of(0x99), 500), std::nullopt},
      {"token not whitelisted", transfer_log(address_of(0x71), sender, deposit, 500), std::nullopt},
      {"log without topics", eth::Log{token, {}, word(500)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tx = transaction(0x01, token);
    auto receipt = receipt_for(tx, {c.log});
    auto got = deposits(tx, &receipt);
    if (c.amount) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].amount, *c.amount) << c.name;
      EXPECT_EQ(got[0].deposit_address, to_checksum_address(deposit)) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST_F(Extraction, SumsPerGroupAndEventsCarryTheSum) {
  auto other_token = address_of(0x72);
  // With a minimum of 0 the single transfer of 5 is kept, which gives the transaction a second
  // group beside that of the first token.
  maps.whitelist(to_checksum_address(other_token), 0);
  auto tx = transaction(0x02, token);
  // Groups are formed by token and deposit address, and the minimum is applied to the sum. 60 and
  // 50 would each fail against 100, but together they make 110 and pass; the 70 for the other
  // deposit address is not added to them.
  auto receipt = receipt_for(tx, {
                                     transfer_log(token, sender, deposit, 60),
                                     transfer_log(token, sender, deposit, 50),   // 110 > 100
                                     transfer_log(token, sender, deposit2, 70),  // 70: dropped
                                     transfer_log(other_token, sender, deposit, 5),
                                 });
  auto out = run(tx, &receipt);
  auto* data = std::get_if<models::ExtractedDepositData>(&out);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->deposits.size(), 2u);
  // The order of the two groups is left open: the expected amount is chosen by origin_mint. What
  // is fixed is that event i describes deposit i, with the group's sum and not the amount of a
  // single log.
  for (std::size_t i = 0; i < data->deposits.size(); ++i) {
    const auto& d = data->deposits[i];
    const auto& attrs = data->events[i].attributes->as_object();
    EXPECT_EQ(attrs.at("amount").as_string(), d.amount.str()) << "event at its deposit's position";
    EXPECT_EQ(attrs.at("external_mint_address").as_string(), d.origin_mint);
    if (d.origin_mint == to_checksum_address(token)) {
      EXPECT_EQ(d.amount, 110);
    } else {
      EXPECT_EQ(d.amount, 5);
    }
  }
}

TEST(UnifiedMintRecordAddress, KnownAnswers) {
  for (const auto& v : test::derivation_vectors())
    EXPECT_EQ(unified_mint_record_address(v.token, v.chain), v.unified_record) << v.name;
}

// A unified record replaces the token's own whitelist entry with that of its origin, both for
// admission and for the minimum, and supplies the mint. The steps below reuse one transaction of
// 1000 and change only the maps, so their order matters.
TEST_F(Extraction, UnifiedMintRecordDecidesMintAndMinimum) {
  const std::string origin = "0x1111111111111111111111111111111111111111";
  const auto ledger_mint = key_of(0x77);
  maps.unify(to_checksum_address(token), 8453, ledger_mint, origin);

  // Origin not whitelisted: ignored although the token itself is.
  auto tx = transaction(0x03, token);
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 1000)});
  EXPECT_TRUE(deposits(tx, &receipt).empty());

  // Origin whitelisted with its own minimum: the record's mint, the token's own text.
  maps.whitelist(origin, 999);
  // 1000 is strictly above the origin's minimum of 999, so the deposit is kept; raising that
  // minimum to 1000 below drops it again.
  auto got = deposits(tx, &receipt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].quorvia_mint, ledger_mint.to_string());
  EXPECT_EQ(got[0].origin_mint, to_checksum_address(token));
  maps.whitelist(origin, 1000);
  EXPECT_TRUE(deposits(tx, &receipt).empty()) << "the origin's minimum applies";

  // The record is keyed by chain: on Arbitrum the token has none.
  maps.whitelist(to_checksum_address(token), 0);
  // Same transaction and receipt, other chain: without a record there, the token's own entry and
  // the mint derived for 42161 apply.
  auto arb = deposits(tx, &receipt, kArbChainData);
  ASSERT_EQ(arb.size(), 1u);
  EXPECT_EQ(arb[0].chain_id, 42161u);
  EXPECT_EQ(arb[0].quorvia_mint,
            quorvia::get_quorvia_mint(to_checksum_address(token), 42161)->to_string());
}

// The origin's bytes are not valid UTF-8. The token log of 1000 would pass the token's own minimum
// of 100, so its absence shows that a bad record does not fall back to the token's entry, and also
// does not end the extraction.
TEST_F(Extraction, UnifiedRecordWithBrokenOriginIsIgnoredWithoutStopping) {
  maps.unify(to_checksum_address(token), 8453, key_of(0x77), std::string("\xff\xfe", 2));
  auto tx = transaction(0x04, deposit, 500);
  maps.whitelist(std::string(kBaseChainData.wrapped_native), 0);
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 1000)});
  auto got = deposits(tx, &receipt);
  ASSERT_EQ(got.size(), 1u) << "the plain transfer of the same transaction still counts";
  EXPECT_EQ(got[0].origin_mint, kBaseChainData.wrapped_native);
}

TEST_F(Extraction, WhitelistIsMatchedByExactText) {
  // The checksum entry from SetUp has to go first; otherwise it would match and hide that the
  // lower-case entry does not.
  maps.whitelisted.erase(to_checksum_address(token));
  maps.whitelist(to_lower_address(token), 0);
  auto tx = transaction(0x05, token);
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 1000)});
  // address_of(0x70) has letters, so its lower-case and EIP-55 texts differ.
  ASSERT_NE(to_lower_address(token), to_checksum_address(token));
  EXPECT_TRUE(deposits(tx, &receipt).empty());
}

// Covers the two ways native coin arrives: a wrapped-native receipt log, or the transaction's own
// value sent to a deposit address. Both are reported under the wrapped token's address and mint.
TEST_F(Extraction, NativeReceiptsAndPlainTransfers) {
  const std::string weth(kBaseChainData.wrapped_native);
  maps.whitelist(weth, 10);
  const auto native_mint = quorvia::get_quorvia_mint(weth, 8453)->to_string();
  struct Case {
    const char* name;
    eth::Transaction tx;
    // An absent list means a null receipt, while an empty list means a receipt without logs; both
    // leave the plain transfer in force.
    std::optional<std::vector<eth::Log>> logs;  // none: no receipt
    std::optional<std::uint64_t> amount;
  };
  // A receipt log suppresses the plain transfer even when it comes from a contract that earns no
  // deposit, so that row yields nothing. With 64 data bytes the log is not taken as a native
  // receipt, so the transaction's value of 70 counts instead of 50.
  const std::vector<Case> cases = {
      {"native receipt from a deposit address", transaction(0x10, address_of(0x42), 0),
       std::vector{native_receipt_log(deposit, 50)}, 50},
      {"native receipt with 64 data bytes does not count",
       transaction(0x11, deposit, 70),
       std::vector{with_data_size(native_receipt_log(deposit, 50), 64)}, 70},
      {"native receipt of another contract suppresses the plain transfer",
       transaction(0x12, deposit, 70), std::vector{native_receipt_log(address_of(0x43), 50)},
       std::nullopt},
      {"plain transfer without receipt", transaction(0x13, deposit, 70), std::nullopt, 70},
      {"plain transfer with a receipt without native receipt", transaction(0x14, deposit, 70),
       std::vector<eth::Log>{}, 70},
      {"plain transfer of 0", transaction(0x15, deposit, 0), std::nullopt, std::nullopt},
      {"plain transfer at the minimum", transaction(0x16, deposit, 10), std::nullopt,
       std::nullopt},
      {"contract creation", creation(0x17, 70), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared outside the condition so that the receipt outlives the pointer passed to deposits.
    std::optional<eth::Receipt> receipt;
    if (c.logs) receipt = receipt_for(c.tx, *c.logs);
    auto got = deposits(c.tx, receipt ? &*receipt : nullptr);
    if (!c.amount) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].amount, *c.amount) << c.name;
    EXPECT_EQ(got[0].origin_mint, weth) << c.name;
    EXPECT_EQ(got[0].deposit_address, to_checksum_address(deposit)) << c.name;
    EXPECT_EQ(got[0].quorvia_mint, native_mint) << c.name;
  }

  // The plain transfer also counts beside Transfer logs of the same transaction.
  auto tx = transaction(0x18, deposit, 70);
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 500)});
  // Two groups result: 500 of the token, above 100, and 70 of native coin, above 10. Only native
  // receipt logs suppress the plain transfer, not Transfer logs.
  EXPECT_EQ(deposits(tx, &receipt).size(), 2u);
}

TEST_F(Extraction, WrappedNativeTransferAndNativeReceiptMeetInOneGroup) {
  const std::string weth_text(kBaseChainData.wrapped_native);
  Address weth;
  std::memcpy(weth.data(), parse_hex_address(weth_text).data(), 20);
  maps.whitelist(weth_text, 100);
  // Must differ from the derived mint, since the mint on the merged deposit is what reveals which
  // log opened the group.
  const auto unified_mint = key_of(0x55);
  maps.unify(weth_text, 8453, unified_mint, weth_text);
  const auto derived = quorvia::get_quorvia_mint(weth_text, 8453)->to_string();

  struct Case {
    const char* name;
    std::vector<eth::Log> logs;
    std::string mint;  // of whichever log came first
  };
  // 60 and 50 both fall short of the minimum of 100, so a single deposit of 110 proves that the
  // two kinds of log were summed. The Transfer path takes the mint from the unified record and the
  // native path derives it; the first log's choice stays.
  const std::vector<Case> cases = {
      {"Transfer first", {transfer_log(weth, sender, deposit, 60), native_receipt_log(deposit, 50)},
       unified_mint.to_string()},
      {"native receipt first",
       {native_receipt_log(deposit, 50), transfer_log(weth, sender, deposit, 60)}, derived},
  };
  for (const auto& c : cases) {
    auto tx = transaction(0x20, address_of(0x42));
    auto receipt = receipt_for(tx, c.logs);
    auto got = deposits(tx, &receipt);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].amount, 110) << c.name;
    EXPECT_EQ(got[0].quorvia_mint, c.mint) << c.name;
  }
}

// The wrapped token itself is whitelisted with minimum 0, so 70 and 50 would pass on their own.
// The unified record points to an origin that is not whitelisted, and that drops both the plain
// transfer and the native receipt.
TEST_F(Extraction, WrappedNativeWithUnwhitelistedOriginIsDroppedAtTheEnd) {
  const std::string weth(kBaseChainData.wrapped_native);
  maps.whitelist(weth, 0);
  maps.unify(weth, 8453, key_of(0x55), "0x2222222222222222222222222222222222222222");
  auto tx = transaction(0x21, deposit, 70);
  EXPECT_TRUE(deposits(tx, nullptr).empty());
  auto tx2 = transaction(0x22, address_of(0x42));
  auto receipt = receipt_for(tx2, {native_receipt_log(deposit, 50)});
  EXPECT_TRUE(deposits(tx2, &receipt).empty());
}

TEST_F(Extraction, LogsWithoutKeptDepositsYieldNothing) {
  auto tx = transaction(0x23, token);
  // The first log is a valid transfer, but 5 is below the minimum of 100; the second has a topic
  // that is not the Transfer one. The outcome must be monostate, not deposit data with empty
  // lists.
  auto receipt = receipt_for(tx, {transfer_log(token, sender, deposit, 5),
                                  eth::Log{token, {address_word(sender)}, {}}});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(run(tx, &receipt)));
}

TEST_F(Extraction, ArbitrumUsesItsOwnWrappedNative) {
  const std::string weth(kArbChainData.wrapped_native);
  maps.whitelist(weth, 0);
  auto tx = transaction(0x24, deposit, 70);
  auto got = deposits(tx, nullptr, kArbChainData);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].origin_mint, weth);
  EXPECT_EQ(got[0].chain_id, 42161u);
  EXPECT_EQ(got[0].quorvia_mint, quorvia::get_quorvia_mint(weth, 42161)->to_string());
  // The same transaction under Base's chain data looks up another wrapped token, so the Arbitrum
  // entry does not help it.
  EXPECT_TRUE(deposits(tx, nullptr, kBaseChainData).empty()) << "Base's token is not whitelisted";
}

// Collection is looser than extraction: it checks no owner, whitelist, minimum or exact data size,
// and it keeps log order and duplicates, with the transaction's own recipient last.
TEST(Candidates, OrderAndRules) {
  auto a = address_of(0xa1), b = address_of(0xb2), c = address_of(0xc3), to = address_of(0xe4);
  auto tx = transaction(0x30, to);
  auto receipt = receipt_for(
      tx, {
              transfer_log(address_of(0x01), Address{}, a, 1),  // minted too
              eth::Log{address_of(0x02), {}, {}},
              native_receipt_log(b, 1),
              with_data_size(native_receipt_log(address_of(0x03), 1), 0),
              transfer_log_in_data(address_of(0x04), a, c, 1, 64),
              transfer_log_in_data(address_of(0x05), a, b, 1, 63),
              eth::Log{address_of(0x06), {word_of(0x01)}, {}},
              transfer_log(address_of(0x07), a, a, 1),
              // two topics: the recipient from the data, as with one
              with_topic(transfer_log_in_data(address_of(0x08), a, c, 1, 64), address_word(b)),
          });
  // Traced through the logs: a (mint), b (native receipt), 0x03 (native receipt even without
  // data), c (64 data bytes reach the recipient word), a again, and c from the two-topic log. The
  // log without topics, the one with 63 data bytes and the one with an unknown topic add nothing.
  std::vector<std::string> expected = {
      to_checksum_address(a), to_checksum_address(b), to_checksum_address(address_of(0x03)),
      to_checksum_address(c), to_checksum_address(a), to_checksum_address(c),
      to_checksum_address(to)};
  EXPECT_EQ(collect_candidate_deposit_addresses(tx, &receipt), expected);
  // A contract creation has no recipient and there is no receipt, so the list is empty.
  EXPECT_EQ(collect_candidate_deposit_addresses(creation(0x31, 0), nullptr),
            std::vector<std::string>{});

  // The block set is the union, with receipts found by hash.
  auto other = transaction(0x32, b);
  // Must stay alive and unchanged while the index is used, because the index refers to its
  // elements.
  std::vector<eth::Receipt> receipts = {receipt};
  auto index = build_receipt_index(receipts);
  auto set = collect_block_candidates({tx, other}, index);
  // The seven entries above hold five distinct addresses: a, b, c, 0x03 and the recipient. The
  // second transaction has no receipt in the index and adds only its recipient b, which is already
  // there.
  EXPECT_EQ(set.size(), 5u);
  EXPECT_NE(std::ranges::find(set, b), set.end());
}

TEST(ReceiptIndex, LastReceiptOfAHashWins) {
  auto tx = transaction(0x40, address_of(0x01));
  // The first two receipts share a hash and differ only in their logs, so three receipts give two
  // index entries.
  std::vector<eth::Receipt> receipts = {receipt_for(tx, {}), receipt_for(tx, {eth::Log{}}),
                                        receipt_for(transaction(0x41, address_of(0x01)), {})};
  auto index = build_receipt_index(receipts);
  EXPECT_EQ(index.size(), 2u);
  // Compares addresses, not contents: the index must return the caller's own element, here the
  // later of the two. An unknown hash gives null, which transform accepts as "no receipt".
  EXPECT_EQ(find_receipt(index, tx.hash), &receipts[1]);
  EXPECT_EQ(find_receipt(index, transaction(0x42, address_of(0x01)).hash), nullptr);
}

}  // namespace
}  // namespace tidemark::chains::evm
