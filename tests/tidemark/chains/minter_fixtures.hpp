#pragma once

// Minter-program records as the account cache holds them, for the extraction tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "infra/codec.hpp"
#include "infra/digest.hpp"
#include "ledger/minter_program.hpp"
#include "tidemark/chains/minter_lookup.hpp"

namespace tidemark::chains::testing {

inline void add_whitelisted(WhitelistMap& whitelist, const std::string& origin,
                            std::uint64_t minimum) {
  ::quorvia::WhitelistedDepositMint m;
  m.data[0] = ::quorvia::WhitelistedDepositMint::kAccountType;
  std::memcpy(m.data.data() + ::quorvia::WhitelistedDepositMint::kOriginOffset, origin.data(),
              std::min<std::size_t>(origin.size(), 128));
  for (int i = 0; i < 8; ++i)
    m.data[::quorvia::WhitelistedDepositMint::kMinimumOffset + i] =
        static_cast<std::uint8_t>(minimum >> (8 * i));
  whitelist.insert_or_assign(origin, m);
}

// A unified-mint record for `token`, at the address derived here from its seeds.
inline void add_unified(UnifiedMintMaps& unified, const std::string& token, std::uint32_t chain,
                        const ::quorvia::Pubkey& ledger_mint, const std::string& origin) {
  ::quorvia::UnifiedMintMap r;
  r.data[0] = ::quorvia::UnifiedMintMap::kAccountType;
  std::memcpy(r.data.data() + ::quorvia::UnifiedMintMap::kLedgerMintOffset,
              ledger_mint.bytes().data(), 32);
  std::memcpy(r.data.data() + ::quorvia::UnifiedMintMap::kOriginOffset, origin.data(),
              std::min<std::size_t>(origin.size(), 128));
  auto digest = digest::sha256(codec::as_bytes(token));
  std::uint8_t le[4];
  std::memcpy(le, &chain, 4);  // little-endian machine
  const ::quorvia::Seed seeds[] = {codec::as_bytes("unified"), ::quorvia::Seed(le, 4),
                                   ::quorvia::Seed(digest)};
  auto address = ::quorvia::Pubkey::find_program_address(seeds, ::quorvia::MINTER_PROGRAM_ID);
  unified.insert_or_assign(address->first.to_string(), r);
}

}  // namespace tidemark::chains::testing
