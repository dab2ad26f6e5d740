// The chain entries of the configuration, split on "|" as the command line splits them.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tidemark/config/chains.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tidemark::config::VerifierConfig config;
  auto text = tidemark::fuzz::text(data, size);
  for (;;) {
    auto bar = text.find('|');
    config.chain_configs.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  if (auto chains = tidemark::config::get_chains(config); !chains) (void)chains.error().describe();
  return 0;
}
