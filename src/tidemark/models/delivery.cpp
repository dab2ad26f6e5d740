/*
 * Counts the tickets of one block or page and reports once, when the last count goes, whether all
 * were settled. The watch holds a count of its own.
 */
#include "tidemark/models/delivery.hpp"

#include <utility>

#include "infra/async/channel.hpp"

namespace tidemark::models {

namespace detail {

void DeliveryGroup::release() noexcept {
  // fetch_sub returns the value before it: with two tickets and the watch the releases read 3, 2
  // and 1, and the one that reads 1 reports.
  if (out.fetch_sub(1, std::memory_order_acq_rel) != 1 || !done) return;
  auto tell = std::move(done);
  // One that throws tells nothing, which its waiter takes as something lost.
  try {
    tell(!lost.load());
  } catch (...) {
  }
}

}  // namespace detail

Delivery Delivery::share() const {
  if (!group_) return {};
  group_->out.fetch_add(1, std::memory_order_relaxed);
  return Delivery(group_);
}

DeliveryWatch::~DeliveryWatch() {
  if (auto group = std::move(group_)) group->release();
}

Delivery DeliveryWatch::ticket() const {
  issued_ = true;
  group_->out.fetch_add(1, std::memory_order_relaxed);
  return Delivery(group_);
}

boost::asio::awaitable<bool> delivered(DeliveryWatch watch) {
  // Without tickets nothing was sent, so nothing can be lost.
  if (!watch.issued()) co_return true;
  auto channel = make_channel<bool>();
  watch.then([tell = std::move(channel.first)](bool all) { (void)tell.send(all); });
  { auto gone = std::move(watch); }
  // An empty answer means the callback's sender went away without sending, which counts as not
  // delivered.
  auto told = co_await channel.second.recv_many(1);
  co_return !told.empty() && told.front();
}

}  // namespace tidemark::models
