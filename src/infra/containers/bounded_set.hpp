#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tidemark {

// A concurrent set of fixed-size byte keys that never holds more than its capacity.
//
// When full, recording a new key drops the key that was recorded earliest (first in, first out).
// Nothing ranks entries by use: asking is a plain lookup that changes nothing, and recording a key
// that is already present keeps its place. A removed key frees its room for the next new key.
//
// Every operation takes a short per-shard lock around the table work only; none waits for I/O,
// so callers on asynchronous workers call them inline. Room is allocated as keys arrive, up to
// about 87 bytes per entry for a 67-byte key at full capacity.
class BoundedSet {
 public:
  // `key_size` bytes per key (1 to 255); `capacity` entries at most (0 keeps nothing).
  BoundedSet(std::size_t key_size, std::uint64_t capacity);
  ~BoundedSet();
  BoundedSet(const BoundedSet&) = delete;
  BoundedSet& operator=(const BoundedSet&) = delete;

  // Each key must be exactly key_size() bytes long.
  void insert(std::span<const std::uint8_t> key);
  bool contains(std::span<const std::uint8_t> key) const;
  // Removing an absent key does nothing.
  void remove(std::span<const std::uint8_t> key);

  std::size_t key_size() const { return key_size_; }
  std::uint64_t capacity() const { return capacity_; }
  // Entries held now (a moment's sum over the shards).
  std::uint64_t size() const;
  // Bytes of the tables allocated now, the set object itself excluded.
  std::size_t memory_bytes() const;

 private:
  struct Shard;

  Shard& shard_for(std::uint64_t hash) const;
  std::uint64_t hash(std::span<const std::uint8_t> key) const;

  std::size_t key_size_;
  std::uint64_t capacity_;
  std::uint64_t seed_;
  unsigned shard_shift_;  // hash >> shard_shift_ picks the shard
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace tidemark
