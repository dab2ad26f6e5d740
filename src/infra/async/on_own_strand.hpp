#pragma once

// The awaitable operators of Boost 1.81's Asio (a || b, a && b) start their operations and only
// then register the group's own cancellation. On an executor that several threads run, an
// operation can complete on another thread meanwhile, end the group and resume the awaiting task
// while the launch is still writing that registration (chriskohlhoff/asio#1348). Awaited through
// on_own_strand, the group runs on a strand of its own: its launch and its completions take turns.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tidemark {

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> group) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(group), boost::asio::use_awaitable);
}

}  // namespace tidemark
