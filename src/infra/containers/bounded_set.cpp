/*
 * Stores fixed-size keys in shards, each with its own mutex, key slots, age chain and hash index.
 * One seeded hash serves twice: its top bits choose the shard and its low 32 bits become the tag
 * that places and prefilters index entries. Inserting into a full shard first evicts that shard's
 * oldest key, then reuses the freed slot. The shard's methods take no lock themselves; the set's
 * methods hold the mutex around them.
 */
#include "infra/containers/bounded_set.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

namespace tidemark {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Per-shard slot numbers are 32-bit; kNone marks "no slot".
constexpr std::uint64_t kMaxShardCapacity = kNone - 1;
constexpr std::size_t kMaxShards = 64;
// Below this many entries per shard, more shards only cost memory.
constexpr std::uint64_t kMinEntriesPerShard = 4096;

struct Bucket {
  std::uint32_t tag;   // low 32 bits of the key's hash; also gives the home bucket
  std::uint32_t slot;  // kNone: empty
};

// n is at most 8; a shorter tail leaves the remaining bytes of the word zero.
std::uint64_t load_word(const std::uint8_t* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// Keys are cryptographic hashes or small sequential numbers; a multiply per word and a full
// finaliser spread both. The per-set random seed keeps chosen keys from piling up in one place.
std::uint64_t hash_bytes(std::uint64_t seed, const std::uint8_t* p, std::size_t n) {
  // The length enters the hash. A 67-byte key is then read as eight full words and a 3-byte tail.
  std::uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ull);
  for (std::size_t i = 0; i < n; i += 8) {
    h ^= load_word(p + i, std::min<std::size_t>(8, n - i));
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// One shard: an open-addressing index (linear probing, backward-shift removal) over a slot array
// that holds each key once, with the slots chained oldest to newest.
struct alignas(64) BoundedSet::Shard {
  mutable std::mutex mutex;
  // Fixed by the set's constructor. The counters keep count <= slots_used <= slots_allocated <=
  // cap, and slots_used - count slots sit on the free list.
  std::uint32_t cap = 0;
  std::uint32_t count = 0;
  std::uint32_t slots_allocated = 0;
  std::uint32_t slots_used = 0;  // slots handed out at least once; the rest were never used
  std::uint32_t free_head = kNone;
  std::uint32_t oldest = kNone;
  std::uint32_t newest = kNone;
  std::uint32_t bucket_count = 0;
  std::unique_ptr<std::uint8_t[]> keys;
  std::unique_ptr<std::uint32_t[]> next;  // towards newer; for a free slot, the next free slot
  std::unique_ptr<std::uint32_t[]> prev;  // towards older
  std::unique_ptr<Bucket[]> buckets;

  // Scales the tag to [0, bucket_count) without a division, so the count need not be a power of
  // two: with 16 buckets, tag 0x80000000 gives 8.
  std::uint32_t home(std::uint32_t tag) const {
    return static_cast<std::uint32_t>((std::uint64_t{tag} * bucket_count) >> 32);
  }
  std::uint32_t step(std::uint32_t pos) const { return pos + 1 == bucket_count ? 0 : pos + 1; }

  // The bucket holding `key`, or kNone.
  std::uint32_t find(const std::uint8_t* key, std::size_t ks, std::uint32_t tag) const {
    if (bucket_count == 0) return kNone;
    // The loop ends because reserve_bucket leaves empty buckets in the table. Comparing tags first
    // spares most key comparisons.
    for (std::uint32_t pos = home(tag);; pos = step(pos)) {
      const Bucket& b = buckets[pos];
      if (b.slot == kNone) return kNone;
      if (b.tag == tag && std::memcmp(keys.get() + std::size_t{b.slot} * ks, key, ks) == 0)
        return pos;
    }
  }

  // Does not look for duplicates or grow the table: the caller must know that the key is absent
  // and that a bucket is empty.
  void place(Bucket b) {
    std::uint32_t pos = home(b.tag);
    while (buckets[pos].slot != kNone) pos = step(pos);
    buckets[pos] = b;
  }

  // Closes the gap without tombstones, which keeps every probe run unbroken for find.
  void erase_bucket(std::uint32_t hole) {
    for (std::uint32_t j = step(hole);; j = step(j)) {
      const Bucket b = buckets[j];
      if (b.slot == kNone) break;
      std::uint32_t h = home(b.tag);
      std::uint32_t from_home = (j + bucket_count - h) % bucket_count;
      std::uint32_t from_hole = (j + bucket_count - hole) % bucket_count;
      // An entry may move back only if its home is not past the hole. With 16 buckets and the hole
      // at 5, an entry at 7 with home 4 moves (3 >= 2), but one with home 6 stays (1 < 2), as find
      // would start after the hole and miss it.
      if (from_home >= from_hole) {
        buckets[hole] = b;
        hole = j;
      }
    }
    // The tag may stay stale, since the slot alone says whether a bucket is empty.
    buckets[hole].slot = kNone;
  }

  // Room in the index for one more entry at no more than 3/4 load.
  void reserve_bucket() {
    std::uint64_t need = std::uint64_t{count} + 1;
    if (need * 4 <= std::uint64_t{bucket_count} * 3) return;
    // Enough buckets for a full shard at 3/4 load, so growth stops there: cap 4096 gives 4096 +
    // 1366 + 1 = 5463. Below that the table doubles from 16, which holds 12 entries before the
    // 13th makes it 32.
    std::uint64_t full = std::uint64_t{cap} + (std::uint64_t{cap} + 2) / 3 + 1;
    std::uint64_t grown = std::min(std::max<std::uint64_t>(2 * std::uint64_t{bucket_count}, 16), full);
    grown = std::max(grown, need + (need + 2) / 3 + 1);
    auto old = std::move(buckets);
    std::uint32_t old_count = bucket_count;
    bucket_count = static_cast<std::uint32_t>(grown);
    buckets = std::make_unique_for_overwrite<Bucket[]>(bucket_count);
    // The array comes uninitialised, so each bucket must be marked empty before entries are
    // placed.
    for (std::uint32_t i = 0; i < bucket_count; ++i) buckets[i].slot = kNone;
    // Stored tags are enough to place the entries again; no key is rehashed.
    for (std::uint32_t i = 0; i < old_count; ++i)
      if (old[i].slot != kNone) place(old[i]);
  }

  // Prefers freed slots, then unused ones, and grows the arrays last. The caller must have count <
  // cap: with an empty free list slots_used equals count, so there is still room to grow.
  std::uint32_t take_slot(std::size_t ks) {
    if (free_head != kNone) {
      std::uint32_t s = free_head;
      free_head = next[s];
      return s;
    }
    if (slots_used == slots_allocated) {
      std::uint32_t grown = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(2 * std::uint64_t{slots_allocated}, 16), cap));
      // All three arrays are allocated before any member changes, so a throwing allocation leaves
      // the slot tables as they were.
      auto k = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{grown} * ks);
      auto n = std::make_unique_for_overwrite<std::uint32_t[]>(grown);
      auto p = std::make_unique_for_overwrite<std::uint32_t[]>(grown);
      if (slots_used > 0) {
        std::memcpy(k.get(), keys.get(), std::size_t{slots_used} * ks);
        std::memcpy(n.get(), next.get(), std::size_t{slots_used} * sizeof(std::uint32_t));
        std::memcpy(p.get(), prev.get(), std::size_t{slots_used} * sizeof(std::uint32_t));
      }
      keys = std::move(k);
      next = std::move(n);
      prev = std::move(p);
      slots_allocated = grown;
    }
    return slots_used++;
  }

