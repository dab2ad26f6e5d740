/*
 * Extracts typed values from raw account records by copying bytes at fixed offsets, so the results
 * do not depend on the record staying alive.
 */
#include "ledger/minter_records.hpp"

#include <algorithm>

namespace quorvia {

std::string strip_nuls(std::span<const std::uint8_t> field) {
  std::string out;
  out.reserve(field.size());
  for (auto b : field) {
    if (b != 0) out.push_back(static_cast<char>(b));
  }
  return out;
}

AlignedU256 WhitelistedDepositMint::minimum_deposit_field() const {
  AlignedU256 v;
  // Takes bytes 136 to 167 of the record, still little-endian.
  std::copy_n(data.begin() + kMinimumOffset, v.bytes.size(), v.bytes.begin());
  return v;
}

Pubkey UnifiedMintMap::ledger_mint() const {
  std::array<std::uint8_t, 32> k;
  std::copy_n(data.begin() + kLedgerMintOffset, k.size(), k.begin());
  return Pubkey(k);
}

}  // namespace quorvia
