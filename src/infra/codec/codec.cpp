/*
 * Converts bytes to and from base58, base64 and hex text. Base58 handles the input as one big
 * number in 32-bit limbs, taking five digits per pass, and keeps the count of leading zero bytes
 * apart as leading '1's. Base64 and hex go group by group with no state between groups. Base58 and
 * hex each have a decoder that fills a caller's buffer, and the allocating form sizes a buffer and
 * calls it. Failures come back as an empty optional or, for hex, as a message.
 */
#include "infra/codec/codec.hpp"

#include <fmt/format.h>

#include <array>

namespace tidemark::codec {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each alphabet character to its digit, 0 to 57, and everything else to -1, so one signed
// look-up both converts and validates.
constexpr std::array<std::int8_t, 256> make_base58_index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase58.size(); ++i) t[static_cast<unsigned char>(kBase58[i])] = i;
  return t;
}
constexpr auto kBase58Index = make_base58_index();

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_base64_index() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64.size(); ++i) t[static_cast<unsigned char>(kBase64[i])] = i;
  return t;
}
constexpr auto kBase64Index = make_base64_index();

// Turns the table's 0xff marker into -1, so that hex_decode_into can test for a bad digit by sign.
int hex_value(char c) {
  auto v = hex_nibble(c);
  return v == 0xff ? -1 : v;
}

}  // namespace

// Base 58^5, the largest power of 58 that fits 32 bits: the big number is divided (or
// multiplied) five digits at a time over 32-bit limbs, many times faster than digit by digit on
// 32- and 64-byte keys and signatures.
constexpr std::uint64_t kBase58Pow5 = 58ull * 58 * 58 * 58 * 58;

// Repeatedly divides the limbs by 58^5 and splits each remainder into five digits. {0x01, 0x00} is
// the single limb 256: the remainder 256 yields "R5111", the padding goes, and the reversal gives
// "5R". Input of zero bytes only has no limbs and comes out as that many '1's.
std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const auto value = bytes.subspan(zeros);
  // Big-endian 32-bit limbs of the value, the first one possibly partial.
  const std::size_t nlimbs = (value.size() + 3) / 4;
  // Values of up to 128 bytes need no heap buffer.
  std::uint32_t stack_limbs[32];
  std::vector<std::uint32_t> heap_limbs;
  std::uint32_t* limbs = stack_limbs;
  if (nlimbs > std::size(stack_limbs)) {
    heap_limbs.resize(nlimbs);
    limbs = heap_limbs.data();
  }
  // The stack array starts uninitialised and the bytes are ORed in below, so the limbs must be
  // cleared first.
  for (std::size_t i = 0; i < nlimbs; ++i) limbs[i] = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Counting from the end aligns the last byte with the lowest bits. With five bytes, the first
    // has from_end 4 and lands alone in limbs[0].
    std::size_t from_end = value.size() - 1 - i;
    limbs[nlimbs - 1 - from_end / 4] |= std::uint32_t{value[i]} << (8 * (from_end % 4));
  }
  // Base-58 digits, least significant first.
  std::string digits;
  // 138/100 is a little over the 1.366 digits a byte needs; the rest leaves room for the zero
  // digits that pad the last group to five.
  digits.reserve(value.size() * 138 / 100 + 6);
  std::size_t first = 0;
  while (first < nlimbs) {
    std::uint64_t rem = 0;
    for (std::size_t i = first; i < nlimbs; ++i) {
      // `rem` is below 58^5, so `cur` is below 58^5 * 2^32 and the quotient fits a 32-bit limb.
      std::uint64_t cur = rem << 32 | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kBase58Pow5);
      rem = cur % kBase58Pow5;
    }
    while (first < nlimbs && limbs[first] == 0) ++first;
    // All five digits are needed even when `rem` is small, since zeros inside the number count.
    // Only the topmost group has surplus ones, which the loop after this one strips.
    for (int d = 0; d < 5; ++d) {
      digits.push_back(kBase58[rem % 58]);
      rem /= 58;
    }
  }
  while (!digits.empty() && digits.back() == '1') digits.pop_back();
  std::string out;
  out.reserve(zeros + digits.size());
  out.append(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

// Multiplies the limbs by 58^5 and adds the next five digits, group by group. "5R" is one group, 4
// * 58 + 24 = 256, giving the bytes {0x01, 0x00}. `out` is written only after the whole text has
// been checked and found to fit, so a failure leaves it untouched.
std::optional<std::size_t> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Little-endian 32-bit limbs of the value; one spare limb catches an overflow of `out`.
  const std::size_t cap = out.size() / 4 + 2;
  // Enough for an `out` of up to 155 bytes (155 / 4 + 2 = 40). It needs no clearing: only limbs
  // below `used` are read, and each is set as `used` grows.
  std::uint32_t stack_limbs[40];
  std::vector<std::uint32_t> heap_limbs;
  std::uint32_t* limbs = stack_limbs;
  if (cap > std::size(stack_limbs)) {
    heap_limbs.resize(cap);
    limbs = heap_limbs.data();
  }
  std::size_t used = 0;
  const std::string_view rest = text.substr(zeros);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // The first group takes the odd digits, so that the others are whole groups of five.
    std::size_t n = pos == 0 && rest.size() % 5 ? rest.size() % 5 : 5;
    std::uint64_t group = 0, mult = 1;
    for (std::size_t k = 0; k < n; ++k) {
      int v = kBase58Index[static_cast<unsigned char>(rest[pos + k])];
      if (v < 0) return std::nullopt;
      group = group * 58 + static_cast<std::uint64_t>(v);
      mult *= 58;
    }
    pos += n;
    std::uint64_t carry = group;
    for (std::size_t i = 0; i < used; ++i) {
      // With `mult` at most 58^5 and `carry` below `mult`, the sum stays under 2^32 * `mult`. The
      // new carry is thus again below `mult` and fits one limb.
      std::uint64_t cur = std::uint64_t{limbs[i]} * mult + carry;
      limbs[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry) {
      if (used == cap) return std::nullopt;
      limbs[used++] = static_cast<std::uint32_t>(carry);
    }
  }
  // The value's bytes without leading zeros, after the zero bytes of the leading '1's.
  std::size_t value_len = used * 4;
  while (value_len > 0 && ((limbs[(value_len - 1) / 4] >> (8 * ((value_len - 1) % 4))) & 0xff) == 0)
    --value_len;
  // The first test keeps the subtraction in the second from wrapping round when the '1's alone
  // exceed `out`.
  if (zeros > out.size() || value_len > out.size() - zeros) return std::nullopt;
  for (std::size_t i = 0; i < zeros; ++i) out[i] = 0;
  for (std::size_t i = 0; i < value_len; ++i) {
    std::size_t byte = value_len - 1 - i;  // position from the least significant end
    out[zeros + i] = static_cast<std::uint8_t>(limbs[byte / 4] >> (8 * (byte % 4)));
  }
  return zeros + value_len;
}

