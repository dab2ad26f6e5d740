/*
 * Tests the API's cache and the parsers that turn transaction texts into its hashes. Each cache
 * test makes its own ApiCache and inserts, looks up and removes through blocks() and txns(), so
 * nothing carries over between tests. The parser tests run tables of texts through the parsers and
 * compare whole error texts, so a change of wording there fails here.
 */
#include "tidemark/api/cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "infra/codec/codec.hpp"

namespace tidemark::api {
namespace {

// Holds 64 digits, which is 32 bytes; its letters make the upper-cased row of the hash table
// differ from the plain one.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::array<std::uint8_t, 32> hex_bytes(const std::string& h) {
  std::array<std::uint8_t, 32> out;
  EXPECT_TRUE(codec::hex_decode_into(h, out));
  return out;
}

// N is the byte count: 32 fits a Sui digest, 64 a Solana signature. The zeros overwrite the front
// after the fill, and each becomes one leading "1" in base58. `leading_zeros` must not exceed N.
template <std::size_t N>
std::string base58_of(std::uint8_t fill, std::size_t leading_zeros = 0) {
  std::array<std::uint8_t, N> b;
  b.fill(fill);
  for (std::size_t i = 0; i < leading_zeros; ++i) b[i] = 0;
  return codec::base58_encode(b);
}

TEST(ApiCache, BlockKeysCarryTheChainInTheUpperHalf) {
  EXPECT_EQ(block_key(8453, 100), (BlockKey{8453} << 64) + 100);
  // Narrowing to 64 bits drops the chain and leaves the height, here the largest one, 2^64 - 1.
  EXPECT_EQ(static_cast<std::uint64_t>(block_key(42161, ~0ull)), ~0ull);
  ApiCache cache(10, 10);
  cache.blocks().insert(block_key(8453, 100));
  EXPECT_TRUE(cache.blocks().contains(block_key(8453, 100)));
  EXPECT_FALSE(cache.blocks().contains(block_key(42161, 100)));
  EXPECT_FALSE(cache.blocks().contains(block_key(8453, 101)));
}

TEST(ApiCache, RecordTwiceRemoveOnceLeavesTheBlockAbsent) {
  ApiCache cache(10, 10);
  cache.blocks().insert(block_key(900, 7));
  cache.blocks().insert(block_key(900, 7));
  // Inserts are not counted, so one removal undoes both.
  cache.blocks().remove(block_key(900, 7));
  EXPECT_FALSE(cache.blocks().contains(block_key(900, 7)));
  cache.blocks().remove(block_key(101, 1));  // never recorded
}

TEST(ApiCache, TxKeysDifferByChainAndForm) {
  ApiCache cache(10, 10);
  auto bytes = hex_bytes(kHex);
  cache.txns().insert(TxKey{8453, TxHash::evm(bytes)});
  EXPECT_TRUE(cache.txns().contains(TxKey{8453, TxHash::evm(bytes)}));
  EXPECT_FALSE(cache.txns().contains(TxKey{42161, TxHash::evm(bytes)}));
  // Chain and bytes are equal here, so the form has to take part in the comparison.
  EXPECT_FALSE(cache.txns().contains(TxKey{8453, TxHash::sui(bytes)}));
  // The braces zero the array, so bytes 32 to 63 stay zero after the copy.
  std::array<std::uint8_t, 64> sig{};
  std::copy(bytes.begin(), bytes.end(), sig.begin());  // same leading bytes, other form and length
  EXPECT_FALSE(cache.txns().contains(TxKey{8453, TxHash::solana(sig)}));
}

// A copy is a second handle on the same two sets: inserts and removals made through either object
// show in the other.
TEST(ApiCache, CopiesShareBothCaches) {
  ApiCache cache(10, 10);
  ApiCache copy = cache;
  copy.blocks().insert(block_key(101, 5));
  copy.txns().insert(TxKey{101, TxHash::sui(hex_bytes(kHex))});
  EXPECT_TRUE(cache.blocks().contains(block_key(101, 5)));
  EXPECT_TRUE(cache.txns().contains(TxKey{101, TxHash::sui(hex_bytes(kHex))}));
  cache.blocks().remove(block_key(101, 5));
  EXPECT_FALSE(copy.blocks().contains(block_key(101, 5)));
}

TEST(ApiCache, CapacitiesAreSeparate) {
  ApiCache cache(2, 1000);
  for (std::uint64_t i = 0; i < 5; ++i) cache.blocks().insert(block_key(8453, i));
  // Five inserts into room for two leave two; the transaction set keeps its own limit.
  EXPECT_EQ(cache.blocks().set().size(), 2u);
  EXPECT_EQ(cache.txns().set().capacity(), 1000u);
}

TEST(ParseEthTxHash, Table) {
  const auto expected = TxHash::evm(hex_bytes(kHex));
  std::string upper = kHex;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string error;  // empty: parses to `expected`
  };
  std::string g_at_5 = kHex;
  g_at_5[5] = 'g';
  // One two-byte character in place of one digit: 64 characters, 65 bytes.
  std::string two_byte = kHex.substr(0, 63) + "\xc3\xa9";
  // A lower-case "0x" is stripped even when repeated, while "0X" stays and counts: 2 + 64 = 66.
  // Length is checked before the digits and in bytes, so 63 digits and a two-byte character give
  // 65. Error positions count from after the prefix, which puts the 'g' of "0xg..." at 0.
  const Case cases[] = {
      {"0x" + kHex, ""},
      {"0x0x" + kHex, ""},
      {kHex, ""},
      {"0x" + upper, ""},
      {"0X" + kHex, "Invalid tx hash length: expected 64 hex chars, got 66"},
      {kHex.substr(1), "Invalid tx hash length: expected 64 hex chars, got 63"},
      {"", "Invalid tx hash length: expected 64 hex chars, got 0"},
      {"0x", "Invalid tx hash length: expected 64 hex chars, got 0"},
      {g_at_5, "Invalid hex in tx hash: Invalid character 'g' at position 5"},
      {"0xg" + kHex.substr(0, 63), "Invalid hex in tx hash: Invalid character 'g' at position 0"},
      {two_byte, "Invalid tx hash length: expected 64 hex chars, got 65"},
  };
  for (const auto& c : cases) {
    auto r = parse_eth_tx_hash(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().describe();
      EXPECT_EQ(*r, expected) << c.text;
      EXPECT_EQ(r->form(), TxHashForm::Evm);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().describe(), c.error) << c.text;
    }
  }
}

