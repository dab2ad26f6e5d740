#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tidemark {

namespace asio = boost::asio;

namespace detail {
void log_task_failure(std::string_view target, std::exception_ptr e);
}

// Starts a task. An exception escaping it is logged at ERROR under `target` and ends that task
// only (asio::detached would terminate the process).
template <class Executor>
void spawn(Executor ex, asio::awaitable<void> task, std::string_view target = "tidemark") {
  asio::co_spawn(ex, std::move(task), [t = std::string(target)](std::exception_ptr e) {
    if (e) detail::log_task_failure(t, e);
  });
}

// The process-wide pool for blocking work (SQLite, the AMQP client, the blocking ledger client).
asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
using BlockingSlot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
// Calls of run_blocking whose result has not been handed back to the awaiting task's executor.
inline std::atomic<std::size_t> blocking_in_flight{0};

// Runs `f` and hands its result (or the exception it threw) to `handler` on the awaiting task's
// executor `ex`, then counts the call as handed back.
template <class R, class F, class Executor, class Handler>
void run_and_hand_back(F& f, Executor& ex, Handler& handler) {
  std::exception_ptr error;
  BlockingSlot<R> slot{};
  try {
    if constexpr (std::is_void_v<R>) {
      f();
    } else {
      slot.emplace(f());
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    auto target = asio::get_associated_executor(handler, ex);
    asio::post(target, [h = std::move(handler), error, slot = std::move(slot)]() mutable {
      std::move(h)(error, std::move(slot));
    });
  }
  // The count says the executor may go: no copy of it may be left here by then.
  ex = Executor();
  --blocking_in_flight;
}
}  // namespace detail

// How many run_blocking calls are still to hand back their result. An executor must outlive the
// calls whose results go to it: tests wait for 0 before destroying theirs.
inline std::size_t blocking_work_in_flight() { return detail::blocking_in_flight.load(); }

// Runs `f` on `on` (the blocking pool or a strand of it) and resumes the awaiting task on its own
// executor with the result (or the exception `f` threw). Pass a named callable: see the note on
// lambda temporaries below.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(Executor on, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = detail::BlockingSlot<R>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary: g++ 12 destroys a capturing lambda temporary twice when it appears
  // in a co_await expression.
  auto initiation = [&f, ex, &on](auto handler) mutable {
    ++detail::blocking_in_flight;
    asio::post(on, [f = std::move(f), ex, handler = std::move(handler)]() mutable {
      detail::run_and_hand_back<R>(f, ex, handler);
    });
  };
  Slot out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(std::exception_ptr, Slot)>(initiation,
                                                                            asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `f` on the blocking pool; see run_blocking_on.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_blocking_on(blocking_pool().get_executor(), std::move(f));
}

}  // namespace tidemark
