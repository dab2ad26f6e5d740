#pragma once

// A Sui full-node client: JSON-RPC over HTTP for queries, and a WebSocket connection opened at
// build time, on which the node's interface description ("rpc.discover") gives its version.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "infra/error.hpp"
#include "infra/net/ws_jsonrpc.hpp"
#include "infra/sui/types.hpp"

namespace tidemark::sui {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};
// The longest reply body read. The feed asks for pages of 10,000 transactions with input,
// effects, events, object and balance changes shown: at some 6.3 KB per transaction a full page
// is about 63 MB, and this leaves room for pages of heavier transactions.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;

// What a transaction block response should carry (the node's `options`).
struct TransactionBlockResponseOptions {
  bool show_input = false;
  bool show_raw_input = false;
  bool show_effects = false;
  bool show_events = false;
  bool show_object_changes = false;
  bool show_balance_changes = false;
  bool show_raw_effects = false;
};

// A query over every transaction of the chain (no filter) with these options.
struct TransactionBlockResponseQuery {
  std::optional<TransactionBlockResponseOptions> options;
};

// The four positional parameters of "suix_queryTransactionBlocks" as JSON text.
std::string query_transaction_blocks_params(const TransactionBlockResponseQuery& query,
                                            const std::optional<TransactionDigest>& cursor,
                                            std::optional<std::uint64_t> limit,
                                            bool descending_order);

// Copies share one HTTP client and the WebSocket connection. Requests run on the awaiting task's
// executor.
class SuiClient {
 public:
  // Checks the HTTP endpoint, connects to the WebSocket endpoint (each step of it within
  // `connect_timeout`) and reads `info.version` of the node's "rpc.discover" answer there; any of
  // these failing fails the build.
  static boost::asio::awaitable<Result<SuiClient>> build(
      std::string rpc_url, std::string ws_url,
      std::chrono::milliseconds request_timeout = kDefaultRequestTimeout,
      std::chrono::milliseconds connect_timeout = ws::kConnectTimeout);

  const std::string& api_version() const;

  // One "suix_queryTransactionBlocks" request over HTTP. The reply body is returned unread when
  // the exchange worked and the status is 2xx; the page reader reads it.
  boost::asio::awaitable<Result<std::string>> query_transaction_blocks(
      const TransactionBlockResponseQuery& query, const std::optional<TransactionDigest>& cursor,
      std::optional<std::uint64_t> limit, bool descending_order) const;

  struct Shared;

 private:
  explicit SuiClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace tidemark::sui
