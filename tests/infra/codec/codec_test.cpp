#include "infra/codec/codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tidemark::codec {
namespace {

TEST(Base58, KnownTextsAndRoundTrips) {
  EXPECT_EQ(base58_encode(Bytes{}), "");
  EXPECT_EQ(base58_encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58_encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Bytes b(rng() % 70);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % (n % 3 == 0 ? 2 : 256));
    auto back = base58_decode(base58_encode(b));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
  }
}

// Digit-by-digit base58, the textbook way, to check the limb-wise codec against.
std::string reference_encode(const Bytes& bytes) {
  const std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<int> digits;  // least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    for (; carry; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

TEST(Base58, AgreesWithDigitByDigitBase58) {
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    Bytes b(n < 1000 ? 32 : n < 2000 ? 64 : rng() % 200);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (std::size_t z = rng() % 4; z-- > 0 && z < b.size();) b[z] = 0;
    const auto text = reference_encode(b);
    ASSERT_EQ(base58_encode(b), text);
    std::vector<std::uint8_t> out(b.size());
    ASSERT_EQ(base58_decode_into(text, out), b.size()) << text;
    EXPECT_EQ(out, b);
    // One byte short of room fails; ample room gives the same bytes.
    if (!b.empty()) {
      std::vector<std::uint8_t> small(b.size() - 1);
      EXPECT_FALSE(base58_decode_into(text, small).has_value()) << text;
    }
    EXPECT_EQ(base58_decode(text), b);
  }
}

TEST(Base58, DecodeIntoRejectsBadCharactersAndOverflow) {
  std::array<std::uint8_t, 4> out{};
  for (std::string_view bad : {"0", "O", "I", "l", " 2", "2\n", "\xc3\xa9"}) {
    EXPECT_FALSE(base58_decode_into(bad, out).has_value()) << bad;
  }
  EXPECT_EQ(base58_decode_into("1111", out), 4u);
  EXPECT_FALSE(base58_decode_into("11111", out).has_value());
  EXPECT_FALSE(base58_decode_into("zzzzzz", out).has_value());  // 58^6 needs 5 bytes
}

TEST(Base64, StrictCanonicalDecoding) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> want;
  } cases[] = {
      {"", Bytes{}},
      {"AQ==", Bytes{1}},
      {"AQ", std::nullopt},    // padding required
      {"AR==", std::nullopt},  // bits beyond the data
      {"AQI=", Bytes{1, 2}},
      {"AQJ=", std::nullopt},
      {"AQID", Bytes{1, 2, 3}},
      {"AQ=D", std::nullopt},  // padding in the middle
      {"A===", std::nullopt},
      {"AQ==AQ==", std::nullopt},  // padding before the end
      {"AQI D", std::nullopt},     // whitespace
      {"AQ-_", std::nullopt},      // URL-safe alphabet is not base64
      {"aGVsbG8=", Bytes{'h', 'e', 'l', 'l', 'o'}},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.want) << c.text;
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n < 6; ++n) {
    Bytes part(all.begin(), all.begin() + n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Hex, DecodeErrorsNameTheCharacter) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("abc").error(), "Odd number of digits");
  EXPECT_EQ(hex_decode("abcg").error(), "Invalid character 'g' at position 3");
  EXPECT_EQ(hex_decode("xbcd").error(), "Invalid character 'x' at position 0");
  std::array<std::uint8_t, 2> two{};
  EXPECT_EQ(hex_decode_into("abcdef", two).error(), "Invalid string length");
}

}  // namespace
}  // namespace tidemark::codec
