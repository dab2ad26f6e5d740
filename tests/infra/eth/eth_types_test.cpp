/*
 * Checks the parsers that turn Ethereum JSON-RPC text into typed values: hex scalars first, then
 * whole replies for block receipts, blocks and block numbers, and last a bare header. Small
 * helpers build valid JSON text, and most failing cases spoil one detail of it, so the refusal can
 * be put down to that detail. Parsers return either a value or an error with a describe() text,
 * which the tests print when a read fails unexpectedly.
 */
#include "infra/eth/eth_types.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tidemark::eth {
namespace {

// Quantities have one accepted spelling per value apart from letter case: a 0x prefix, at least
// one digit and no leading zero, with zero itself written 0x0. The limit is the 64-bit width, so
// sixteen f digits read and a 1 followed by sixteen zeros does not.
TEST(EthScalars, Quantities) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // A case without a value is one the parser must refuse.
  const Case cases[] = {
      {"0x0", 0},
      {"0xff", 255},
      {"0xFF", 255},
      {"0xffffffffffffffff", 0xffffffffffffffffULL},
      {"0x", std::nullopt},                    // no digits
      {"0x00", std::nullopt},                  // leading zero
      {"0x01", std::nullopt},                  // leading zero
      {"ff", std::nullopt},                    // no prefix
      {"0xg", std::nullopt},                   // not hex
      {"0x10000000000000000", std::nullopt},   // 65 bits
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_u64_quantity(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().describe();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // The way back writes lower-case digits without padding, and zero still gets its one digit.
  EXPECT_EQ(to_quantity(0), "0x0");
  EXPECT_EQ(to_quantity(255), "0xff");
  EXPECT_EQ(to_quantity(0x1234abcd), "0x1234abcd");
}

TEST(EthScalars, U256Quantities) {
  // 64 digits of 4 bits each fill all 256 bits, so the result equals zero with every bit inverted.
  const std::string max = "0x" + std::string(64, 'f');
  auto r = parse_u256_quantity(max);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ~U256(0));
  // This is 10^18, the number of wei in one ether. Comparing the decimal text avoids writing the
  // expected value in hex a second time.
  auto wei = parse_u256_quantity("0xde0b6b3a7640000");
  ASSERT_TRUE(wei);
  EXPECT_EQ(wei->str(), "1000000000000000000");
  // Each hex zero shifts by 4 bits, so 32 of them put the 1 at bit 128, where a parser that kept
  // only the lower half would read zero.
  auto mixed = parse_u256_quantity("0x1" + std::string(32, '0'));  // 2^128
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, U256(1) << 128);
  EXPECT_FALSE(parse_u256_quantity("0x1" + std::string(64, '0')));  // 257 bits
}

TEST(EthScalars, FixedAndBytes) {
  // An address is 20 bytes, so exactly 40 digits after the prefix, and capital letters are
  // accepted. 38 digits or a missing prefix are refused.
  EXPECT_TRUE(parse_address("0x" + std::string(40, 'A')));
  EXPECT_FALSE(parse_address("0x" + std::string(38, 'a')));
  EXPECT_FALSE(parse_address(std::string(40, 'a')));
  // The length is right at 63 + 1 digits, so only the z can cause the refusal.
  EXPECT_FALSE(parse_h256("0x" + std::string(63, 'a') + "z"));
  // A bare 0x is a valid empty byte string, although the same text is refused as a quantity.
  // Leading zeros count here as well: 0x00ff is two bytes, while the odd digit count of 0x123
  // cannot be split into bytes.
  auto empty = parse_bytes("0x");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(parse_bytes("0x123"));
  auto b = parse_bytes("0x00ff");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{0x00, 0xff}));
}

// Repeats one hex digit n times after the prefix: 64 digits make a 32-byte hash, 40 an address and
// 512 the 256-byte logs bloom.
std::string h(char c, int n = 64) { return "0x" + std::string(n, c); }

