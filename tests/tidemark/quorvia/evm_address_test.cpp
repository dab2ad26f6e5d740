#include "tidemark/quorvia/evm_address.hpp"

#include <gtest/gtest.h>

#include "tidemark/chains/evm/util.hpp"

namespace tidemark {
namespace {

TEST(ChecksumAddress, Eip55Vectors) {
  for (std::string_view v : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                             "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                             "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
                             "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                             "0x52908400098527886E0F7030069857D2E4169EE7",
                             "0xde709f2102306220921060314715629080e2fb77"}) {
    auto bytes = quorvia::parse_evm_address(v);
    ASSERT_TRUE(bytes.has_value()) << v;
    EXPECT_EQ(chains::evm::to_checksum_address(*bytes), v);
    std::string upper(v.substr(2)), lower(v.substr(2));
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(quorvia::parse_evm_address(upper), bytes);
    EXPECT_EQ(quorvia::parse_evm_address(lower), bytes);
    EXPECT_EQ(chains::evm::to_lower_address(*bytes), "0x" + lower);
  }
  EvmAddress zero{};
  EXPECT_EQ(chains::evm::to_checksum_address(zero), "0x" + std::string(40, '0'));
  EXPECT_EQ(chains::evm::to_lower_address(zero), "0x" + std::string(40, '0'));
}

TEST(ParseEvmAddress, Errors) {
  const std::string digits = "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string g = "5aAeg6053F3E94C9b9A09f33669435E7Ef1BeAed";
  struct Case {
    std::string in, err;
  } cases[] = {
      {"0X" + digits, "Invalid EVM address length: expected 40 hex chars, got 42"},
      {"", "Invalid EVM address length: expected 40 hex chars, got 0"},
      {"0", "Invalid EVM address length: expected 40 hex chars, got 1"},
      {"0x", "Invalid EVM address length: expected 40 hex chars, got 0"},
      {g, "Failed to decode EVM address '" + g + "': Invalid character 'g' at position 4"},
      {"0x0x" + digits.substr(0, 38),
       "Failed to decode EVM address '0x0x" + digits.substr(0, 38) +
           "': Invalid character 'x' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = quorvia::parse_evm_address(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().what(), c.err);
  }
  EXPECT_EQ(quorvia::parse_evm_address("0x" + digits), quorvia::parse_evm_address(digits));
}

}  // namespace
}  // namespace tidemark
