#pragma once

// A pool of AMQP 0-9-1 broker connections on rabbitmq-c.
//
// rabbitmq-c is blocking and a connection is not safe for concurrent use, so every use of a
// connection runs on that connection's own strand of the blocking pool. `Pool::run(use)` waits
// (FIFO, no time-out) for a connection, calls `use(Connection&)` on its strand and hands the
// connection back afterwards; work that goes on after the hand-back (a channel's publish) is
// queued on the same strand with `on_strand`. At most `max_size` connections are lent out or
// idle; they are opened on demand and kept. Before an idle connection is lent again it is
// checked; one that is no longer open is discarded and a new one opened in its place.
//
// No wait on the broker is unbounded (see `Timeouts`): a broker or path that goes quiet without
// closing fails the operation, and the connection is marked broken and discarded like one the
// broker closed.
//
// URLs: amqp:// and amqps:// (TLS with the system's trusted certificates, peer and host name
// verified), "amqp://user:password@host:port/vhost" with a percent-encoded vhost ("%2f" is "/").

#include <amqp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "infra/async/spawn.hpp"
#include "infra/error.hpp"

namespace tidemark::amqp {

inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};
inline constexpr std::chrono::milliseconds kWriteTimeout{30000};

struct Timeouts {
  // TCP connect and TLS handshake together.
  std::chrono::milliseconds connect{kConnectTimeout};
  // Each reply waited for: the login, Open-Ok, Declare-Ok, Close-Ok.
  std::chrono::milliseconds reply{kReplyTimeout};
  // A write of which the broker takes nothing (TCP_USER_TIMEOUT): a publish has no deadline of
  // its own, only this.
  std::chrono::milliseconds write{kWriteTimeout};
};

// One open broker connection. Only work running on its strand may touch it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a connection and logs in (channel max and frame size as the broker offers them,
  // heartbeats off: nothing reads an idle connection).
  static Result<std::shared_ptr<Connection>> open(std::string_view url,
                                                  const Timeouts& timeouts = {});

  amqp_connection_state_t state() const { return state_; }
  int frame_max() const;
  const Strand& strand() const { return strand_; }
  const Timeouts& timeouts() const { return timeouts_; }

  // The next channel number in turn, skipping those whose Close-Ok is still to come. When every
  // number waits, waits for the broker's frames; a failed wait marks the connection broken.
  Result<amqp_channel_t> next_channel();

  // Sends Channel.Close without waiting: its Close-Ok is read by a later `drain`, and the number
  // is not handed out again before.
  void close_channel_nowait(amqp_channel_t channel);

  // Close-Ok to the broker's close of a channel, or of the whole connection (broken after).
  void answer_channel_close(amqp_channel_t channel);
  void answer_connection_close();

  // The connection failed or the broker closed it; the pool discards it when it comes back.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }

  // Reads, without waiting, whatever the broker sent (Close-Oks, returned messages, a channel or
  // connection close) and frees decoding buffers: false when the connection is gone.
  bool drain();

 private:
  Connection(amqp_connection_state_t state, Strand strand, const Timeouts& timeouts)
      : state_(state), strand_(std::move(strand)), timeouts_(timeouts) {}
  void handle(const amqp_frame_t& frame);

  amqp_connection_state_t state_;
  Strand strand_;
  Timeouts timeouts_;
  amqp_channel_t last_channel_ = 0;
  std::unordered_set<amqp_channel_t> closing_;
  std::atomic<bool> broken_{false};
};

// Texts of rabbitmq-c outcomes, for error descriptions.
std::string describe_status(int status);
std::string describe_reply(const amqp_rpc_reply_t& reply);

// Success, or the reply as an error. A server exception closed the channel (or the connection);
// this answers the close and, for the connection, marks it broken. A library error marks it broken;
// a reply that did not come in time is named as such.
Result<> check_reply(Connection& connection, amqp_channel_t channel, const amqp_rpc_reply_t& reply);

// Success, or the failed write (`status` of rabbitmq-c) as an error, marking the connection
// broken. Reads errno: call straight after the write, with errno cleared before it; ETIMEDOUT
// there is the write limit.
Result<> check_write(Connection& connection, int status);

namespace detail {
struct PoolCore;
// A connection lent out, or the right to open one.
struct Ticket {
  std::shared_ptr<Connection> connection;
};
// Gives the connection (or the slot of a failed one) back to the pool when it ends.
class Lease {
 public:
  Lease(std::shared_ptr<PoolCore> core, Ticket ticket);
  Lease(Lease&&) noexcept = default;
  ~Lease();
  // Checks an idle connection, opening one in its place (or in a free slot) as needed.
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
  static Result<Pool> create(std::string url, std::size_t max_size = default_max_size(),
                             Timeouts timeouts = {});

  // Calls `use(Connection&)`, which returns a Result, with a pooled connection on its strand.
  // Failing to get a connection gives that error without calling `use`. A connection `use`
  // marked broken (or left broken by the library) is discarded afterwards.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> run(F use) const;

  // Calls `use(Connection&)` on the strand of a connection held beyond its lease.
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> on_strand(
      std::shared_ptr<Connection> connection, F use);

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
  std::shared_ptr<Connection> idle = ticket.connection;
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
  // An idle connection may still have work of its last users queued: run behind it. A new one
  // is ours alone until it is handed back.
  if (idle) co_return co_await run_blocking_on(idle->strand(), std::move(job));
  co_return co_await run_blocking(std::move(job));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> Pool::on_strand(
    std::shared_ptr<Connection> connection, F use) {
  using R = std::invoke_result_t<F&, Connection&>;
  auto strand = connection->strand();
  auto job = [c = std::move(connection), use = std::move(use)]() mutable -> R { return use(*c); };
  return run_blocking_on(strand, std::move(job));
}

}  // namespace tidemark::amqp