// Doubled braces are how fmt writes a literal brace. The extra text goes in just before the
// closing brace, so it must bring its own leading comma.
std::string log_json(std::string extra = "") {
  return fmt::format(R"({{"address":"{}","topics":["{}"],"data":"0x01"{}}})", h('a', 40), h('b'),
                     extra);
}

// Puts a comma before each topic except the first, so n = 0 still gives a valid empty array.
std::string topics_log(int n) {
  std::string topics;
  for (int i = 0; i < n; ++i) topics += (i ? ",\"" : "\"") + h('c') + "\"";
  return fmt::format(R"({{"address":"{}","topics":[{}],"data":"0x"}})", h('a', 40), topics);
}

// Holds only the members a receipt needs in order to read, as the minimal case shows. Extra starts
// with a comma, while logs is the bare inside of the array, with commas only between entries.
std::string receipt_json(std::string extra = "", std::string logs = "") {
  return fmt::format(
      R"({{"transactionHash":"{}","transactionIndex":"0x1","cumulativeGasUsed":"0x5208",)"
      R"("logsBloom":"{}","logs":[{}]{}}})",
      h('1'), h('0', 512), logs, extra);
}

// Changes the first match only and returns the text as it was if there is none. A failing case
// whose pattern no longer matched would then read well, and its test would report it.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The result is pasted in as raw JSON, so null stays a null and a string has to carry its own
// quotes.
std::string reply(std::string result, std::string extra = "") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{}{}}})", result, extra);
}

// Unknown members, a different member order and nulls in optional members are accepted. A missing
// or repeated required member, a wrong length and text after the reply are not. The jsonrpc member
// must be there, but its text is not compared, since "x" reads. The id must be a number that fits
// 32 bits, so 4294967295 reads and 4294967296 does not.
TEST(EthReceipts, ReadableAndUnreadableReplies) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"minimal receipt", reply("[" + receipt_json() + "]"), true},
      {"empty result", reply("[]"), true},
      {"extra reply member", reply("[]", R"(,"extra":{"a":1})"), true},
      {"members in another order", R"({"result":[],"id":0,"jsonrpc":"x"})", true},
      {"id at u32 max", R"({"jsonrpc":"2.0","id":4294967295,"result":[]})", true},
      {"full receipt with nulls and extra members",
       reply("[" +
             receipt_json(fmt::format(R"(,"blockHash":"{}","blockNumber":"0x10","from":"{}",)"
                                      R"("to":null,"gasUsed":"0x1","contractAddress":null,)"
                                      R"("status":"0x1","type":"0x2","effectiveGasPrice":"0x3",)"
                                      R"("l1Fee":"0x99","blobGasUsed":null)",
                                      h('2'), h('3', 40)),
                          log_json(R"(,"removed":false,"logIndex":"0x0")")) +
             "]"),
       true},
      {"id negative", R"({"jsonrpc":"2.0","id":-1,"result":[]})", false},
      {"id above u32", R"({"jsonrpc":"2.0","id":4294967296,"result":[]})", false},
      {"id as text", R"({"jsonrpc":"2.0","id":"1","result":[]})", false},
      {"id missing", R"({"jsonrpc":"2.0","result":[]})", false},
      {"jsonrpc missing", R"({"id":1,"result":[]})", false},
      {"result null", reply("null"), false},
      {"result twice", R"({"jsonrpc":"2.0","id":1,"result":[],"result":[]})", false},
      {"JSON-RPC error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})",
       false},
      {"not JSON", "<html>oops</html>", false},
      {"truncated", reply("[" + receipt_json()).substr(0, 60), false},
      {"receipt without logsBloom",
       reply(fmt::format(R"([{{"transactionHash":"{}","transactionIndex":"0x1",)"
                         R"("cumulativeGasUsed":"0x1","logs":[]}}])",
                         h('1'))),
       false},
      {"bloom of wrong length", reply("[" + replaced(receipt_json(), h('0', 512), h('0', 510)) + "]"),
       false},
      {"quantity with leading zero",
       reply("[" + receipt_json(R"(,"blockNumber":"0x010")") + "]"), false},
      {"receipt member twice", reply("[" + receipt_json(R"(,"transactionIndex":"0x1")") + "]"),
       false},
      {"log without data",
       reply("[" + receipt_json("", fmt::format(R"({{"address":"{}","topics":[]}})", h('a', 40))) +
             "]"),
       false},
      {"log with odd data", reply("[" + receipt_json("", replaced(log_json(), "\"0x01\"", "\"0x012\"")) + "]"),
       false},
      {"four topics", reply("[" + receipt_json("", topics_log(4)) + "]"), true},
      {"five topics", reply("[" + receipt_json("", topics_log(5)) + "]"), false},
      {"escaped hex and key", reply("[" + receipt_json("", R"({"addr\u0065ss":"0x\u0061)" + h('a', 39).substr(2) + R"(","topics":[],"data":"0x01"})") + "]"), true},
      {"data with a bad digit past 16 bytes",
       reply("[" + receipt_json("", replaced(log_json(), "\"0x01\"", "\"0x" + std::string(40, '1') + "g1\"")) + "]"), false},
      {"bloom with a bad digit", reply("[" + replaced(receipt_json(), h('0', 512), "0x" + std::string(300, '0') + "x" + std::string(211, '0')) + "]"), false},
      {"trailing content", reply("[]") + "]", false},
      {"short topic",
       reply("[" +
             receipt_json("", fmt::format(R"({{"address":"{}","topics":["0x01"],"data":"0x"}})",
                                          h('a', 40))) +
             "]"),
       false},
  };
  for (const auto& c : cases) {
    auto r = parse_block_receipts_response(c.body);
    // EXPECT rather than ASSERT lets the remaining cases run, and the message says which way this
    // one went wrong.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": "
                                   << (r ? std::string("read") : r.error().describe());
  }
}

