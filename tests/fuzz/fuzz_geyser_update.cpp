// A Geyser update's bytes: the message as the stream hands it over, then its block decoded (with
// the error bytes of each transaction status).
#include <cstdint>

#include "fuzz_support.hpp"
#include "geyser.pb.h"
#include "tidemark/chains/solana/helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  geyser::SubscribeUpdate update;
  if (!update.ParseFromArray(data, static_cast<int>(size)) || !update.has_block()) return 0;
  if (auto block = tidemark::chains::solana::decode_block(std::move(*update.mutable_block())); !block)
    (void)block.error().describe();
  return 0;
}
