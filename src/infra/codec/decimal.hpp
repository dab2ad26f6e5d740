#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace tidemark {

// An unsigned decimal number: digits only, with one optional leading "+". Empty texts, a sign
// alone, "-", any other character and values that do not fit give nothing.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tidemark
