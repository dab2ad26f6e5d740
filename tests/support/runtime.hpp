#pragma once

// A multi-threaded io_context that runs for the life of the object, like the service's runtime.
// `run(task)` runs an awaitable on it and waits for its value from the test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/run.hpp"

namespace tidemark::test {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit Runtime(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    settle_blocking_work();
    work.reset();
    for (auto& t : threads) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
    } else {
      // Through an optional: co_spawn wants a default-constructible value.
      return std::move(
          *boost::asio::co_spawn(io, hold(std::move(task)), boost::asio::use_future).get());
    }
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> hold(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
};

}  // namespace tidemark::test
