/*
 * Lends a bounded number of broker connections to coroutines. take hands out a ticket with an idle
 * connection, or an empty one that grants the right to open a connection, or queues the caller;
 * Lease::ready then makes the ticket's connection usable, and Lease::release gives it, or its slot
 * alone, to the longest-waiting caller or back to the pool. Failed reads and writes mark a
 * connection broken, and the pool drops a broken one rather than reuse it. The mutex guards the
 * pool's bookkeeping only, not the traffic on a connection.
 */
#include "infra/amqp/amqp_pool.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"
#include "infra/net/url.hpp"

namespace tidemark::amqp {

namespace asio = boost::asio;

namespace {

std::string bytes_text(amqp_bytes_t b) {
  return b.bytes ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Splits the duration because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us.
timeval timeval_of(std::chrono::milliseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string no_reply_text(const Timeouts& t) {
  return "no reply from the broker within " + debug::duration_text(t.reply);
}

bool timed_out(const amqp_rpc_reply_t& reply) {
  return reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
         reply.library_error == AMQP_STATUS_TIMEOUT;
}

}  // namespace

std::string describe_status(int status) { return amqp_error_string2(status); }

std::string describe_reply(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "normal reply";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return describe_status(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD && reply.reply.decoded) {
        auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           bytes_text(m->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD && reply.reply.decoded) {
        auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           bytes_text(m->reply_text));
      }
      return fmt::format("unexpected server reply, method id 0x{:08X}", reply.reply.id);
  }
  return "unknown RPC reply type";
}

// A channel closed by the broker costs only that channel: the close is answered and the connection
// stays usable if the answer can be sent. A connection close or an unexpected method ends the
// connection.
Result<> check_reply(Connection& c, amqp_channel_t channel, const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        c.answer_channel_close(channel);
      } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        c.answer_connection_close();
      } else {
        c.mark_broken();
      }
      return fail(describe_reply(reply));
    default:
      // After a timeout the late reply could still arrive and be taken for the answer to a later
      // RPC, so the connection can't be kept.
      c.mark_broken();
      return fail(timed_out(reply) ? no_reply_text(c.timeouts()) : describe_reply(reply));
  }
}

Result<> check_write(Connection& c, int status) {
  // Read first, since the calls below may overwrite errno.
  const int sys = errno;
  if (status == AMQP_STATUS_OK) return {};
  c.mark_broken();
  if (sys == ETIMEDOUT) {
    return fail("no progress writing to the broker for " +
                debug::duration_text(c.timeouts().write));
  }
  return fail(describe_status(status));
}

Connection::~Connection() {
  if (state_) amqp_destroy_connection(state_);
}

int Connection::frame_max() const { return amqp_get_frame_max(state_); }

Result<amqp_channel_t> Connection::next_channel() {
  int max = amqp_get_channel_max(state_);
  // Zero means the broker set no limit; channel numbers have 16 bits.
  if (max <= 0 || max > 65535) max = 65535;
  // Every number waits for its Close-Ok: wait for the broker's next frames.
  const timeval limit = timeval_of(timeouts_.reply);
  // With a maximum of 2047 this starts reading at 2046 unanswered closes. The limit applies to
  // each frame, not to the loop as a whole.
  while (closing_.size() >= static_cast<std::size_t>(max) - 1) {
    if (broken_) return fail("connection closed");
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(state_, &frame, &limit);
    if (rc != AMQP_STATUS_OK) {
      broken_ = true;
      return fail(rc == AMQP_STATUS_TIMEOUT ? no_reply_text(timeouts_) : describe_status(rc));
    }
    handle(frame);
  }
  do {
    // Cycles through 1 to max: with a max of 2047, 5 gives 6 and 2047 gives 1. Channel 0 belongs
    // to the connection itself and never comes out.
    last_channel_ = static_cast<amqp_channel_t>(last_channel_ % max + 1);
  } while (closing_.contains(last_channel_));
  return last_channel_;
}

void Connection::close_channel_nowait(amqp_channel_t channel) {
  amqp_channel_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_empty_bytes;
  if (amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_METHOD, &close) != AMQP_STATUS_OK) {
    broken_ = true;
    return;
  }
  // The number stays reserved until handle sees the broker's Close-Ok or its own Channel.Close, as
  // reuse before that would mix two channels.
  closing_.insert(channel);
}

