/*
 * Opens an unencrypted client WebSocket by resolving, connecting and shaking hands in turn, and
 * returns it behind the Stream interface. A failed step ends the coroutine with a message that
 * includes `where`. The reference arguments must stay valid until the awaitable has finished.
 */
#include <fmt/format.h>

#include "infra/ws_stream_impl.hpp"

namespace tidemark::ws::detail {

asio::awaitable<Result<std::unique_ptr<Stream>>> open_plain_stream(Strand strand,
                                                                   const Endpoint& endpoint,
                                                                   const std::string& where) {
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kAwait);
  if (rec) co_return fail(fmt::format("Failed to resolve {}: {}", where, rec.message()));

  using Ws = websocket::stream<beast::tcp_stream>;
  auto s = std::make_unique<StreamOf<Ws>>(std::monostate{}, strand);
  auto& ws = s->ws;
  // The resolved addresses are tried in turn, so `cec` is set only when none of them accepts.
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, kAwait);
  if (cec) co_return fail(fmt::format("Failed to connect to {}: {}", where, cec.message()));
  // From here the WebSocket layer applies its own timeouts, and the TCP stream's timer must not
  // run beside them.
  beast::get_lowest_layer(ws).expires_never();
  set_options(ws);
  auto [wec] = co_await ws.async_handshake(endpoint.host + ":" + endpoint.port, endpoint.target,
                                           kAwait);
  if (wec)
    co_return fail(fmt::format("WebSocket handshake with {} failed: {}", where, wec.message()));
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace tidemark::ws::detail
