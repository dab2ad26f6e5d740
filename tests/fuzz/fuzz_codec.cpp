// base58, base64 and hex decoding; whatever decodes must encode back to the same text (base64
// is canonical, hex compares without case, base58 is canonical by construction).
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "infra/codec/codec.hpp"

namespace codec = tidemark::codec;
using tidemark::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = tidemark::fuzz::text(data, size);

  if (auto b = codec::base58_decode(in)) {
    check(codec::base58_encode(*b) == in, "base58 round trip");
    std::uint8_t out[64];
    auto n = codec::base58_decode_into(in, out);
    if (b->size() <= sizeof out) {
      check(n && *n == b->size() && std::equal(b->begin(), b->end(), out), "base58 into");
    } else {
      check(!n, "base58 into overflow");
    }
  }
  if (auto b = codec::base64_decode(in)) check(codec::base64_encode(*b) == in, "base64 round trip");
  if (auto b = codec::hex_decode(in)) {
    std::string lower(in);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(codec::hex_encode(*b) == lower, "hex round trip");
  }
  std::uint8_t out32[32];
  (void)codec::hex_decode_into(in, out32);
  return 0;
}
