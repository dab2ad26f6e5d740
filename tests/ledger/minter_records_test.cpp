#include "ledger/minter_records.hpp"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(MinterRecords, FieldsAtTheirOffsets) {
  WhitelistedDepositMint w;
  w.data[0] = 1;
  const std::string origin = "ab";
  std::copy(origin.begin(), origin.end(), w.data.begin() + 8);
  w.data[8 + 3] = 'c';  // NUL inside the text
  w.data[8 + 4] = 'd';
  w.data[136] = 0x10;
  w.data[137] = 0x27;  // 10000 little-endian
  EXPECT_EQ(strip_nuls(w.origin_address()), "abcd");
  EXPECT_EQ(w.minimum_deposit(), 10000);

  UnifiedMintMap u;
  for (int i = 0; i < 32; ++i) u.data[16 + i] = static_cast<std::uint8_t>(i);
  u.data[48] = 'x';
  std::array<std::uint8_t, 32> mint;
  for (int i = 0; i < 32; ++i) mint[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(u.ledger_mint(), Pubkey(mint));
  EXPECT_EQ(u.origin_text(), "x");
  EXPECT_EQ(strip_nuls(WhitelistedDepositMint{}.origin_address()), "");
}

}  // namespace
}  // namespace quorvia
