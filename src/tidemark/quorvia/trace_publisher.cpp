/*
 * Moves event batches from a channel to an AMQP exchange. A publisher comes only from create,
 * which declares the exchange first, so the loop cannot start before that has succeeded. Each pass
 * of the loop turns the events of the received messages into one publish each, joins them all and
 * settles the messages' tickets before it takes more. A failed publish comes back as a result and
 * does not end the loop.
 */
#include "tidemark/quorvia/trace_publisher.hpp"

#include <exception>
#include <vector>

#include "infra/async/join_all.hpp"
#include "infra/log.hpp"

namespace tidemark::quorvia {

namespace asio = boost::asio;

asio::awaitable<Result<TracePublisher>> TracePublisher::create(
    std::string amqp_url, std::string exchange_name, Receiver<models::EventBatch> receiver,
    amqp::Timeouts timeouts) {
  auto connection =
      common::AmqpConnection::create(std::move(amqp_url), std::move(exchange_name), timeouts);
  if (!connection) {
    co_return fail("[TracePublisher] Failed to establish amqp connection",
                   std::move(connection.error()));
  }
  auto declared = co_await connection->create_exchange(common::ExchangeKind::Fanout);
  if (!declared) {
    co_return fail("[TracePublisher] Failed to declare exchange", std::move(declared.error()));
  }
  co_return TracePublisher(std::move(*connection), std::move(receiver));
}

asio::awaitable<Result<>> TracePublisher::publish_message(
    common::GenericOtelEventPayload event) const {
  std::string json;
  // A throwing serializer becomes an error result here, so the caller handles it like a failed
  // publish.
  try {
    json = common::to_json(event);
  } catch (const std::exception& e) {
    std::string text =
        std::string("[TracePublisher] Failed to serialize indexer event payload: ") + e.what();
    log::error(kTracePublisherTarget, "{}", text);
    co_return fail(std::move(text));
  }
  auto published = co_await amqp_connection_.publish_message("", std::move(json));
  if (!published) {
    std::string text = "[TracePublisher] Failed to publish message to amqp due to: " +
                       published.error().describe();
    log::error(kTracePublisherTarget, "{}", text);
    co_return fail(std::move(text));
  }
  co_return Result<>{};
}

asio::awaitable<void> TracePublisher::start_receiver_channel(TracePublisher publisher) {
  for (;;) {
    std::vector<models::EventBatch> messages =
        co_await publisher.receiver_.recv_many(kTraceBatchMessages);
    if (messages.empty()) co_return;  // every sender is gone and the queue is drained

    std::vector<asio::awaitable<Result<>>> ops;
    // An event is out once its publish has returned, whatever came of it: a failed one is
    // dropped, not tried again.
    std::vector<models::Delivery> tickets;
    for (auto& message : messages) {
      for (auto& event : message.events) {
        // The awaitable is lazy: nothing is sent until join_all runs it. It refers to `publisher`,
        // which this coroutine holds by value and so outlives the publishes.
        ops.push_back(publisher.publish_message(std::move(event)));
      }
      tickets.push_back(std::move(message.delivery));
    }
    if (ops.empty()) continue;

    auto outcomes = co_await join_all(std::move(ops));
    // Two messages with 3 and 2 events give 5 outcomes but 2 tickets; after the join all 5 have
    // returned, so both can be settled without counting per message.
    for (auto& ticket : tickets) ticket.settle();
    for (const auto& outcome : outcomes) {
      if (auto text = failure_text(outcome)) {
        log::error(kTracePublisherTarget, "Failed to publish trace message: {}", *text);
      }
    }
  }
}

}  // namespace tidemark::quorvia
