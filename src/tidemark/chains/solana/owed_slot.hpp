#pragma once

// What a Solana block still owes when the owners of its misses could not be loaded: per
// transaction its signature and its gains to those addresses (a lamport or token balance that
// rose, of a whitelisted token, above its minimum), the token being wrapped SOL or the mint.
// Nothing else of the block is kept.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/solana/transaction_status.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/chains/owed_misses.hpp"
#include "tidemark/quorvia/pass_owners.hpp"

namespace tidemark::chains::solana {

struct OwedSlot : OwedGains<::tidemark::solana::Signature, ::quorvia::Pubkey, std::uint64_t> {
  using Mark = std::uint64_t;  // the slot
  using Address = ::quorvia::Pubkey;
  using AddressHash = std::hash<::quorvia::Pubkey>;
  using Owners = SvmPassOwners;
  static constexpr std::string_view kNoun = "slot";

  std::uint64_t slot = 0;

  explicit OwedSlot(std::uint64_t s) : slot(s) {}
  Mark mark() const { return slot; }
  std::size_t counted_bytes() const { return sizeof(*this) + heap_bytes(); }
  void names(NameList& out) const { out.add(std::to_string(slot), slot); }
};

using OwedSlots = OwedMisses<OwedSlot>;

}  // namespace tidemark::chains::solana
