#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "infra/net/http_client.hpp"
#include "ledger/rpc/client_error.hpp"
#include "ledger/rpc/request.hpp"

namespace quorvia::rpc {

namespace asio = boost::asio;

// The longest reply body read. The largest answer expected, a program-accounts query over the
// minter records, takes about 0.7 KB per record (336 data bytes in base64 and the account's
// fields): this holds some 90,000 of them, where the program keeps hundreds.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

struct RpcTransportStats {
  std::size_t request_count = 0;                  // send calls finished or abandoned
  std::chrono::nanoseconds elapsed_time{0};       // their summed wall time
  std::chrono::nanoseconds rate_limited_time{0};  // summed pauses after status 429
};

// The transport of the ledger client.
class RpcSender {
 public:
  virtual ~RpcSender() = default;
  // The reply's result, or the error (which never carries a request kind).
  virtual asio::awaitable<ClientResult<boost::json::value>> send(RpcRequest request,
                                                                 boost::json::value params) = 0;
  virtual RpcTransportStats get_transport_stats() const = 0;
  virtual std::string url() const = 0;
};

// The client version announced in the "solana-client" header; its text is major.minor.patch.
struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  std::uint32_t commit = 0;
  std::uint32_t feature_set = 0;
  std::uint16_t client = 0;

  // 2.1.6, client 3, feature_set from the ledger's feature-set identifier.
  static Version default_version();
  std::string to_string() const;
};

// The digest of the ledger's feature table, computed once.
const std::array<std::uint8_t, 32>& feature_set_id();

// The JSON-RPC 2.0 envelope: "jsonrpc", "id", "method", "params", in this order.
boost::json::value build_request_json(const RpcRequest& request, std::uint64_t id,
                                      boost::json::value params);

// The pause before retrying after status 429: the "retry-after" value in seconds when it is a
// plain unsigned number (an optional "+", digits) of at most 119, otherwise 500 ms.
std::chrono::milliseconds retry_after_pause(std::optional<std::string_view> retry_after);

// A reply body read as the sender reads it: its "error" object as an error, else its "result"
// (null when there is none).
ClientResult<boost::json::value> read_reply(std::string_view body);

// JSON-RPC over HTTP POST to one endpoint. Status 429 is retried up to 5 times after the pause
// `retry_after_pause` chooses; other failures end the call at once.
class HttpSender final : public RpcSender {
 public:
  // Waits for the given time; replaceable so tests need not sleep.
  using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

  // Requests are driven on `executor`. Each HTTP attempt may take at most `timeout`.
  HttpSender(asio::any_io_executor executor, std::string url, std::chrono::milliseconds timeout,
             Sleep sleep = {});
  static std::unique_ptr<HttpSender> new_with_timeout(asio::any_io_executor executor,
                                                      std::string url,
                                                      std::chrono::milliseconds timeout);

  // The one default header: "solana-client" with the client token and the default version.
  static tidemark::http::Headers default_headers();

  asio::awaitable<ClientResult<boost::json::value>> send(RpcRequest request,
                                                         boost::json::value params) override;
  RpcTransportStats get_transport_stats() const override;
  std::string url() const override { return url_; }

 private:
  class StatsUpdater;

  tidemark::http::Client client_;
  std::string url_;
  tidemark::http::Headers headers_;
  std::atomic<std::uint64_t> request_id_{0};
  mutable std::shared_mutex stats_mutex_;
  RpcTransportStats stats_;
  Sleep sleep_;
};

}  // namespace quorvia::rpc
