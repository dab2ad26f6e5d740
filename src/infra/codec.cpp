/*
 * Converts bytes to and from base58, base64 and hex text. The base58 pair treats its input as one
 * big number and carries leading zero bytes separately as '1' characters, while base64 and hex
 * work on small independent groups. Base58 and base64 decoding look characters up in tables built
 * at compile time. Bad input is reported through the return value: an empty optional, or a message
 * for hex.
 */
#include "infra/codec.hpp"

#include <fmt/format.h>

#include <array>

namespace tidemark::codec {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Entries start at -1 because 0 is a valid digit: a zero-filled table would read unknown
// characters as '1'. Indexing through unsigned char keeps bytes from 0x80 up from becoming
// negative offsets.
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each byte multiplies the number so far by 256 and adds itself. {0x01, 0x00} gives digits [1],
// then 256 = 4 * 58 + 24 gives [24, 4], which reads backwards as "5R".
std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  // One byte needs log 256 / log 58, about 1.366, base-58 digits, so 138/100 rounds up and the
  // vector does not regrow.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      // At most 57 * 256 + 255 = 14847, so the carry passed on is at most 255.
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes do not change the number, so each is written as one '1' to keep the length
  // recoverable.
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

// Each character multiplies the value by 58 and adds its digit: "5R" stores 4, then 4 * 58 + 24 =
// 256 becomes bytes [0, 1], reversed to {0x01, 0x00}. On failure `out` may already be partly
// overwritten.
std::optional<std::size_t> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Value bytes accumulate little-endian at the front of `out`, then the whole is reversed.
  std::size_t len = 0;
  for (char c : text) {
    int v = kBase58Index[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(v);
    for (std::size_t i = 0; i < len; ++i) {
      carry += static_cast<unsigned>(out[i]) * 58;
      out[i] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      if (len == out.size()) return std::nullopt;
      out[len++] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  // Leading '1's left `len` at 0 above, as their carry was zero. Their zero bytes go at the end
  // here, which the reversal turns into the front.
  for (char c : text) {
    if (c != '1') break;
    if (len == out.size()) return std::nullopt;
    out[len++] = 0;
  }
  for (std::size_t i = 0; i < len / 2; ++i) std::swap(out[i], out[len - 1 - i]);
  return len;
}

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
    // One or two bytes are left: the missing low bits stay zero, and '=' stands for each character
    // that would hold none of the data.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // Only the last group may be padded. '=' is not in the alphabet, so anywhere else, as in
      // "A===", it fails the look-up below.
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
      // "QUI=" gives 0x414200 and passes; "QUJ=" gives 0x414240, whose spare bits would be dropped
      // silently, so it is refused.
      if ((v & 0xff) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// `out` must be exactly half as long as `text`. Bytes before an offending character have already
// been written when the error returns.
std::expected<void, std::string> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected<std::string>("Odd number of digits");
  if (text.size() / 2 != out.size()) return std::unexpected<std::string>("Invalid string length");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      // The offending byte is named as the character of that code point, as Latin-1 reads it.
      auto b = static_cast<unsigned char>(text[at]);
      // Byte 0xE9, for example, becomes the UTF-8 pair 0xC3 0xA9, so the message stays valid
      // UTF-8.
      std::string ch = b < 0x80 ? std::string(1, static_cast<char>(b))
                                : std::string{static_cast<char>(0xC0 | (b >> 6)),
                                              static_cast<char>(0x80 | (b & 0x3F))};
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", ch, at));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

// The rounded-down size is harmless for odd input, which hex_decode_into refuses before it
// compares lengths.
std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  Bytes out(text.size() / 2);
  if (auto r = hex_decode_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tidemark::codec