TEST(ParseBase58Hashes, Table) {
  const std::string digest = base58_of<32>(0xab);
  const std::string sig = base58_of<64>(0xcd);
  const std::string digest_with_ones = base58_of<32>(0x7f, 3);
  // Guards the test data itself: three zero bytes must show as three "1"s.
  ASSERT_TRUE(digest_with_ones.starts_with("111"));

  auto sui = parse_sui_tx_digest(digest);
  ASSERT_TRUE(sui);
  EXPECT_EQ(sui->form(), TxHashForm::Sui);
  EXPECT_EQ(codec::base58_encode(sui->bytes()), digest);
  auto sol = parse_solana_sig(sig);
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->form(), TxHashForm::Solana);
  EXPECT_EQ(sol->bytes().size(), 64u);
  EXPECT_EQ(codec::base58_encode(sol->bytes()), sig);
  // Leading "1"s are zero bytes and count towards the length.
  auto ones = parse_sui_tx_digest(digest_with_ones);
  ASSERT_TRUE(ones);
  EXPECT_EQ(ones->bytes()[0], 0);
  EXPECT_EQ(ones->bytes()[3], 0x7f);
  // One more "1" adds a zero byte, making 33 bytes, so the digest is refused.
  EXPECT_FALSE(parse_sui_tx_digest("1" + digest));

  struct Case {
    // A plain function pointer lets both parsers share one table.
    Result<TxHash> (*parse)(std::string_view);
    std::string text;
    std::string error;
  };
  // Characters are checked before length, so "0x..." fails on '0', which base58 lacks, as it does
  // 'I'. A character of two bytes is reported whole, at the byte where it starts.
  const Case cases[] = {
      {parse_solana_sig, digest, "Invalid Solana signature length: expected 64 bytes, got 32"},
      {parse_sui_tx_digest, sig, "Invalid Sui digest length: expected 32 bytes, got 64"},
      {parse_sui_tx_digest, "", "Invalid Sui digest length: expected 32 bytes, got 0"},
      {parse_sui_tx_digest, "0x" + kHex,
       "Invalid base58 in Sui digest: provided string contained invalid character '0' at byte 0"},
      {parse_solana_sig, "0x" + kHex,
       "Invalid base58 in Solana signature: provided string contained invalid character '0' at "
       "byte 0"},
      {parse_sui_tx_digest, digest.substr(0, 4) + "I" + digest.substr(5),
       "Invalid base58 in Sui digest: provided string contained invalid character 'I' at byte 4"},
      {parse_solana_sig, "ab\xc3\xa9",
       "Invalid base58 in Solana signature: provided string contained invalid character '\xc3\xa9' "
       "at byte 2"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().describe(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tidemark::api
