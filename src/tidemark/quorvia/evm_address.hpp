#pragma once

#include <string_view>

#include "infra/error.hpp"
#include "infra/eth/evm_address.hpp"

namespace tidemark::quorvia {

// Reads an optional "0x" and 40 hex digits of either case into the 20 address bytes.
Result<EvmAddress> parse_evm_address(std::string_view text);

}  // namespace tidemark::quorvia
