/*
 * Opens an unencrypted WebSocket stream by resolving, connecting over TCP and doing the WebSocket
 * handshake, and returns the first failure as its result.
 */
#include "infra/net/ws_stream_impl.hpp"

namespace tidemark::ws::detail {

asio::awaitable<Result<std::unique_ptr<Stream>>> open_plain_stream(
    Strand strand, const Endpoint& endpoint, const std::string& where,
    std::chrono::milliseconds limit) {
  auto results = co_await resolve(strand, endpoint, where);
  if (!results) co_return std::unexpected(std::move(results.error()));
  using Ws = websocket::stream<beast::tcp_stream>;
  // Owned from here on, so an early return destroys the stream and its socket.
  auto s = std::make_unique<StreamOf<Ws>>(std::monostate{}, strand);
  if (auto c = co_await connect(s->ws, *results, where, limit); !c)
    co_return std::unexpected(c.error());
  if (auto h = co_await handshake(s->ws, endpoint, where, limit); !h)
    co_return std::unexpected(h.error());
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace tidemark::ws::detail
