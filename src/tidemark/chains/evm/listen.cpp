// listen: start-up reads, then the catch-up runner and the head loop side by side.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/codec/debug_text.hpp"
#include "infra/log.hpp"
#include "infra/net/ws_jsonrpc.hpp"
#include "tidemark/chains/evm/catchup.hpp"
#include "tidemark/chains/evm/owed_task.hpp"
#include "tidemark/chains/evm/reader.hpp"

namespace tidemark::chains::evm {

namespace asio = boost::asio;

namespace {

// A larger jump is filled by the owed task, two blocks at a time, rather than one after the other
// by a task of its own.
constexpr std::uint64_t kMaxHeadGap = kCatchupBatchSize;
constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

// Why heads jumped: a new subscription began past the last head, or the node sent no head for
// some blocks (a node that imports several at once announces only the last; providers drop
// notifications).
enum class Jump { Resumed, Unannounced };

// The jump's lines say what happened, without calling a skipped head an outage.
struct JumpText {
  std::string start;
  std::string done;
};

JumpText jump_text(Jump jump, std::uint64_t head, std::uint64_t last, std::uint64_t first,
                   std::uint64_t end) {
  if (jump == Jump::Resumed)
    return {fmt::format("Head subscription resumed past block {}: processing blocks {}..={} "
                        "missed while it was down",
                        last, first, end),
            fmt::format("Processed blocks {}..={} missed while the head subscription was down",
                        first, end)};
  return {fmt::format("Head {} came after block {}: processing blocks {}..={}, for which the node "
                      "sent no head",
                      head, last, first, end),
          fmt::format("Processed blocks {}..={}, for which the node sent no head", first, end)};
}

// The blocks a jump went over, in the catch-up's form and with its retries, one after the other,
// beside the live feed. `holds` keeps them unfinished from the moment the jump was seen; each is
// let go once done, or owed when every run failed.
asio::awaitable<void> fill_head_gap(EvmReaderStatePtr state, eth::HttpTransport transport,
                                    http::Client client, std::uint64_t first,
                                    std::vector<UnfinishedBlock> holds, JumpText text) {
  const auto& s = *state;
  const std::uint64_t last = first + holds.size() - 1;
  std::uint64_t owed = 0;
  for (std::uint64_t n = first; n <= last; ++n) {
    auto result = co_await retry_with_backoff(
        "Processing block " + std::to_string(n),
        [&state, &transport, &client, n] {
          return process_catchup_block(state, transport, client, n);
        },
        s.timings);
    if (!result) ++owed;
    finish_or_owe(holds[n - first], result);
  }
  if (owed == 0) log::info(s.profile.target, "{}", text.done);
}

// Head `n` came after `last`, the highest block of the run so far: the blocks between are filled
// by a task of their own while the live heads go on, or, past the bound, owed as one range.
void on_jump(const EvmReaderStatePtr& state, const eth::HttpTransport& transport,
             const http::Client& client, const UnfinishedBlocksPtr& unfinished, Jump jump,
             std::uint64_t last, std::uint64_t n, const asio::any_io_executor& ex) {
  const auto& s = *state;
  const std::uint64_t first = last + 1;
  const std::uint64_t missed = n - first;
  if (missed > kMaxHeadGap) {
    // Owed before this head's task exists, so no live tip passes them. The node sent no head for
    // them, but they are live blocks.
    const auto what =
        jump == Jump::Resumed
            ? fmt::format("the head subscription resumed at block {} after block {}", n, last)
            : fmt::format("head {} came after block {}", n, last);
    unfinished->owe(first, n - 1, BlockForm::Live,
                    fmt::format("{}, and the {} blocks between are more than {} to fill at once",
                                what, missed, kMaxHeadGap));
    return;
  }
  // Held before this head's task exists, so no live tip passes them while they wait.
  std::vector<UnfinishedBlock> holds;
  holds.reserve(missed);
  for (std::uint64_t b = first; b < n; ++b) holds.emplace_back(unfinished, b, BlockForm::Catchup);
  // Said before this head's own lines, so that they tell the order in which it was seen.
  auto text = jump_text(jump, n, last, first, n - 1);
  log::warn(s.profile.target, "{}", text.start);
  spawn(ex, fill_head_gap(state, transport, client, first, std::move(holds), std::move(text)),
        s.profile.target);
}

using Clock = std::chrono::steady_clock;

// At most this many jump heads wait for the node at once: past it the lowest is let go, and the
// jump of a head above it fills its block.
constexpr std::size_t kMaxWaitingHeads = 512;

// What the block tasks of one subscription share: its HTTP transport and client.
struct Link {
  const eth::HttpTransport& transport;
  const http::Client& client;
  asio::any_io_executor ex;
};

// A head that jumped past the highest block while the node's HTTP side gives a lower number. A
// node may announce a block over its WebSocket before its HTTP side serves it, so the head waits
// for that side; only one that stays above it for the wait limit cannot be true.
struct WaitingHead {
  eth::Header header;
  Jump jump;
  Clock::time_point since;
  UnfinishedBlock hold;  // no tip passes it while it waits
};

// The head loop's view of the chain, kept across reconnections: the highest block of the run (at
// first the head seen at start-up), the highest number the node's HTTP side has given, and the
// jump heads waiting for that side to reach them. An ordinary head (the next block) goes at once
// and asks the node nothing; so does a jump to a block the node has already given.
class HeadFeed {
 public:
  HeadFeed(EvmReaderStatePtr state, CheckpointsFlag checkpoints, UnfinishedBlocksPtr unfinished,
           std::uint64_t start_head)
      : state_(std::move(state)),
        checkpoints_(std::move(checkpoints)),
        unfinished_(std::move(unfinished)),
        last_(start_head),
        node_(start_head) {}

