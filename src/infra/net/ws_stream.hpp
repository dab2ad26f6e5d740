#pragma once

// The socket layer under ws_jsonrpc.cpp: one WebSocket stream, plain or TLS, behind a plain
// interface. Each kind compiles in its own unit (Beast's websocket templates are the heaviest code
// in the build, and TLS doubles them).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "infra/error.hpp"

namespace tidemark::ws::detail {

struct Stream {
  virtual ~Stream() = default;
  virtual boost::asio::awaitable<boost::system::error_code> write(const std::string& text) = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::string>> read() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Resolves, connects and does the WebSocket handshake (for wss with certificate and host name
// verification); the TCP connect, the TLS handshake and the WebSocket handshake each fail after
// `limit`. `where` is the redacted URL for error texts.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_plain_stream(
    Strand strand, const Endpoint& endpoint, const std::string& where,
    std::chrono::milliseconds limit);
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> open_tls_stream(
    Strand strand, const Endpoint& endpoint, const std::string& where,
    std::chrono::milliseconds limit);

}  // namespace tidemark::ws::detail
