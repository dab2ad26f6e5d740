#include "infra/redis/redis.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <tuple>

#include "infra/codec/debug_text.hpp"
#include "infra/redis/redis_reply.hpp"

namespace tidemark::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Result<Endpoint> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("invalid Redis URL: {}", parsed.error().message()));
  const auto& u = *parsed;
  Endpoint ep;
  if (u.scheme() == "redis") {
    ep.tls = false;
  } else if (u.scheme() == "rediss") {
    ep.tls = true;
  } else {
    return fail(fmt::format("unsupported Redis URL scheme '{}'", std::string(u.scheme())));
  }
  if (!u.has_authority() || u.host().empty()) return fail("Redis URL has no host");
  ep.host = u.host_address();
  if (u.has_port()) {
    auto port = u.port();
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0) {
      return fail(fmt::format("invalid port in Redis URL: '{}'", std::string(port)));
    }
    ep.port = value;
  }
  if (u.has_userinfo()) {
    ep.user = u.user();
    if (u.has_password()) ep.password = u.password();
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    std::string_view db(path);
    db.remove_prefix(1);
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), n);
    if (ec != std::errc() || end != db.data() + db.size() || n < 0) {
      return fail(fmt::format("invalid database number in Redis URL: '{}'", std::string(db)));
    }
    ep.database = n;
  }
  return ep;
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string_view type_name(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "bulk string";
    case REDIS_REPLY_ARRAY: return "array";
    case REDIS_REPLY_INTEGER: return "integer";
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_STATUS: return "status";
    case REDIS_REPLY_ERROR: return "error";
  }
  return "unknown";
}

// A formatted command, as hiredis allocates it.
struct Request {
  std::unique_ptr<char, void (*)(char*)> bytes{nullptr, redisFreeCommand};
  std::size_t size = 0;
};

Result<Request> format_command(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len < 0 || cmd == nullptr) return fail("failed to format Redis command");
  Request r;
  r.bytes.reset(cmd);
  r.size = static_cast<std::size_t>(len);
  return r;
}

}  // namespace