  // One subscription item. `first` tells whether it is the subscription's first head; a valid
  // head clears it.
  void on_item(Result<eth::Header> item, bool& first, const Link& link) {
    // A head that cannot be read, or has no number, is an error item and holds nothing: the next
    // head's comparison then fills its block.
    if (item && !item->number) item = fail("Failed to read a new head", Error("no block number"));
    if (!item) {
      error_item(std::move(item).error(), link);
      return;
    }
    const Jump jump = std::exchange(first, false) ? Jump::Resumed : Jump::Unannounced;
    const std::uint64_t n = *item->number;
    if (is_jump(n) && n > node_) {
      wait(std::move(*item), jump);
    } else {
      // Held from here, before any later head's task can write a tip past it.
      process(std::move(*item), jump, UnfinishedBlock(unfinished_, n, BlockForm::Live), link);
    }
    release(link);
  }

  // When the node is to be asked next; nothing while no head waits.
  std::optional<Clock::time_point> next_check() const {
    if (waiting_.empty()) return std::nullopt;
    return next_check_;
  }

  // Asks the node for its block number: the heads it has reached go on, and those that stayed
  // above it for the wait limit are error items. A check that fails is a "not yet".
  asio::awaitable<void> check(const Link& link) {
    const auto& t = state_->timings;
    auto node = co_await link.transport.block_number();
    if (node) {
      node_ = std::max(node_, *node);
      check_error_.reset();
    } else {
      check_error_ = std::move(node.error());
    }
    release(link);
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now - it->second.since < t.head_wait_limit) {
        ++it;
        continue;
      }
      const auto text = fmt::format(
          "Head {} is still above the node's block number {} after {}{}: it is not processed",
          it->first, node_, debug::duration_text(t.head_wait_limit),
          check_error_ ? ", and its last check failed" : "");
      error_item(check_error_ ? Error(text, *check_error_) : Error(text), link);
      it->second.hold.finish();
      it = waiting_.erase(it);
    }
    next_check_ = now + pause_;
    pause_ = std::min(pause_ * 2, t.head_check_max_pause);
  }