TEST(EthReceipts, ReadsTheMembersUsed) {
  auto body = reply("[" + receipt_json(R"(,"blockNumber":"0x2a")", log_json() + "," + log_json()) +
                    "," + receipt_json() + "]");
  auto r = parse_block_receipts_response(body);
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->size(), 2u);
  const auto& first = (*r)[0];
  // h('1') repeats the digit 1, so each byte of the hash is 0x11. Below, the last byte of the
  // address and of the topic is checked, which shows that they were decoded to their full length.
  EXPECT_EQ(first.transaction_hash[0], 0x11);
  EXPECT_EQ(first.transaction_index, 1u);
  EXPECT_EQ(first.block_number, 42u);
  ASSERT_EQ(first.logs.size(), 2u);
  EXPECT_EQ(first.logs[0].address[19], 0xaa);
  ASSERT_EQ(first.logs[0].topics.size(), 1u);
  EXPECT_EQ(first.logs[0].topics[0][31], 0xbb);
  EXPECT_EQ(Bytes(first.logs[0].data.begin(), first.logs[0].data.end()), Bytes{0x01});
  // The second receipt has no blockNumber, so its field must be empty and not carry over 42 from
  // the first.
  EXPECT_FALSE((*r)[1].block_number);

  // Long data and mixed-case digits decode in full, 16 digits at a time and the rest one by one.
  std::string data = "0x";
  // 41 bytes are 82 digits: five blocks of 16 and 2 left over, so both ways of decoding run. The
  // bytes are all different, for example 7 for i = 1 and 280 - 256 = 24 for i = 40, so a block put
  // in the wrong place would show.
  for (int i = 0; i < 41; ++i) data += fmt::format("{:02X}", i * 7 % 256);
  auto long_data = parse_block_receipts_response(
      reply("[" + receipt_json("", replaced(log_json(), "\"0x01\"", "\"" + data + "\"")) + "]"));
  ASSERT_TRUE(long_data) << long_data.error().describe();
  const auto got = (*long_data)[0].logs[0].data;
  ASSERT_EQ(got.size(), 41u);
  for (int i = 0; i < 41; ++i) EXPECT_EQ(got[i], i * 7 % 256) << i;
}

