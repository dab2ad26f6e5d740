#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/error.hpp"
#include "infra/eth/eth_types.hpp"
#include "infra/net/http_client.hpp"

namespace tidemark::eth {

// The longest reply body read from an EVM node. A Base block's receipts (eth_getBlockReceipts)
// or its full transactions come to about 1 MB; this leaves room for blocks many times larger.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// The longest a request to an EVM node may take: a node that holds a request open must not hold
// its block for good.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// Ethereum JSON-RPC over HTTP POST on the shared HTTP client. Copies share one client and one
// request-id counter. No retry of its own.
class HttpTransport {
 public:
  // Fails when `url` is not an absolute http:// or https:// URL with a host. A request that takes
  // longer than `timeout` fails with a text that says so.
  static Result<HttpTransport> create(boost::asio::any_io_executor executor, std::string url,
                                      std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& url() const;

  // Posts one request (`params_json` is the JSON array of parameters) and returns the reply
  // body, whatever the HTTP status. `timeout`, when given, takes the place of the transport's.
  boost::asio::awaitable<Result<std::string>> call(
      std::string_view method, std::string params_json,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  boost::asio::awaitable<Result<std::uint64_t>> block_number(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // `eth_getBlockByNumber` with full transaction objects; nothing when the node has no such block.
  boost::asio::awaitable<Result<std::optional<Block>>> get_block_with_txs(std::uint64_t n) const;

 private:
  struct Shared;
  explicit HttpTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Checks that `url` can serve as an HTTP JSON-RPC endpoint.
Result<void> check_http_url(std::string_view url);

}  // namespace tidemark::eth
