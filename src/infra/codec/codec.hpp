#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidemark::codec {

using Bytes = std::vector<std::uint8_t>;

// Base58 with the Bitcoin alphabet, no check bytes.
std::string base58_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base58_decode(std::string_view text);
// Decodes into `out`; returns the decoded length, or nothing when a character is outside the
// alphabet or the value (with its leading zero bytes) does not fit.
std::optional<std::size_t> base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

// Standard base64 (RFC 4648) with padding. Decoding is strict: padding required and canonical,
// zero trailing bits, no whitespace.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

inline constexpr char kHexDigits[] = "0123456789abcdef";

// 0..15 for a hex digit of either case, 0xff for any other character: one table look-up, so
// hot decoders can OR the nibbles together and test for a bad digit once.
inline constexpr auto kHexNibbles = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}();
inline std::uint8_t hex_nibble(char c) { return kHexNibbles[static_cast<unsigned char>(c)]; }

// Lower-case hex. Decoding accepts either case; its error names the first offending character.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> hex_decode(std::string_view text);
std::expected<void, std::string> hex_decode_into(std::string_view text,
                                                 std::span<std::uint8_t> out);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tidemark::codec
