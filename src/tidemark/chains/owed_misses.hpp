#pragma once

// The deposit address misses whose owners a live reader (Solana, Sui) could not load from Redis:
// per block or page only what could still become a deposit (the reader's own small record of
// each transaction's gains to those addresses), owed until Redis answers. One task per reader
// loads the owners of everything it owes together, on the owed schedule, and sends what they
// match in the live form.
//
// A block or page is a pass from its arrival until it has loaded its owners or joined the owed
// misses. The reader has one owner load at a time: a pass asks Redis itself only while nothing is
// owed and no load runs; otherwise it sends its cached owners' deposits and joins the owed misses
// without asking. Passes and owed batches carry a mark (a slot, a page's cursor) that the reader's
// stored tip must stay below.
//
// The owed misses are counted in bytes: each batch's record with the heap blocks it owns at their
// allocated sizes, and its entry in the list. Past the cap the oldest batches are dropped, but for
// those a round is sending or whose deposits are on their way.
//
// A batch a round has sent stays in the list, and its mark holds the tip, until its deposits and
// events are out; should one of them be dropped first, it is owed again, and the next round sends
// its pairs again.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/async/wakeup.hpp"
#include "infra/error.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/live_results.hpp"
#include "tidemark/chains/owed_schedule.hpp"
#include "tidemark/chains/sent_deposits.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::chains {

inline constexpr std::size_t kOwedMissesCap = std::size_t{64} << 20;
// Addresses of one MGET of the owed task: their keys, command and reply cost a few MiB, where
// those of every owed address at once would cost several times the owed misses themselves.
inline constexpr std::size_t kOwedLoadChunk = 10000;

struct OwedLimits {
  std::chrono::milliseconds first_pause = kOwedFirstPause;
  std::chrono::milliseconds max_pause = kOwedMaxPause;
  std::size_t cap_bytes = kOwedMissesCap;
};

