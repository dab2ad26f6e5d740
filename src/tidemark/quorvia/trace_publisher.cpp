#include "tidemark/quorvia/trace_publisher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <vector>

#include "infra/log.hpp"

namespace tidemark::quorvia {

namespace asio = boost::asio;

asio::awaitable<Result<TracePublisher>> TracePublisher::create(
    std::string amqp_url, std::string exchange_name, Receiver<models::EventBatch> receiver) {
  auto connection = common::AmqpConnection::create(std::move(amqp_url), std::move(exchange_name));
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
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<models::EventBatch> messages =
        co_await publisher.receiver_.recv_many(kTraceBatchMessages);
    if (messages.empty()) co_return;  // every sender is gone and the queue is drained

    using Op = decltype(asio::co_spawn(
        executor, publisher.publish_message(common::GenericOtelEventPayload{}), asio::deferred));
    std::vector<Op> ops;
    for (auto& list : messages) {
      for (auto& event : list) {
        ops.push_back(
            asio::co_spawn(executor, publisher.publish_message(std::move(event)), asio::deferred));
      }
    }
    if (ops.empty()) continue;

    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, failures, results] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
      std::string text;
      if (failures[i]) {
        try {
          std::rethrow_exception(failures[i]);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
          text = "unknown failure";
        }
      } else if (!results[i]) {
        text = results[i].error().describe();
      } else {
        continue;
      }
      log::error(kTracePublisherTarget, "Failed to publish trace message: {}", text);
    }
  }
}

}  // namespace tidemark::quorvia
