#pragma once

// Access to one exchange of an AMQP 0-9-1 broker through a pool of connections.
//
// Every operation takes a pooled connection, opens a channel of its own on it and closes the
// channel when it ends. A publish holds the connection only while its channel opens, so many
// channels share each connection; rabbitmq-c connections are not safe for concurrent use, so
// all work on one connection runs on that connection's strand.

#include <boost/asio/awaitable.hpp>

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/amqp/amqp_pool.hpp"
#include "infra/error.hpp"

namespace tidemark::common {

enum class ExchangeKind { Direct, Fanout, Topic, Headers };

std::string_view to_string(ExchangeKind kind);

// Content-header properties of a published message; absent ones are not sent at all.
struct MessageProperties {
  std::optional<std::string> content_type;
  std::optional<std::uint8_t> delivery_mode;
};

// A channel opened on a connection the calling thread holds; closed when it ends.
class AmqpChannel {
 public:
  AmqpChannel(AmqpChannel&& other) noexcept
      : connection_(other.connection_), id_(other.id_), open_(std::exchange(other.open_, false)) {}
  AmqpChannel& operator=(AmqpChannel&&) = delete;
  ~AmqpChannel();

  amqp::Connection& connection() const { return *connection_; }
  amqp_channel_t id() const { return id_; }

  // Channel.Close, waiting for Close-Ok.
  Result<> close();
  // Leaves the channel open past this object; its closing is the caller's.
  void detach() { open_ = false; }

  // The outcome of an RPC on this channel; a channel the broker closed for it counts as closed.
  Result<> check(const amqp_rpc_reply_t& reply);

 private:
  friend class AmqpConnection;
  AmqpChannel(amqp::Connection& c, amqp_channel_t id) : connection_(&c), id_(id), open_(true) {}
  amqp::Connection* connection_;
  amqp_channel_t id_;
  bool open_;
};

class AmqpConnection {
 public:
  // Builds the pool; opens no connection, so an unreachable broker or an unusable URL only shows
  // at the first operation. Every operation fails rather than wait past `timeouts`.
  static Result<AmqpConnection> create(std::string url, std::string exchange_name,
                                       amqp::Timeouts timeouts = {});

  const std::string& exchange_name() const { return exchange_name_; }

  // Opens a fresh channel (Channel.Open, waiting for Open-Ok) on a connection that the calling
  // blocking-pool thread holds; the first step of every operation below.
  static Result<AmqpChannel> get_channel(amqp::Connection& connection);

  // Exchange.Declare of `exchange_name` with `kind`: durable, not passive, not auto-delete, not
  // internal, no arguments; waits for Declare-Ok.
  boost::asio::awaitable<Result<>> create_exchange(ExchangeKind kind) const;

  // Basic.Publish to `exchange_name`, mandatory set, immediate clear; the body is split into
  // frames of the negotiated size. Completes once the frames and the Channel.Close after them are
  // written: no confirm mode, no wait for Close-Ok, and a message the broker returns (no queue
  // took it) is not an error. Writing fails once the broker takes nothing for the write limit.
  boost::asio::awaitable<Result<>> publish_message(std::string routing_key, std::string payload,
                                                   MessageProperties properties = {}) const;

 private:
  AmqpConnection(std::string exchange_name, amqp::Pool pool)
      : exchange_name_(std::move(exchange_name)), pool_(std::move(pool)) {}
  std::string exchange_name_;
  amqp::Pool pool_;
};

}  // namespace tidemark::common