void Connection::answer_channel_close(amqp_channel_t channel) {
  amqp_channel_close_ok_t ok{};
  if (amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) < 0) broken_ = true;
}

void Connection::answer_connection_close() {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  broken_ = true;
}

void Connection::handle(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;  // content of a returned message
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      closing_.erase(frame.channel);
      break;
    case AMQP_CHANNEL_CLOSE_METHOD:
      // The broker ended a channel (a publish it refused): answer, and the number is free.
      answer_channel_close(frame.channel);
      closing_.erase(frame.channel);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD:
      answer_connection_close();
      break;
    default:
      break;  // Basic.Return and anything else that belongs to no operation
  }
}

// Handles what the broker has sent so far without waiting: the zero timeout makes an empty socket
// end the loop, which is the normal way out. Returns whether the connection can still be used.
bool Connection::drain() {
  while (!broken_) {
    amqp_frame_t frame;
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(state_, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      broken_ = true;
      break;
    }
    handle(frame);
  }
  if (!broken_) amqp_maybe_release_buffers(state_);
  return !broken_;
}

Result<std::shared_ptr<Connection>> Connection::open(std::string_view url,
                                                     const Timeouts& timeouts) {
  auto failed = [&](std::string cause) {
    return fail(fmt::format("Failed to connect to AMQP broker at {}", redact_url(url)),
                Error(std::move(cause)));
  };
  std::string text(url);  // amqp_parse_url writes into its argument
  // Its host, user, password and vhost pointers refer to text, which has to live until the login.
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(text.data(), &info); rc != AMQP_STATUS_OK) {
    return failed("invalid AMQP URL: " + describe_status(rc));
  }
  amqp_connection_state_t state = amqp_new_connection();
  if (!state) return failed("out of memory");
  // Takes ownership of the state at once, so the early returns below free it along with its
  // socket.
  std::shared_ptr<Connection> c(
      new Connection(state, asio::make_strand(blocking_pool()), timeouts));

  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(state) : amqp_tcp_socket_new(state);
  if (!socket) return failed("could not create a socket");
  if (info.ssl) {
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return failed("could not load the trusted certificates: " + openssl_errors());
    }
    // Both checks must be on before the socket opens, because the handshake runs there.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  // Drops errors left on this thread by other work, so that the cause below names only this
  // handshake.
  if (info.ssl) ERR_clear_error();
  errno = 0;
  // The SSL socket runs its handshake against the same deadline as the connect.
  const timeval connect_limit = timeval_of(timeouts.connect);
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connect_limit);
      rc != AMQP_STATUS_OK) {
    if (rc == AMQP_STATUS_TIMEOUT) {
      return failed("could not connect to the broker within " +
                    debug::duration_text(timeouts.connect));
    }
    int sys = errno;
    std::string cause = describe_status(rc);
    if (auto tls = info.ssl ? openssl_errors() : std::string(); !tls.empty()) {
      cause += " (" + tls + ")";
    } else if (sys != 0 && sys != EINPROGRESS && sys != EAGAIN) {
      cause += fmt::format(" ({})", std::strerror(sys));
    }
    return failed(std::move(cause));
  }
  // Nothing else bounds a publish: its frames are written with no deadline.
  unsigned int write_ms = static_cast<unsigned int>(timeouts.write.count());
  // Caps how long sent data may stay unacknowledged; past it the kernel fails the socket with
  // ETIMEDOUT, which check_write looks for.
  if (::setsockopt(amqp_get_sockfd(state), IPPROTO_TCP, TCP_USER_TIMEOUT, &write_ms,
                   sizeof write_ms) != 0) {
    return failed(fmt::format("could not set the write limit ({})", std::strerror(errno)));
  }
  const timeval reply_limit = timeval_of(timeouts.reply);
  amqp_set_handshake_timeout(state, &reply_limit);
  amqp_set_rpc_timeout(state, &reply_limit);
  // The 0 after the frame size turns heartbeats off, so an idle pooled connection needs nobody to
  // send them.
  amqp_rpc_reply_t login = amqp_login(state, info.vhost, AMQP_DEFAULT_MAX_CHANNELS,
                                      AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                                      info.user, info.password);
  if (timed_out(login)) return failed(no_reply_text(timeouts));
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return failed(describe_reply(login));
  return c;
}

