// The error bytes of a Geyser transaction status.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "infra/solana/transaction_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tidemark::solana::decode_transaction_error(std::span(data, size));
  return 0;
}