  // Takes a slot out of the age chain and puts it on the free list. The index is untouched;
  // callers remove the bucket themselves.
  void unlink(std::uint32_t s) {
    if (prev[s] != kNone) next[prev[s]] = next[s]; else oldest = next[s];
    if (next[s] != kNone) prev[next[s]] = prev[s]; else newest = prev[s];
    // Reuses the link for the free list, so it must come after both neighbours have been joined.
    next[s] = free_head;
    free_head = s;
    --count;
  }

  std::size_t memory_bytes(std::size_t ks) const {
    return std::size_t{slots_allocated} * (ks + 2 * sizeof(std::uint32_t)) +
           std::size_t{bucket_count} * sizeof(Bucket);
  }
};

BoundedSet::BoundedSet(std::size_t key_size, std::uint64_t capacity)
    : key_size_(key_size), capacity_(capacity) {
  assert(key_size > 0 && key_size < 256);
  std::random_device rd;
  seed_ = (std::uint64_t{rd()} << 32) ^ rd();
  // Capacity 100000 wants 24 shards, rounded down to 16. The shift is then 60, leaving the top
  // four hash bits, and each shard holds 6250.
  std::uint64_t want = std::clamp<std::uint64_t>(capacity / kMinEntriesPerShard, 1, kMaxShards);
  shard_count_ = std::bit_floor(want);
  shard_shift_ = 64 - std::countr_zero(shard_count_);
  shards_ = std::make_unique<Shard[]>(shard_count_);
  // Exact split, so the shards together hold at most the capacity.
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::uint64_t c = capacity / shard_count_ + (i < capacity % shard_count_ ? 1 : 0);
    // The clamp keeps slot numbers below kNone.
    shards_[i].cap = static_cast<std::uint32_t>(std::min(c, kMaxShardCapacity));
  }
}

