/*
 * Pins the explorer table to four chain ids, each with a bare https base address, and checks that
 * lookup by chain id agrees with it.
 */
#include "tidemark/models/constants.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tidemark::models {
namespace {

TEST(ExplorerMap, FourChainsWithBareBaseAddresses) {
  std::set<std::uint32_t> keys;
  for (const auto& [chain, base] : EXPLORER_MAP()) {
    keys.insert(chain);
    EXPECT_TRUE(base.starts_with("https://")) << base;
    // Scheme and host only: no path, no trailing slash.
    EXPECT_EQ(base.find('/', 8), std::string::npos) << base;
  }
  EXPECT_EQ(keys, (std::set<std::uint32_t>{101, 900, 8453, 42161}));
  EXPECT_EQ(explorer_base(kSuiChainId), EXPLORER_MAP().at(101));
  // Ids outside the table, 0 included, give no value.
  EXPECT_FALSE(explorer_base(1).has_value());
  EXPECT_FALSE(explorer_base(0).has_value());
}

}  // namespace
}  // namespace tidemark::models
