#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "infra/codec/u256.hpp"
#include "ledger/aligned_u256.hpp"
#include "ledger/pubkey.hpp"

namespace quorvia {

// The origin text of a record field: the bytes with every NUL removed, wherever it stands.
std::string strip_nuls(std::span<const std::uint8_t> field);

// Minter-program record of a token accepted for deposit; a copy of the whole account data.
struct WhitelistedDepositMint {
  static constexpr std::uint8_t kAccountType = 1;
  static constexpr std::size_t kLen = 232;
  static constexpr std::size_t kOriginOffset = 8;
  static constexpr std::size_t kOriginLen = 128;
  static constexpr std::size_t kMinimumOffset = 136;

  std::array<std::uint8_t, kLen> data{};

  std::span<const std::uint8_t> origin_address() const {
    return std::span(data).subspan(kOriginOffset, kOriginLen);
  }
  AlignedU256 minimum_deposit_field() const;
  tidemark::U256 minimum_deposit() const { return minimum_deposit_field().to_u256(); }
};

// Minter-program record naming the ledger mint and origin text of one chain's token.
struct UnifiedMintMap {
  static constexpr std::uint8_t kAccountType = 2;
  static constexpr std::size_t kLen = 336;
  static constexpr std::size_t kLedgerMintOffset = 16;
  static constexpr std::size_t kOriginOffset = 48;
  static constexpr std::size_t kOriginLen = 128;

  std::array<std::uint8_t, kLen> data{};

  Pubkey ledger_mint() const;
  std::span<const std::uint8_t> origin_address() const {
    return std::span(data).subspan(kOriginOffset, kOriginLen);
  }
  std::string origin_text() const { return strip_nuls(origin_address()); }
};

}  // namespace quorvia
