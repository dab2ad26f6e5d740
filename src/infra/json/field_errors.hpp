#pragma once

// The complaints of the strict JSON reply readers (EVM and Sui), worded alike everywhere.

#include <string_view>

#include <fmt/format.h>

#include "infra/error.hpp"

namespace tidemark::field_errors {

inline Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}
inline Error invalid_json(std::string_view what) {
  return Error(fmt::format("invalid JSON: {}", what));
}
inline Error in_field(std::string_view key, const Error& e) {
  return Error(fmt::format("field `{}`: {}", key, e.describe()));
}
inline Error missing(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}
inline Error duplicate(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}

}  // namespace tidemark::field_errors