// Opening and each command run whole on the connection's strand, together with the watch that
// bounds them, so that the watch may cancel their steps. Each such task, and the watch, holds a
// reference to the connection until it ends.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, asio::ssl::context* tls, Timeouts timeouts)
      : strand_(asio::make_strand(ex)), tcp_(strand_), timer_(strand_), timeouts_(timeouts) {
    if (tls != nullptr) ssl_.emplace(tcp::socket(strand_), *tls);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool broken() const { return broken_; }

  // An idle connection has nothing to read; pending bytes or an end of stream mean the server
  // closed it (or broke protocol) while it sat in the pool.
  bool idle_but_dead() {
    char c;
    ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    return true;
  }

  asio::awaitable<Result<void>> open(const Endpoint& ep) {
    return asio::co_spawn(strand_, open_on_strand(shared_from_this(), ep), asio::use_awaitable);
  }

  // One request, one reply. An error reply is a reply; I/O and protocol failures and time-outs
  // break the connection.
  asio::awaitable<Result<Reply>> command(const std::vector<std::string_view>& args) {
    auto request = format_command(args);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return co_await asio::co_spawn(
        strand_, exchange_on_strand(shared_from_this(), std::move(*request)), asio::use_awaitable);
  }

 private:
  using Clock = std::chrono::steady_clock;

  tcp::socket& socket() { return ssl_ ? ssl_->next_layer() : tcp_; }

  // Every step's completion token: the watch cancels the step in flight through it.
  auto step_token() { return asio::bind_cancellation_slot(cancel_.slot(), kAwait); }

  asio::awaitable<Result<void>> open_on_strand(std::shared_ptr<Connection> self, Endpoint ep) {
    opening_ = fmt::format("{}:{}", ep.host, ep.port);
    watch(Clock::now() + timeouts_.open);
    auto opened = co_await self->open_steps(ep);
    unwatch();
    opening_.reset();
    if (!opened) break_off();
    co_return opened;
  }

  asio::awaitable<Result<void>> open_steps(const Endpoint& ep) {
    error_code ec;
    // Asio cannot cancel a resolve; the system resolver bounds it, and the steps after it get
    // what is left of the deadline.
    tcp::resolver resolver(strand_);
    auto endpoints = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (expired_) co_return fail(timed_out());
    if (ec) co_return fail(fmt::format("failed to resolve {}: {}", ep.host, ec.message()));
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket(), endpoints, step_token());
    if (expired_) co_return fail(timed_out());
    if (connect_ec) {
      co_return fail(
          fmt::format("failed to connect to {}:{}: {}", ep.host, ep.port, connect_ec.message()));
    }
    socket().set_option(tcp::no_delay(true), ec);
    if (ssl_) {
      if (!SSL_set_tlsext_host_name(ssl_->native_handle(), ep.host.c_str())) {
        co_return fail("failed to set TLS server name");
      }
      ssl_->set_verify_callback(asio::ssl::host_name_verification(ep.host));
      auto [shake_ec] =
          co_await ssl_->async_handshake(asio::ssl::stream_base::client, step_token());
      if (expired_) co_return fail(timed_out());
      if (shake_ec) {
        co_return fail(fmt::format("TLS handshake with {} failed: {}", ep.host, shake_ec.message()));
      }
    }
    if (ep.password) {
      // (g++ 12 miscompiles braced lists in coroutines; vectors are filled by push_back.)
      std::vector<std::string_view> auth;
      auth.push_back("AUTH");
      if (!ep.user.empty()) auth.push_back(ep.user);
      auth.push_back(*ep.password);
      auto r = co_await setup_command(auth);
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    if (ep.database != 0) {
      std::string db = std::to_string(ep.database);
      std::vector<std::string_view> select;
      select.push_back("SELECT");
      select.push_back(db);
      auto r = co_await setup_command(select);
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return Result<void>{};
  }

  // A command of the open, already on the strand and under the open's watch; an error reply
  // fails the open.
  asio::awaitable<Result<void>> setup_command(const std::vector<std::string_view>& args) {
    auto request = format_command(args);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto r = co_await exchange(std::move(*request));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->type == REDIS_REPLY_ERROR) co_return fail(r->str);
    co_return Result<void>{};
  }

  asio::awaitable<Result<Reply>> exchange_on_strand(std::shared_ptr<Connection> self,
                                                    Request request) {
    watch(Clock::now() + timeouts_.progress);
    auto reply = co_await self->exchange(std::move(request));
    unwatch();
    co_return reply;
  }

  asio::awaitable<Result<Reply>> exchange(Request request) {
    if (broken_) co_return fail("connection is broken");
    // Piece by piece, so that each piece sent moves the command's time limit on.
    asio::const_buffer rest(request.bytes.get(), request.size);
    while (rest.size() != 0) {
      auto [ec, n] = co_await write_some(rest);
      if (expired_) co_return break_off(timed_out());
      if (ec) co_return break_off(ec.message());
      moved();
      rest += n;
    }
    while (true) {
      auto reply = reader_.next();
      if (!reply) co_return break_off(std::move(reply.error()));
      if (*reply) co_return std::move(**reply);
      auto [ec, n] = co_await read_some();
      if (expired_) co_return break_off(timed_out());
      if (ec) {
        co_return break_off(ec == asio::error::eof ? "connection closed by server" : ec.message());
      }
      moved();
      if (auto fed = reader_.feed(read_buf_.data(), n); !fed) {
        co_return break_off(std::move(fed.error()));
      }
    }
  }

  asio::awaitable<std::tuple<error_code, std::size_t>> write_some(asio::const_buffer bytes) {
    if (ssl_) return ssl_->async_write_some(bytes, step_token());
    return tcp_.async_write_some(bytes, step_token());
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some() {
    if (ssl_) return ssl_->async_read_some(asio::buffer(read_buf_), step_token());
    return tcp_.async_read_some(asio::buffer(read_buf_), step_token());
  }

  // The watch of an open or a command: a timer that wakes at the deadline, which a command's steps
  // move on as bytes come and go (a clock read each, rather than a timer race per step). Once
  // the deadline has passed, the step in flight is cancelled and the connection closed.
  void watch(Clock::time_point deadline) {
    deadline_ = deadline;
    expired_ = false;
    ++watch_;
    wait_for_deadline();
  }
  void unwatch() {
    ++watch_;
    timer_.cancel();
  }
  void wait_for_deadline() {
    timer_.expires_at(deadline_);
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), watch = watch_](error_code ec) {
          if (ec || watch != self->watch_) return;
          if (Clock::now() < self->deadline_) {
            self->wait_for_deadline();
            return;
          }
          self->expired_ = true;
          self->cancel_.emit(asio::cancellation_type::terminal);
          self->break_off();
        }));
  }
  // A command's step moved bytes: its limit counts from now. The open's deadline is fixed.
  void moved() {
    if (!opening_) deadline_ = Clock::now() + timeouts_.progress;
  }

  std::string timed_out() const {
    if (opening_) {
      return fmt::format("Redis connection to {} timed out: not open within {}", *opening_,
                         debug::duration_text(timeouts_.open));
    }
    return fmt::format("Redis command timed out: nothing was sent or received for {}",
                       debug::duration_text(timeouts_.progress));
  }

  // Closed at once: a connection in an unknown state is never used again.
  void break_off() {
    broken_ = true;
    error_code ignored;
    socket().close(ignored);
  }
  std::unexpected<Error> break_off(Error e) {
    break_off();
    return std::unexpected(std::move(e));
  }
  std::unexpected<Error> break_off(std::string text) { return break_off(Error(std::move(text))); }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket tcp_;
  std::optional<asio::ssl::stream<tcp::socket>> ssl_;
  asio::steady_timer timer_;
  asio::cancellation_signal cancel_;
  Timeouts timeouts_;
  std::optional<std::string> opening_;  // "host:port" while opening
  Clock::time_point deadline_;
  std::uint64_t watch_ = 0;  // which watch a timer wake-up belongs to
  bool expired_ = false;
  ReplyReader reader_;
  bool broken_ = false;
  std::array<char, 64 * 1024> read_buf_;
};

