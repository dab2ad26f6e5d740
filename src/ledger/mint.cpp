/*
 * Derives a ledger mint address from a token's text and chain number. Known spellings of one asset
 * are first folded onto a single text and, for USDC, a single chain, so that they reach the same
 * address. The resulting pair becomes the seeds of a program address search. Changing the seeds'
 * order, width or byte order would change the derived addresses.
 */
#include "ledger/mint.hpp"

#include <fmt/format.h>

#include <string>

#include "infra/codec/codec.hpp"
#include "infra/codec/digest.hpp"
#include "infra/eth/evm_address.hpp"
#include "ledger/minter_program.hpp"

namespace quorvia {

namespace {
// This must stay in checksum letter case, because it is compared with the output of
// to_checksum_address.
constexpr std::string_view kUsdcBase = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kUsdcArbitrum = "0xaf88d065e77c8cC2239327C5EDb3A432268e5831";
constexpr std::string_view kUsdcSui =
    "0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC";
constexpr std::string_view kUsdcSolana = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr std::string_view kNativeSol = "SOL";
constexpr std::string_view kWrappedSol = "So11111111111111111111111111111111111111112";
constexpr std::string_view kMintSeed = "mint";
constexpr std::uint32_t kSolana = 900;
constexpr std::uint32_t kBase = 8453;
constexpr std::uint32_t kArbitrum = 42161;
}  // namespace

tidemark::Result<Pubkey> get_quorvia_mint(std::string_view token, std::uint32_t chain_id) {
  std::string normalised(token);
  if (chain_id == kBase || chain_id == kArbitrum) {
    std::string_view digits = token;
    if (digits.size() > 1 && digits.starts_with("0x")) digits.remove_prefix(2);
    tidemark::EvmAddress address;
    if (auto r = tidemark::codec::hex_decode_into(digits, address); !r) {
      return tidemark::fail(fmt::format("Invalid EVM token address '{}'", token),
                            tidemark::Error(r.error()));
    }
    normalised = tidemark::to_checksum_address(address);
  }

  // The caller's spelling is what gets hashed unless a case below replaces it; `normalised` serves
  // the comparisons.
  std::string_view key_text = token;
  std::uint32_t chain = chain_id;
  if (normalised == kUsdcBase || normalised == kUsdcArbitrum || normalised == kUsdcSui) {
    key_text = kUsdcSolana;
    chain = kSolana;
  } else if (normalised == kNativeSol) {
    // The chain stays as passed here, unlike in the USDC cases.
    key_text = kWrappedSol;
  } else if (key_text == kUsdcSolana) {
    chain = kSolana;
  }

  auto digest = tidemark::digest::sha256(tidemark::codec::as_bytes(key_text));
  // The chain number is written low byte first: 900 is 0x384, giving 84 03 00 00 in hex.
  std::uint8_t chain_le[4] = {static_cast<std::uint8_t>(chain), static_cast<std::uint8_t>(chain >> 8),
                              static_cast<std::uint8_t>(chain >> 16),
                              static_cast<std::uint8_t>(chain >> 24)};
  // The token goes in as a digest because a seed may hold at most 32 bytes, while an EVM address
  // is already 42 characters as text. The spans point at locals that must outlive the search.
  const Seed seeds[] = {tidemark::codec::as_bytes(kMintSeed), Seed(chain_le, 4), Seed(digest)};
  auto found = Pubkey::find_program_address(seeds, MINTER_PROGRAM_ID);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->first;
}

}  // namespace quorvia
