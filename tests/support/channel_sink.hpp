#pragma once

// The consumer of a deposit or checkpoint channel for tests without a publisher: on a thread of
// its own it takes every message as it comes and keeps its list for the test. It settles each
// message's delivery ticket at once, as a relayer that takes every deposit would, or holds the
// tickets until the test settles or drops them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/async/channel.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::test {

inline auto& list_of(models::DepositBatch& m) { return m.deposits; }
inline auto& list_of(models::EventBatch& m) { return m.events; }

template <class Message>
class ChannelSink {
 public:
  using List = std::remove_cvref_t<decltype(list_of(std::declval<Message&>()))>;
  enum class Tickets { Settle, Hold };

  explicit ChannelSink(Tickets tickets = Tickets::Settle)
      : tickets_(tickets), thread_([this] { run(); }) {}
  ~ChannelSink() { stop(); }
  ChannelSink(const ChannelSink&) = delete;
  ChannelSink& operator=(const ChannelSink&) = delete;

  const Sender<Message>& sender() const { return channel_.first; }

  // For a publisher of the caller's: the sink takes nothing from now on.
  Receiver<Message> take_receiver() {
    stop();
    return std::move(channel_.second);
  }

  // Every list taken since the last drain, less empty ones, in send order; it holds every
  // message sent before the call, from any thread.
  std::vector<List> drain() {
    if (!thread_.joinable()) return std::exchange(lists_, {});
    const std::size_t marker = mark();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return markers_seen_ >= marker; });
    return std::exchange(lists_, {});
  }

  // With Tickets::Hold: how many tickets are held, and letting them go, as taken or as dropped.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void settle_held() {
    for (auto& ticket : take_held()) ticket.settle();
  }
  void drop_held() { take_held().clear(); }

 private:
  // An empty list that no block waits on: no reader sends one.
  std::size_t mark() {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++markers_sent_;
    }
    (void)channel_.first.send(Message{});
    return n;
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    mark();
    thread_.join();
  }

  std::vector<models::Delivery> take_held() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

  void run() {
    boost::asio::io_context io;
    for (;;) {
      auto taken =
          boost::asio::co_spawn(io, channel_.second.recv_many(1000000), boost::asio::use_future);
      io.restart();
      io.run();
      auto messages = taken.get();
      std::lock_guard lock(mutex_);
      for (auto& m : messages) {
        auto& list = list_of(m);
        if (list.empty() && !m.delivery.tracked()) {
          ++markers_seen_;
          continue;
        }
        if (tickets_ == Tickets::Settle) {
          m.delivery.settle();
        } else {
          held_.push_back(std::move(m.delivery));
        }
        lists_.push_back(std::move(list));
      }
      cv_.notify_all();
      if (messages.empty() || (stopping_ && markers_seen_ == markers_sent_)) return;
    }
  }

  const Tickets tickets_;
  std::pair<Sender<Message>, Receiver<Message>> channel_ = make_channel<Message>();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<List> lists_;
  std::vector<models::Delivery> held_;
  std::size_t markers_sent_ = 0;
  std::size_t markers_seen_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

using DepositSink = ChannelSink<models::DepositBatch>;
using EventSink = ChannelSink<models::EventBatch>;

}  // namespace tidemark::test
