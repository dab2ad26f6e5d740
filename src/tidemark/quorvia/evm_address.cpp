/*
 * Turns address text into its 20 bytes, checking the digit count before anything is decoded.
 */
#include "tidemark/quorvia/evm_address.hpp"

#include <fmt/format.h>

#include "infra/codec/codec.hpp"

namespace tidemark::quorvia {

Result<EvmAddress> parse_evm_address(std::string_view text) {
  std::string_view digits = text;
  // Only a lower-case "0x" is cut, so 40 digits behind "0X" count as 42 and are refused.
  if (digits.size() >= 2 && digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() != 40) {
    return fail(fmt::format("Invalid EVM address length: expected 40 hex chars, got {}",
                            digits.size()));
  }
  EvmAddress out;
  if (auto r = codec::hex_decode_into(digits, out); !r) {
    return fail(fmt::format("Failed to decode EVM address '{}': {}", text, r.error()));
  }
  return out;
}

}  // namespace tidemark::quorvia
