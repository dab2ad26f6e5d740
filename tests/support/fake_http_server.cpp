/*
 * Serves HTTP/1.1 on a loopback port from one background thread. accept_loop starts a session
 * coroutine per connection; a session reads a request, records it, calls the handler, waits out
 * any delay or hold, then writes the reply and goes on to the next request on the same connection.
 * Test threads share the handler, records and connection count with it under State's mutex, and
 * the hold flags as atomics, while sockets and timers are used on the server thread once it runs.
 * The handler also runs there, so one that blocks stalls all connections.
 */
#include "support/fake_http_server.hpp"

// GCC 12 pairs Asio's aligned frame allocation with its sized delete and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tidemark::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Yields errors as values, so a client hanging up ends a coroutine with co_return, not an
// exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Parses the request line and header block (without the final blank line).
bool parse_head(std::string_view head, HttpRequestRecord& r) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target is what lies between the first and the last space. For "GET /x HTTP/1.1" these are
  // at 3 and 6, giving "/x"; a line with a single space has no version and fails.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                           std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

// The read may take in more than the line; n counts up to and including the CRLF, and what follows
// stays in buf. From "5\r\nhello" n is 3: the line is "5" and "hello" remains.
asio::awaitable<std::optional<std::string>> read_line_from(tcp::socket& socket, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n", kTuple);
  if (ec) co_return std::nullopt;
  std::string line = buf.substr(0, n - 2);
  buf.erase(0, n);
  co_return line;
}

asio::awaitable<std::optional<std::string>> read_exact_from(tcp::socket& socket, std::string& buf,
                                                            std::size_t len) {
  // Bytes already read with the head count first: with 4 of 10 in buf, 6 more are read.
  if (buf.size() < len) {
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                             asio::transfer_exactly(len - buf.size()), kTuple);
    if (ec) co_return std::nullopt;
  }
  std::string out = buf.substr(0, len);
  buf.erase(0, len);
  co_return out;
}

// Takes the data by value so that it lives in the coroutine's frame until the write completes.
asio::awaitable<bool> write_to(tcp::socket& socket, std::string data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kTuple);
  co_return !ec;
}

}  // namespace

std::optional<std::string_view> HttpRequestRecord::header(std::string_view name) const {
  return http::find_header(headers, name);
}

HttpReply HttpReply::json(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpReply HttpReply::text(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = std::move(body);
  return r;
}

struct FakeHttpServer::State : std::enable_shared_from_this<FakeHttpServer::State> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<HttpRequestRecord> records;
  std::size_t connections = 0;

  std::atomic<bool> held{false};
  std::atomic<std::uint64_t> releases{0};
  // Does not expire: it serves as a condition variable for sessions, which wake when
  // release_replies cancels it.
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket, std::size_t number);
};

asio::awaitable<void> FakeHttpServer::State::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // As real servers do (Go's sets it by default): otherwise the tail of a large reply on a
    // kept-alive connection can wait for the client's delayed ACK, 40 ms on Linux.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::size_t number;
    {
      std::lock_guard lock(mutex);
      number = ++connections;
    }
    asio::co_spawn(io, session(std::move(socket), number), asio::detached);
  }
}

