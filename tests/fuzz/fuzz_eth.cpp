// EVM node replies: the first byte picks the reader (receipts, block, block number, newHeads
// header), the rest is the body. A block and its receipts also go through extraction's index.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "infra/eth_types.hpp"
#include "tidemark/chains/evm/extraction.hpp"

namespace eth = tidemark::eth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto body = tidemark::fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto r = eth::parse_block_receipts_response(body)) {
        auto index = tidemark::chains::evm::build_receipt_index(*r);
        for (const auto& receipt : *r) (void)tidemark::chains::evm::find_receipt(index, receipt.transaction_hash);
      } else {
        (void)r.error().describe();
      }
      break;
    case 1:
      if (auto b = eth::parse_get_block_response(body); !b) (void)b.error().describe();
      break;
    case 2:
      (void)eth::parse_block_number_response(body);
      break;
    case 3:
      (void)eth::parse_header(body);
      break;
  }
  return 0;
}
