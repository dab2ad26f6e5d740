#include "tidemark/quorvia/sui_owner_map.hpp"

#include <gtest/gtest.h>

namespace tidemark {
namespace {

::quorvia::Pubkey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return ::quorvia::Pubkey(k);
}

TEST(SuiOwnerMap, OnlyCanonicalTextKeysAreFoundByBytes) {
  const std::string canonical = "0x" + std::string(62, '0') + "ab";
  const auto address = *sui::parse_address("0xab");
  SuiOwnerMap map;
  for (const std::string& other : {std::string("0xab"), "0x" + std::string(62, '0') + "AB"}) {
    map.insert_or_assign(other, key(1));
    EXPECT_EQ(map.get(other), key(1));
    EXPECT_FALSE(map.contains(address)) << other;
    map.erase(other);
  }
  map.insert_or_assign(canonical, key(2));
  EXPECT_EQ(map.get(address), key(2));
  map.insert_or_assign(address, key(3));
  EXPECT_EQ(map.get(canonical), key(3));
  EXPECT_EQ(map.size(), 1u);
  map.erase(canonical);
  EXPECT_FALSE(map.contains(address));
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace tidemark