asio::awaitable<void> FakeHttpServer::State::session(tcp::socket socket, std::size_t number) {
  std::string buf;
  auto read_line = [&] { return read_line_from(socket, buf); };
  auto read_exact = [&](std::size_t len) { return read_exact_from(socket, buf, len); };
  auto write = [&](std::string data) { return write_to(socket, std::move(data)); };

  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    // Also the normal end of a kept-alive connection, when the client closes it between requests.
    if (ec) co_return;
    HttpRequestRecord req;
    req.connection = number;
    bool ok = parse_head(std::string_view(buf).substr(0, n - 2), req);
    buf.erase(0, n);
    // A head that does not parse is neither recorded nor given to the handler.
    if (!ok) {
      co_await write("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      co_return;
    }
    // Such a client may hold its body back until this interim reply, so it goes out before the
    // body is read.
    if (auto expect = req.header("expect"); expect && http::iequals(*expect, "100-continue")) {
      if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    if (auto te = req.header("transfer-encoding"); te && http::iequals(*te, "chunked")) {
      for (;;) {
        auto size_line = co_await read_line();
        if (!size_line) co_return;
        std::size_t size = 0;
        // Drops chunk extensions: from "1a;x=1" the first two characters are read as hex, 26.
        // Without a semicolon, find gives npos and min picks the whole line.
        auto semi = std::min(size_line->find(';'), size_line->size());
        auto [end, err] = std::from_chars(size_line->data(), size_line->data() + semi, size, 16);
        if (err != std::errc() || end == size_line->data()) co_return;
        if (size == 0) {
          // trailers until the blank line
          for (;;) {
            auto t = co_await read_line();
            if (!t) co_return;
            if (t->empty()) break;
          }
          break;
        }
        // The 2 is the CRLF after the chunk's data; it is read with the chunk but not added to the
        // body.
        auto chunk = co_await read_exact(size + 2);
        if (!chunk) co_return;
        req.body.append(*chunk, 0, size);
      }
    } else if (auto cl = req.header("content-length")) {
      std::size_t len = 0;
      auto [end, err] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
      // The whole value must be a number; otherwise the connection ends with no reply and no
      // record.
      if (err != std::errc() || end != cl->data() + cl->size()) co_return;
      auto body = co_await read_exact(len);
      if (!body) co_return;
      req.body = std::move(*body);
    }

    Handler h;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so wait_for_requests can return while the reply is still
      // held or delayed.
      records.push_back(req);
      // Copied here and called outside the lock, so the handler may itself use set_handler or
      // requests without deadlock.
      h = handler;
    }
    changed.notify_all();
    // Read before the handler so that a release made during it or the delay still counts: if this
    // is 3 and releases has become 4, an until_released reply does not wait.
    const auto released_before = releases.load();
    HttpReply reply = h ? h(req) : HttpReply{};

    asio::steady_timer timer(io);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(kTuple);
    }
    while (held.load() || (reply.until_released && releases.load() == released_before))
      co_await gate.async_wait(kTuple);
    if (reply.close) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // Without a length the body ends where the connection does. A length set by the handler is
    // kept even if it differs from the body's size.
    if (!reply.until_close && !http::find_header(reply.headers, "content-length")) {
      head += fmt::format("content-length: {}\r\n", reply.body.size());
    }
    head += "\r\n";
    bool no_body = req.method == "HEAD";
    if (reply.body_delay.count() > 0) {
      if (!co_await write(std::move(head))) co_return;
      timer.expires_after(reply.body_delay);
      co_await timer.async_wait(kTuple);
      if (!no_body && !co_await write(reply.body)) co_return;
    } else {
      if (!no_body) head += reply.body;
      if (!co_await write(std::move(head))) co_return;
    }
    auto closing = [](std::optional<std::string_view> v) {
      return v && http::iequals(*v, "close");
    };
    if (reply.until_close || closing(req.header("connection")) ||
        closing(http::find_header(reply.headers, "connection"))) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

FakeHttpServer::FakeHttpServer(Handler handler, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client may connect at once; the kernel
  // queues it until accept_loop runs.
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Replies still waiting are dropped, not sent. The join has to come before state_ goes, as the
  // thread uses a plain pointer to it.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", state_->port, target);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FakeHttpServer::hold_replies() { state_->held = true; }

void FakeHttpServer::release_replies() {
  // Both values change before the cancel, as a woken session checks them again. The cancel is
  // posted because timers are not thread-safe, and on the server thread it cannot fall between a
  // session's check and its wait.
  state_->held = false;
  ++state_->releases;
  asio::post(state_->io, [s = state_.get()] { s->gate.cancel(); });
}

std::vector<HttpRequestRecord> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

// Counts connections ever accepted, so 3 requests with a count of 1 mean the connection was
// reused.
std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

// Returns at once when n requests are already recorded, and false if the timeout passes first.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() >= n; });
}

}  // namespace tidemark::test
