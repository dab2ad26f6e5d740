#include "infra/net/subscription_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tidemark::ws::detail {

namespace asio = boost::asio;

SubscriptionQueue::SubscriptionQueue(asio::any_io_executor strand)
    : strand_(strand), wakeup_(std::move(strand)) {}

void SubscriptionQueue::push(std::string item) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    items_.push_back(std::move(item));
  }
  wakeup_.wake();
}

void SubscriptionQueue::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wakeup_.wake();
}

asio::awaitable<Subscription::Next> SubscriptionQueue::next(std::chrono::milliseconds timeout) {
  // On the strand, where a wake runs too: it comes before the look at the queue (and the next
  // wait ends at once) or ends the wait that follows the look. None falls between the two.
  return asio::co_spawn(strand_, wait(std::chrono::steady_clock::now() + timeout),
                        asio::use_awaitable);
}

asio::awaitable<Subscription::Next> SubscriptionQueue::wait(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        std::string item = std::move(items_.front());
        items_.pop_front();
        co_return item;
      }
      if (ended_) co_return Subscription::Ended{};
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Subscription::TimedOut{};
    co_await wakeup_.wait_until(deadline);
  }
}

}  // namespace tidemark::ws::detail
