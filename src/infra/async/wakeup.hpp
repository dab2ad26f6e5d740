#pragma once

// A pause that any thread can cut short, for a task that runs on a strand:
//
//   Wakeup wakeup(strand);
//   co_await wakeup.wait_until(deadline);   // on the strand: until the deadline or a wake
//   wakeup.wake();                          // any thread
//
// A wake that comes while nobody waits ends the next wait at once, so none is lost between a
// task's look at its work and its wait. One waiter at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace tidemark {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor strand)
      : state_(std::make_shared<State>(std::move(strand))) {}

  // Call from a task running on the strand.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    if (state->woken) {
      state->woken = false;
      co_return;
    }
    state->timer.expires_at(deadline);
    boost::system::error_code ec;  // a wake cancels the timer
    co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    state->woken = false;
  }

  void wake() const {
    boost::asio::post(state_->strand, [state = state_] {
      state->woken = true;
      state->timer.cancel();
    });
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor s) : strand(s), timer(std::move(s)) {}
    boost::asio::any_io_executor strand;
    boost::asio::steady_timer timer;
    bool woken = false;  // touched on the strand only
  };
  std::shared_ptr<State> state_;
};

}  // namespace tidemark
