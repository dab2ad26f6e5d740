#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ledger/minter_records.hpp"

namespace tidemark::test {

// A whitelist record of `origin` with a minimum deposit of `minimum`.
inline quorvia::WhitelistedDepositMint whitelisted_mint(const std::string& origin,
                                                        std::uint64_t minimum) {
  using Record = quorvia::WhitelistedDepositMint;
  Record m;
  m.data[0] = Record::kAccountType;
  std::memcpy(m.data.data() + Record::kOriginOffset, origin.data(),
              std::min<std::size_t>(origin.size(), 128));
  for (int i = 0; i < 8; ++i)
    m.data[Record::kMinimumOffset + i] = static_cast<std::uint8_t>(minimum >> (8 * i));
  return m;
}

}  // namespace tidemark::test
