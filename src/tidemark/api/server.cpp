// The HTTP query server. All Boost.Beast code of the service's HTTP interface lives in this file.
#include "tidemark/api/server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "infra/async/spawn.hpp"
#include "infra/codec/codec.hpp"
#include "infra/codec/decimal.hpp"
#include "infra/log.hpp"

namespace tidemark::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Idle time allowed while waiting for (the rest of) a request, and for writing an answer.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// A bad request is drained for at most this long, or this many bytes, before its close.
constexpr auto kLingerTimeout = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 << 20;
// Pause after an accept failure for lack of resources (descriptors, memory) before trying again.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxSegments = App::Params::kMax;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]);
      int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Client text in a log line: control bytes are escaped so a request cannot forge log lines.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view s) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(hex_digit(s[2 * i]) << 4 | hex_digit(s[2 * i + 1]));
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_base58_exact(std::string_view s) {
  // A buffer of N stops the decoder as soon as the value outgrows N bytes.
  std::array<std::uint8_t, N> out;
  auto n = codec::base58_decode_into(s, out);
  if (!n || *n != N) return std::nullopt;
  return out;
}

// The error of a socket call with its code, the code's name and its message.
std::string describe(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    const char* name = ::strerrorname_np(ec.value());
    return fmt::format("{} (os error {}, {})", ec.message(), ec.value(), name ? name : "unknown");
  }
  return fmt::format("{} ({} error {})", ec.message(), ec.category().name(), ec.value());
}

// Accept failures that pass: the peer gave up, or descriptors or memory ran short for a moment.
bool transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
    case EPERM: case EINTR: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Request bodies are never looked at: this body reads and drops any amount of them.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

App::Method method_of(http::verb v) {
  switch (v) {
    case http::verb::get: return App::Method::Get;
    case http::verb::post: return App::Method::Post;
    default: return App::Method::Other;
  }
}

// --- handlers -----------------------------------------------------------------------------------

unsigned health(const ApiCache&, const App::Params&) { return 200; }

unsigned get_block(const ApiCache& cache, const App::Params& params) {
  auto chain_text = params.get("chain_id");
  auto block_text = params.get("block");
  if (log::enabled(log::Level::Info, kServerTarget))
    log::info(kServerTarget, "{} {}", printable(chain_text), printable(block_text));
  auto chain = parse_chain_id(chain_text);
  if (!chain) return 400;
  auto block = parse_block_number(block_text);
  if (!block) return 400;
  return cache.blocks().contains(block_key(*chain, *block)) ? 200 : 404;
}

unsigned invalidate_block(const ApiCache& cache, const App::Params& params) {
  auto chain = parse_chain_id(params.get("chain_id"));
  if (!chain) return 400;
  auto block = parse_block_number(params.get("block"));
  if (!block) return 400;
  cache.blocks().remove(block_key(*chain, *block));
  return 202;
}

unsigned get_txn(const ApiCache& cache, const App::Params& params) {
  auto chain = parse_chain_id(params.get("chain_id"));
  if (!chain) return 400;
  auto hash = parse_tx_hash_for_chain(*chain, params.get("tx_hash"));
  if (!hash) return 400;
  return cache.txns().contains(TxKey{*chain, *hash}) ? 200 : 404;
}

// --- connections --------------------------------------------------------------------------------

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> write_answer(beast::tcp_stream& stream, unsigned status, unsigned version,
                                   bool keep_alive, std::string_view allow, bool& ok) {
  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  res.keep_alive(keep_alive);
  if (!allow.empty()) res.set(http::field::allow, allow);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  ok = !ec;
}

