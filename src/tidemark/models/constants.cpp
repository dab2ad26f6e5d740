/*
 * Maps chain numbers to explorer addresses and answers nothing for a number the table lacks.
 */
#include "tidemark/models/constants.hpp"

namespace tidemark::models {

// Only used to build links in log lines.
const ExplorerMap& EXPLORER_MAP() {
  static const ExplorerMap map = {
      {kSolanaChainId, "https://solscan.io"},
      {kBaseChainId, "https://basescan.org"},
      {kArbitrumChainId, "https://arbiscan.io"},
      {kSuiChainId, "https://suivision.xyz"},
  };
  return map;
}

std::optional<std::string_view> explorer_base(std::uint32_t chain_id) {
  const auto& map = EXPLORER_MAP();
  auto it = map.find(chain_id);
  if (it == map.end()) return std::nullopt;
  // The view points into the static map's string, so it stays valid after the call and needs no
  // copy.
  return std::string_view(it->second);
}

}  // namespace tidemark::models
