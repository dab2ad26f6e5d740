#pragma once

// Minter-program records as the account cache holds them, for the extraction tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/minter_records.hpp"
#include "tidemark/chains/minter_lookup.hpp"

namespace tidemark::chains::testing {

inline void add_whitelisted(WhitelistMap& whitelist, const std::string& origin,
                            std::uint64_t minimum) {
  whitelist.insert_or_assign(origin, test::whitelisted_mint(origin, minimum));
}

// A unified-mint record for `token`, at its record address (pinned by known answers in the
// derivation tests).
inline void add_unified(UnifiedMintMaps& unified, const std::string& token, std::uint32_t chain,
                        const ::quorvia::Pubkey& ledger_mint, const std::string& origin) {
  ::quorvia::UnifiedMintMap r;
  r.data[0] = ::quorvia::UnifiedMintMap::kAccountType;
  std::memcpy(r.data.data() + ::quorvia::UnifiedMintMap::kLedgerMintOffset,
              ledger_mint.bytes().data(), 32);
  std::memcpy(r.data.data() + ::quorvia::UnifiedMintMap::kOriginOffset, origin.data(),
              std::min<std::size_t>(origin.size(), 128));
  unified.insert_or_assign(unified_mint_record_address(token, chain), r);
}

}  // namespace tidemark::chains::testing
