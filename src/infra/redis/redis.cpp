#include "infra/redis/redis.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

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

}  // namespace

class Connection {
 public:
  Connection(asio::any_io_executor ex, asio::ssl::context* tls) : tcp_(ex) {
    if (tls != nullptr) ssl_.emplace(tcp::socket(ex), *tls);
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
    error_code ec;
    tcp::resolver resolver(tcp_.get_executor());
    auto endpoints = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("failed to resolve {}: {}", ep.host, ec.message()));
    co_await asio::async_connect(socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("failed to connect to {}:{}: {}", ep.host, ep.port, ec.message()));
    socket().set_option(tcp::no_delay(true), ec);
    if (ssl_) {
      if (!SSL_set_tlsext_host_name(ssl_->native_handle(), ep.host.c_str())) {
        co_return fail("failed to set TLS server name");
      }
      ssl_->set_verify_callback(asio::ssl::host_name_verification(ep.host));
      co_await ssl_->async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(fmt::format("TLS handshake with {} failed: {}", ep.host, ec.message()));
    }
    if (ep.password) {
      // (g++ 12 miscompiles braced lists in coroutines; vectors are filled by push_back.)
      std::vector<std::string_view> auth;
      auth.push_back("AUTH");
      if (!ep.user.empty()) auth.push_back(ep.user);
      auth.push_back(*ep.password);
      auto r = co_await command(auth);
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (r->type == REDIS_REPLY_ERROR) co_return fail(r->str);
    }
    if (ep.database != 0) {
      std::string db = std::to_string(ep.database);
      std::vector<std::string_view> select;
      select.push_back("SELECT");
      select.push_back(db);
      auto r = co_await command(select);
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (r->type == REDIS_REPLY_ERROR) co_return fail(r->str);
    }
    co_return Result<void>{};
  }

  // One request, one reply. An error reply is a reply; I/O and protocol failures break the
  // connection.
  asio::awaitable<Result<Reply>> command(const std::vector<std::string_view>& args) {
    if (broken_) co_return fail("connection is broken");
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
    if (len < 0 || cmd == nullptr) co_return fail("failed to format Redis command");
    std::unique_ptr<char, void (*)(char*)> owned(cmd, redisFreeCommand);

    error_code ec;
    auto buf = asio::buffer(cmd, static_cast<std::size_t>(len));
    if (ssl_) {
      co_await asio::async_write(*ssl_, buf, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(tcp_, buf, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      broken_ = true;
      co_return fail(ec.message());
    }
    while (true) {
      auto reply = reader_.next();
      if (!reply) {
        broken_ = true;
        co_return std::unexpected(std::move(reply.error()));
      }
      if (*reply) co_return std::move(**reply);
      std::size_t n = 0;
      if (ssl_) {
        n = co_await ssl_->async_read_some(asio::buffer(read_buf_),
                                           asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await tcp_.async_read_some(asio::buffer(read_buf_),
                                          asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        broken_ = true;
        co_return fail(ec == asio::error::eof ? "connection closed by server" : ec.message());
      }
      if (auto fed = reader_.feed(read_buf_.data(), n); !fed) {
        broken_ = true;
        co_return std::unexpected(std::move(fed.error()));
      }
    }
  }

 private:
  tcp::socket& socket() { return ssl_ ? ssl_->next_layer() : tcp_; }

  tcp::socket tcp_;
  std::optional<asio::ssl::stream<tcp::socket>> ssl_;
  ReplyReader reader_;
  bool broken_ = false;
  std::array<char, 64 * 1024> read_buf_;
};

struct Pool::Impl {
  Impl(asio::any_io_executor ex, Endpoint ep, std::size_t max)
      : executor(ex), endpoint(std::move(ep)), permits(ex, max) {
    for (std::size_t i = 0; i < max; ++i) permits.try_send(error_code{});
  }

  void give_back(std::unique_ptr<Connection> conn) {
    if (conn && !conn->broken()) {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(conn));
    }
    permits.try_send(error_code{});
  }

  asio::any_io_executor executor;
  Endpoint endpoint;
  std::unique_ptr<asio::ssl::context> tls;
  // One token per connection that may exist; taking a connection takes a token.
  asio::experimental::concurrent_channel<void(error_code)> permits;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
};

struct Pool::Lease::State {
  std::shared_ptr<Pool::Impl> pool;
  std::unique_ptr<Connection> conn;
};

Pool::Lease::Lease(std::unique_ptr<State> st) : st_(std::move(st)) {}
Pool::Lease::Lease(Lease&&) noexcept = default;
Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (st_) st_->pool->give_back(std::move(st_->conn));
    st_ = std::move(other.st_);
  }
  return *this;
}
Pool::Lease::~Lease() {
  if (st_) st_->pool->give_back(std::move(st_->conn));
}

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
                          std::size_t max_size) {
  auto ep = parse_url(url);
  if (!ep) return std::unexpected(std::move(ep.error()));
  auto impl = std::make_shared<Impl>(executor, std::move(*ep), std::max<std::size_t>(1, max_size));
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
  error_code ec;
  co_await impl->permits.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("connection pool closed: {}", ec.message()));
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(impl->mutex);
    while (!impl->idle.empty() && !conn) {
      conn = std::move(impl->idle.back());
      impl->idle.pop_back();
      if (conn->idle_but_dead()) conn.reset();
    }
  }
  if (!conn) {
    conn = std::make_unique<Connection>(impl->executor, impl->tls.get());
    auto opened = co_await conn->open(impl->endpoint);
    if (!opened) {
      impl->give_back(nullptr);
      co_return std::unexpected(std::move(opened.error()));
    }
  }
  co_return Lease(std::make_unique<Lease::State>(Lease::State{impl, std::move(conn)}));
}

}  // namespace tidemark::redis
