#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/async/spawn.hpp"

namespace tidemark::test {

// Waits (up to 10 s) until every blocking call has handed its result back. The pool thread is
// still inside the post to the awaiting task's context when that task resumes, so a context
// destroyed right after its last task would be touched as it goes.
inline void settle_blocking_work() {
  for (int i = 0; i < 1000 && blocking_work_in_flight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs one awaitable to completion on `io` (on the calling thread) and returns its value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  io.run();
  settle_blocking_work();
  return fut.get();
}

// The same on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return run(io, std::move(aw));
}

// Every item sent on `channel` so far, less empty ones. An empty marker is sent last, so the
// receive does not wait, and the receive goes on until the marker is seen: a sender on another
// thread may queue its item after it. It runs on a context of its own, since the sender's may
// hold a task that never ends.
template <class T>
std::vector<T> drain(std::pair<Sender<T>, Receiver<T>>& channel) {
  (void)channel.first.send(T{});
  boost::asio::io_context own;
  std::vector<T> all;
  for (bool marker_seen = false; !marker_seen;) {
    for (auto& item : run(own, channel.second.recv_many(1000000))) {
      if (item.empty()) {
        marker_seen = true;
      } else {
        all.push_back(std::move(item));
      }
    }
  }
  return all;
}

}  // namespace tidemark::test
