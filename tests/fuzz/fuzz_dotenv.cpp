// The .env file's text.
#include <cstdint>

#include "fuzz_support.hpp"
#include "infra/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [key, value] : tidemark::dotenv::parse(tidemark::fuzz::text(data, size))) {
    // Input bytes may include NUL, yet each parsed definition needs a non-empty key and a value
    // that a C string can hold uncut.
    tidemark::fuzz::check(!key.empty() && value.find('\0') == std::string::npos, "definition");
  }
  return 0;
}
