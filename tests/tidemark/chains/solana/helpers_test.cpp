/*
 * Builds Geyser protobuf messages with the test support helpers, spoils or edits chosen fields,
 * and checks what the Solana decoders make of them. The cases run from whole blocks through single
 * transactions and their meta down to token balances and rewards. Two kinds of bad input are told
 * apart: some fail the decode with an exact error text, while others are replaced by zeros, cut to
 * 8 bits or left absent. At block level a failed entry costs only itself and one logged error. The
 * decoders take their input by move, so each case decodes a message built or copied for it.
 */
#include "tidemark/chains/solana/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "geyser.pb.h"
#include "support/geyser_blocks.hpp"
#include "support/log_capture.hpp"

namespace tidemark::chains::solana {
namespace {

using test::key_filled;
using test::signature_of;

// The explicit length of 32 matters: a key may hold zero bytes, and a string built from the
// pointer alone would end at the first one.
std::string bytes(const quorvia::Pubkey& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes().data()), 32);
}

// std::get throws if the decoder chose another encoding, so a test that goes through this helper
// or the next also checks which variant was produced.
const UiTransaction& ui(const EncodedTransactionWithStatusMeta& tx) {
  return std::get<UiTransaction>(tx.transaction);
}
const UiParsedMessage& parsed(const EncodedTransactionWithStatusMeta& tx) {
  return std::get<UiParsedMessage>(ui(tx).message);
}

// Moves the list out of the decoded block, so the references that tests take into it stay valid
// after the block itself is gone. EXPECT is used because gtest's ASSERT macros cannot stand in a
// function that returns a value.
std::vector<EncodedTransactionWithStatusMeta> decode_txs(geyser::SubscribeUpdateBlock block) {
  auto out = decode_block(std::move(block));
  EXPECT_TRUE(out) << out.error().describe();
  EXPECT_TRUE(out->transactions);
  return std::move(*out->transactions);
}

// Rewards and their partition count are put on the wire on purpose: their absence from the result
// then shows that the decoder drops them, not that there was nothing to carry.
TEST(DecodeBlock, CarriesTheBlockFieldsAndNeverTheRewards) {
  auto block = test::make_block(100, {});
  auto& reward = *block.mutable_rewards()->add_rewards();
  reward.set_pubkey("reward");
  block.mutable_rewards()->mutable_num_partitions()->set_num_partitions(3);
  auto out = decode_block(std::move(block));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->blockhash, "5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpKuc147dw2N9d");
  EXPECT_EQ(out->previous_blockhash, "4sGjMW1sUnHzSxGspuhpqLDx6wiyjNtZAMdL4VZHirAn");
  EXPECT_EQ(out->parent_slot, 99u);
  EXPECT_EQ(out->block_time, 1'700'000'000);
  EXPECT_EQ(out->block_height, 90u);
  ASSERT_TRUE(out->transactions);
  EXPECT_TRUE(out->transactions->empty());
  EXPECT_FALSE(out->rewards);
  EXPECT_FALSE(out->num_reward_partitions);
  EXPECT_FALSE(out->signatures);

  // Block time and height are optional on the wire. Cleared, they must come out absent, not as 0,
  // which would read as a real time or height.
  auto bare = test::make_block(7, {});
  bare.clear_block_time();
  bare.clear_block_height();
  auto b = decode_block(std::move(bare));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->block_time);
  EXPECT_FALSE(b->block_height);
}

