#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tidemark::models {

inline constexpr std::uint32_t kSuiChainId = 101;
inline constexpr std::uint32_t kSolanaChainId = 900;
inline constexpr std::uint32_t kBaseChainId = 8453;
inline constexpr std::uint32_t kArbitrumChainId = 42161;

using ExplorerMap = std::unordered_map<std::uint32_t, std::string>;

// Chain number -> base address of a public block explorer (scheme and host, no trailing "/").
// Built on first use, then read without locks.
const ExplorerMap& EXPLORER_MAP();

std::optional<std::string_view> explorer_base(std::uint32_t chain_id);

}  // namespace tidemark::models
