#pragma once

// What a Sui page still owes when the owners of its misses could not be loaded: per transaction
// its digest and its gains to those addresses (a positive balance change in a whitelisted coin
// type, above its minimum), the token being the canonical coin type text. Nothing else of the
// transactions is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sui/types.hpp"
#include "tidemark/chains/owed_misses.hpp"
#include "tidemark/quorvia/pass_owners.hpp"
#include "tidemark/quorvia/sui_owner_map.hpp"

namespace tidemark::chains::sui {

struct OwedPage : OwedGains<tidemark::sui::TransactionDigest, tidemark::sui::SuiAddress,
                            tidemark::sui::Int128> {
  // Where the feed stood before the page: the stored cursor stays there while the page owes.
  struct Mark {
    std::uint64_t page = 0;  // in the run's order
    std::uint64_t height = 0;
    std::optional<tidemark::sui::TransactionDigest> cursor;
    friend bool operator<(const Mark& a, const Mark& b) { return a.page < b.page; }
  };
  using Address = tidemark::sui::SuiAddress;
  using AddressHash = SuiAddressHash;
  using Owners = SuiPassOwners;
  static constexpr std::string_view kNoun = "transaction";

  Mark at;

  explicit OwedPage(Mark m) : at(std::move(m)) {}
  const Mark& mark() const { return at; }
  std::size_t counted_bytes() const { return sizeof(*this) + heap_bytes(); }
  // In the order owed: by page, then as the page had them.
  void names(NameList& out) const {
    for (const auto& tx : txs) out.add(tidemark::sui::digest_text(tx.id), at.page);
  }
};

using OwedPages = OwedMisses<OwedPage>;

}  // namespace tidemark::chains::sui
