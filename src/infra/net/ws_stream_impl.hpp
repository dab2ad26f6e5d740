#pragma once

// Beast's side of ws_stream.hpp, for the two units that instantiate a stream kind only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"
#include "infra/net/ws_stream.hpp"

namespace tidemark::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// `Owned` is held before the stream, so it outlives it (the TLS context).
template <class Ws, class Owned = std::monostate>
struct StreamOf final : Stream {
  template <class... A>
  explicit StreamOf(Owned owned, A&&... args)
      : owned(std::move(owned)), ws(std::forward<A>(args)...) {}

  asio::awaitable<error_code> write(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kAwait);
    if (ec) co_return std::pair{ec, std::string()};
    co_return std::pair{ec, beast::buffers_to_string(buffer.data())};
  }
  asio::awaitable<void> close() override {
    if (ws.is_open()) {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kAwait);
      (void)ec;
    }
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Owned owned;
  Ws ws;
};

// Why a step failed, saying so when it was its time limit.
inline std::string reason(const error_code& ec, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) return "timed out after " + debug::duration_text(limit);
  return ec.message();
}

template <class Ws>
void set_options(Ws& ws, std::chrono::milliseconds limit) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = limit;
  ws.set_option(timeouts);
  ws.read_message_max(64 * 1024 * 1024);
}

inline asio::awaitable<Result<tcp::resolver::results_type>> resolve(Strand strand,
                                                                    const Endpoint& endpoint,
                                                                    const std::string& where) {
  tcp::resolver resolver(strand);
  auto [ec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kAwait);
  if (ec) co_return fail(fmt::format("Failed to resolve {}: {}", where, ec.message()));
  co_return results;
}

// All the resolved addresses share one `limit`: a black-holed network would otherwise hold the
// connect for the kernel's own limit per address.
template <class Ws>
asio::awaitable<Result<void>> connect(Ws& ws, const tcp::resolver::results_type& results,
                                      const std::string& where, std::chrono::milliseconds limit) {
  beast::get_lowest_layer(ws).expires_after(limit);
  auto [ec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, kAwait);
  if (ec) co_return fail(fmt::format("Failed to connect to {}: {}", where, reason(ec, limit)));
  co_return Result<void>{};
}

// The WebSocket handshake over layers that are up; from here on the stream has no deadline but
// the WebSocket's own time-outs (`limit` for its handshakes).
template <class Ws>
asio::awaitable<Result<void>> handshake(Ws& ws, const Endpoint& endpoint, const std::string& where,
                                        std::chrono::milliseconds limit) {
  beast::get_lowest_layer(ws).expires_never();
  set_options(ws, limit);
  auto [ec] =
      co_await ws.async_handshake(endpoint.host + ":" + endpoint.port, endpoint.target, kAwait);
  if (ec)
    co_return fail(fmt::format("WebSocket handshake with {} failed: {}", where, reason(ec, limit)));
  co_return Result<void>{};
}

}  // namespace tidemark::ws::detail
