/*
 * Accepts an address text only if encoding its parsed bytes again reproduces it.
 */
#include "tidemark/quorvia/evm_owner_map.hpp"

#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark {

std::optional<EvmAddress> Eip55Form::address_of(std::string_view text) {
  // The parser alone would also take 40 bare digits.
  if (text.size() != 42 || !text.starts_with("0x")) return std::nullopt;
  auto bytes = quorvia::parse_evm_address(text);
  if (!bytes || to_checksum_address(*bytes) != text) return std::nullopt;
  return *bytes;
}

}  // namespace tidemark
