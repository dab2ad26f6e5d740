#pragma once

#include <array>
#include <cstdint>

#include "infra/codec/u256.hpp"

namespace quorvia {

// A 256-bit amount field of ledger records, little-endian.
struct AlignedU256 {
  std::array<std::uint8_t, 32> bytes{};

  tidemark::U256 to_u256() const {
    tidemark::U256 v = 0;
    for (int i = 31; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
    return v;
  }
};

}  // namespace quorvia