// After an answer to a request that was not read whole: stops sending and reads what the client
// still sends, for a moment, before the close. Closing with unread bytes makes the kernel reset
// the connection, which can destroy the answer before the client has read it.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTimeout);
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const App> app) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.body_limit(boost::none);
    stream.expires_after(kReadTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_parse_error(ec)) {
        log::debug(kServerTarget, "bad request: {}", ec.message());
        bool ok = false;
        co_await write_answer(stream, 400, 11, false, {}, ok);
        if (ok) co_await linger(stream);
      }
      break;
    }
    const auto& req = parser.get();
    App::Answer answer = app->dispatch(method_of(req.method()), req.target());
    bool keep_alive = req.keep_alive();
    bool ok = false;
    co_await write_answer(stream, answer.status, req.version(), keep_alive, answer.allow, ok);
    if (!ok || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// --- parsing ------------------------------------------------------------------------------------

std::string SocketAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::optional<std::uint16_t> parse_chain_id(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint16_t> kChains[] = {
      {"sui", 101}, {"base", 8453}, {"solana", 900}, {"arbitrum", 42161}};
  for (const auto& [name, id] : kChains) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return id;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_block_number(std::string_view text) {
  return parse_unsigned_decimal<std::uint64_t>(text);
}

std::optional<TxHash> parse_tx_hash_for_chain(std::uint16_t chain_id, std::string_view text) {
  std::string_view rest = text.starts_with("0x") ? text.substr(2) : text;
  bool hex64 = rest.size() == 64 && all_hex(rest);
  switch (chain_id) {
    case 101:
      if (hex64) return TxHash::sui(decode_hex<32>(rest));
      if (auto b = decode_base58_exact<32>(text)) return TxHash::sui(*b);
      return std::nullopt;
    case 900:
      if (auto b = decode_base58_exact<64>(text)) return TxHash::solana(*b);
      return std::nullopt;
    default:
      if (hex64) return TxHash::evm(decode_hex<32>(rest));
      return std::nullopt;
  }
}

// --- routing ------------------------------------------------------------------------------------

std::string_view App::Params::get(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (items_[i].first == name) return items_[i].second;
  return {};
}

void App::route(Method method, std::string_view pattern, Handler handler) {
  Route r{method, {}, handler};
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  for (std::size_t start = 0;;) {
    auto slash = pattern.find('/', start);
    r.segments.emplace_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  routes_.push_back(std::move(r));
}

App::Answer App::dispatch(Method method, std::string_view target) const {
  // Absolute form ("http://host/path") names the same path.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return {404, {}};
  target.remove_prefix(1);

  std::array<std::string, kMaxSegments> segments;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == kMaxSegments) return {404, {}};
    auto slash = target.find('/', start);
    segments[count++] = percent_decode(target.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  bool get = false, post = false;
  for (const Route& r : routes_) {
    if (r.segments.size() != count) continue;
    bool match = true;
    for (std::size_t i = 0; match && i < count; ++i) {
      const std::string& p = r.segments[i];
      bool param = p.size() > 2 && p.front() == '{' && p.back() == '}';
      match = param ? !segments[i].empty() : segments[i] == p;
    }
    if (!match) continue;
    if (r.method == method) {
      Params params;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& p = r.segments[i];
        if (p.size() > 2 && p.front() == '{')
          params.add(std::string_view(p).substr(1, p.size() - 2), segments[i]);
      }
      return {r.handler(state_, params), {}};
    }
    (r.method == Method::Get ? get : post) = true;
  }
  if (get && post) return {405, "GET, POST"};
  if (get) return {405, "GET"};
  if (post) return {405, "POST"};
  return {404, {}};
}

void configure_routes(App& app) {
  app.route(App::Method::Get, "/health", health);
  app.route(App::Method::Get, "/blocks/{chain_id}/{block}", get_block);
  app.route(App::Method::Post, "/blocks/{chain_id}/{block}", invalidate_block);
  app.route(App::Method::Get, "/txns/{chain_id}/{tx_hash}", get_txn);
}

// --- server -------------------------------------------------------------------------------------

struct HttpServer::Impl {
  // One pending wait(). Its timer lives in the waiting frame; the server only cancels it, under
  // the mutex, while the frame still has it, so no asio object of the waiter's context is ever
  // owned or touched here after that context is gone.
  struct WaitSlot {
    std::mutex mutex;
    asio::steady_timer* timer = nullptr;
    bool fired = false;
  };

  explicit Impl(std::shared_ptr<const App> a)
      : app(std::move(a)), strand(asio::make_strand(ioc)), acceptor(strand) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*workers.back()));
    }
  }

  ~Impl() {
    stop(std::nullopt);
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) t.detach(); else t.join();
    }
  }

  // The first call wins; a server error is logged here, once. The listening socket is closed on
  // the server's own threads; waiters wake after that.
  void stop(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    if (error) log::error(kServerTarget, "HTTP server error: {}", *error);
    asio::post(strand, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      std::vector<std::shared_ptr<WaitSlot>> woken;
      {
        std::lock_guard lock(mutex);
        closed = true;
        woken.swap(waiters);
      }
      for (auto& w : woken) {
        std::lock_guard lock(w->mutex);
        w->fired = true;
        if (w->timer != nullptr) w->timer->cancel();
      }
      guards.clear();
      for (auto& w : workers) w->stop();
      ioc.stop();
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Connections go round the worker contexts; each context has one thread, so a
      // connection's handlers never run concurrently and need no strand.
      auto& worker = *workers[next_worker++ % workers.size()];
      auto [ec, socket] = co_await acceptor.async_accept(worker.get_executor(),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (!transient_accept_error(ec)) {
          stop(describe(ec));
          co_return;
        }
        log::warn(kServerTarget, "HTTP server accept failed: {}", describe(ec));
        asio::steady_timer pause(strand, kAcceptRetryPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      tidemark::spawn(executor, session(std::move(socket), app), kServerTarget);
    }
  }

  void run_thread(asio::io_context& context) {
    // A handler that throws stops the server; the thread goes on running until the stop is done.
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        stop(e.what());
      } catch (...) {
        stop("unknown exception");
      }
    }
  }

  std::shared_ptr<const App> app;
  // Before the acceptor's context, so they outlive it: an accept completion still queued there
  // holds a socket of a worker context.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  // Keep idle workers running until the stop.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::size_t next_worker = 0;  // on the strand only
  asio::io_context ioc;
  // The acceptor and the stop run on this strand; connections on the worker contexts.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  std::mutex mutex;
  bool stopped = false;  // stop was called
  bool closed = false;   // the listening socket is closed
  std::vector<std::shared_ptr<WaitSlot>> waiters;
};

