#pragma once

// The owners a reader's pass (a block, a page, an owed round) decides from. The account cache's
// maps change under a pass: the refresh makes them equal to the Redis sets every 500 ms, erasing
// owners that a load found under their own key only, and other loads add to them. So a pass looks
// each of its candidate addresses up once, in the map or in Redis, and keeps the verdict: an
// address known for one balance or transfer of the pass is known, with the same owner, for all of
// them.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/error.hpp"
#include "infra/eth/evm_address.hpp"
#include "infra/sui/types.hpp"
#include "ledger/pubkey.hpp"
#include "tidemark/quorvia/evm_owner_map.hpp"
#include "tidemark/quorvia/sui_owner_map.hpp"

namespace tidemark {

// The owners one pass found; every other address is a miss for it.
template <class Key, class Hash>
class PassOwners {
 public:
  using Owner = ::quorvia::Pubkey;

  std::optional<Owner> get(const Key& key) const {
    auto it = owners_.find(key);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const Key& key) const { return owners_.contains(key); }
  void add(const Key& key, const Owner& owner) { owners_.insert_or_assign(key, owner); }
  // Those of another lookup of the same pass (an owed round's next MGET).
  void merge(PassOwners&& other) {
    if (owners_.empty()) {
      owners_ = std::move(other.owners_);
      return;
    }
    for (const auto& [key, owner] : other.owners_) owners_.insert_or_assign(key, owner);
  }

 private:
  boost::unordered_flat_map<Key, Owner, Hash> owners_;
};

// What an extraction asks of an address's owner: a pass's own verdicts, or (in tests and
// benchmarks) a map as it stands. A light reference: the source must outlive it.
template <class Key>
class OwnerLookup {
 public:
  using Owner = ::quorvia::Pubkey;

  // Anything with `std::optional<Owner> get(const Key&) const`.
  template <class Source>
    requires(!std::is_same_v<std::remove_cvref_t<Source>, OwnerLookup>)
  OwnerLookup(const Source& source)  // NOLINT(google-explicit-constructor): a view of either
      : source_(&source), get_([](const void* s, const Key& key) -> std::optional<Owner> {
          return static_cast<const Source*>(s)->get(key);
        }) {}

  std::optional<Owner> get(const Key& key) const { return get_(source_, key); }
  bool contains(const Key& key) const { return get(key).has_value(); }

 private:
  const void* source_;
  std::optional<Owner> (*get_)(const void*, const Key&);
};

// A pass's lookups in a shared map of the candidates `for_each(f)` hands to `f`: the owners found
// are added to `owners`. With `missing`, the candidates the map lacks are added to it, each once
// (repeats skipped when `may_repeat`); without, nothing is kept of them, as a pass that does not
// ask Redis needs no list, and while Redis fails every pass is one. `size_hint`: about how many
// candidates come.
template <class Map, class Key, class Hash, class ForEach>
void find_owners(const Map& map, ForEach for_each, PassOwners<Key, Hash>& owners,
                 std::type_identity_t<std::vector<Key>>* missing, bool may_repeat,
                 std::size_t size_hint = 0) {
  if (!missing) {
    for_each([&](const Key& c) {
      if (owners.contains(c)) return;
      if (auto owner = map.get(c)) owners.add(c, *owner);
    });
    return;
  }
  boost::unordered_flat_set<Key, Hash> seen;
  if (may_repeat) seen.reserve(size_hint);
  for_each([&](const Key& c) {
    if (may_repeat && !seen.insert(c).second) return;
    if (auto owner = map.get(c)) {
      owners.add(c, *owner);
    } else {
      missing->push_back(c);
    }
  });
}

// The same for a list of candidates; the misses are returned.
template <class Map, class Key, class Hash>
std::vector<Key> find_owners(const Map& map, const std::vector<Key>& candidates,
                             PassOwners<Key, Hash>& owners, bool may_repeat) {
  std::vector<Key> missing;
  find_owners(
      map, [&](const auto& f) { std::ranges::for_each(candidates, f); }, owners, &missing,
      may_repeat, candidates.size());
  return missing;
}

using SvmPassOwners = PassOwners<::quorvia::Pubkey, std::hash<::quorvia::Pubkey>>;
using EvmPassOwners = PassOwners<EvmAddress, EvmAddressHash>;
using SuiPassOwners = PassOwners<sui::SuiAddress, SuiAddressHash>;

// A pass's owner lookups: what it found, and whether Redis answered for the misses (a success
// when none was asked).
template <class Owners>
struct PassLookup {
  Owners owners;
  Result<void> loaded;
};

}  // namespace tidemark
