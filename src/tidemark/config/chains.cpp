/*
 * Turns the configured chain entries into a map keyed by chain type. Each entry has five fields
 * separated by semicolons: type, RPC URL, WebSocket URL, program key and a comma-separated list of
 * key=value settings.
 */
#include "tidemark/config/chains.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "infra/log.hpp"

namespace tidemark::config {

namespace {

constexpr std::string_view kTarget = "tidemark::config";

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = text.find(sep);
    // Without a separator pos is npos and the whole rest is taken, so empty text gives one empty
    // part, and "a,,b" gives three. The parts are views into the caller's text.
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

std::optional<std::uint16_t> chain_id_of(std::string_view type) {
  if (type == "sui") return 101;
  if (type == "base") return 8453;
  if (type == "solana") return 900;
  if (type == "arbitrum") return 42161;
  return std::nullopt;
}

}  // namespace

Result<ChainMap> get_chains(const VerifierConfig& config) {
  ChainMap chains;
  for (const auto& entry : config.chain_configs) {
    auto parts = split(entry, ';');
    if (parts.size() != 5) {
      log::error(kTarget, "Invalid chain configuration: {}", entry);
      continue;
    }
    auto chain_id = chain_id_of(parts[0]);
    if (!chain_id) {
      log::error(kTarget, "Unknown chain type: {}", parts[0]);
      continue;
    }
    chains::ChainConfig chain;
    chain.rpc_url = std::string(parts[1]);
    chain.ws_url = std::string(parts[2]);
    if (parts[0] == "solana") {
      auto key = quorvia::Pubkey::from_str(parts[3]);
      if (!key) {
        return fail("Invalid program ID: " + std::string(parts[3]),
                    Error(std::string(quorvia::to_string(key.error()))));
      }
      chain.program_id = *key;
    } else {
      // For other types the fourth field is not read, though it must be there to make five.
      chain.program_id = quorvia::Pubkey::new_unique();
    }
    for (auto item : split(parts[4], ',')) {
      auto kv = split(item, '=');
      // An item without exactly one '=' is skipped silently, which also covers an empty settings
      // field.
      if (kv.size() != 2) continue;
      chain.extra_settings.insert_or_assign(std::string(kv[0]), std::string(kv[1]));
    }
    chain.chain_id = *chain_id;
    chains.insert_or_assign(std::string(parts[0]), std::move(chain));
  }
  return chains;
}

}  // namespace tidemark::config
