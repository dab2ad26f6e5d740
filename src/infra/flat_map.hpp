#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tidemark {

// An open-addressed hash map for small, trivially copyable keys and values (addresses, keys),
// with linear probing over a byte of hash tag per slot. The chain readers look up every address
// of a block, and almost all of them are absent: a miss here reads a few bytes of one cache line,
// where a node-based map follows two or three pointers. Erasing shifts the following entries
// back, so there are no tombstones and probe runs stay as short as the load allows.
//
// Only what its users need: find, insert, insert_or_assign, erase at an iterator, size,
// reserve, iteration. Inserting or erasing invalidates iterators.
template <class K, class V, class Hash, class Eq>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;

  class const_iterator {
   public:
    const value_type& operator*() const { return map_->slots_[i_]; }
    const value_type* operator->() const { return &map_->slots_[i_]; }
    const_iterator& operator++() {
      i_ = map_->next_full(i_ + 1);
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class FlatMap;
    const_iterator(const FlatMap* map, std::size_t i) : map_(map), i_(i) {}
    const FlatMap* map_;
    std::size_t i_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return {this, next_full(0)}; }
  const_iterator end() const { return {this, capacity()}; }
  std::size_t size() const { return size_; }

  template <class Q>
  const_iterator find(const Q& key) const {
    if (size_ == 0) return end();
    const std::uint64_t h = mix(Hash{}(key));
    const std::uint8_t tag = tag_of(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const std::uint8_t c = ctrl_[i];
      if (c == kEmpty) return end();
      if (c == tag && Eq{}(slots_[i].first, key)) return {this, i};
    }
  }

  void insert_or_assign(K key, V value) {
    if (auto [slot, inserted] = place(std::move(key), V(value)); !inserted) slot->second = value;
  }

  // Inserts when the key is absent; returns whether it did.
  bool insert(K key, V value) { return place(std::move(key), std::move(value)).second; }

  // Room for n entries without growing.
  void reserve(std::size_t n) {
    while (n * 4 > capacity() * 3) grow();
  }

  void erase(const_iterator it) {
    std::size_t hole = it.i_;
    // Backward shift: move each later entry of the run into the hole when its home slot does not
    // lie between the hole and its own position (cyclically).
    for (std::size_t i = (hole + 1) & mask_; ctrl_[i] != kEmpty; i = (i + 1) & mask_) {
      const std::size_t h = home(mix(Hash{}(slots_[i].first)));
      if (((i - h) & mask_) >= ((i - hole) & mask_)) {
        ctrl_[hole] = ctrl_[i];
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    ctrl_[hole] = kEmpty;
    --size_;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;

  static std::uint64_t mix(std::uint64_t h) {
    // Different from ShardedMap's own mix: within one shard its bits are already alike.
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    return h;
  }
  static std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(h | 0x80); }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }
  std::size_t capacity() const { return ctrl_.size(); }

  std::pair<value_type*, bool> place(K&& key, V&& value) {
    if ((size_ + 1) * 4 > capacity() * 3) grow();
    const std::uint64_t h = mix(Hash{}(key));
    const std::uint8_t tag = tag_of(h);
    for (std::size_t i = home(h);; i = (i + 1) & mask_) {
      const std::uint8_t c = ctrl_[i];
      if (c == kEmpty) {
        ctrl_[i] = tag;
        slots_[i] = value_type(std::move(key), std::move(value));
        ++size_;
        return {&slots_[i], true};
      }
      if (c == tag && Eq{}(slots_[i].first, key)) return {&slots_[i], false};
    }
  }

  std::size_t next_full(std::size_t i) const {
    while (i < capacity() && ctrl_[i] == kEmpty) ++i;
    return i;
  }

  void grow() {
    const std::size_t cap = capacity() == 0 ? 16 : capacity() * 2;
    std::vector<std::uint8_t> ctrl(cap, kEmpty);
    std::vector<value_type> slots(cap);
    ctrl.swap(ctrl_);
    slots.swap(slots_);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    size_ = 0;
    for (std::size_t i = 0; i < ctrl.size(); ++i)
      if (ctrl[i] != kEmpty) place(std::move(slots[i].first), std::move(slots[i].second));
  }

  std::vector<std::uint8_t> ctrl_;
  std::vector<value_type> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace tidemark