 private:
  bool is_jump(std::uint64_t n) const { return n > last_ && n - last_ > 1; }

  void error_item(Error error, const Link& link) const {
    spawn(link.ex,
          evm_block_task(state_, std::unexpected(std::move(error)), link.transport, link.client,
                         checkpoints_, UnfinishedBlock(unfinished_)),
          state_->profile.target);
  }

  // Head `n` goes to a block task of its own; when it jumped, the blocks it jumped over are
  // filled beside it.
  void process(eth::Header header, Jump jump, UnfinishedBlock hold, const Link& link) {
    const std::uint64_t n = *header.number;
    if (is_jump(n)) {
      on_jump(state_, link.transport, link.client, unfinished_, jump, last_, n, link.ex);
    }
    last_ = std::max(last_, n);
    spawn(link.ex,
          evm_block_task(state_, std::move(header), link.transport, link.client, checkpoints_,
                         std::move(hold)),
          state_->profile.target);
  }

  void wait(eth::Header header, Jump jump) {
    const auto& t = state_->timings;
    const std::uint64_t n = *header.number;
    const auto now = Clock::now();
    if (waiting_.empty()) {
      next_check_ = now;
      pause_ = t.head_check_first_pause;
    }
    // The same head again waits as it did.
    if (waiting_.contains(n)) return;
    log::debug(state_->profile.target,
               "Head {} is above the node's block number {}: it waits for the node", n, node_);
    waiting_.emplace(n, WaitingHead{std::move(header), jump, now,
                                    UnfinishedBlock(unfinished_, n, BlockForm::Live)});
    if (waiting_.size() > kMaxWaitingHeads) {
      auto lowest = waiting_.begin();
      log::warn(state_->profile.target,
                "Head {} no longer waits: {} heads above it wait for the node, and the first of "
                "them it reaches fills its block",
                lowest->first, kMaxWaitingHeads);
      lowest->second.hold.finish();
      waiting_.erase(lowest);
    }
  }

  // The waiting heads that the node has reached, or that are no longer a jump, go on, lowest
  // first.
  void release(const Link& link) {
    while (!waiting_.empty()) {
      auto it = waiting_.begin();
      if (it->first > node_ && is_jump(it->first)) return;
      auto head = std::move(it->second);
      waiting_.erase(it);
      process(std::move(head.header), head.jump, std::move(head.hold), link);
    }
  }

  EvmReaderStatePtr state_;
  CheckpointsFlag checkpoints_;
  UnfinishedBlocksPtr unfinished_;
  // The highest block this run has processed. Not the catch-up's end: the catch-up leaves the
  // blocks past the start-up head that did not exist yet to the live feed.
  std::uint64_t last_;
  std::uint64_t node_;  // the highest block number the node's HTTP side has given
  std::map<std::uint64_t, WaitingHead> waiting_;
  Clock::time_point next_check_{};
  std::chrono::milliseconds pause_{};
  std::optional<Error> check_error_;  // why the last check failed
};

