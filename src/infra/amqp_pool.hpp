#pragma once

// A pool of AMQP 0-9-1 broker connections on rabbitmq-c.
//
// rabbitmq-c is blocking and a connection is not safe for concurrent use, so the pool lends a
// connection to one blocking-pool thread at a time: `Pool::run(use)` waits (FIFO, no time-out)
// for a connection, then calls `use(Connection&)` on the blocking pool and hands the connection
// back afterwards. At most `max_size` connections exist; they are opened on demand (no time-out)
// and kept. Before an idle connection is lent again it is checked; one that is no longer open is
// discarded and the next idle one is taken, or a new one opened.
//
// URLs: amqp:// and amqps:// (TLS with the system's trusted certificates, peer and host name
// verified), "amqp://user:password@host:port/vhost" with a percent-encoded vhost ("%2f" is "/").

#include <amqp.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "infra/error.hpp"
#include "infra/spawn.hpp"

namespace tidemark::amqp {

// One open broker connection. Only the thread the pool lent it to may touch it.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a connection and logs in (channel max and frame size as the broker offers them,
  // heartbeats off: nothing reads an idle connection).
  static Result<std::unique_ptr<Connection>> open(std::string_view url);

  amqp_connection_state_t state() const { return state_; }
  int frame_max() const;

  // A channel number not used by an earlier operation still in flight on this connection.
  amqp_channel_t next_channel();

  // The connection failed or the broker closed it; the pool discards it when it comes back.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }

  // Reads, without waiting, anything the broker sent while the connection was idle: false when it
  // closed the connection (or the socket failed).
  bool still_open();

  // Drops frames that arrived for no operation (returned messages) and frees decoding buffers.
  void settle();

 private:
  explicit Connection(amqp_connection_state_t state) : state_(state) {}
  amqp_connection_state_t state_;
  amqp_channel_t last_channel_ = 0;
  bool broken_ = false;
};

// Texts of rabbitmq-c outcomes, for error descriptions.
std::string describe_status(int status);
std::string describe_reply(const amqp_rpc_reply_t& reply);

// Success, or the reply as an error. A server exception closed the channel (or the connection);
// this answers the close and, for the connection, marks it broken. A library error marks it broken.
Result<> check_reply(Connection& connection, amqp_channel_t channel, const amqp_rpc_reply_t& reply);

namespace detail {
struct PoolCore;
// A connection lent out, or the right to open one.
struct Ticket {
  std::unique_ptr<Connection> connection;
};
// Gives the connection (or the slot of a failed one) back to the pool when it ends.
class Lease {
 public:
  Lease(std::shared_ptr<PoolCore> core, Ticket ticket);
  Lease(Lease&&) noexcept = default;
  ~Lease();
  // Checks an idle connection (taking the next idle one or opening one as needed).
  Result<> ready();
  Connection& connection() { return *ticket_.connection; }
  // Gives the connection back now rather than at the end.
  void release();

 private:
  std::shared_ptr<PoolCore> core_;
  Ticket ticket_;
};
boost::asio::awaitable<Ticket> take(std::shared_ptr<PoolCore> core);
}  // namespace detail

class Pool {
 public:
  // Twice the processors available to the process.
  static std::size_t default_max_size();

  // Opens nothing; a URL that cannot be used shows at the first `run`.
  static Result<Pool> create(std::string url, std::size_t max_size = default_max_size());

  // Calls `use(Connection&)`, which returns a Result, with a pooled connection on the blocking
  // pool. Failing to get a connection gives that error without calling `use`. A connection `use`
  // marked broken (or left broken by the library) is discarded afterwards.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F use) const;

  struct Status {
    std::size_t size = 0;     // connections open or being opened
    std::size_t idle = 0;     // of those, waiting in the pool
    std::size_t waiting = 0;  // takers waiting for one
  };
  Status status() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> Pool::run(F use) const {
  using R = std::invoke_result_t<F&, Connection&>;
  auto core = core_;
  detail::Ticket ticket = co_await detail::take(core);
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = [lease = detail::Lease(core, std::move(ticket)), use = std::move(use)]() mutable -> R {
    if (auto ready = lease.ready(); !ready) {
      lease.release();
      return std::unexpected(std::move(ready.error()));
    }
    R result = use(lease.connection());
    lease.release();  // before the result is handed back, so the next user may have it
    return result;
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace tidemark::amqp
