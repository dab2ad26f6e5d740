#pragma once

// Shared by the fuzz targets: every log line passes the filter (its formatting is part of what
// runs) and goes nowhere.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "infra/log.hpp"

namespace tidemark::fuzz {

inline const bool kQuiet = [] {
  tidemark::log::set_filter("trace");
  return std::freopen("/dev/null", "w", stdout) != nullptr;
}();

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant: abort, so the fuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace tidemark::fuzz
