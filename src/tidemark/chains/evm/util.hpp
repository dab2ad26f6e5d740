#pragma once

#include "infra/evm_address.hpp"

namespace tidemark::chains::evm {

// The EIP-55 text is the one key form of the EVM owner map.
using tidemark::to_checksum_address;
using tidemark::to_lower_address;

}  // namespace tidemark::chains::evm