struct Pool::Impl {
  Impl(asio::any_io_executor ex, Endpoint ep, std::size_t max, Timeouts timeouts)
      : executor(ex), endpoint(std::move(ep)), timeouts(timeouts), permits(ex, max) {
    for (std::size_t i = 0; i < max; ++i) permits.try_send(error_code{});
  }

  void give_back(std::shared_ptr<Connection> conn) {
    if (conn && !conn->broken()) {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(conn));
    }
    permits.try_send(error_code{});
  }

  asio::any_io_executor executor;
  Endpoint endpoint;
  Timeouts timeouts;
  std::unique_ptr<asio::ssl::context> tls;
  // One token per connection that may exist; taking a connection takes a token.
  asio::experimental::concurrent_channel<void(error_code)> permits;
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> idle;
};

// A taken permit and the connection on loan under it. Both go back when this ends, however the
// lease or a get() that failed half way ends.
struct Pool::Lease::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (pool) pool->give_back(std::move(conn));
  }

  std::shared_ptr<Pool::Impl> pool;  // set once the permit is taken
  std::shared_ptr<Connection> conn;
};

Pool::Lease::Lease(std::unique_ptr<State> st) : st_(std::move(st)) {}
Pool::Lease::Lease(Lease&&) noexcept = default;
Pool::Lease& Pool::Lease::operator=(Lease&&) noexcept = default;
Pool::Lease::~Lease() = default;

asio::awaitable<Result<std::vector<std::string>>> Pool::Lease::smembers(std::string_view key) {
  std::vector<std::string_view> args;
  args.push_back("SMEMBERS");
  args.push_back(key);
  auto r = co_await st_->conn->command(args);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->type == REDIS_REPLY_ERROR) co_return fail(r->str);
  if (r->type != REDIS_REPLY_ARRAY) {
    co_return fail(fmt::format("unexpected {} reply to SMEMBERS", type_name(r->type)));
  }
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (auto& e : r->elements) {
    if (e.type != REDIS_REPLY_STRING) {
      co_return fail(fmt::format("unexpected {} member in SMEMBERS reply", type_name(e.type)));
    }
    out.push_back(std::move(e.str));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> Pool::Lease::mget(
    const std::vector<std::string>& keys) {
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("MGET");
  for (const auto& k : keys) args.push_back(k);
  auto r = co_await st_->conn->command(args);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->type == REDIS_REPLY_ERROR) co_return fail(r->str);
  if (r->type != REDIS_REPLY_ARRAY || r->elements.size() != keys.size()) {
    co_return fail(fmt::format("unexpected {} reply to MGET of {} keys", type_name(r->type),
                               keys.size()));
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (auto& e : r->elements) {
    if (e.type == REDIS_REPLY_STRING) {
      out.emplace_back(std::move(e.str));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  co_return out;
}

std::size_t Pool::default_size() {
  return 4 * std::max(1u, std::thread::hardware_concurrency());
}

Result<Pool> Pool::create(asio::any_io_executor executor, std::string_view url,
                          std::size_t max_size, Timeouts timeouts) {
  auto ep = parse_url(url);
  if (!ep) return std::unexpected(std::move(ep.error()));
  auto impl = std::make_shared<Impl>(executor, std::move(*ep), std::max<std::size_t>(1, max_size),
                                     timeouts);
  if (impl->endpoint.tls) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->tls->set_default_verify_paths();
    impl->tls->set_verify_mode(asio::ssl::verify_peer);
  }
  return Pool(std::move(impl));
}

const Endpoint& Pool::endpoint() const { return impl_->endpoint; }

asio::awaitable<Result<Pool::Lease>> Pool::get() const {
  auto impl = impl_;
  // Made before the permit is taken, so that nothing can come between the two.
  auto st = std::make_unique<Lease::State>();
  error_code ec;
  co_await impl->permits.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("connection pool closed: {}", ec.message()));
  st->pool = impl;
  {
    std::lock_guard lock(impl->mutex);
    while (!impl->idle.empty() && !st->conn) {
      st->conn = std::move(impl->idle.back());
      impl->idle.pop_back();
      if (st->conn->idle_but_dead()) st->conn.reset();
    }
  }
  if (!st->conn) {
    auto conn = std::make_shared<Connection>(impl->executor, impl->tls.get(), impl->timeouts);
    auto opened = co_await conn->open(impl->endpoint);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    st->conn = std::move(conn);
  }
  co_return Lease(std::move(st));
}

}  // namespace tidemark::redis
