/*
 * Checks a byte sequence for well-formed UTF-8 in one forward pass and describes the first fault
 * found. The reported index is that of the character's lead byte, not of the byte that broke it.
 */
#include "infra/codec/utf8.hpp"

#include <fmt/format.h>

namespace tidemark {

std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  auto invalid = [&](std::size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers stray continuation bytes, C0 and C1, and F5 upwards, none of which can start
    // a character.
    std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (width == 0) return invalid(1);
    // The second byte's range narrows for the leads that could give overlongs, surrogates or
    // code points above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return incomplete();
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1);
    // E2 82 41 fails at k = 2, giving a bad sequence of 2 bytes; E2 82 at the end of input is
    // incomplete instead.
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if (!cont(s[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tidemark
