#pragma once

// What the extractions of every chain read of the minter program's records: the unified-mint
// record of a token, its whitelist entry, and the two program-address derivations of a token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/codec/u256.hpp"
#include "infra/containers/sharded_map.hpp"
#include "infra/error.hpp"
#include "ledger/minter_records.hpp"
#include "ledger/pubkey.hpp"

namespace tidemark::chains {

// The account cache's maps, as the extractions read them.
using WhitelistMap = ShardedMap<std::string, quorvia::WhitelistedDepositMint, TextHash>;
using UnifiedMintMaps = ShardedMap<std::string, quorvia::UnifiedMintMap, TextHash>;

// Base58 text of the unified-mint record address of `token` on `chain_id`: the program-derived
// address of "unified", the chain number (32-bit little-endian) and SHA-256 of the token text.
std::string unified_mint_record_address(std::string_view token, std::uint32_t chain_id);

// The same, and get_quorvia_mint, remembered per token and chain: each is a program-address
// search of tens of microseconds, and the same tokens come back block after block.
std::string record_address_of(std::string_view token, std::uint32_t chain_id);
Result<quorvia::Pubkey> ledger_mint_of(std::string_view token, std::uint32_t chain_id);

// What a unified-mint record says of a token.
struct UnifiedInfo {
  quorvia::Pubkey ledger_mint;
  std::string origin;  // the record's origin bytes with every NUL removed
};

// Unusable: the record's origin bytes are not UTF-8.
enum class UnifiedLookup { Absent, Found, Unusable };

UnifiedLookup lookup_unified(const UnifiedMintMaps& maps, const std::string& record_address,
                             UnifiedInfo& out);

// The minimum deposit of a whitelisted origin token; nothing when it is not whitelisted.
std::optional<U256> minimum_of(const WhitelistMap& whitelist, std::string_view origin);

}  // namespace tidemark::chains
