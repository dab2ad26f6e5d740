/*
 * Feeds `read_transaction_page` whole JSON-RPC reply bodies and checks either the page that comes
 * back or the start of the error text. The JSON is built from the inside out: `change` renders a
 * balance change, `tx_with_changes` puts such changes into a transaction, and `sui_page_reply`
 * wraps transactions into a reply, so a test can spoil one level and leave the rest well-formed.
 * Two tests cover pages that must be read, a full one and an empty one, and the last runs a table
 * of bodies that must be refused as a whole.
 */
#include "tidemark/chains/sui/page.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/sui_json.hpp"

namespace tidemark::chains::sui {
namespace {

using test::address_owner;
using test::sui_address;
using test::sui_digest;
using test::sui_page_reply;
using tidemark::sui::Owner;

const std::string kSui = "0x2::sui::SUI";

// The arguments are raw JSON, quotes included, and are spliced in as they stand: the default
// amount is the text "5", while passing a bare 5 yields a JSON number. That is how a case gives a
// field the wrong type. The doubled braces are fmt's escape for literal ones.
std::string change(const std::string& owner_json, const std::string& amount = "\"5\"",
                   const std::string& coin = "\"0x2::sui::SUI\"") {
  return fmt::format(R"({{"owner":{},"coinType":{},"amount":{}}})", owner_json, coin, amount);
}

// `n` only picks the digest; the checkpoint is the text "7" for each transaction built here. The
// changes are raw JSON too, so they need not be valid.
std::string tx_with_changes(std::uint64_t n, const std::vector<std::string>& changes) {
  std::string list;
  for (const auto& c : changes) list += (list.empty() ? "" : ",") + c;
  return fmt::format(R"({{"digest":"{}","checkpoint":"7","balanceChanges":[{}]}})", sui_digest(n),
                     list);
}

TEST(SuiPage, ReadsTheSlimRecordsOfAFullPage) {
  const auto a = sui_address(1), b = sui_address(2), c = sui_address(3);
  // In order: a transaction with its fields filled in, one built from a digest alone, one with the
  // different owner shapes, and one whose optional fields are null. The checks below go by these
  // positions, 0 to 3.
  std::vector<std::string> txs = {
      test::sui_tx_json({.digest = sui_digest(1),
                         .checkpoint = 42,
                         .balance_changes = {{{address_owner(a), kSui, "-1747880"},
                                              {address_owner(b), kSui, "1000"}}},
                         .extra = 3}),
      test::sui_tx_json({.digest = sui_digest(2)}),
      // Every owner shape; versions as numbers or numeric texts.
      tx_with_changes(
          3,
          {change(fmt::format(R"({{"ObjectOwner":"{}"}})", b)),
           change(
               fmt::format(R"({{"ConsensusAddressOwner":{{"start_version":9,"owner":"{}"}}}})", c)),
           change(R"({"ConsensusAddressOwner":{"owner":"0x3","start_version":"10"}})"),
           change(R"({"Shared":{"initial_shared_version":87170268}})"),
           change(R"({"Shared":{"initial_shared_version":"87170268"}})"), change(R"("Immutable")"),
           change(R"({"Party":{"start_version":1,"permissions":7}})")}),
      fmt::format(R"({{"digest":"{}","checkpoint":null,"balanceChanges":null}})", sui_digest(4)),
  };
  auto page = read_transaction_page(sui_page_reply(txs, sui_digest(4), true));
  ASSERT_TRUE(page) << page.error().describe();
  EXPECT_TRUE(page->has_next_page);
  ASSERT_TRUE(page->next_cursor);
  // The cursor is held in decoded form, so it is turned back into text to compare it with what the
  // reply carried.
  EXPECT_EQ(tidemark::sui::digest_text(*page->next_cursor), sui_digest(4));
  ASSERT_EQ(page->data.size(), 4u);

  const auto& t0 = page->data[0];
  // The digest is kept both as text and decoded; the two must name the same transaction.
  EXPECT_EQ(t0.digest_text, sui_digest(1));
  EXPECT_EQ(tidemark::sui::digest_text(t0.digest), sui_digest(1));
  EXPECT_EQ(t0.checkpoint, 42u);
  ASSERT_TRUE(t0.balance_changes);
  ASSERT_EQ(t0.balance_changes->size(), 2u);
  EXPECT_TRUE((*t0.balance_changes)[0].amount == -1747880);
  EXPECT_EQ(address_text((*t0.balance_changes)[1].owner.address).str(), b);
  // The reply says 0x2, and the canonical form pads the address to 64 hex digits: 63 zeros and the
  // 2.
  EXPECT_EQ((*t0.balance_changes)[1].coin_type.to_canonical_string(),
            "0x" + std::string(63, '0') + "2::sui::SUI");

  EXPECT_FALSE(page->data[1].checkpoint);
  EXPECT_FALSE(page->data[1].balance_changes) << "left out: absent";
  EXPECT_FALSE(page->data[3].checkpoint) << "null: absent";
  EXPECT_FALSE(page->data[3].balance_changes);

  const auto& owners = *page->data[2].balance_changes;
  using K = Owner::Kind;
  // One kind for each change of transaction 3, in the same order. The last, `Party`, is a shape
  // the reader does not tell apart: it must come out as Unknown and not fail the page.
  const K kinds[] = {K::ObjectOwner,
                     K::ConsensusAddressOwner,
                     K::ConsensusAddressOwner,
                     K::Shared,
                     K::Shared,
                     K::Immutable,
                     K::Unknown};
  ASSERT_EQ(owners.size(), std::size(kinds));
  for (std::size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(owners[i].owner.kind, kinds[i]) << i;
  // Entry 1 puts the version before the owner and entry 2 the owner before the version, so neither
  // may depend on the order of the keys.
  EXPECT_EQ(address_text(owners[1].owner.address).str(), c);
  EXPECT_EQ(owners[2].owner.version, 10u);
  // The same version sent once as a number and once as text must read alike.
  EXPECT_EQ(owners[3].owner.version, 87170268u);
  EXPECT_EQ(owners[4].owner.version, 87170268u);
}

// A page without transactions is a valid answer, not an error: the data is empty and the cursor
// absent.
TEST(SuiPage, NoCursorAndTheLastPage) {
  auto page = read_transaction_page(sui_page_reply({}, std::nullopt, false));
  ASSERT_TRUE(page) << page.error().describe();
  EXPECT_TRUE(page->data.empty());
  EXPECT_FALSE(page->next_cursor);
  EXPECT_FALSE(page->has_next_page);
}

// A single bad record must spoil the page: no partial result comes back with the bad transaction
// left out.
TEST(SuiPage, WhatIsNotAValidPageFailsTheWholeQuery) {
  const auto owner = address_owner(sui_address(1));
  const auto wrap = [](const std::string& tx) { return sui_page_reply({tx}, std::nullopt, false); };
  // Wraps one raw change into a transaction and that into a page, so a fault inside it is reported
  // at transaction 0, balance change 0.
  const auto one = [&](const std::string& c) { return wrap(tx_with_changes(1, {c})); };
  // The first amount is 2^127, one more than a signed 128-bit integer can hold. Where a case gives
  // just "invalid transaction page", it pins the refusal but leaves the place and the reason open.
  struct Case {
    std::string body;
    std::string error;  // start of the description
  } cases[] = {
      {one(change(owner, "\"170141183460469231731687303715884105728\"")),
       "invalid transaction page: field `data`: transaction 0: field `balanceChanges`: balance "
       "change 0: field `amount`: invalid i128"},
      {one(change(owner, "5")),
       "invalid transaction page: field `data`: transaction 0: field "
       "`balanceChanges`: balance change 0: field `amount`: invalid type"},
      {one(change(owner, "\"5\"", "\"0x2::sui\"")), "invalid transaction page"},
      {one(R"({"owner":{"AddressOwner":"0x2","ObjectOwner":"0x3"},"coinType":"0x2::s::S","amount":"1"})"),
       "invalid transaction page"},
      {one(change(R"({"AddressOwner":"0xzz"})")), "invalid transaction page"},
      {one(change(R"({"Shared":{}})")), "invalid transaction page"},
      {one(change(R"(7)")), "invalid transaction page"},
      {one(R"({"owner":"Immutable","coinType":"0x2::s::S"})"), "invalid transaction page"},
      {wrap(R"({"digest":"0x01","checkpoint":"7"})"),
       "invalid transaction page: field `data`: transaction 0: field `digest`: invalid transaction "
       "digest"},
      {wrap(R"({"digest":"1111"})"), "invalid transaction page"},
      {wrap(fmt::format(R"({{"digest":"{}","checkpoint":"abc"}})", sui_digest(1))),
       "invalid transaction page"},
      {wrap(fmt::format(R"({{"digest":"{}","checkpoint":"-1"}})", sui_digest(1))),
       "invalid transaction page"},
      {wrap(fmt::format(R"({{"digest":"{}","digest":"{}"}})", sui_digest(1), sui_digest(2))),
       "invalid transaction page: field `data`: transaction 0: duplicate field `digest`"},
      {wrap(R"({"checkpoint":"1"})"),
       "invalid transaction page: field `data`: transaction 0: "
       "missing field `digest`"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"data":[]}})",
       "invalid transaction page: missing field `hasNextPage`"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"data":{},"hasNextPage":false}})",
       "invalid transaction page: field `data`: invalid type: object"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"data":[],"hasNextPage":false,"nextCursor":"x0"}})",
       "invalid transaction page: field `nextCursor`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Could not find it"}})",
       "JSON-RPC error -32602: Could not find it"},
      {R"({"jsonrpc":"2.0","id":1})", "invalid JSON-RPC reply: missing field `result`"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"data":[)", "invalid JSON"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"data":[],"hasNextPage":false}} {})", "invalid JSON"},
      {R"([{"jsonrpc":"2.0","id":1}])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto page = read_transaction_page(c.body);
    // An accepted body has no error to describe, so the test ends here and prints the body that
    // got through.
    ASSERT_FALSE(page) << c.body;
    EXPECT_TRUE(page.error().describe().starts_with(c.error))
        << page.error().describe() << "\nexpected: " << c.error;
  }
}

}  // namespace
}  // namespace tidemark::chains::sui
