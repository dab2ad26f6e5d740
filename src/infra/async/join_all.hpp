#pragma once

// Starts every task of a list at once and waits until all have finished; the outcomes come in
// the order of the list. (Asio 1.81's ranged parallel_group reads its range after the last
// operation may already have completed on another thread, so it is not used.)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tidemark {

template <class T>
struct Joined {
  std::exception_ptr failure;  // what escaped the task, if anything
  std::optional<T> value;      // its result otherwise
};

// Why a joined task that yields a Result failed (an escaped exception or an error value);
// nothing when it succeeded.
template <class R>
std::optional<std::string> failure_text(const Joined<R>& outcome) {
  if (outcome.failure) {
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown failure";
    }
  }
  if (!*outcome.value) return outcome.value->error().describe();
  return std::nullopt;
}

namespace detail {
template <class T>
struct JoinState {
  std::vector<boost::asio::awaitable<T>> tasks;
  std::vector<Joined<T>> outcomes;
  std::atomic<std::size_t> left{0};
  std::move_only_function<void(std::vector<Joined<T>>)> done;
};
}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<Joined<T>>> join_all(
    std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  if (tasks.empty()) co_return std::vector<Joined<T>>{};
  // Only the tasks' handlers hold the state: were this frame or the initiation to hold it too,
  // tasks dropped unfinished (their context destroyed) would leave it and the awaiting task
  // holding each other for good. The initiation runs inside the co_await, so `tasks` is alive.
  auto init = [&tasks, executor](auto handler) {
    auto state = std::make_shared<detail::JoinState<T>>();
    state->tasks = std::move(tasks);
    const std::size_t n = state->tasks.size();
    state->outcomes.resize(n);
    state->left = n;
    auto target = asio::get_associated_executor(handler, executor);
    state->done = [h = std::move(handler),
                   work = asio::make_work_guard(target)](std::vector<Joined<T>> outcomes) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(h), o = std::move(outcomes)]() mutable {
        std::move(h)(std::move(o));
      });
    };
    // Nothing of `state` but its outcomes is touched once the last task is started.
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(executor, std::move(state->tasks[i]),
                     [state, i](std::exception_ptr failure, auto... value) {
                       auto& slot = state->outcomes[i];
                       slot.failure = failure;
                       if (!failure) slot.value.emplace(std::move(value)...);
                       if (state->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                         auto done = std::move(state->done);
                         done(std::move(state->outcomes));
                       }
                     });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::vector<Joined<T>>)>(std::move(init),
                                                                        asio::use_awaitable);
}

}  // namespace tidemark
