// The query API's request targets through the service's routes (GET and POST), and the key
// parsers on their own.
#include <cstdint>

#include "fuzz_support.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/api/server.hpp"

namespace api = tidemark::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static api::App app = [] {
    api::App a(api::ApiCache(1024, 1024));
    api::configure_routes(a);
    return a;
  }();
  auto target = tidemark::fuzz::text(data, size);
  for (auto method : {api::App::Method::Get, api::App::Method::Post}) {
    auto answer = app.dispatch(method, target);
    tidemark::fuzz::check(answer.status >= 100 && answer.status <= 599, "status");
  }
  (void)api::parse_chain_id(target);
  (void)api::parse_block_number(target);
  for (std::uint16_t chain : {101, 8453, 900, 42161}) (void)api::parse_tx_hash_for_chain(chain, target);
  (void)api::parse_eth_tx_hash(target);
  (void)api::parse_sui_tx_digest(target);
  (void)api::parse_solana_sig(target);
  return 0;
}
