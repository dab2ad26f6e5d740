#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "infra/sui/types.hpp"
#include "tidemark/quorvia/indexed_owner_map.hpp"

namespace tidemark {

struct SuiAddressHash {
  std::size_t operator()(const sui::SuiAddress& a) const noexcept {
    // Addresses are hashes already.
    std::uint64_t x, y;
    std::memcpy(&x, a.bytes.data(), 8);
    std::memcpy(&y, a.bytes.data() + 24, 8);
    return x ^ y;
  }
};

// "0x" and 64 lower-case hex digits, as the deposit addresses stand in Redis, is the canonical
// form of a Sui address.
struct SuiTextForm {
  static std::optional<sui::SuiAddress> address_of(std::string_view text);
  static std::string text_of(const sui::SuiAddress& address) {
    return sui::address_text(address).str();
  }
};

// Sui deposit address text -> owner, also found by the 32 address bytes.
using SuiOwnerMap = IndexedOwnerMap<sui::SuiAddress, SuiAddressHash, SuiTextForm>;

}  // namespace tidemark
