// RESP replies as they arrive from a server: the input is fed in pieces whose sizes its first
// byte picks, and every complete reply is taken.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "infra/redis/redis_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  auto in = tidemark::fuzz::text(data + 1, size - 1);
  tidemark::redis::ReplyReader reader;
  while (!in.empty()) {
    auto n = std::min(piece, in.size());
    if (!reader.feed(in.data(), n)) return 0;
    in.remove_prefix(n);
    for (;;) {
      auto reply = reader.next();
      if (!reply) return 0;
      if (!*reply) break;
    }
  }
  return 0;
}