// Defined here because destroying the array needs the complete Shard type.
BoundedSet::~BoundedSet() = default;

std::uint64_t BoundedSet::hash(std::span<const std::uint8_t> key) const {
  return hash_bytes(seed_, key.data(), key.size());
}

BoundedSet::Shard& BoundedSet::shard_for(std::uint64_t h) const {
  // With one shard the shift would be 64, which is undefined for a 64-bit value.
  return shards_[shard_count_ == 1 ? 0 : h >> shard_shift_];
}

void BoundedSet::insert(std::span<const std::uint8_t> key) {
  assert(key.size() == key_size_);
  const std::uint64_t h = hash(key);
  const auto tag = static_cast<std::uint32_t>(h);
  Shard& s = shard_for(h);
  std::lock_guard lock(s.mutex);
  if (s.cap == 0 || s.find(key.data(), key_size_, tag) != kNone) return;
  // Eviction is decided per shard, so a key can be dropped while other shards still have room.
  if (s.count == s.cap) {
    std::uint32_t victim = s.oldest;
    const std::uint8_t* vk = s.keys.get() + std::size_t{victim} * key_size_;
    // Slots do not store the tag, so it is computed again from the victim's key to find its
    // bucket.
    auto vtag = static_cast<std::uint32_t>(hash_bytes(seed_, vk, key_size_));
    s.erase_bucket(s.find(vk, key_size_, vtag));
    s.unlink(victim);
  }
  // Comes after the eviction, so that count + 1 is at most cap.
  s.reserve_bucket();
  std::uint32_t slot = s.take_slot(key_size_);
  std::memcpy(s.keys.get() + std::size_t{slot} * key_size_, key.data(), key_size_);
  s.prev[slot] = s.newest;
  s.next[slot] = kNone;
  if (s.newest != kNone) s.next[s.newest] = slot; else s.oldest = slot;
  s.newest = slot;
  ++s.count;
  s.place(Bucket{tag, slot});
}

bool BoundedSet::contains(std::span<const std::uint8_t> key) const {
  assert(key.size() == key_size_);
  const std::uint64_t h = hash(key);
  Shard& s = shard_for(h);
  std::lock_guard lock(s.mutex);
  return s.find(key.data(), key_size_, static_cast<std::uint32_t>(h)) != kNone;
}

void BoundedSet::remove(std::span<const std::uint8_t> key) {
  assert(key.size() == key_size_);
  const std::uint64_t h = hash(key);
  Shard& s = shard_for(h);
  std::lock_guard lock(s.mutex);
  std::uint32_t pos = s.find(key.data(), key_size_, static_cast<std::uint32_t>(h));
  if (pos == kNone) return;
  // Read before erase_bucket, which may move another entry into this bucket.
  std::uint32_t slot = s.buckets[pos].slot;
  s.erase_bucket(pos);
  s.unlink(slot);
}

std::uint64_t BoundedSet::size() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    n += shards_[i].count;
  }
  return n;
}

// Counts allocated room, used or not: a slot with a 67-byte key takes 75 bytes, a bucket 8.
std::size_t BoundedSet::memory_bytes() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    n += shards_[i].memory_bytes(key_size_);
  }
  return n;
}

}  // namespace tidemark