// Empty text decodes to an empty vector, not to a failure.
std::optional<Bytes> base58_decode(std::string_view text) {
  Bytes out(text.size());  // a base-58 digit never needs more than one byte
  auto n = base58_decode_into(text, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two leftover bytes sit at the top of the 24 bits, so 0x41 alone gives 0x410000
    // and "QQ==".
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Each group of four characters fills 24 bits, from the top down. Empty text gives an empty
// vector.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // "A===" also counts as two pads; its second '=' then fails the alphabet look-up, as does
      // any '=' before the last group.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      int d = kBase64Index[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad == 2) {
      if ((v & 0xffff) != 0) return std::nullopt;  // non-zero bits beyond the data
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad == 1) {
      // Two data bytes use 16 of the 18 bits read, and the two spare ones must be zero, so each
      // byte string has a single accepted spelling.
      if ((v & 0xff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

// The length must match `out` exactly, and the error position is an offset in `text`. Pairs ahead
// of a bad one are already stored in `out` when it returns.
std::expected<void, std::string> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected<std::string>("Odd number of digits");
  if (text.size() / 2 != out.size()) return std::unexpected<std::string>("Invalid string length");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first is the one reported.
      std::size_t at = hi < 0 ? i : i + 1;
      // The offending byte is named as the character of that code point, as Latin-1 reads it.
      auto b = static_cast<unsigned char>(text[at]);
      std::string ch = b < 0x80 ? std::string(1, static_cast<char>(b))
                                : std::string{static_cast<char>(0xC0 | (b >> 6)),
                                              static_cast<char>(0x80 | (b & 0x3F))};
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", ch, at));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

// Halving drops an odd last digit from the size, but hex_decode_into rejects odd lengths before
// using the buffer.
std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  Bytes out(text.size() / 2);
  if (auto r = hex_decode_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tidemark::codec
