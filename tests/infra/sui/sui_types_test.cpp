#include "infra/sui/types.hpp"

#include "infra/codec/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tidemark::sui {
namespace {

const std::string k2 = "0x" + std::string(63, '0') + "2";

TEST(SuiTypeTag, CanonicalTextWritesEveryAddressInFull) {
  const std::string usdc =
      "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
  struct Case {
    std::string text;
    std::string canonical;
    bool is_struct;
  } cases[] = {
      {"0x2::sui::SUI", k2 + "::sui::SUI", true},
      {k2 + "::sui::SUI", k2 + "::sui::SUI", true},
      {usdc, usdc, true},
      // Older nodes trim leading zeros of every address.
      {"0x6864a6f921804860930db6ddbe2e16acdf8504495ea7481637a1c8b9a8fe54b::cetus::CETUS",
       "0x06864a6f921804860930db6ddbe2e16acdf8504495ea7481637a1c8b9a8fe54b::cetus::CETUS", true},
      {"0xABC::Mod_1::_T", "0x" + std::string(61, '0') + "abc::Mod_1::_T", true},
      {"0x2::coin::Coin<0x2::sui::SUI>", k2 + "::coin::Coin<" + k2 + "::sui::SUI>", true},
      {"0x3::pool::LP<0x2::sui::SUI, vector<u8> ,  u64>",
       "0x" + std::string(63, '0') + "3::pool::LP<" + k2 + "::sui::SUI,vector<u8>,u64>", true},
      {"vector<0x2::sui::SUI>", "vector<" + k2 + "::sui::SUI>", false},
      {"u256", "u256", false},
      {"address", "address", false},
  };
  for (const auto& c : cases) {
    auto tag = parse_type_tag(c.text);
    ASSERT_TRUE(tag) << c.text << ": " << tag.error().describe();
    EXPECT_EQ(tag->to_canonical_string(), c.canonical) << c.text;
    EXPECT_EQ(tag->is_struct(), c.is_struct) << c.text;
  }
}

TEST(SuiTypeTag, RefusesWhatIsNotATypeTag) {
  std::string deep = "0x2::a::B";
  for (int i = 0; i < 70; ++i) deep = "vector<" + deep + ">";
  for (const std::string& text : std::vector<std::string>{
           "", "0x::sui::SUI", "0x2::sui", "0x2::sui::", "0x2::sui::SUI<", "0x2::sui::SUI<>",
           "0x2::sui::SUI extra", "0xg::sui::SUI", "0x" + std::string(65, '1') + "::a::B",
           "0x2::1sui::SUI", "0x2::_::SUI", "0x2::sui::SUI<0x2::a::B,>", "vector<>", "u7",
           std::string("0x2::a::B") + '\0', deep}) {
    EXPECT_FALSE(parse_type_tag(text)) << text;
  }
}

TEST(SuiAmounts, SignedDecimalTextsWithinI128) {
  const Int128 max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  struct Case {
    std::string text;
    std::optional<Int128> value;
  } cases[] = {
      {"0", 0},
      {"-8275480", -8275480},
      {"+12", 12},
      {"007", 7},
      {"170141183460469231731687303715884105727", max},
      {"-170141183460469231731687303715884105728", -max - 1},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"-170141183460469231731687303715884105729", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_i128(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v && c.value) {
      EXPECT_TRUE(*v == *c.value) << c.text;
    }
  }
}

TEST(SuiDigest, Base58OfExactly32Bytes) {
  std::mt19937_64 rng(3);
  for (int zeros = 0; zeros <= 32; ++zeros) {
    std::array<std::uint8_t, 32> bytes{};
    for (int i = zeros; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(rng() | (i == zeros));
    const auto text = codec::base58_encode(bytes);
    auto d = parse_digest(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->bytes, bytes) << text;
    EXPECT_EQ(digest_text(*d), text);
  }
  const std::array<std::uint8_t, 33> long_value{0xff};
  const std::array<std::uint8_t, 31> short_value{0xff};
  const std::array<std::uint8_t, 32> high{0xff};
  for (const std::string& text : std::vector<std::string>{
           codec::base58_encode(long_value), codec::base58_encode(short_value),
           "1" + codec::base58_encode(high), std::string(33, '1'), std::string(31, '1'),
           std::string(), "0" + codec::base58_encode(high).substr(1), std::string(45, 'z')}) {
    EXPECT_FALSE(parse_digest(text)) << text;
  }
}

TEST(SuiOwner, OnlyAddressObjectAndConsensusOwnersHaveAnAddress) {
  auto a = parse_address("0x2");
  ASSERT_TRUE(a);
  EXPECT_EQ(address_text(*a).view(), k2);
  EXPECT_FALSE(parse_address("2"));
  EXPECT_FALSE(parse_address("0x" + std::string(65, 'a')));
  for (auto kind :
       {Owner::Kind::AddressOwner, Owner::Kind::ObjectOwner, Owner::Kind::ConsensusAddressOwner}) {
    Owner o{kind, *a, 0};
    EXPECT_EQ(o.get_owner_address(), *a);
  }
  for (auto kind : {Owner::Kind::Shared, Owner::Kind::Immutable, Owner::Kind::Unknown}) {
    Owner o{kind, *a, 1};
    EXPECT_FALSE(o.get_owner_address());
  }
}

}  // namespace
}  // namespace tidemark::sui
