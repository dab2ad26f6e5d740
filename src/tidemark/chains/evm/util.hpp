#pragma once

#include <string>
#include <string_view>

#include "infra/eth/evm_address.hpp"

namespace tidemark::chains::evm {

// The EIP-55 text is the one key form of the EVM owner map.
using tidemark::to_checksum_address;
using tidemark::to_lower_address;

// The EIP-55 text in a fixed buffer, formed without allocation.
struct ChecksumText {
  char text[42];
  std::string_view view() const { return {text, sizeof text}; }
  std::string str() const { return std::string(view()); }
};

ChecksumText checksum_text(const EvmAddress& address);

}  // namespace tidemark::chains::evm
