#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "infra/eth/evm_address.hpp"
#include "tidemark/quorvia/indexed_owner_map.hpp"

namespace tidemark {

struct EvmAddressHash {
  std::size_t operator()(const EvmAddress& a) const noexcept {
    std::uint64_t x, y;
    std::uint32_t z;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 8, 8);
    std::memcpy(&z, a.data() + 16, 4);
    return (x ^ std::rotl(y, 29) ^ z) * 0x9e3779b97f4a7c15ULL;
  }
};

// The EIP-55 text is the canonical form of an EVM address.
struct Eip55Form {
  static std::optional<EvmAddress> address_of(std::string_view text);
  static std::string text_of(const EvmAddress& address) { return to_checksum_address(address); }
};

// EVM deposit address in its EIP-55 text -> owner, also found by the 20 address bytes (a
// Keccak-256 each saved).
using EvmOwnerMap = IndexedOwnerMap<EvmAddress, EvmAddressHash, Eip55Form>;

}  // namespace tidemark
