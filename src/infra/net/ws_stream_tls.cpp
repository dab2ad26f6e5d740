/*
 * Opens a WebSocket stream over TLS by resolving, connecting over TCP and then doing the TLS and
 * WebSocket handshakes, each on top of the step before. The server name and the host name check
 * are set before the TLS handshake because they take effect during it.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "infra/net/ws_stream_impl.hpp"

namespace tidemark::ws::detail {

asio::awaitable<Result<std::unique_ptr<Stream>>> open_tls_stream(Strand strand,
                                                                 const Endpoint& endpoint,
                                                                 const std::string& where,
                                                                 std::chrono::milliseconds limit) {
  auto results = co_await resolve(strand, endpoint, where);
  if (!results) co_return std::unexpected(std::move(results.error()));

  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(asio::ssl::verify_peer);
  // Stays valid after the move below: the pointer changes hands, the context on the heap does not
  // move.
  auto& context = *tls;
  auto s = std::make_unique<StreamOf<Ws, std::unique_ptr<asio::ssl::context>>>(std::move(tls),
                                                                               strand, context);
  auto& ws = s->ws;
  if (auto c = co_await connect(ws, *results, where, limit); !c)
    co_return std::unexpected(c.error());
  // Sent in the first handshake message, so that a server with several hosts can choose the right
  // certificate.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), endpoint.host.c_str()))
    co_return fail(fmt::format("Failed to set the TLS server name for {}", where));
  // `verify_peer` alone checks the certificate chain; this also requires the certificate to be for
  // this host.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  // A peer that takes the connection and then says nothing would hold the handshake for ever.
  beast::get_lowest_layer(ws).expires_after(limit);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec)
    co_return fail(fmt::format("TLS handshake with {} failed: {}", where, reason(hec, limit)));
  if (auto h = co_await handshake(ws, endpoint, where, limit); !h)
    co_return std::unexpected(h.error());
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace tidemark::ws::detail
