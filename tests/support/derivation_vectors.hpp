#pragma once

// Known answers of the two token derivations under the build's minter program key
// (uRHiYVz9vgen1231wKsxbzHjvR9XJj7rAc9JPu8us61): the unified-mint record address ("unified", the
// chain number as 4 bytes little-endian, SHA-256 of the token text) and the ledger mint ("mint",
// with the USDC and "SOL" rules applied). Computed once outside this code base, by hand from the
// seed rules with a separate SHA-256, base58 and ed25519 on-curve test. Several need a bump
// below 255 (one 251), so the curve test takes part.

#include <cstdint>
#include <vector>

namespace tidemark::test {

struct DerivationVector {
  const char* name;
  const char* token;
  std::uint32_t chain;
  const char* unified_record;
  const char* mint;
};

inline const std::vector<DerivationVector>& derivation_vectors() {
  static const std::vector<DerivationVector> vectors = {
      {"a Base token", "0x50c5725949A6F0c72E6C4a641F24049A917DB0Cb", 8453,
       "GDh4SuDmU7gp9m1b5dY4SmpPe95BWKRcmi2sS39qCZSq",
       "7NUiiD14EV99FTmSkeTkVE51gJFWwcrHiJ5G7pnjocpL"},
      {"an Arbitrum token", "0x912CE59144191C1204E64559FE8253a0e49E6548", 42161,
       "93xRFZEsCrsmWd9Nfk54NU65htF46oDPvxM2dPVJTCmE",
       "EoG8sCZqvhPuhChaBuQga5NUUNrYECpW4Gp9bnFb6eQk"},
      // Its mint is that of the Solana USDC mint on 900.
      {"USDC on Base", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", 8453,
       "B2imCc73BVQxPm3duZT4Qy2gBYvsdAgN1WbntzmKXgP",
       "HHzFnvkXZwdzy5zhuZKnTtZ2G7TC1ViVfVxjPaoGL64K"},
      {"native ETH on Base (its wrapped-native token)",
       "0x4200000000000000000000000000000000000006", 8453,
       "5SbtBQXrZ7UKnVXe8xobV97GpfdktLERoHyBjLXWDqQf",
       "3oU6wvpkhq95C3tczZW4vNZQARPCbYFq2e7Pe8b95493"},
      // Its mint is that of the wrapped SOL mint on 900.
      {"SOL", "SOL", 900, "A8M7dvXLyqWph5C3jDhSX2mDXmeA5F3NZYRcypaibxs2",
       "2SWdHYo96PVUdBsHz2sh4hRnFw83NvQCx5DhMreFtZrn"},
      {"a Sui coin type",
       "0x0000000000000000000000000000000000000000000000000000000000000002::sui::SUI", 101,
       "CtbuE84t97XqZC9w2t1v6VbZhrZrzP94kgs3rNi6aamx",
       "Ff6gB3U4U5jUAiArJAJ4TDmXYS9S2jo5Y7b5nzWPR6tP"},
      {"a Solana mint", "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", 900,
       "7gV9FVSVPW71BQtFJB2a2MLtuBEKyEVLACGTBTJYjmBm",
       "9Y7NjFrEHNFn67yMW65zQq72UTsUBFM1GfYDD1jU3Z8U"},
  };
  return vectors;
}

}  // namespace tidemark::test
