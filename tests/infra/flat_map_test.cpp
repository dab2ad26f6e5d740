#include "infra/flat_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>

namespace tidemark {
namespace {

using Key = std::array<std::uint8_t, 8>;

// A weak hash on purpose: many keys share a home slot, so probe runs are long and erasing in
// the middle of a run (the backward shift) is exercised on every step.
struct CollidingHash {
  std::size_t operator()(const Key& k) const { return k[0] % 8; }
};

Key key_of(std::uint32_t n) {
  Key k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return k;
}

struct SpreadHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t v;
    __builtin_memcpy(&v, k.data(), sizeof v);
    return v * 0x9e3779b97f4a7c15ULL;
  }
};

// Random inserts, overwrites and erases checked against std::map: a lost or duplicated entry
// after a backward shift, or a probe that stops early, shows as a difference.
template <class Hash>
void agrees_with_ordered_map(std::uint32_t distinct_keys) {
  std::mt19937 rng(distinct_keys);
  FlatMap<Key, std::uint32_t, Hash, std::equal_to<>> flat;
  std::map<Key, std::uint32_t> model;
  for (int step = 0; step < 20000; ++step) {
    const Key k = key_of(rng() % distinct_keys);
    if (rng() % 3 != 0) {
      const auto v = static_cast<std::uint32_t>(rng());
      flat.insert_or_assign(k, v);
      model[k] = v;
    } else {
      if (auto it = flat.find(k); it != flat.end()) flat.erase(it);
      model.erase(k);
    }
    if (step % 500 != 0 && step != 19999) continue;
    ASSERT_EQ(flat.size(), model.size());
    std::size_t seen = 0;
    for (const auto& [key, value] : flat) {
      ++seen;
      auto m = model.find(key);
      ASSERT_NE(m, model.end());
      EXPECT_EQ(value, m->second);
    }
    EXPECT_EQ(seen, model.size());
    for (const auto& [key, value] : model) {
      auto it = flat.find(key);
      ASSERT_NE(it, flat.end());
      EXPECT_EQ(it->second, value);
    }
  }
}

TEST(FlatMap, AgreesWithAnOrderedMapUnderRandomInsertsAndErases) {
  agrees_with_ordered_map<SpreadHash>(3000);
  agrees_with_ordered_map<CollidingHash>(300);
}

}  // namespace
}  // namespace tidemark
