#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ledger/pubkey.hpp"

namespace tidemark::chains {

// One configured chain, from one "type;rpc;ws;program;settings" entry.
struct ChainConfig {
  std::string rpc_url;         // HTTP JSON-RPC endpoint (EVM, Sui) or Geyser gRPC endpoint (Solana)
  std::string ws_url;          // WebSocket endpoint
  quorvia::Pubkey program_id;  // parsed for Solana; a placeholder key for the other chains
  std::map<std::string, std::string> extra_settings;
  std::uint16_t chain_id = 0;
};

}  // namespace tidemark::chains
