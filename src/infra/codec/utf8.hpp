#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tidemark {

// Nothing when the bytes are valid UTF-8; otherwise the fault, as "invalid utf-8 sequence of N
// bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace tidemark
