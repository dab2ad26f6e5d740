// Load target for bench/api_load.sh (not a Google Benchmark program).
//
//   api_load_server api [PORT]     the query server, with Base blocks 0..49999 recorded
//   api_load_server static [PORT]  a minimal static Beast responder: 200 with an empty body to
//                                  every request, on the same threading and connection loop
//
// Prints "port N" on standard error once listening; stops on SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/async/spawn.hpp"
#include "infra/log.hpp"
#include "tidemark/api/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves one connection until a read or write fails, a deadline passes, or the client's request
// does not allow keep-alive.
asio::awaitable<void> static_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may pull in bytes beyond the current request; the next
  // read starts from what is left here.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    // The deadline counts from this call, so it is set again before each operation. Before a read
    // it also covers the idle wait for the next request: a quiet keep-alive connection ends after
    // 5 seconds.
    stream.expires_after(std::chrono::seconds(5));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    // Sets Content-Length to 0, so a client on a kept-open connection knows the response has
    // ended.
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    auto [wec, m] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Connections round one single-threaded context per core, as the query server does.
asio::awaitable<void> static_accept(tcp::acceptor& acceptor,
                                    std::vector<std::unique_ptr<asio::io_context>>& workers) {
  // Round-robin: with 4 workers, accepts 0 to 5 go to workers 0, 1, 2, 3, 0, 1. A failed accept
  // uses up its turn too.
  for (std::size_t next = 0;; ++next) {
    auto& worker = *workers[next % workers.size()];
    // The accept completes on the acceptor's context, but the new socket is bound to the worker's
    // executor, so its session runs on that worker's thread.
    auto [ec, socket] =
        co_await acceptor.async_accept(worker.get_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    // Taken before the call below, since the socket is moved from in the same argument list.
    auto executor = socket.get_executor();
    tidemark::spawn(executor, static_session(std::move(socket)), "static");
  }
}

int run_static(std::uint16_t port) {
  // The workers outlive the acceptor's context, whose queued accepts hold their sockets.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  // Never empty, because `n` is at least 1 even when hardware_concurrency() reports 0;
  // static_accept takes a remainder by its size.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return at once on a worker that has no connection yet.
    guards.push_back(asio::make_work_guard(*workers.back()));
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::fprintf(stderr, "port %u\n", acceptor.local_endpoint().port());
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The guards keep the workers running indefinitely, so stopping each context explicitly is what
  // lets the joins below finish.
  signals.async_wait([&](const beast::error_code&, int) {
    for (auto& w : workers) w->stop();
    ioc.stop();
  });
  tidemark::spawn(ioc.get_executor(), static_accept(acceptor, workers), "static");
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ioc.run(); });
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  for (auto& t : threads) t.join();
  return 0;
}

int run_api(std::uint16_t port) {
  tidemark::log::init_tracing();
  tidemark::api::ApiCache cache(50000, 5000000);
  for (std::uint64_t n = 0; n < 50000; ++n) cache.blocks().insert(tidemark::api::block_key(8453, n));
  auto server = tidemark::api::HttpServer::start({"127.0.0.1", port}, cache);
  if (!server) return 1;
  std::fprintf(stderr, "port %u\n", server->port());
  asio::io_context ioc;
  // run() returns when the wait coroutine completes, which is its only work; an exception from it
  // is dropped.
  asio::co_spawn(ioc, server->wait(), [](std::exception_ptr) {});
  ioc.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  // A missing or non-numeric port becomes 0, which lets the system choose a free one; hence the
  // bound port is printed.
  auto port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "api") return run_api(port);
  if (mode == "static") return run_static(port);
  std::fprintf(stderr, "usage: %s api|static [PORT]\n", argv[0]);
  return 2;
}
