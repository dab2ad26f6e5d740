#pragma once

// Unbounded many-producer, single-consumer channel for Asio coroutines.
//
//   auto [tx, rx] = tidemark::make_channel<std::vector<Deposit>>();
//   tx.send(list);                              // never waits; any thread
//   auto batch = co_await rx.recv_many(100);    // up to 100 queued messages, in send order
//
// - `Sender<T>` is a cheap copyable handle. The channel closes when the last sender is gone.
// - `send` queues the message and returns at once. When the receiver is gone it fails and hands
//   the message back (as the error value).
// - `recv_many(max)` waits while the queue is empty and then takes every queued message, at most
//   `max` (a `max` of 0 counts as 1). Once the channel is closed and the queue is empty it
//   completes at once with an empty batch, so an empty batch always means "closed and drained".
// - `Receiver<T>` is move-only; there is one receive at a time. Dropping it drops what is queued
//   and makes later sends fail.
// - Safe across the threads of a multi-threaded io_context: sends, sender copies and the receive
//   may run on different threads. The waiting receive resumes on its own executor and counts as
//   outstanding work there. It does not support per-operation cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tidemark {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool receiver_alive = true;
  std::atomic<std::size_t> senders{0};
  // The parked receive, if any. Set and taken under `mutex`; run outside it.
  std::move_only_function<void()> waiter;

  bool ready_locked() const { return !queue.empty() || senders.load() == 0; }

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    if (!waiter) return;
    auto w = std::move(waiter);
    waiter = nullptr;
    lock.unlock();
    w();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; returns it back when the receiver is gone (or this sender is empty).
  std::expected<void, T> send(T value) const {
    if (!state_) return std::unexpected<T>(std::move(value));
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return std::unexpected<T>(std::move(value));
    }
    state_->queue.push_back(std::move(value));
    state_->wake_locked(lock);
    return {};
  }

  // Drops this handle now (as its destructor would).
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->senders.fetch_add(1);
  }

  void release() {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    if (state->senders.fetch_sub(1) == 1) {
      std::unique_lock lock(state->mutex);
      state->wake_locked(lock);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Up to `max` queued messages in send order; waits while none is queued; empty once every
  // sender is gone and the queue is drained.
  boost::asio::awaitable<std::vector<T>> recv_many(std::size_t max) {
    max = std::max<std::size_t>(max, 1);
    if (!state_) co_return std::vector<T>{};
    // Named, not a temporary: g++ 12 destroys lambda temporaries in co_await expressions twice.
    // The executor is named too: g++ 12 also destroys the result of a co_await that initialises
    // an aggregate's member twice, which a strand's shared executor does not survive.
    const auto ex = co_await boost::asio::this_coro::executor;
    Park park{state_.get(), ex};
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->ready_locked()) co_return take_locked(*state_, max);
      }
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          park, boost::asio::use_awaitable);
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::vector<T> take_locked(detail::ChannelState<T>& state, std::size_t max) {
    std::size_t n = std::min(max, state.queue.size());
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state.queue.front()));
      state.queue.pop_front();
    }
    return out;
  }

  // Parks the receive until a send or the last sender's release wakes it (at once when the state
  // changed since the caller looked).
  struct Park {
    detail::ChannelState<T>* state;
    boost::asio::any_io_executor ex;

    template <class Handler>
    void operator()(Handler handler) const {
      namespace asio = boost::asio;
      auto target = asio::get_associated_executor(handler, ex);
      auto work = asio::prefer(target, asio::execution::outstanding_work.tracked);
      auto resume = [h = std::move(handler), work]() mutable { asio::post(work, std::move(h)); };
      std::unique_lock lock(state->mutex);
      if (state->ready_locked()) {
        lock.unlock();
        resume();
        return;
      }
      state->waiter = std::move(resume);
    }
  };

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      // A receive cannot be parked without this receiver; nothing else to wake.
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tidemark
