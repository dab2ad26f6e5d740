#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"
#include "tidemark/api/cache.hpp"

namespace tidemark::api {

inline constexpr std::string_view kServerTarget = "tidemark::api::server";

// An IP literal and a port; written as 127.0.0.1:port (IPv6 in brackets).
struct SocketAddress {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;

  std::string to_string() const;
};

// "sui", "base", "solana", "arbitrum" in any ASCII case.
std::optional<std::uint16_t> parse_chain_id(std::string_view text);
// Decimal u64 with one optional leading "+"; leading zeros allowed.
std::optional<std::uint64_t> parse_block_number(std::string_view text);
// Sui: 64 hex digits (one optional "0x") or base58 of 32 bytes; Solana: base58 of 64 bytes;
// other chains: one optional "0x" and 64 hex digits.
std::optional<TxHash> parse_tx_hash_for_chain(std::uint16_t chain_id, std::string_view text);

// The routes of one worker: method and path pattern ("{name}" matches one non-empty segment) to
// a handler that answers a status code from the shared state and the path parameters.
class App {
 public:
  enum class Method : std::uint8_t { Get, Post, Other };

  // The path parameters of one request, viewing the request's decoded segments.
  class Params {
   public:
    static constexpr std::size_t kMax = 8;
    std::string_view get(std::string_view name) const;
    void add(std::string_view name, std::string_view value) { items_[count_++] = {name, value}; }

   private:
    std::array<std::pair<std::string_view, std::string_view>, kMax> items_;
    std::size_t count_ = 0;
  };
  using Handler = unsigned (*)(const ApiCache& state, const Params& params);

  struct Answer {
    unsigned status;
    std::string_view allow;  // for 405: the methods the path takes
  };

  explicit App(ApiCache state) : state_(std::move(state)) {}

  void route(Method method, std::string_view pattern, Handler handler);
  // The first route whose pattern and method match answers; a path that only some other method
  // takes answers 405, any other path 404. `target` is the request target; its query is ignored.
  Answer dispatch(Method method, std::string_view target) const;

 private:
  struct Route {
    Method method;
    std::vector<std::string> segments;
    Handler handler;
  };
  ApiCache state_;
  std::vector<Route> routes_;
};

void configure_routes(App& app);

// The loopback HTTP query server on threads of its own. Copies are handles on one server; when
// the last goes, the server stops and its threads are joined.
class HttpServer {
 public:
  // Logs the listening line, binds and starts serving. A failed bind is logged at ERROR and
  // returned. Port 0 takes a free port; port() tells which.
  static Result<HttpServer> start(const SocketAddress& address, ApiCache cache);

  std::uint16_t port() const;
  // Starts stopping: the server closes its listening socket and stops serving; the last handle
  // then drops open connections and joins the threads. Safe from any thread, more than once.
  void stop() const;
  // Completes once the server has stopped listening, after stop() or a server error (which it
  // logs). Cancelling the awaiting task stops the server.
  boost::asio::awaitable<void> wait() const;

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The server task: start, then serve until the server stops or the task is cancelled. Returns the
// bind error (already logged); the service ends the process on it, see run_or_exit.
boost::asio::awaitable<Result<void>> run(SocketAddress address, ApiCache cache);

// run, ending the process with status 1 when the bind fails.
boost::asio::awaitable<void> run_or_exit(SocketAddress address, ApiCache cache);

}  // namespace tidemark::api