// Five entries, three of them spoiled in different places: index 1 in its error bytes, index 3 in
// its meta, index 4 in its message header. Indexes 0 and 2 survive, and as plan i is signed with i
// starting from 1, their signatures are those of 1 and 3.
TEST(DecodeBlock, EntriesThatFailAreLeftOutWithOneErrorAndTheRestKeepTheirOrder) {
  test::LogCapture logs;
  std::vector<test::SolanaTxPlan> plans;
  for (std::uint8_t i = 1; i <= 5; ++i)
    plans.push_back(test::sol_transfer(i, key_filled(i), key_filled(0x50), 10));
  // Read as a little-endian 32-bit tag, 0x27 is 39, while the expected error text admits 0 to 38.
  // The length of 4 keeps the zero bytes in the string.
  plans[1].err = std::string("\x27\x00\x00\x00", 4);  // a tag past the last variant
  auto block = test::make_block(5, plans);
  block.mutable_transactions(3)->clear_meta();
  block.mutable_transactions(4)->mutable_transaction()->mutable_message()->clear_header();

  auto txs = decode_txs(std::move(block));
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(ui(txs[0]).signatures[0], signature_of(1));
  EXPECT_EQ(ui(txs[1]).signatures[0], signature_of(3));

  auto errors = logs.messages(kHelpersTarget, log::Level::Error);
  ASSERT_EQ(errors.size(), 3u);
  // Sorting frees the test from the order in which entries are decoded and logged. The two "entry"
  // lines come before the "meta" line, as 'e' sorts before 'm'.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "Failed to decode transaction entry 3 of the block: meta is required");
  EXPECT_EQ(errors[1], "Failed to decode transaction entry 4 of the block: header is required");
  // A failure inside the meta is reported by the transaction's signature, whereas a missing meta
  // or header is reported by the entry's zero-based index.
  EXPECT_EQ(errors[2],
            "Failed to decode transaction meta for transaction: " + base58_text(signature_of(2)) +
                " due to: invalid value: integer `39`, expected variant index 0 <= i "
                "< 39");
}

// A transaction that failed on chain is still a good entry: it stays in the list with its error
// decoded, unlike one whose error bytes cannot be read.
TEST(DecodeBlock, AFailedTransactionKeepsItsError) {
  auto plan = test::sol_transfer(1, key_filled(1), key_filled(2), 10);
  // The 13 bytes are little-endian: tag 8 (4 bytes) for InstructionError, instruction index 2 (1
  // byte), tag 0x19 = 25 (4 bytes) for Custom, then the code 0x1771 = 6001 (4 bytes).
  plan.err = std::string("\x08\x00\x00\x00\x02\x19\x00\x00\x00\x71\x17\x00\x00", 13);
  auto txs = decode_txs(test::make_block(5, {plan}));
  ASSERT_EQ(txs.size(), 1u);
  ASSERT_TRUE(txs[0].meta->err);
  EXPECT_EQ(txs[0].meta->err->debug(), "InstructionError(2, Custom(6001))");
}

// A signature of the wrong length does not fail the transaction and is not removed, so the later
// signatures keep their positions.
TEST(DecodeTransaction, ASignatureOfAnotherLengthBecomesZeros) {
  auto entry = test::make_entry(test::sol_transfer(1, key_filled(1), key_filled(2), 10), 0);
  auto& sigs = *entry.mutable_transaction()->mutable_signatures();
  sigs[0] = std::string(63, '\x07');
  sigs.Add(std::string(64, '\x08'));
  auto tx = decode_transaction(std::move(*entry.mutable_transaction()));
  ASSERT_TRUE(tx);
  ASSERT_EQ(tx->signatures.size(), 2u);
  // Base58 writes each leading zero byte as '1', so 64 zero bytes read as 64 ones.
  EXPECT_EQ(base58_text(tx->signatures[0]), std::string(64, '1'));
  EXPECT_EQ(tx->signatures[1], signature_of(8));
}

// The wire fields are wider than the single byte kept of them: 257 is 0x101 and becomes 1, 258 is
// 0x102 and becomes 2. Neither is an error.
TEST(DecodeTransaction, HeaderCountsAndIndexesKeepTheirLow8Bits) {
  auto entry = test::make_entry(test::sol_transfer(1, key_filled(1), key_filled(2), 10), 0);
  auto& m = *entry.mutable_transaction()->mutable_message();
  m.mutable_header()->set_num_required_signatures(257);
  m.mutable_instructions(0)->set_program_id_index(258);
  auto tx = decode_transaction(std::move(*entry.mutable_transaction()));
  ASSERT_TRUE(tx);
  const auto& legacy = std::get<LegacyMessage>(tx->message);
  EXPECT_EQ(legacy.header.num_required_signatures, 1);
  EXPECT_EQ(legacy.instructions[0].program_id_index, 2);
  EXPECT_EQ(legacy.instructions[0].data, std::string("\x02\x00\x00\x00", 4));
}

