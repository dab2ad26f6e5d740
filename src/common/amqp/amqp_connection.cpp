/*
 * Runs exchange operations as closures over a pooled connection, each on a channel it opens
 * through get_channel. A declare keeps its channel in an AmqpChannel, whose close waits for the
 * broker. A publish takes two steps: the first opens a channel and detaches it, and the second
 * writes the message and its Channel.Close on that same connection. Replies go through
 * amqp::check_reply, which may mark the connection broken, and close and publish test that mark
 * before they send.
 */
#include "common/amqp/amqp_connection.hpp"

#include <cerrno>
#include <utility>

namespace tidemark::common {

std::string_view to_string(ExchangeKind kind) {
  switch (kind) {
    case ExchangeKind::Direct: return "direct";
    case ExchangeKind::Fanout: return "fanout";
    case ExchangeKind::Topic: return "topic";
    case ExchangeKind::Headers: return "headers";
  }
  return "direct";
}

namespace {

// The result borrows the view's memory, so the text has to outlive the library call; the cast only
// fits amqp_bytes_t's non-const pointer.
amqp_bytes_t bytes_of(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

}  // namespace

AmqpChannel::~AmqpChannel() {
  if (open_) (void)close();
}

Result<> AmqpChannel::close() {
  if (!open_) return {};
  // Cleared before the RPC, so a close that fails is not tried again by the destructor.
  open_ = false;
  if (connection_->broken()) return fail("connection closed");
  amqp_rpc_reply_t reply = amqp_channel_close(connection_->state(), id_, AMQP_REPLY_SUCCESS);
  return amqp::check_reply(*connection_, id_, reply);
}

Result<> AmqpChannel::check(const amqp_rpc_reply_t& reply) {
  auto checked = amqp::check_reply(*connection_, id_, reply);
  // check_reply has already answered the broker's close, so the destructor must not send another.
  // After a library failure the flag stays set, but close then stops at the broken connection.
  if (!checked && reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) open_ = false;
  return checked;
}

Result<AmqpConnection> AmqpConnection::create(std::string url, std::string exchange_name,
                                              amqp::Timeouts timeouts) {
  auto pool = amqp::Pool::create(std::move(url), amqp::Pool::default_max_size(), timeouts);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return AmqpConnection(std::move(exchange_name), std::move(*pool));
}

Result<AmqpChannel> AmqpConnection::get_channel(amqp::Connection& c) {
  auto next = c.next_channel();
  if (!next) return std::unexpected(std::move(next.error()));
  amqp_channel_t id = *next;
  if (!amqp_channel_open(c.state(), id)) {
    if (auto checked = amqp::check_reply(c, id, amqp_get_rpc_reply(c.state())); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // No channel came back although the reply reads as normal, so the connection's state can't be
    // relied on.
    c.mark_broken();
    return fail("channel open failed");
  }
  return AmqpChannel(c, id);
}

boost::asio::awaitable<Result<>> AmqpConnection::create_exchange(ExchangeKind kind) const {
  auto declare = [name = exchange_name_, kind](amqp::Connection& c) -> Result<> {
    auto channel = get_channel(c);
    if (!channel) return std::unexpected(std::move(channel.error()));
    amqp_exchange_declare(c.state(), channel->id(), bytes_of(name), bytes_of(to_string(kind)),
                          /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                          amqp_empty_table);
    if (auto declared = channel->check(amqp_get_rpc_reply(c.state())); !declared) return declared;
    return channel->close();
  };
  co_return co_await pool_.run(std::move(declare));
}

boost::asio::awaitable<Result<>> AmqpConnection::publish_message(
    std::string routing_key, std::string payload, MessageProperties properties) const {
  struct Open {
    std::shared_ptr<amqp::Connection> connection;
    amqp_channel_t channel = 0;
  };
  auto open = [](amqp::Connection& c) -> Result<Open> {
    auto channel = get_channel(c);
    if (!channel) return std::unexpected(std::move(channel.error()));
    // Without this the destructor would close the channel before the second step could publish on
    // it.
    channel->detach();
    return Open{c.shared_from_this(), channel->id()};
  };
  auto opened = co_await pool_.run(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto publish = [exchange = exchange_name_, key = std::move(routing_key),
                  body = std::move(payload), props = std::move(properties),
                  id = opened->channel](amqp::Connection& c) -> Result<> {
    // The connection may have failed for a publish that ran between the opening and now.
    if (c.broken()) return fail("channel is not open");
    amqp_basic_properties_t p{};
    p._flags = 0;
    // The flag bit, not the value, tells the library to encode a property.
    if (props.content_type) {
      p._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      p.content_type = bytes_of(*props.content_type);
    }
    if (props.delivery_mode) {
      p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      p.delivery_mode = *props.delivery_mode;
    }
    // check_write looks for ETIMEDOUT in errno, and a value left by an earlier call would mislead
    // it.
    errno = 0;
    int rc = amqp_basic_publish(c.state(), id, bytes_of(exchange), bytes_of(key),
                                /*mandatory=*/1, /*immediate=*/0, &p, bytes_of(body));
    if (auto written = amqp::check_write(c, rc); !written) return written;
    c.close_channel_nowait(id);
    c.drain();  // Close-Oks and returned messages of earlier publishes
    return {};
  };
  co_return co_await amqp::Pool::on_strand(std::move(opened->connection), std::move(publish));
}

}  // namespace tidemark::common
