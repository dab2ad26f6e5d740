/*
 * Adapts a Beast WebSocket stream, over whatever transport layers `Ws` names, to the Stream
 * interface as coroutines that hand back an error_code instead of throwing. set_options has to run
 * before the handshake, because its timeouts cover that step too. After the handshake, read and
 * write carry whole messages until close.
 */
#pragma once

// Beast's side of ws_stream.hpp, for the two units that instantiate a stream kind only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>
#include <variant>

#include "infra/ws_stream.hpp"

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
    // The buffer only refers to `text`, so the caller's string must stay alive and unchanged until
    // the write completes.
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
    // The socket is closed even when the close handshake failed or was skipped; errors of both
    // steps are dropped.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Owned owned;
  Ws ws;
};

template <class Ws>
void set_options(Ws& ws) {
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The limit is 64 MiB, or 67,108,864 bytes; a longer message makes read() return an error.
  ws.read_message_max(64 * 1024 * 1024);
}

}  // namespace tidemark::ws::detail