namespace detail {

// size counts slots, not idle connections: idle ones, leased ones and those still being opened,
// and it stays at or below max_size. Callers wait only when nothing is idle and size has reached
// max_size, so a returned connection goes to a waiter before it becomes idle.
struct PoolCore {
  std::string url;
  std::size_t max_size = 1;
  Timeouts timeouts;
  std::mutex mutex;
  std::deque<std::shared_ptr<Connection>> idle;
  std::size_t size = 0;
  std::deque<std::move_only_function<void(Ticket)>> waiters;

  // Returns a connection after use, or with nullptr the slot of one that is gone.
  void give_back(std::shared_ptr<Connection> c) {
    // Declared outside the locked block so that closing a dead connection and calling the waiter
    // happen without the mutex.
    std::shared_ptr<Connection> doomed;
    std::move_only_function<void(Ticket)> next;
    Ticket ticket;
    {
      std::lock_guard lock(mutex);
      if (c && !c->broken()) {
        if (!waiters.empty()) {
          next = std::move(waiters.front());
          waiters.pop_front();
          ticket.connection = std::move(c);
        } else {
          idle.push_back(std::move(c));
        }
      } else {
        doomed = std::move(c);
        if (!waiters.empty()) {
          next = std::move(waiters.front());  // the freed slot: it may open a connection
          waiters.pop_front();
        } else {
          // Only here does size fall; with a waiter the slot changes hands and the count stays.
          --size;
        }
      }
    }
    doomed.reset();
    if (next) next(std::move(ticket));
  }
};

Lease::Lease(std::shared_ptr<PoolCore> core, Ticket ticket)
    : core_(std::move(core)), ticket_(std::move(ticket)) {}

Lease::~Lease() { release(); }

void Lease::release() {
  // Moving core_ out makes a second release, such as the destructor's after an explicit one, do
  // nothing.
  if (auto core = std::move(core_)) core->give_back(std::move(ticket_.connection));
}

// Drains first because the broker may have closed the connection while it sat idle. If opening
// fails the ticket stays empty, and release then returns the bare slot.
Result<> Lease::ready() {
  if (ticket_.connection && ticket_.connection->drain()) return {};
  ticket_.connection.reset();  // discarded; its slot is now ours
  auto opened = Connection::open(core_->url, core_->timeouts);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ticket_.connection = std::move(*opened);
  return {};
}

asio::awaitable<Ticket> take(std::shared_ptr<PoolCore> core) {
  auto init = [core](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // The work guard keeps the caller's executor busy while it waits in the queue. Posting resumes
    // the coroutine on its own executor instead of inside the give_back of another one.
    std::move_only_function<void(Ticket)> deliver =
        [h = std::move(handler), work = asio::make_work_guard(ex)](Ticket t) mutable {
          auto target = work.get_executor();
          asio::post(target, [h = std::move(h), t = std::move(t)]() mutable {
            std::move(h)(std::move(t));
          });
        };
    std::unique_lock lock(core->mutex);
    Ticket t;
    if (!core->idle.empty()) {
      t.connection = std::move(core->idle.front());
      core->idle.pop_front();
    } else if (core->size < core->max_size) {
      // Claimed under the lock before any connection exists, so parallel callers can't exceed the
      // limit: with max_size 2, two get empty tickets and the third waits.
      ++core->size;
    } else {
      core->waiters.push_back(std::move(deliver));
      return;
    }
    lock.unlock();
    deliver(std::move(t));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Ticket)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail

// Prefers the CPUs this thread may run on to the machine's count, which may be unknown and then
// counts as 1. Four allowed CPUs give 8 connections.
std::size_t Pool::default_max_size() {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return 2 * cpus;
}

Result<Pool> Pool::create(std::string url, std::size_t max_size, Timeouts timeouts) {
  auto core = std::make_shared<detail::PoolCore>();
  core->url = std::move(url);
  // With a max_size of 0 every take would wait forever.
  core->max_size = std::max<std::size_t>(1, max_size);
  core->timeouts = timeouts;
  return Pool(std::move(core));
}

Pool::Status Pool::status() const {
  std::lock_guard lock(core_->mutex);
  return {core_->size, core_->idle.size(), core_->waiters.size()};
}

}  // namespace tidemark::amqp
