#pragma once

#include <cstdint>
#include <string_view>

#include "infra/error.hpp"
#include "ledger/pubkey.hpp"

namespace quorvia {

// The ledger mint that stands for `token` of chain `chain_id`: the program-derived address of
// "mint", the chain number and SHA-256 of the token text under the minter program. USDC of every
// chain maps to the Solana USDC mint, and "SOL" to wrapped SOL. Fails only for a Base or Arbitrum
// token that is not an EVM address.
tidemark::Result<Pubkey> get_quorvia_mint(std::string_view token, std::uint32_t chain_id);

}  // namespace quorvia
