#include "ledger/mint.hpp"

#include <gtest/gtest.h>

#include "infra/codec.hpp"
#include "infra/digest.hpp"
#include "ledger/minter_program.hpp"

namespace quorvia {
namespace {

Pubkey mint(std::string_view token, std::uint32_t chain) {
  auto r = get_quorvia_mint(token, chain);
  EXPECT_TRUE(r.has_value()) << token;
  return r.value_or(Pubkey());
}

// The derivation written out from its definition, for the plain cases.
Pubkey expected(std::string_view key_text, std::uint32_t chain) {
  auto digest = tidemark::digest::sha256(tidemark::codec::as_bytes(key_text));
  std::uint8_t le[4] = {std::uint8_t(chain), std::uint8_t(chain >> 8), std::uint8_t(chain >> 16),
                        std::uint8_t(chain >> 24)};
  const Seed seeds[] = {tidemark::codec::as_bytes("mint"), Seed(le, 4), Seed(digest)};
  return Pubkey::find_program_address(seeds, MINTER_PROGRAM_ID)->first;
}

constexpr std::string_view kUsdcSol = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr std::string_view kUsdcBase = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kUsdcBaseLower = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
constexpr std::string_view kUsdcArb = "0xaf88d065e77c8cC2239327C5EDb3A432268e5831";
constexpr std::string_view kUsdcSui =
    "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
constexpr std::string_view kWsol = "So11111111111111111111111111111111111111112";

TEST(QuorviaMint, UsdcOfEveryChainSharesTheSolanaMint) {
  const Pubkey usdc = expected(kUsdcSol, 900);
  EXPECT_EQ(mint(kUsdcSol, 900), usdc);
  EXPECT_EQ(mint(kUsdcBase, 8453), usdc);
  EXPECT_EQ(mint(kUsdcBaseLower, 8453), usdc);  // normalised on Base before comparing
  EXPECT_EQ(mint(kUsdcArb, 42161), usdc);
  EXPECT_EQ(mint(kUsdcSui, 101), usdc);
  EXPECT_EQ(mint(kUsdcSol, 101), usdc);
  EXPECT_NE(mint(kUsdcBaseLower, 900), usdc);  // no normalisation off the EVM chains
  EXPECT_EQ(mint(kUsdcBaseLower, 900), expected(kUsdcBaseLower, 900));
}

TEST(QuorviaMint, NativeSolAndPlainTokens) {
  EXPECT_EQ(mint("SOL", 900), mint(kWsol, 900));
  EXPECT_EQ(mint("SOL", 101), expected(kWsol, 101));
  EXPECT_NE(mint("SOL", 101), mint("SOL", 900));
  // A token that matches no rule is hashed as the caller gave it.
  const std::string_view weth = "0x4200000000000000000000000000000000000006";
  EXPECT_EQ(mint(weth, 8453), expected(weth, 8453));
  const std::string_view mixed = "0x82aF49447D8a07e3bd95BD0d56f35241523fBab1";
  const std::string_view lower = "0x82af49447d8a07e3bd95bd0d56f35241523fbab1";
  EXPECT_NE(mint(mixed, 42161), mint(lower, 42161));
  EXPECT_EQ(mint("", 101), expected("", 101));
  std::string long_type = "0x" + std::string(64, 'a') + "::some_long_module_name::SOME_COIN";
  EXPECT_EQ(mint(long_type, 101), expected(long_type, 101));
}

TEST(QuorviaMint, EvmChainRejectsNonAddressText) {
  for (std::string_view bad : {"SOL", "", "0x1234", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA0291g"}) {
    EXPECT_FALSE(get_quorvia_mint(bad, 8453).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvia
