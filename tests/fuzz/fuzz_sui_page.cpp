// A "suix_queryTransactionBlocks" reply, read in place and from a copy.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tidemark/chains/sui/page.hpp"

namespace sui = tidemark::chains::sui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(tidemark::fuzz::text(data, size));
  auto copied = sui::read_transaction_page(body);
  body.reserve(size + sui::kReadPadding);
  auto in_place = sui::read_transaction_page(body);
  tidemark::fuzz::check(copied.has_value() == in_place.has_value(), "same outcome either way");
  return 0;
}