TEST(DecodeTransaction, MalformedMessagesFailWithTheirReason) {
  // Each case breaks one field of an otherwise good transaction. The lambdas capture nothing,
  // which is what lets them convert to the plain function pointer in `spoil`.
  struct Case {
    const char* name;
    void (*spoil)(::solana::storage::ConfirmedBlock::Transaction&);
    const char* error;
  };
  const Case cases[] = {
      {"no message", [](auto& t) { t.clear_message(); }, "message is required"},
      {"no header", [](auto& t) { t.mutable_message()->clear_header(); }, "header is required"},
      {"short key", [](auto& t) { t.mutable_message()->set_account_keys(1, std::string(31, 'k')); },
       "account key must be 32 bytes, got 31"},
      {"long blockhash",
       [](auto& t) { t.mutable_message()->set_recent_blockhash(std::string(33, 'h')); },
       "recent blockhash must be 32 bytes, got 33"},
      {"short lookup key",
       [](auto& t) {
         // A legacy message has its lookups dropped, so the message must be versioned for the bad
         // lookup key to be reported.
         t.mutable_message()->set_versioned(true);
         t.mutable_message()->add_address_table_lookups()->set_account_key("x");
       },
       "address table lookup key must be 32 bytes, got 1"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the previous one was both spoiled and moved from.
    auto entry = test::make_entry(test::sol_transfer(1, key_filled(1), key_filled(2), 10), 0);
    c.spoil(*entry.mutable_transaction());
    auto tx = decode_transaction(std::move(*entry.mutable_transaction()));
    ASSERT_FALSE(tx) << c.name;
    EXPECT_EQ(tx.error().describe(), c.error) << c.name;
  }
}

// Instructions refer to accounts by position, so the order is fixed: the message's own keys, then
// the loaded writable addresses, then the loaded readonly ones. Here that gives 3 + 1 + 2 = 6
// keys.
TEST(DecodeBlock, AccountKeysFollowSolanaIndexOrderAndLegacyDropsLookups) {
  auto plan = test::sol_transfer(1, key_filled(1), key_filled(2), 10);
  plan.loaded_writable = {key_filled(0xe1)};
  plan.loaded_readonly = {key_filled(0xe2), key_filled(0xe3)};
  auto block = test::make_block(5, {plan, plan});
  auto& v0 = *block.mutable_transactions(0)->mutable_transaction()->mutable_message();
  auto& lookup = *v0.add_address_table_lookups();
  lookup.set_account_key(bytes(key_filled(0x7a)));
  // Each byte of these strings is one index into the lookup table: 3 is writable, 4 and 5 are
  // readonly.
  lookup.set_writable_indexes(std::string("\x03", 1));
  lookup.set_readonly_indexes(std::string("\x04\x05", 2));
  // The second entry claims to be legacy: its lookups and loaded addresses are not its keys.
  auto& legacy = *block.mutable_transactions(1)->mutable_transaction()->mutable_message();
  legacy.set_versioned(false);
  *legacy.add_address_table_lookups() = lookup;

  auto txs = decode_txs(std::move(block));
  ASSERT_EQ(txs.size(), 2u);
  std::vector<quorvia::Pubkey> keys;
  for (const auto& k : parsed(txs[0]).account_keys) keys.emplace_back(k.pubkey);
  EXPECT_EQ(keys,
            (std::vector<quorvia::Pubkey>{key_filled(1), key_filled(2), key_filled(0),
                                          key_filled(0xe1), key_filled(0xe2), key_filled(0xe3)}));
  const auto& accounts = parsed(txs[0]).account_keys;
  // The message's own keys take their signer and writable flags from the header and their
  // position; the loaded ones are writable or not by the list they came from.
  EXPECT_TRUE(accounts[0].signer && accounts[0].writable);
  EXPECT_TRUE(!accounts[1].signer && accounts[1].writable);
  EXPECT_FALSE(accounts[2].writable);  // readonly unsigned, and the invoked program
  EXPECT_TRUE(accounts[3].writable);
  EXPECT_FALSE(accounts[4].writable);
  EXPECT_EQ(accounts[3].source, ParsedAccountSource::LookupTable);
  EXPECT_EQ(accounts[0].pubkey_text(), key_filled(1).to_string());
  EXPECT_EQ(txs[0].version, TransactionVersion::V0);
  ASSERT_TRUE(parsed(txs[0]).address_table_lookups);
  EXPECT_EQ(parsed(txs[0]).address_table_lookups->at(0).readonly_indexes,
            std::string("\x04\x05", 2));

  EXPECT_EQ(txs[1].version, TransactionVersion::Legacy);
  // The meta of this entry still lists three loaded addresses, yet only the message's own three
  // keys are counted.
  EXPECT_EQ(parsed(txs[1]).account_keys.size(), 3u);
  EXPECT_FALSE(parsed(txs[1]).address_table_lookups);
}

// On the wire an empty list and a missing one look alike, so separate flags tell them apart: with
// the flag set the list is absent, without it the list is present and empty.
TEST(DecodeTransactionMeta, OptionalListsFollowTheirNoneFlags) {
  auto entry = test::make_entry(test::sol_transfer(1, key_filled(1), key_filled(2), 10), 0);
  // Works on a copy, so that each variant starts from the same meta and the edits of one do not
  // reach the next.
  auto meta_of = [&](auto set) {
    auto copy = entry.meta();
    set(copy);
    auto m = decode_transaction_meta(std::move(copy));
    EXPECT_TRUE(m);
    return std::move(*m);
  };
  auto none = meta_of([](auto& m) {
    m.set_inner_instructions_none(true);
    m.set_log_messages_none(true);
    m.set_return_data_none(true);
    // A well-formed program id, so the flag alone is what makes the return data absent.
    m.mutable_return_data()->set_program_id(std::string(32, 'p'));
  });
  EXPECT_FALSE(none.inner_instructions);
  EXPECT_FALSE(none.log_messages);
  EXPECT_FALSE(none.return_data);

  auto empty = meta_of([](auto&) {});
  ASSERT_TRUE(empty.inner_instructions);
  EXPECT_TRUE(empty.inner_instructions->empty());
  ASSERT_TRUE(empty.log_messages);
  EXPECT_TRUE(empty.log_messages->empty());
  EXPECT_FALSE(empty.return_data);  // no message sent
  ASSERT_TRUE(empty.pre_token_balances && empty.post_token_balances && empty.rewards);
  EXPECT_EQ(empty.compute_units_consumed, 150u);

  auto full = meta_of([](auto& m) {
    auto& inner = *m.add_inner_instructions();
    // Cut to its low 8 bits like the message indexes: 259 = 256 + 3 gives 3.
    inner.set_index(259);
    auto& ix = *inner.add_instructions();
    ix.set_program_id_index(2);
    ix.set_data("abc");
    ix.set_stack_height(2);
    m.add_log_messages("Program log: hello");
    m.mutable_return_data()->set_program_id(std::string(32, 'p'));
    m.mutable_return_data()->set_data("rd");
  });
  ASSERT_EQ(full.inner_instructions->size(), 1u);
  EXPECT_EQ(full.inner_instructions->at(0).index, 3);
  EXPECT_EQ(full.inner_instructions->at(0).instructions[0].instruction.data, "abc");
  // The stack height of 2 was sent above, but it is not carried into the result.
  EXPECT_FALSE(full.inner_instructions->at(0).instructions[0].stack_height);
  EXPECT_EQ(*full.log_messages, std::vector<std::string>{"Program log: hello"});
  ASSERT_TRUE(full.return_data);
  EXPECT_EQ(full.return_data->data, "rd");
}

TEST(DecodeTransactionMeta, BadAddressesFailInOrderWithTheirBytes) {
  auto entry = test::make_entry(test::sol_transfer(1, key_filled(1), key_filled(2), 10), 0);
  // Returns an empty string if the decode succeeds, so the comparison with the expected text fails
  // as well instead of reading an error that is not there.
  auto with = [&](auto set) {
    auto copy = entry.meta();
    set(copy);
    auto m = decode_transaction_meta(std::move(copy));
    EXPECT_FALSE(m);
    return m ? std::string() : m.error().describe();
  };
  EXPECT_EQ(with([](auto& m) { m.add_loaded_writable_addresses(std::string("\x01\x02\x03", 3)); }),
            "Invalid writable address: [1, 2, 3]");
  EXPECT_EQ(with([](auto& m) { m.add_loaded_readonly_addresses(std::string()); }),
            "Invalid readonly address: []");
  // The error bytes are read first, then the writable list, then the readonly list.
  EXPECT_EQ(with([](auto& m) {
              m.add_loaded_readonly_addresses("r");
              m.add_loaded_writable_addresses("w");
              // Creates the error message with no bytes in it. It is present, so it is read, and
              // ends before its tag.
              m.mutable_err()->set_err("");
            }),
            "io error: unexpected end of file");
  EXPECT_EQ(with([](auto& m) {
              m.add_loaded_readonly_addresses("r");
              // The first writable address has a valid length, so the error must name the second
              // one: 119 is the byte 'w'.
              m.add_loaded_writable_addresses(std::string(32, 'w'));
              m.add_loaded_writable_addresses("w");
            }),
            "Invalid writable address: [119]");
  EXPECT_EQ(with([](auto& m) { m.mutable_return_data()->set_program_id("p"); }),
            "return data program id must be 32 bytes, got 1");
}

TEST(DecodeTokenBalance, AmountsAndIndexes) {
  // `ui_amount` and the text are decided separately. The number is dropped when it is NaN or too
  // close to zero: 1e-17 goes, 1e-15 and -2.0 stay. A text that was sent wins; otherwise it is
  // computed from `amount` and `decimals` without trailing zeros, so "1500000" with 6 gives "1.5".
  // An amount that is no unsigned 64-bit number, such as "abc" or 2^64, gives "0".
  struct Case {
    double ui_amount;
    const char* amount;
    std::uint32_t decimals;
    const char* ui_amount_string;
    std::optional<double> want_ui_amount;
    const char* want_text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1.5, "1500000", 6, "", 1.5, "1.5"},
      {0.0, "0", 6, "", std::nullopt, "0"},
      {1e-17, "1", 9, "", std::nullopt, "0.000000001"},
      {1e-15, "100", 0, "", 1e-15, "100"},
      {-2.0, "abc", 6, "", -2.0, "0"},
      {nan, "+100", 2, "", std::nullopt, "1"},
      {2.5, "18446744073709551616", 0, "", 2.5, "0"},
      {3.0, "300", 2, "as sent", 3.0, "as sent"},
      {1.0, "1001", 259, "", 1.0, "1.001"},  // decimals keep their low 8 bits: 3
  };
  for (const auto& c : cases) {
    ::solana::storage::ConfirmedBlock::TokenBalance b;
    // 300 = 256 + 44, so the low 8 bits leave the 44 expected below.
    b.set_account_index(300);
    b.set_mint("mint");
    b.set_owner("");
    b.set_program_id("prog");
    b.mutable_ui_token_amount()->set_ui_amount(c.ui_amount);
    b.mutable_ui_token_amount()->set_amount(c.amount);
    b.mutable_ui_token_amount()->set_decimals(c.decimals);
    b.mutable_ui_token_amount()->set_ui_amount_string(c.ui_amount_string);
    auto out = decode_token_balance(std::move(b));
    EXPECT_EQ(out.account_index, 44);
    EXPECT_EQ(out.mint, "mint");
    EXPECT_EQ(out.ui_token_amount.ui_amount, c.want_ui_amount) << c.amount;
    // The raw amount passes through as sent, even where it could not be parsed for the text.
    EXPECT_EQ(out.ui_token_amount.amount, c.amount);
    EXPECT_EQ(out.ui_token_amount.ui_amount_string, c.want_text) << c.amount;
  }

  ::solana::storage::ConfirmedBlock::TokenBalance bare;
  // With no amount message at all, the defaults stand in: the amount is empty, not "0", while the
  // computed text is still "0".
  auto out = decode_token_balance(std::move(bare));
  EXPECT_EQ(out.ui_token_amount.amount, "");
  EXPECT_EQ(out.ui_token_amount.decimals, 0);
  EXPECT_FALSE(out.ui_token_amount.ui_amount);
  EXPECT_EQ(out.ui_token_amount.ui_amount_string, "0");
}

