#pragma once

// Runs a task on a strand of its own, made from the awaiting task's executor: however many
// threads run that executor, the task's parts take turns.
//
// Boost 1.81's awaitable operators (a || b, a && b) need that where an operation can complete on
// another thread at any moment: they start their operations and only then register the group's
// own cancellation, so such an operation could end the group and resume the awaiting task while
// the launch is still writing that registration (chriskohlhoff/asio#1348).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tidemark {

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace tidemark
