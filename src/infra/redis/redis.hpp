#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/error.hpp"

namespace tidemark::redis {

// What a redis:// or rediss:// URL says: host, port, TLS, credentials and database number.
struct Endpoint {
  std::string host;
  std::uint16_t port = 6379;
  bool tls = false;
  std::string user;
  std::optional<std::string> password;
  std::int64_t database = 0;
};

Result<Endpoint> parse_url(std::string_view url);

inline constexpr std::chrono::milliseconds kOpenTimeout{10000};
inline constexpr std::chrono::milliseconds kProgressTimeout{30000};

// A link that goes quiet without closing would otherwise hold its caller for ever.
struct Timeouts {
  // Resolve, connect, TLS handshake, AUTH and SELECT together.
  std::chrono::milliseconds open{kOpenTimeout};
  // The longest a command waits for a byte to be sent or received; not a limit on the whole
  // command, which may take as long as bytes keep flowing.
  std::chrono::milliseconds progress{kProgressTimeout};
};

class Connection;

// A pool of RESP connections: taking a connection waits until one is idle or another may be
// opened; opening one and each command have the pool's time limits, after which the connection
// is dropped. Copies share the pool.
class Pool {
 public:
  // The default size follows the usual pool default of four connections per processor.
  static std::size_t default_size();

  static Result<Pool> create(boost::asio::any_io_executor executor, std::string_view url,
                             std::size_t max_size = default_size(), Timeouts timeouts = {});

  // A connection on loan; it returns to the pool when destroyed (unless it broke).
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    // SMEMBERS: the members as texts; a missing key is an empty set.
    boost::asio::awaitable<Result<std::vector<std::string>>> smembers(std::string_view key);
    // MGET: one element per key, absent where the key is missing or holds no string.
    boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> mget(
        const std::vector<std::string>& keys);

   private:
    friend class Pool;
    struct State;
    explicit Lease(std::unique_ptr<State> st);
    std::unique_ptr<State> st_;
  };

  boost::asio::awaitable<Result<Lease>> get() const;

  const Endpoint& endpoint() const;

 private:
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tidemark::redis