// Protobuf sends an unset string as an empty one, so empty is taken to mean absent. Only the first
// balance is emptied; the second keeps its owner and program, which shows that each is judged by
// itself.
TEST(DecodeTokenBalance, EmptyOwnerAndProgramAreAbsentInTheEncodedBlock) {
  auto plan = test::token_transfer(1, "MintA", key_filled(5), 10, 20);
  plan.post_tokens[0].owner = "";
  auto block = test::make_block(5, {plan});
  block.mutable_transactions(0)->mutable_meta()->mutable_post_token_balances(0)->set_program_id("");
  auto txs = decode_txs(std::move(block));
  const auto& post = *txs[0].meta->post_token_balances;
  EXPECT_FALSE(post[0].owner);
  EXPECT_FALSE(post[0].program_id);
  EXPECT_EQ(post[1].owner, key_filled(0x99).to_string());
  EXPECT_EQ(post[1].program_id, "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
}

TEST(DecodeReward, TypesAndCommissions) {
  // Types 1 to 4 map to a reward type; the others tried, 0, 5, 7 and -1, give none. The commission
  // must be a whole decimal number from 0 to 255: a leading '+' is accepted, but "256", "-1",
  // "1a", a lone "+" and an empty string leave it absent.
  struct Case {
    int type;
    const char* commission;
    std::optional<RewardType> want_type;
    std::optional<std::uint8_t> want_commission;
  };
  const Case cases[] = {
      {0, "+5", std::nullopt, 5},
      {1, "0", RewardType::Fee, 0},
      {2, "255", RewardType::Rent, 255},
      {3, "256", RewardType::Staking, std::nullopt},
      {4, "", RewardType::Voting, std::nullopt},
      {5, "+", std::nullopt, std::nullopt},
      {-1, "-1", std::nullopt, std::nullopt},
      {7, "1a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ::solana::storage::ConfirmedBlock::Reward r;
    r.set_pubkey("validator");
    r.set_lamports(-42);
    r.set_post_balance(1000);
    // The cast lets the table send numbers that have no reward type, such as -1 and 7.
    r.set_reward_type(static_cast<::solana::storage::ConfirmedBlock::RewardType>(c.type));
    r.set_commission(c.commission);
    auto out = decode_reward(std::move(r));
    // The other fields come through whether or not the type or the commission could be read, and
    // lamports keep their sign.
    EXPECT_EQ(out.pubkey, "validator");
    EXPECT_EQ(out.lamports, -42);
    EXPECT_EQ(out.post_balance, 1000u);
    EXPECT_EQ(out.reward_type, c.want_type) << c.type;
    EXPECT_EQ(out.commission, c.want_commission) << c.commission;
  }
}

}  // namespace
}  // namespace tidemark::chains::solana
