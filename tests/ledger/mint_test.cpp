#include "ledger/mint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/derivation_vectors.hpp"

namespace quorvia {
namespace {

Pubkey mint(std::string_view token, std::uint32_t chain) {
  auto r = get_quorvia_mint(token, chain);
  EXPECT_TRUE(r.has_value()) << token;
  return r.value_or(Pubkey());
}

constexpr std::string_view kUsdcSol = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr std::string_view kUsdcBase = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kUsdcBaseLower = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
constexpr std::string_view kUsdcArb = "0xaf88d065e77c8cC2239327C5EDb3A432268e5831";
constexpr std::string_view kUsdcSui =
    "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
constexpr std::string_view kWsol = "So11111111111111111111111111111111111111112";
const std::string kLongSuiType = "0x" + std::string(64, 'a') + "::some_long_module_name::SOME_COIN";

TEST(QuorviaMint, KnownAnswers) {
  for (const auto& v : tidemark::test::derivation_vectors())
    EXPECT_EQ(mint(v.token, v.chain).to_string(), v.mint) << v.name;
  // Computed the same way as the shared vectors.
  struct Case {
    const char* name;
    std::string token;
    std::uint32_t chain;
    const char* mint;
  };
  const std::vector<Case> cases = {
      {"the empty text", "", 101, "7UgWeRm2YYYRGE5fonURao1pCWKZj2S9e44wuGPHn3Tv"},
      {"a coin type longer than 64 bytes, hashed whole", kLongSuiType, 101,
       "5GaU32zidZSsDE5NXCTebcXEK8bHrxMhd5AAYTqHBFAD"},
      {"Base USDC in lower case off the EVM chains: no rule", std::string(kUsdcBaseLower), 900,
       "AAr4jATBwKcHxe28Ac7daGePpaRAm2z3o7jDXtstqAhQ"},
  };
  for (const auto& c : cases) EXPECT_EQ(mint(c.token, c.chain).to_string(), c.mint) << c.name;
}

TEST(QuorviaMint, UsdcOfEveryChainSharesTheSolanaMint) {
  const Pubkey usdc = mint(kUsdcSol, 900);
  EXPECT_EQ(usdc.to_string(), "HHzFnvkXZwdzy5zhuZKnTtZ2G7TC1ViVfVxjPaoGL64K");
  EXPECT_EQ(mint(kUsdcBase, 8453), usdc);
  EXPECT_EQ(mint(kUsdcBaseLower, 8453), usdc);  // normalised on Base before comparing
  EXPECT_EQ(mint(kUsdcArb, 42161), usdc);
  EXPECT_EQ(mint(kUsdcSui, 101), usdc);
  EXPECT_EQ(mint(kUsdcSol, 101), usdc);
  EXPECT_NE(mint(kUsdcBaseLower, 900), usdc);  // no normalisation off the EVM chains
}

TEST(QuorviaMint, NativeSolAndPlainTokens) {
  EXPECT_EQ(mint("SOL", 900), mint(kWsol, 900));
  EXPECT_EQ(mint("SOL", 101), mint(kWsol, 101));
  EXPECT_NE(mint("SOL", 101), mint("SOL", 900));
  // A token that matches no rule is hashed as the caller gave it.
  const std::string_view mixed = "0x82aF49447D8a07e3bd95BD0d56f35241523fBab1";
  const std::string_view lower = "0x82af49447d8a07e3bd95bd0d56f35241523fbab1";
  EXPECT_NE(mint(mixed, 42161), mint(lower, 42161));
}

TEST(QuorviaMint, EvmChainRejectsNonAddressText) {
  for (std::string_view bad : {"SOL", "", "0x1234", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA0291g"}) {
    EXPECT_FALSE(get_quorvia_mint(bad, 8453).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvia
