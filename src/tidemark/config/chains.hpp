#pragma once

#include <string>
#include <unordered_map>

#include "infra/error.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/config/verifier_config.hpp"

namespace tidemark::config {

// Chain type text -> its configured chain; one entry per type, the later entry winning. Iteration
// order is unspecified.
using ChainMap = std::unordered_map<std::string, chains::ChainConfig>;

// Parses `chain_configs`. Malformed entries and unknown types are logged and skipped. A "solana"
// entry whose program key does not parse is an error "Invalid program ID: <key>" (its cause the
// key's parse error): start-up ends on it.
Result<ChainMap> get_chains(const VerifierConfig& config);

}  // namespace tidemark::config
