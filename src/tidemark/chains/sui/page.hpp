#pragma once

// Reading a "suix_queryTransactionBlocks" reply into slim transaction records.

#include <cstddef>
#include <string>

#include "infra/error.hpp"
#include "infra/sui/types.hpp"

namespace tidemark::chains::sui {

// The JSON-RPC reply as a page: an `error` member gives its code and message; otherwise `result`
// must hold `data` (transactions), `hasNextPage` and optionally `nextCursor`. Of each transaction
// only `digest`, `checkpoint` and `balanceChanges` are read; the rest is passed over. A member of
// the wrong form (an amount outside i128, a digest that is not 32 bytes of base58, ...) fails the
// whole page; the members passed over are checked for their structure only. A body with
// kReadPadding bytes of room past its end is read in place, others are copied first.
inline constexpr std::size_t kReadPadding = 64;

Result<tidemark::sui::TransactionPage> read_transaction_page(const std::string& body);

}  // namespace tidemark::chains::sui
