#pragma once

// Whether what a block or page sent has all gone out. Each message of the deposit and checkpoint
// channels carries a `Delivery`, a ticket of its block's or page's `DeliveryWatch`, and its
// publisher settles the ticket once the message is out: its deposits taken by the relayer or
// given up, its events' publishes returned. A ticket dropped unsettled (its message lost with a
// closed channel, a publisher that failed, the runtime's end) tells the watch that something of
// the block or page did not go out.
//
//   DeliveryWatch watch;
//   deposits.send({list, watch.ticket()});
//   bool out = co_await delivered(std::move(watch));   // once every ticket is settled or dropped
//
// or, without waiting, `watch.then([](bool out) { ... })`.
//
// Tickets move between threads freely; the watch stays with its block or page.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace tidemark::models {

namespace detail {

// Tickets out, and the watch's own count until it stops handing them out.
struct DeliveryGroup {
  std::atomic<std::size_t> out{1};
  std::atomic<bool> lost{false};
  std::move_only_function<void(bool)> done;  // set while the watch's own count stands

  void release() noexcept;
};

}  // namespace detail

class Delivery {
 public:
  // No block or page waits on its message.
  Delivery() = default;
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&& other) noexcept {
    if (this != &other) {
      drop();
      group_ = std::move(other.group_);
    }
    return *this;
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() { drop(); }

  // The message, or the part this ticket stands for, is out.
  void settle() noexcept {
    if (auto group = std::move(group_)) group->release();
  }
  // A ticket for a part of the message (one deposit of its list); this one still stands for the
  // rest and must be settled too.
  Delivery share() const;
  bool tracked() const { return group_ != nullptr; }

 private:
  friend class DeliveryWatch;
  explicit Delivery(std::shared_ptr<detail::DeliveryGroup> group) : group_(std::move(group)) {}
  void drop() noexcept {
    if (auto group = std::move(group_)) {
      group->lost.store(true);
      group->release();
    }
  }

  std::shared_ptr<detail::DeliveryGroup> group_;
};

class DeliveryWatch {
 public:
  DeliveryWatch() : group_(std::make_shared<detail::DeliveryGroup>()) {}
  DeliveryWatch(DeliveryWatch&& other) noexcept
      : group_(std::move(other.group_)), issued_(other.issued_) {}
  DeliveryWatch& operator=(DeliveryWatch&& other) noexcept {
    if (this != &other) {
      DeliveryWatch old(std::move(*this));
      group_ = std::move(other.group_);
      issued_ = other.issued_;
    }
    return *this;
  }
  DeliveryWatch(const DeliveryWatch&) = delete;
  DeliveryWatch& operator=(const DeliveryWatch&) = delete;
  // Hands out no more tickets: once none is left, the watch's `then` is told.
  ~DeliveryWatch();

  // A ticket for one more message.
  Delivery ticket() const;
  bool issued() const { return issued_; }

  // Calls `done(every ticket settled)` once the watch is gone and no ticket is left, on the
  // thread that lets the last of them go. Any time while the watch stands: its own count keeps
  // the tickets from ending before it.
  void then(std::move_only_function<void(bool)> done) { group_->done = std::move(done); }

 private:
  std::shared_ptr<detail::DeliveryGroup> group_;
  mutable bool issued_ = false;  // whether ticket() was asked
};

// Once no ticket of `watch` is left: whether every one was settled.
boost::asio::awaitable<bool> delivered(DeliveryWatch watch);

}  // namespace tidemark::models
