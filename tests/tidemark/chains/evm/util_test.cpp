/*
 * Checks the mixed-case address text of checksum_text against fixed examples and then against
 * to_checksum_address, so the two have to agree.
 */
#include "tidemark/chains/evm/util.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tidemark/chains/evm/test_fixtures.hpp"

namespace tidemark::chains::evm {
namespace {

TEST(ChecksumText, MatchesTheEip55Text) {
  // Vectors of EIP-55 itself.
  for (std::string_view text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                                "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                                "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
                                "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    EXPECT_EQ(checksum_text(testing::parse_hex_address(text)).view(), text);
  }
  // The fixed seed gives the same 2000 addresses on each run, and ASSERT stops at the first
  // mismatch.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    EvmAddress a;
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(checksum_text(a).str(), to_checksum_address(a));
  }
}

}  // namespace
}  // namespace tidemark::chains::evm
