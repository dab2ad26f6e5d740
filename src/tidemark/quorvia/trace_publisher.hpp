#pragma once

// Announces every live deposit: each checkpoint event is published as its compact JSON text, one
// AMQP message without properties, to the fanout exchange of the configuration. Nothing is
// retried or stored; a failed event is logged and dropped. A message's delivery ticket is
// settled once the publishes of its events have returned.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/amqp/amqp_connection.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::quorvia {

inline constexpr std::string_view kTracePublisherTarget = "tidemark::quorvia::trace_publisher";
// Channel messages taken per pass of the loop.
inline constexpr std::size_t kTraceBatchMessages = 100;

class TracePublisher {
 public:
  // Builds the AMQP connection and declares the durable fanout exchange. The errors are the
  // start-up stops "[TracePublisher] Failed to establish amqp connection" and
  // "[TracePublisher] Failed to declare exchange", each with its cause. A broker that goes quiet
  // fails the declaration, or later each event, after `timeouts`.
  static boost::asio::awaitable<Result<TracePublisher>> create(
      std::string amqp_url, std::string exchange_name, Receiver<models::EventBatch> receiver,
      amqp::Timeouts timeouts = {});

  TracePublisher(TracePublisher&&) noexcept = default;
  TracePublisher& operator=(TracePublisher&&) noexcept = default;

  // The publisher's task: takes up to 100 queued messages, publishes every event of them at
  // once, waits for all and logs each failure in event order; again and again. Returns once the
  // channel is closed and drained.
  static boost::asio::awaitable<void> start_receiver_channel(TracePublisher publisher);

  // One event as one message; a failure is logged here and returned with the same text.
  boost::asio::awaitable<Result<>> publish_message(common::GenericOtelEventPayload event) const;

 private:
  TracePublisher(common::AmqpConnection connection, Receiver<models::EventBatch> receiver)
      : amqp_connection_(std::move(connection)), receiver_(std::move(receiver)) {}

  common::AmqpConnection amqp_connection_;
  Receiver<models::EventBatch> receiver_;
};

}  // namespace tidemark::quorvia
