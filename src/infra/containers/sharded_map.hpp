#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tidemark {

// Transparent hashing so text-keyed maps can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A hash map for many concurrent readers and writers: the keys are spread over shards, each with
// its own reader-writer lock held for one operation only. Traversal locks one shard at a time, so
// it may run beside inserts and removals and sees no snapshot across shards. `Table` is the
// shard's map: std::unordered_map or one of its likes (an open-addressing one saves a pointer
// chase per lookup where entries are small).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>,
          std::size_t Shards = 64, template <class...> class Table = std::unordered_map>
class ShardedMap {
 public:
  template <class Q>
  std::optional<V> get(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // Calls f(const V&) under the shard's read lock when the key is present; returns whether it was.
  template <class Q, class F>
  bool visit(const Q& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  void insert_or_assign(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  template <class Q>
  bool erase(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Sum of the shards' sizes, each read under its own lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  // f(const K&, const V&) for every entry, one shard's read lock at a time.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < Shards; ++i) for_each_in_shard(i, f);
  }

  // The same for one shard, so that shards can be traversed in parallel.
  static constexpr std::size_t shard_count() { return Shards; }
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    const Shard& s = shards_[shard];
    std::shared_lock lock(s.mutex);
    for (const auto& [k, v] : s.map) f(k, v);
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Table<K, V, Hash, Eq> map;
  };

  template <class Q>
  static std::size_t index(const Q& key) {
    // Mix the hash so that keys whose hashes share low bits still spread over the shards.
    std::size_t h = Hash{}(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h % Shards;
  }
  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[index(key)];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[index(key)];
  }

  std::array<Shard, Shards> shards_;
};

}  // namespace tidemark
