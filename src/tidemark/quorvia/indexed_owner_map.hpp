#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "infra/containers/sharded_map.hpp"
#include "ledger/pubkey.hpp"

namespace tidemark {

// Deposit address text -> owner, with a second index by the address bytes that always holds the
// same entries as the texts in the address's canonical form. The chain readers test every
// address of a block or page, and by bytes that needs no text (nor its hashing); the text is
// formed only for owned ones.
//
// `Form::address_of(text)` gives the address of a text in canonical form only, and
// `Form::text_of(address)` that form. A text key in another form has no byte entry, so a byte
// lookup finds exactly what a lookup by the address's canonical text finds. Writers of one
// address are serialized so that the two indexes cannot end up apart; readers take no extra lock.
template <class Address, class AddressHash, class Form>
class IndexedOwnerMap {
 public:
  using Owner = ::quorvia::Pubkey;

  std::optional<Owner> get(std::string_view text) const { return by_text_.get(text); }
  bool contains(std::string_view text) const { return by_text_.contains(text); }
  std::optional<Owner> get(const Address& address) const { return by_bytes_.get(address); }
  bool contains(const Address& address) const { return by_bytes_.contains(address); }

  void insert_or_assign(std::string text, Owner owner) {
    auto address = Form::address_of(text);
    if (!address) {
      by_text_.insert_or_assign(std::move(text), owner);
      return;
    }
    std::lock_guard lock(writer_lock(*address));
    by_text_.insert_or_assign(std::move(text), owner);
    by_bytes_.insert_or_assign(*address, owner);
  }

  // Inserts under the address's canonical text.
  void insert_or_assign(const Address& address, Owner owner) {
    std::string text = Form::text_of(address);
    std::lock_guard lock(writer_lock(address));
    by_text_.insert_or_assign(std::move(text), owner);
    by_bytes_.insert_or_assign(address, owner);
  }

  bool erase(std::string_view text) {
    auto address = Form::address_of(text);
    if (!address) return by_text_.erase(text);
    std::lock_guard lock(writer_lock(*address));
    by_bytes_.erase(*address);
    return by_text_.erase(text);
  }

  std::size_t size() const { return by_text_.size(); }
  // Whether every text key is in canonical form: each byte entry has exactly one canonical text
  // entry, so the counts match only then (or while a writer is between the two indexes, which
  // only makes the answer false).
  bool texts_all_canonical() const { return by_text_.size() == by_bytes_.size(); }

  // Traversal by text key, as ShardedMap's.
  template <class F>
  void for_each(F&& f) const {
    by_text_.for_each(f);
  }
  static constexpr std::size_t shard_count() { return TextMap::shard_count(); }
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    by_text_.for_each_in_shard(shard, f);
  }

 private:
  using TextMap = ShardedMap<std::string, Owner, TextHash>;

  std::mutex& writer_lock(const Address& address) {
    return writer_locks_[AddressHash{}(address) % writer_locks_.size()];
  }

  TextMap by_text_;
  // Flat: the readers' lookups by bytes are the hot ones, and an entry is only 52 bytes or so.
  ShardedMap<Address, Owner, AddressHash, std::equal_to<>, 64, boost::unordered_flat_map> by_bytes_;
  std::array<std::mutex, 64> writer_locks_;
};

}  // namespace tidemark