// Heap bytes as the counting takes them.
inline std::size_t heap_bytes(const std::string& s) {
  // The in-place buffer of libstdc++ strings holds 15 characters.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}
template <class T>
std::size_t heap_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// The layout of a reader's owed batch: per transaction its id and its gains, each an address, an
// amount and a token (whose text the batch keeps once).
template <class TxId, class Address, class Amount>
struct OwedGains {
  struct Gain {
    Address address;
    Amount amount;
    std::uint32_t token;  // in `tokens`
  };
  struct Tx {
    TxId id;
    std::uint32_t gains_end;  // its gains: from the previous transaction's end up to this
  };
  std::vector<Tx> txs;
  std::vector<Gain> gains;
  std::vector<std::string> tokens;

  struct NewGain {
    Address address;
    std::string token;
    Amount amount;
  };
  void add(const TxId& id, const std::vector<NewGain>& new_gains) {
    for (const auto& g : new_gains) {
      auto at = std::find(tokens.begin(), tokens.end(), g.token);
      if (at == tokens.end()) at = tokens.insert(tokens.end(), g.token);
      gains.push_back({g.address, g.amount, static_cast<std::uint32_t>(at - tokens.begin())});
    }
    txs.push_back({id, static_cast<std::uint32_t>(gains.size())});
  }
  // Frees the spare capacity of a batch that is complete.
  void shrink() {
    txs.shrink_to_fit();
    gains.shrink_to_fit();
    tokens.shrink_to_fit();
  }
  bool empty() const { return txs.empty(); }
  std::size_t heap_bytes() const {
    std::size_t n =
        chains::heap_bytes(txs) + chains::heap_bytes(gains) + chains::heap_bytes(tokens);
    for (const auto& t : tokens) n += chains::heap_bytes(t);
    return n;
  }
  // f(id, gains of that transaction, in order)
  template <class F>
  void for_each_tx(F f) const {
    std::uint32_t begin = 0;
    for (const auto& tx : txs) {
      f(tx.id, std::span<const Gain>(gains.data() + begin, tx.gains_end - begin));
      begin = tx.gains_end;
    }
  }
  template <class F>
  void for_each_address(F f) const {
    for (const auto& g : gains) f(g.address);
  }
};

// What an ERROR line names of many owed slots or transactions: the first few, how many more,
// and the lowest and the highest by their order (a slot, a page's place in the run).
class NameList {
 public:
  static constexpr std::size_t kShown = 20;

  void add(std::string_view name, std::uint64_t order);
  bool empty() const { return total_ == 0; }
  // "slot 5", "slots 5, 6, 7", or "slots 5, 6, … 24 and 980 more (5 to 1004)".
  std::string text(std::string_view noun) const;

 private:
  std::vector<std::string> shown_;
  std::size_t total_ = 0;
  std::pair<std::uint64_t, std::string> lowest_, highest_;
};

namespace owed_detail {
void log_load_failure(std::string_view target, const OwedSchedule::Failure& failure,
                      const Error& error);
// `dropped` the batches dropped now, `earlier` those dropped since the last such line.
void log_dropped(std::string_view target, std::string_view noun, const NameList& dropped,
                 std::size_t earlier, std::size_t cap_bytes);
void log_owed_at_shutdown(std::string_view target, std::string_view noun, const NameList& names,
                          std::size_t dropped_unreported);
void log_round_fault(std::string_view target, std::string_view what,
                     std::chrono::milliseconds pause);
}  // namespace owed_detail

// `Batch`, the reader's record of one block's or page's owed transactions, provides:
//   Mark (ordered by <), Address, AddressHash, Owners (a pass's owners), kNoun ("slot",
//   "transaction");
//   Mark mark() const; bool empty() const; std::size_t counted_bytes() const;
//   void names(NameList&) const;  (what the ERROR lines name, each a kNoun)
//   template <class F> void for_each_address(F) const;  (the addresses of its gains)
template <class Batch>
class OwedMisses : public std::enable_shared_from_this<OwedMisses<Batch>> {
 public:
  using Mark = typename Batch::Mark;
  using Address = typename Batch::Address;
  using Owners = typename Batch::Owners;
  using Clock = std::chrono::steady_clock;

  OwedMisses(std::string_view target, OwedLimits limits)
      : target_(target), limits_(limits), schedule_(limits.first_pause, limits.max_pause) {}

  // A block or page on its way, from its arrival until it ends (by finish() or destruction).
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : owed_(std::move(other.owed_)),
          id_(other.id_),
          mark_(std::move(other.mark_)),
          holds_load_(other.holds_load_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (owed_) owed_->end_pass(*this, nullptr);
    }

    const Mark& mark() const { return mark_; }
    // Whether the pass asks Redis itself: only while nothing is owed and no load runs. It then
    // holds the reader's one load until loaded(true), or until it ends after loaded(false).
    bool take_load() { return owed_->take_load(*this); }
    void loaded(bool ok) { owed_->loaded(*this, ok); }
    // Ends the pass; what it still owes, if anything, joins the owed misses.
    void finish(Batch owed) {
      auto self = std::move(owed_);
      if (!self) return;
      if (owed.empty()) {
        self->end_pass(*this, nullptr);
      } else {
        self->end_pass(*this, std::make_shared<const Batch>(std::move(owed)));
      }
    }

   private:
    friend class OwedMisses;
    Pass(std::shared_ptr<OwedMisses> owed, std::uint64_t id, Mark mark)
        : owed_(std::move(owed)), id_(id), mark_(std::move(mark)) {}
    std::shared_ptr<OwedMisses> owed_;
    std::uint64_t id_;
    Mark mark_;
    bool holds_load_ = false;
  };

  Pass enter(Mark mark) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    passes_.emplace_back(id, mark);
    return Pass(this->shared_from_this(), id, std::move(mark));
  }

  // The lowest mark of the passes under way and of the batches owed (those being sent among
  // them).
  std::optional<Mark> lowest_mark() const {
    std::lock_guard lock(mutex_);
    std::optional<Mark> out;
    auto take = [&out](const Mark& m) {
      if (!out || m < *out) out = m;
    };
    for (const auto& p : passes_) take(p.second);
    for (const auto& e : owed_) take(e.batch->mark());
    return out;
  }

  std::size_t counted_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // At shutdown: the ERROR naming what is still owed, and how many batches the cap dropped
  // since its last line.
  void report_at_shutdown() const {
    NameList names;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : owed_)
        if (!e.sent_in_full) e.batch->names(names);
      dropped = dropped_unreported_;
    }
    if (!names.empty() || dropped > 0)
      owed_detail::log_owed_at_shutdown(target_, Batch::kNoun, names, dropped);
  }

  // The reader's one owed task, on a strand of its own; never ends. `load(addresses)` gives the
  // owners of some addresses of the owed batches (from the cache, and those it lacks in one
  // MGET), `settle(batch, owners, detection_ms)` a batch's deposit data from the owners the
  // round's loads gave, once every load of the round has succeeded. `refreshes` are the account
  // cache's owner-refresh watchers. A fault in a round leaves its work owed, tried again on the
  // schedule.
  template <class Load, class Settle, class Refreshes>
  boost::asio::awaitable<void> run(Load load, Settle settle, LiveOutlet outlet,
                                   Sender<models::DepositBatch> deposits,
                                   Sender<models::EventBatch> events, api::ApiCache api,
                                   std::shared_ptr<Refreshes> refreshes) {
    auto self = this->shared_from_this();
    Wakeup wakeup(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      wakeup_.emplace(wakeup);
    }
    std::weak_ptr<OwedMisses> weak = self;
    auto watch = refreshes->watch([weak] {
      if (auto owed = weak.lock()) owed->owner_refresh();
    });
    for (;;) {
      auto turn = next_turn(Clock::now());
      if (!turn.go) {
        co_await wakeup.wait_until(turn.until);
        continue;
      }
      try {
        auto owners = co_await load_round(turn.batches, load);
        if (!owners) {
          load_failed(owners.error(), turn.by_refresh);
          continue;
        }
        send_settled(turn.last_seq, *owners, settle, outlet, deposits, events, api);
      } catch (const std::exception& e) {
        round_fault(e.what());
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t seq;
    std::size_t bytes;
    std::shared_ptr<const Batch> batch;
    // The pairs whose deposits an earlier sending got out; nothing until a round sends.
    std::shared_ptr<SentDeposits> sent;
    std::size_t out = 0;        // its sendings whose deliveries are under way
    bool sent_in_full = false;  // by one of them
  };
  struct Turn {
    bool go = false;
    bool by_refresh = false;  // an owner refresh ended the pause before it
    Clock::time_point until = Clock::time_point::max();
    std::vector<std::weak_ptr<const Batch>> batches;
    std::uint64_t last_seq = 0;
  };

  bool take_load(Pass& pass) {
    std::lock_guard lock(mutex_);
    if (loading_ || owes_locked()) return false;
    loading_ = true;
    pass.holds_load_ = true;
    return true;
  }

  void loaded(Pass& pass, bool ok) {
    std::lock_guard lock(mutex_);
    if (!pass.holds_load_) return;
    if (!ok) {
      // The pass keeps the load until it has joined the owed misses: no other pass asks Redis
      // again meanwhile.
      failed_at(Clock::now(), true);
      return;
    }
    pass.holds_load_ = false;
    loading_ = false;
    succeeded_at(Clock::now());
    wake();
  }

  void end_pass(Pass& pass, std::shared_ptr<const Batch> owed) {
    NameList dropped;
    std::size_t earlier = 0;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(passes_, [&](const auto& p) { return p.first == pass.id_; });
      const bool released = pass.holds_load_;
      if (released) {
        pass.holds_load_ = false;
        loading_ = false;
      }
      const bool joined = owed != nullptr;
      if (joined) {
        const std::size_t bytes = owed->counted_bytes() + sizeof(Entry);
        owed_.push_back(Entry{next_id_++, bytes, std::move(owed), nullptr});
        bytes_ += bytes;
        std::size_t dropped_now = 0;
        // The oldest first, but not those a round is sending (that round sends them, and holds
        // them until it has), nor those on their way.
        for (auto it = owed_.begin(); bytes_ > limits_.cap_bytes && it != owed_.end();) {
          if (it->out > 0 || (sending_through_ && it->seq <= *sending_through_)) {
            ++it;
            continue;
          }
          it->batch->names(dropped);
          bytes_ -= it->bytes;
          it = owed_.erase(it);
          ++dropped_now;
        }
        // One line a minute at most: past the cap every new block or page drops another.
        const auto now = Clock::now();
        if (dropped_now > 0 && now < next_drop_line_) {
          dropped_unreported_ += dropped_now;
          dropped = {};
        } else if (dropped_now > 0) {
          earlier = std::exchange(dropped_unreported_, 0);
          next_drop_line_ = now + kDropLineInterval;
        }
      }
      if (released || joined) wake();
    }
    if (!dropped.empty())
      owed_detail::log_dropped(target_, Batch::kNoun, dropped, earlier, limits_.cap_bytes);
  }

  Turn next_turn(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Turn turn;
    if (loading_ || !owes_locked()) return turn;
    if (!refreshed_ && now < next_attempt_) {
      turn.until = next_attempt_;
      return turn;
    }
    turn.by_refresh = std::exchange(refreshed_, false);
    loading_ = true;
    turn.go = true;
    turn.batches.reserve(owed_.size());
    for (const auto& e : owed_)
      if (e.out == 0) turn.batches.push_back(e.batch);
    turn.last_seq = owed_.back().seq;
    return turn;
  }

  // The owners of every address of the batches, in MGETs of at most kOwedLoadChunk distinct
  // addresses one after the other; the first failure ends the round. The round settles from what
  // these loads gave, so a refresh between them cannot take back an owner one of them found.
  // Only one MGET's addresses are held at a time, so one that several MGETs would hold and that
  // has no owner is asked by each. A batch dropped meanwhile is passed over.
  template <class Load>
  boost::asio::awaitable<Result<Owners>> load_round(
      const std::vector<std::weak_ptr<const Batch>>& batches, Load& load) {
    boost::unordered_flat_set<Address, typename Batch::AddressHash> pending_set;
    std::vector<Address> pending;
    Owners owners;
    for (const auto& weak : batches) {
      if (auto batch = weak.lock()) {
        batch->for_each_address([&](const Address& a) {
          if (pending_set.insert(a).second) pending.push_back(a);
        });
      }
      while (pending.size() >= kOwedLoadChunk) {
        std::vector<Address> part(pending.end() - kOwedLoadChunk, pending.end());
        pending.resize(pending.size() - kOwedLoadChunk);
        for (const auto& a : part) pending_set.erase(a);
        auto found = co_await load(part);
        if (!found) co_return std::unexpected(std::move(found.error()));
        owners.merge(std::move(*found));
      }
    }
    if (!pending.empty()) {
      auto found = co_await load(pending);
      if (!found) co_return std::unexpected(std::move(found.error()));
      owners.merge(std::move(*found));
    }
    co_return owners;
  }

  void load_failed(const Error& error, bool by_refresh) {
    OwedSchedule::Failure failure;
    {
      std::lock_guard lock(mutex_);
      failure = failed_at(Clock::now(), !by_refresh);
      loading_ = false;
    }
    if (failure.warn) owed_detail::log_load_failure(target_, failure, error);
  }

  // A round cut short by a fault: its batches stay owed (with the pairs it sent) and are tried
  // again on the schedule.
  void round_fault(std::string_view what) {
    OwedSchedule::Failure failure;
    {
      std::lock_guard lock(mutex_);
      failure = failed_at(Clock::now(), false);
      sending_through_.reset();
      loading_ = false;
    }
    owed_detail::log_round_fault(target_, what, failure.pause);
  }

  // The batches of the round that are still owed; they stay owed until each is sent.
  std::vector<Entry> settling(std::uint64_t last_seq) {
    std::lock_guard lock(mutex_);
    sending_through_ = last_seq;
    std::vector<Entry> out;
    for (auto& e : owed_) {
      if (e.seq > last_seq) break;
      if (e.out > 0) continue;
      if (!e.sent) e.sent = std::make_shared<SentDeposits>();
      out.push_back(e);
    }
    return out;
  }

  typename std::deque<Entry>::iterator find_locked(std::uint64_t seq) {
    return std::ranges::find_if(owed_, [&](const Entry& e) { return e.seq == seq; });
  }
  // A batch's deposits go out: it is on its way from now until the delivery ends.
  void sending(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (auto it = find_locked(seq); it != owed_.end() && it->out++ == 0) ++delivering_;
  }
  void sent_in_full(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (auto it = find_locked(seq); it != owed_.end()) it->sent_in_full = true;
  }
  // What one sending of a batch sent is out (`out`), or something of it was dropped: its pairs
  // count as sent only in the first case. A batch sent in full and out is owed no longer; else,
  // once nothing of it is on its way, it is owed again.
  void delivery_ended(std::uint64_t seq, SentDeposits& pairs, bool out) {
    std::lock_guard lock(mutex_);
    auto it = find_locked(seq);
    if (it == owed_.end()) return;
    if (out) {
      it->sent->merge(std::move(pairs));
    } else {
      it->sent_in_full = false;
    }
    if (--it->out > 0) return;
    --delivering_;
    if (it->sent_in_full) {
      bytes_ -= it->bytes;
      owed_.erase(it);
      return;
    }
    wake();
  }
  bool owes_locked() const { return owed_.size() > delivering_; }

  // After a round whose loads all succeeded: each of its batches still owed is sent, less the
  // pairs an earlier sending of it got out, and is owed no longer once what it sent is out.
  template <class Settle>
  void send_settled(std::uint64_t last_seq, const Owners& owners, Settle& settle,
                    const LiveOutlet& outlet, const Sender<models::DepositBatch>& deposits,
                    const Sender<models::EventBatch>& events, const api::ApiCache& api) {
    const auto detected = helpers::now_ms();
    for (auto& b : settling(last_seq)) {
      auto pairs = std::make_shared<SentDeposits>();
      // Told also when a fault cuts the sending short: what it did send is then out or not.
      models::DeliveryWatch delivery;
      delivery.then([weak = this->weak_from_this(), seq = b.seq, pairs](bool out) {
        if (auto self = weak.lock()) self->delivery_ended(seq, *pairs, out);
      });
      sending(b.seq);
      publish_live(outlet, b.sent->unsent(settle(*b.batch, owners, detected)), deposits, events,
                   api, pairs.get(), &delivery);
      sent_in_full(b.seq);
    }
    std::lock_guard lock(mutex_);
    sending_through_.reset();
    loading_ = false;
    succeeded_at(Clock::now());
  }

  void owner_refresh() {
    std::lock_guard lock(mutex_);
    // Refreshes come every 500 ms while Redis is fine: one ends the pause only after an owner
    // load that Redis failed, once.
    if (!wake_on_refresh_) return;
    wake_on_refresh_ = false;
    refreshed_ = true;
    wake();
  }

  // Under the mutex. `refresh_may_wake`: an owner load that Redis failed, whose pause an owner
  // refresh may end; not one that a refresh had let start, as a load that fails while refreshes
  // succeed is no sign that Redis is back, and keeps the schedule.
  OwedSchedule::Failure failed_at(Clock::time_point now, bool refresh_may_wake) {
    auto failure = schedule_.failed(now);
    next_attempt_ = now + failure.pause;
    wake_on_refresh_ = refresh_may_wake;
    return failure;
  }
  void succeeded_at(Clock::time_point now) {
    schedule_.succeeded();
    next_attempt_ = now;
    wake_on_refresh_ = false;
  }
  void wake() {
    if (wakeup_) wakeup_->wake();
  }

  static constexpr std::chrono::minutes kDropLineInterval{1};

  const std::string_view target_;
  const OwedLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> owed_;  // oldest first
  std::size_t delivering_ = 0;  // the entries on their way, which no round takes
  std::size_t bytes_ = 0;
  std::vector<std::pair<std::uint64_t, Mark>> passes_;
  std::uint64_t next_id_ = 0;
  bool loading_ = false;
  // While a round sends: the batches up to this one are in its hands.
  std::optional<std::uint64_t> sending_through_;
  bool wake_on_refresh_ = false;  // a failed load waits for an owner refresh to end its pause
  bool refreshed_ = false;        // one did since
  OwedSchedule schedule_;
  Clock::time_point next_attempt_{};
  Clock::time_point next_drop_line_{};
  std::size_t dropped_unreported_ = 0;  // batches the cap dropped since its last line
  std::optional<Wakeup> wakeup_;
};

}  // namespace tidemark::chains
