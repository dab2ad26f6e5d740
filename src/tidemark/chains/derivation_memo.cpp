/*
 * Looks up a token's ledger mint through one function-static memo that all callers share.
 */
#include "tidemark/chains/derivation_memo.hpp"

#include <optional>

#include "ledger/mint.hpp"

namespace tidemark::chains {

Result<quorvia::Pubkey> ledger_mint_of(std::string_view token, std::uint32_t chain_id) {
  static DerivationMemo<std::optional<quorvia::Pubkey>> memo;
  auto mint = memo.get(token, chain_id, [&]() -> std::optional<quorvia::Pubkey> {
    auto r = quorvia::get_quorvia_mint(token, chain_id);
    // Failures are memoized too: the same token and chain fail again without a new derivation
    // until the memo is cleared.
    if (!r) return std::nullopt;
    return *r;
  });
  if (!mint) return fail("no ledger mint for " + std::string(token));
  return *mint;
}

}  // namespace tidemark::chains