Result<HttpServer> HttpServer::start(const SocketAddress& address, ApiCache cache) {
  const std::string shown = address.to_string();
  log::info(kServerTarget, "HTTP server listening on http://{}", shown);

  auto app = std::make_shared<App>(std::move(cache));
  configure_routes(*app);
  auto impl = std::make_shared<Impl>(std::move(app));

  beast::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  tcp::endpoint endpoint(ip, address.port);
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    std::string detail = describe(ec);
    log::error(kServerTarget, "Failed to bind HTTP server on {}: {}", shown, detail);
    impl->stopped = impl->closed = true;  // nothing runs yet; the destructor has nothing to stop
    return fail(fmt::format("Failed to bind HTTP server on {}", shown), Error(detail));
  }

  Impl* raw = impl.get();
  tidemark::spawn(impl->strand, raw->accept_loop(), kServerTarget);
  impl->threads.emplace_back([raw] { raw->run_thread(raw->ioc); });
  for (auto& w : impl->workers)
    impl->threads.emplace_back([raw, worker = w.get()] { raw->run_thread(*worker); });
  return HttpServer(std::move(impl));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() const { impl_->stop(std::nullopt); }

asio::awaitable<void> HttpServer::wait() const {
  using Slot = Impl::WaitSlot;
  std::shared_ptr<Impl> impl = impl_;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto slot = std::make_shared<Slot>();
  slot->timer = &timer;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) co_return;
    impl->waiters.push_back(slot);
  }
  // Runs before the timer goes, also when the frame is destroyed unfinished.
  struct Leave {
    Impl& impl;
    const std::shared_ptr<Slot>& slot;
    ~Leave() {
      {
        std::lock_guard lock(slot->mutex);
        slot->timer = nullptr;
      }
      std::lock_guard lock(impl.mutex);
      std::erase(impl.waiters, slot);
    }
  } leave{*impl, slot};
  // The wait starts under the slot's lock: a wake-up that came first makes it complete at once.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lock(slot->mutex);
        if (slot->fired) timer.expires_at(asio::steady_timer::time_point::min());
        timer.async_wait(std::move(handler));
      },
      token);
  // Woken by the server closing, or by the task's cancellation: then this stops the server.
  impl->stop(std::nullopt);
}

asio::awaitable<Result<void>> run(SocketAddress address, ApiCache cache) {
  auto server = HttpServer::start(address, std::move(cache));
  if (!server) co_return std::unexpected(std::move(server.error()));
  co_await server->wait();
  co_return Result<void>{};
}

asio::awaitable<void> run_or_exit(SocketAddress address, ApiCache cache) {
  auto r = co_await run(std::move(address), std::move(cache));
  if (!r) {
    // The bind failure is logged; end at once, as the failure is fatal for the service. Other
    // threads keep running, so no destructors run.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace tidemark::api
