#pragma once

// The notifications of one WebSocket subscription, kept for its one consumer, whose waits on it
// come one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "infra/async/wakeup.hpp"
#include "infra/net/ws_jsonrpc.hpp"

namespace tidemark::ws::detail {

// Without bound: a head dropped here would be a block never processed. The waits are woken through
// a Wakeup, not a buffered channel: after a receive that a time-out cancelled, Asio 1.81's channel
// refuses try_send until the next receive starts, so a push just then would wake nothing.
class SubscriptionQueue {
 public:
  // `strand`: the connection's; the consumer's waits run on it.
  explicit SubscriptionQueue(boost::asio::any_io_executor strand);

  // Any thread. Nothing is kept once the subscription has ended.
  void push(std::string item);
  void end();

  // The oldest item, the end once every item is taken, or a time-out.
  boost::asio::awaitable<Subscription::Next> next(std::chrono::milliseconds timeout);

 private:
  boost::asio::awaitable<Subscription::Next> wait(std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor strand_;
  Wakeup wakeup_;  // on `strand_`
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool ended_ = false;
};

}  // namespace tidemark::ws::detail