// Follows new heads without end: one block task per item, reconnecting after failures (with a
// pause) and after silence or the end of the subscription (at once).
asio::awaitable<void> head_loop(EvmReaderStatePtr state, CheckpointsFlag checkpoints,
                                UnfinishedBlocksPtr unfinished, std::uint64_t start_head) {
  const auto& s = *state;
  const auto target = s.profile.target;
  auto ex = co_await asio::this_coro::executor;
  if (!s.profile.head_loop_started.empty()) log::info(target, "{}", s.profile.head_loop_started);
  HeadFeed feed(state, std::move(checkpoints), std::move(unfinished), start_head);
  for (;;) {
    auto conn =
        co_await ws::JsonRpcConnection::connect(s.chain_config.ws_url, s.timings.connect_timeout);
    if (!conn) {
      log::error(target, "Failed to create web3 transport layer: {}", conn.error().describe());
      co_await pause(s.timings.reconnect_pause);
      continue;
    }
    auto transport =
        eth::HttpTransport::create(ex, s.chain_config.rpc_url, s.timings.request_timeout);
    if (!transport) {
      log::error(target, "Failed to create HTTP transport: {}", transport.error().describe());
      co_await pause(s.timings.reconnect_pause);
      (*conn)->close();
      continue;
    }
    auto sub = co_await (*conn)->subscribe(R"(["newHeads"])", s.timings.subscribe_timeout);
    if (!sub) {
      log::error(target, "Failed to subscribe to new heads: {}", sub.error().describe());
      co_await pause(s.timings.reconnect_pause);
      (*conn)->close();
      continue;
    }
    // One client for every block task of this subscription: its connections to the node stay
    // open between heads rather than each receipts request opening its own.
    http::Client client(ex);
    const Link link{*transport, client, ex};
    bool first_head = true;
    // The silence limit counts from the last item; a wait for the next item also ends when a
    // waiting head's check is due.
    auto silent_from = Clock::now();
    for (;;) {
      const auto silence_end = silent_from + s.timings.silence_timeout;
      auto wake = silence_end;
      if (auto due = feed.next_check()) wake = std::min(wake, *due);
      const auto left = std::max(wake - Clock::now(), Clock::duration::zero());
      auto next = co_await sub->next(std::chrono::ceil<std::chrono::milliseconds>(left));
      if (auto* text = std::get_if<std::string>(&next)) {
        silent_from = Clock::now();
        auto item = eth::parse_header(*text);
        if (!item) item = fail("Failed to read a new head", item.error());
        feed.on_item(std::move(item), first_head, link);
      } else if (std::holds_alternative<ws::Subscription::Ended>(next) ||
                 Clock::now() >= silence_end) {
        break;
      }
      if (auto due = feed.next_check(); due && Clock::now() >= *due) co_await feed.check(link);
    }
    if (auto un = co_await (*conn)->unsubscribe(sub->id(), s.timings.subscribe_timeout); !un)
      log::error(target, "Failed to unsubscribe from websocket stream: {}", un.error().describe());
    log::warn(target,
              "Received no new messages from {} websocket stream over the past {}, restarting "
              "connection",
              s.profile.stream_name, debug::duration_text(s.timings.silence_timeout));
    (*conn)->close();
  }
}

}  // namespace

asio::awaitable<Result<void>> EvmReader::listen() {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  const auto& s = *state;
  auto checkpoints = std::make_shared<std::atomic<bool>>(false);
  // The blocks of this run still to be done or owed: no chain tip passes them.
  const auto& unfinished = unfinished_;
  auto ex = co_await asio::this_coro::executor;

  auto transport =
      eth::HttpTransport::create(ex, s.chain_config.rpc_url, s.timings.request_timeout);
  if (!transport) co_return std::unexpected(transport.error());
  auto tip = co_await db::fetch_chain_tip(s.db, s.profile.chain.chain_id,
                                          s.config.quorvia_network_name);
  if (!tip) co_return std::unexpected(tip.error());
  // A write of this height or below would store nothing new.
  s.last_tip_write->stored(tip->height);
  const auto start = static_cast<std::uint64_t>(tip->height);
  auto head = co_await transport->block_number();
  if (!head) co_return std::unexpected(head.error());
  const std::uint64_t end = *head > kNoBlock - 2 ? kNoBlock : *head + 2;

  spawn(asio::make_strand(ex), owed_task(state, unfinished), s.profile.target);
  http::Client client(ex);
  co_await (run_catchup(*this, *transport, client, start, end, *head, checkpoints, unfinished) &&
            head_loop(state, checkpoints, unfinished, *head));
  co_return Result<void>{};
}

void EvmReader::report_at_shutdown() const { unfinished_->report_at_shutdown(); }

}  // namespace tidemark::chains::evm
