/*
 * Writes 20-byte addresses as hex text; the mixed-case form starts from the lower-case one and
 * changes only letter case.
 */
#include "infra/eth/evm_address.hpp"

#include "infra/codec/codec.hpp"
#include "infra/codec/digest.hpp"

namespace tidemark {

std::string to_lower_address(const EvmAddress& address) { return "0x" + codec::hex_encode(address); }

std::string to_checksum_address(const EvmAddress& address) {
  std::string out = to_lower_address(address);
  auto hash = digest::keccak256(codec::as_bytes(std::string_view(out).substr(2)));
  for (std::size_t i = 0; i < 40; ++i) {
    char& c = out[i + 2];
    // Digit 0 takes the high nibble of hash[0], digit 1 its low nibble.
    int nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    if (c >= 'a' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tidemark
