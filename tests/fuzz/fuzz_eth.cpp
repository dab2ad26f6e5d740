// EVM node replies: the first byte picks the reader (receipts, block, block number, newHeads
// header, or a block reply and a receipts reply on one line each), the rest is the body. A block
// with its receipts goes on to the extraction's candidates.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "infra/eth/eth_types.hpp"
#include "tidemark/chains/evm/extraction.hpp"

namespace eth = tidemark::eth;
namespace evm = tidemark::chains::evm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto body = tidemark::fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto r = eth::parse_block_receipts_response(body)) {
        auto index = evm::build_receipt_index(*r);
        for (const auto& receipt : *r) (void)evm::find_receipt(index, receipt.transaction_hash);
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
    case 4: {
      auto nl = body.find('\n');
      if (nl == std::string_view::npos) break;
      auto block = eth::parse_get_block_response(body.substr(0, nl));
      auto receipts = eth::parse_block_receipts_response(body.substr(nl + 1));
      if (!block || !*block || !receipts) break;
      auto index = evm::build_receipt_index(*receipts);
      (void)evm::collect_block_candidates((*block)->transactions, index);
      for (const auto& tx : (*block)->transactions)
        (void)evm::collect_candidate_deposit_addresses(tx, evm::find_receipt(index, tx.hash));
      break;
    }
  }
  return 0;
}
