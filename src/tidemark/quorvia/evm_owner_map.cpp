#include "tidemark/quorvia/evm_owner_map.hpp"

#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark {

namespace {

// The address of a text that is exactly its EIP-55 form.
std::optional<EvmAddress> eip55_address(std::string_view text) {
  if (text.size() != 42 || !text.starts_with("0x")) return std::nullopt;
  auto bytes = quorvia::parse_evm_address(text);
  if (!bytes || to_checksum_address(*bytes) != text) return std::nullopt;
  return *bytes;
}

}  // namespace

void EvmOwnerMap::insert_or_assign(std::string text, Owner owner) {
  auto address = eip55_address(text);
  if (!address) {
    by_text_.insert_or_assign(std::move(text), owner);
    return;
  }
  std::lock_guard lock(writer_lock(*address));
  by_text_.insert_or_assign(std::move(text), owner);
  by_bytes_.insert_or_assign(*address, owner);
}

void EvmOwnerMap::insert_or_assign(const EvmAddress& address, Owner owner) {
  std::string text = to_checksum_address(address);
  std::lock_guard lock(writer_lock(address));
  by_text_.insert_or_assign(std::move(text), owner);
  by_bytes_.insert_or_assign(address, owner);
}

bool EvmOwnerMap::erase(std::string_view text) {
  auto address = eip55_address(text);
  if (!address) return by_text_.erase(text);
  std::lock_guard lock(writer_lock(*address));
  by_bytes_.erase(*address);
  return by_text_.erase(text);
}

}  // namespace tidemark