TEST(EthBlocks, GetBlockReplies) {
  // The recipient is passed as raw JSON, either a quoted address or null. The from and nonce
  // members are there as extras that must not disturb the read.
  auto tx = [](std::string to) {
    return fmt::format(R"({{"hash":"{}","to":{},"value":"0x64","from":"{}","nonce":"0x0"}})",
                       h('c'), to, h('d', 40));
  };
  auto ok = parse_get_block_response(
      reply(fmt::format(R"({{"number":"0xff","transactions":[{},{}]}})",
                        tx("\"" + h('e', 40) + "\""), tx("null"))));
  ASSERT_TRUE(ok) << ok.error().describe();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->number, 255u);
  ASSERT_EQ((*ok)->transactions.size(), 2u);
  EXPECT_TRUE((*ok)->transactions[0].to);
  // A null recipient, as in a transaction that creates a contract, must stay empty and not become
  // the zero address.
  EXPECT_FALSE((*ok)->transactions[1].to);
  EXPECT_EQ((*ok)->transactions[0].value, 100);

  auto null_block = parse_get_block_response(reply("null"));
  // There are two levels here: the read succeeds, and the block inside it is empty. A null result
  // is a valid answer for a block, while the receipts parser refuses it.
  ASSERT_TRUE(null_block);
  EXPECT_FALSE(*null_block);

  auto rpc_error = parse_get_block_response(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":4444,"message":"pruned history"}})");
  ASSERT_FALSE(rpc_error);
  // The code and message sent by the node must both reach the description, so a log tells this
  // apart from a malformed reply.
  EXPECT_EQ(rpc_error.error().describe(), "JSON-RPC error 4444: pruned history");

  // Transaction hashes in place of objects, a missing value, a bad hash: unreadable.
  EXPECT_FALSE(parse_get_block_response(
      reply(fmt::format(R"({{"transactions":["{}"]}})", h('c')))));
  EXPECT_FALSE(parse_get_block_response(
      reply(fmt::format(R"({{"transactions":[{{"hash":"{}","to":null}}]}})", h('c')))));
  EXPECT_FALSE(parse_get_block_response(
      reply(R"({"transactions":[{"hash":"0x12","value":"0x0"}]})")));
  // A block without a transactions list is unreadable, not a block with no transactions.
  EXPECT_FALSE(parse_get_block_response(reply(R"({"number":"0x1"})")));
}

TEST(EthBlocks, BlockNumberAndHeader) {
  auto n = parse_block_number_response(reply(R"("0x64")"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  // The number must arrive as a hex string: "0x64" reads as 100, but a bare JSON 100 is refused.
  EXPECT_FALSE(parse_block_number_response(reply("100")));
  EXPECT_FALSE(parse_block_number_response(R"({"jsonrpc":"2.0","id":1})"));

  // The hash here is far too short for a real one and the header still reads, so only the number
  // is looked at: 0x1b4 = 256 + 176 + 4 = 436.
  auto head = parse_header(R"({"hash":"0x1","number":"0x1b4","parentHash":null})");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->number, 436u);
  auto no_number = parse_header(R"({"hash":"0x1"})");
  ASSERT_TRUE(no_number);
  // A missing number leaves the field empty, but one that is present and malformed, such as 0x01,
  // fails the whole header.
  EXPECT_FALSE(no_number->number);
  EXPECT_FALSE(parse_header(R"({"number":"0x01"})"));
  EXPECT_FALSE(parse_header("[]"));
}

}  // namespace
}  // namespace tidemark::eth
