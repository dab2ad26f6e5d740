#pragma once

// Runs a data-parallel job on TBB's pool and resumes the awaiting task on its own executor with
// the result, so no runtime thread waits for the job (nor joins in its work).

#include <tbb/task_arena.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <type_traits>

#include "infra/async/spawn.hpp"

namespace tidemark {

// The arena of these jobs: TBB's default size, shared by every caller.
inline tbb::task_arena& data_parallel_arena() {
  static tbb::task_arena arena;
  return arena;
}

// As run_blocking, on the data-parallel pool; `f` must return a value. Counted with the blocking
// work in flight, since it hands its result back the same way.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_data_parallel(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Slot = detail::BlockingSlot<R>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary (g++ 12 and lambda temporaries in co_await).
  auto initiation = [&f, ex](auto handler) mutable {
    ++detail::blocking_in_flight;
    // TBB keeps the job const: the callable and the handler travel in a shared slot.
    struct Job {
      F f;
      asio::any_io_executor ex;
      decltype(handler) h;
      // TBB orders the enqueue before the job's run, but inside libtbb, where ThreadSanitizer
      // does not look; this pair carries the same order where it does. Without it the awaiting
      // frame, written here and resumed from the job's post, looks raced.
      std::atomic<bool> handed_over{false};
    };
    auto job = std::make_shared<Job>(std::move(f), ex, std::move(handler));
    job->handed_over.store(true, std::memory_order_release);
    data_parallel_arena().enqueue([job] {
      (void)job->handed_over.load(std::memory_order_acquire);
      detail::run_and_hand_back<R>(job->f, job->ex, job->h);
    });
  };
  Slot out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(std::exception_ptr, Slot)>(initiation,
                                                                            asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tidemark
