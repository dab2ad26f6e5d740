// listen: start-up reads, then the catch-up runner and the head loop side by side.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/async/on_own_strand.hpp"
#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/async/wakeup.hpp"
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

// A filled block let go; one done makes the live tip call. Whether it is done.
asio::awaitable<bool> let_go_filled(const EvmReaderState& s, const CheckpointsFlag& checkpoints,
                                    CatchupRun run) {
  const auto unfinished = run.hold.blocks();
  if (!co_await let_go(std::move(run))) co_return false;
  co_await write_live_tip(s, *unfinished, checkpoints, s.timings.live_tip_interval);
  co_return true;
}

// The blocks a jump went over, in the catch-up's form and with its retries, one after the other,
// beside the live feed. `holds` keeps them unfinished from the moment the jump was seen; each is
// let go once done, or owed when every run failed. Those that sent deposits are let go once all
// are read, so that the fill does not wait for the relayer block by block.
asio::awaitable<void> fill_head_gap(EvmReaderStatePtr state, eth::HttpTransport transport,
                                    http::Client client, std::uint64_t first,
                                    std::vector<UnfinishedBlock> holds, JumpText text,
                                    CheckpointsFlag checkpoints) {
  const auto& s = *state;
  const std::uint64_t last = first + holds.size() - 1;
  std::uint64_t owed = 0;
  std::vector<CatchupRun> sent;
  for (std::uint64_t n = first; n <= last; ++n) {
    CatchupRun run{std::move(holds[n - first]), {}, {}};
    run.block = co_await read_with_retries(state, transport, client, n, run.delivery);
    if (run.delivery.issued()) {
      sent.push_back(std::move(run));
      continue;
    }
    owed += !co_await let_go_filled(s, checkpoints, std::move(run));
  }
  for (auto& run : sent) owed += !co_await let_go_filled(s, checkpoints, std::move(run));
  if (owed == 0) log::info(s.profile.target, "{}", text.done);
}

using Clock = std::chrono::steady_clock;

// At most this many jump heads wait for the node at once: past it the lowest is let go, and the
// jump of a head above it fills its block.
constexpr std::size_t kMaxWaitingHeads = 512;

// What the block tasks of one subscription share: its HTTP transport and client, and the
// runtime's executor they run on.
struct Link {
  eth::HttpTransport transport;
  http::Client client;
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
// and asks the node nothing; so does a jump to a block the node has already given. The node is
// asked beside the head loop, on its strand, so a check that hangs holds no head.
class HeadFeed : public std::enable_shared_from_this<HeadFeed> {
 public:
  HeadFeed(EvmReaderStatePtr state, CheckpointsFlag checkpoints, UnfinishedBlocksPtr unfinished,
           std::uint64_t start_head, const asio::any_io_executor& strand)
      : state_(std::move(state)),
        checkpoints_(std::move(checkpoints)),
        unfinished_(std::move(unfinished)),
        last_(start_head),
        node_(start_head),
        strand_(strand),
        pause_wakeup_(strand) {}

  // The subscription the heads come on from now: its HTTP transport serves the block tasks and
  // the checks of the node.
  void connected(Link link) { link_ = std::move(link); }

  // One subscription item. `first` tells whether it is the subscription's first head; a valid
  // head clears it.
  void on_item(Result<eth::Header> item, bool& first) {
    // A head that cannot be read, or has no number, is an error item and holds nothing: the next
    // head's comparison then fills its block.
    if (item && !item->number) item = fail("Failed to read a new head", Error("no block number"));
    if (!item) {
      error_item(std::move(item).error());
      return;
    }
    const Jump jump = std::exchange(first, false) ? Jump::Resumed : Jump::Unannounced;
    const std::uint64_t n = *item->number;
    if (is_jump(n) && n > node_) {
      wait(std::move(*item), jump);
    } else {
      // Held from here, before any later head's task can write a tip past it.
      process(std::move(*item), jump, UnfinishedBlock(unfinished_, n, BlockForm::Live));
    }
    release();
  }

 private:
  bool is_jump(std::uint64_t n) const { return n > last_ && n - last_ > 1; }

  void error_item(Error error) const {
    spawn(link_->ex,
          evm_block_task(state_, std::unexpected(std::move(error)), link_->transport,
                         link_->client, checkpoints_, UnfinishedBlock(unfinished_)),
          state_->profile.target);
  }

  // Head `n` goes to a block task of its own; when it jumped, the blocks it jumped over are
  // filled beside it.
  void process(eth::Header header, Jump jump, UnfinishedBlock hold) {
    const std::uint64_t n = *header.number;
    if (is_jump(n)) on_jump(jump, n);
    last_ = std::max(last_, n);
    spawn(link_->ex,
          evm_block_task(state_, std::move(header), link_->transport, link_->client, checkpoints_,
                         std::move(hold)),
          state_->profile.target);
  }

  // Head `n` came after the highest block of the run so far: the blocks between are filled by a
  // task of their own while the live heads go on, or, past the bound, owed as one range.
  void on_jump(Jump jump, std::uint64_t n) {
    const auto& s = *state_;
    const std::uint64_t first = last_ + 1;
    const std::uint64_t missed = n - first;
    if (missed > kMaxHeadGap) {
      // Owed before this head's task exists, so no live tip passes them. The node sent no head
      // for them, but they are live blocks.
      const auto what =
          jump == Jump::Resumed
              ? fmt::format("the head subscription resumed at block {} after block {}", n, last_)
              : fmt::format("head {} came after block {}", n, last_);
      unfinished_->owe(first, n - 1, BlockForm::Live,
                       fmt::format("{}, and the {} blocks between are more than {} to fill at once",
                                   what, missed, kMaxHeadGap));
      return;
    }
    // Held before this head's task exists, so no live tip passes them while they wait.
    std::vector<UnfinishedBlock> holds;
    holds.reserve(missed);
    for (std::uint64_t b = first; b < n; ++b)
      holds.emplace_back(unfinished_, b, BlockForm::Catchup);
    // Said before this head's own lines, so that they tell the order in which it was seen.
    auto text = jump_text(jump, n, last_, first, n - 1);
    log::warn(s.profile.target, "{}", text.start);
    spawn(link_->ex,
          fill_head_gap(state_, link_->transport, link_->client, first, std::move(holds),
                        std::move(text), checkpoints_),
          s.profile.target);
  }

  void wait(eth::Header header, Jump jump) {
    const std::uint64_t n = *header.number;
    // The same head again waits as it did.
    if (waiting_.contains(n)) return;
    const bool first_waiting = waiting_.empty();
    log::debug(state_->profile.target,
               "Head {} is above the node's block number {}: it waits for the node", n, node_);
    waiting_.emplace(n, WaitingHead{std::move(header), jump, Clock::now(),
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
    if (!checking_) {
      checking_ = true;
      spawn(strand_, run_checks(shared_from_this()), state_->profile.target);
    } else if (first_waiting) {
      // A head that waits after none did is asked for at once, as the first ever was.
      restart_checks_ = true;
      pause_wakeup_.wake();
    }
  }

  // While heads wait: the node is asked at once, then after pauses doubling from the first to the
  // longest. Each check has a time limit of its own, and a check that fails is a "not yet".
  static asio::awaitable<void> run_checks(std::shared_ptr<HeadFeed> self) {
    const auto& t = self->state_->timings;
    auto pause_for = t.head_check_first_pause;
    while (!self->waiting_.empty()) {
      self->restart_checks_ = false;
      co_await self->check();
      if (self->waiting_.empty()) break;
      co_await self->pause_wakeup_.wait_until(Clock::now() + pause_for);
      pause_for = self->restart_checks_ ? t.head_check_first_pause
                                        : std::min(pause_for * 2, t.head_check_max_pause);
    }
    self->checking_ = false;
  }

  // Asks the node for its block number: the heads it has reached go on, and those that had
  // waited for the wait limit when it was asked are error items.
  asio::awaitable<void> check() {
    const auto& t = state_->timings;
    const auto asked_at = Clock::now();
    // A copy: the subscription may change while the node answers.
    const auto transport = link_->transport;
    auto node = co_await transport.block_number(t.head_check_timeout);
    if (node) {
      node_ = std::max(node_, *node);
      check_error_.reset();
    } else {
      log::debug(state_->profile.target,
                 "The check of the node's block number for the waiting heads failed: {}",
                 node.error().describe());
      check_error_ = std::move(node.error());
    }
    release();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (asked_at - it->second.since < t.head_wait_limit) {
        ++it;
        continue;
      }
      const auto text = fmt::format(
          "Head {} is still above the node's block number {} after {}{}: it is not processed",
          it->first, node_, debug::duration_text(t.head_wait_limit),
          check_error_ ? ", and its last check failed" : "");
      error_item(check_error_ ? Error(text, *check_error_) : Error(text));
      it->second.hold.finish();
      it = waiting_.erase(it);
    }
  }

  // The waiting heads that the node has reached, or that are no longer a jump, go on, lowest
  // first.
  void release() {
    while (!waiting_.empty()) {
      auto it = waiting_.begin();
      if (it->first > node_ && is_jump(it->first)) return;
      auto head = std::move(it->second);
      waiting_.erase(it);
      process(std::move(head.header), head.jump, std::move(head.hold));
    }
  }

  EvmReaderStatePtr state_;
  CheckpointsFlag checkpoints_;
  UnfinishedBlocksPtr unfinished_;
  // The highest block this run has processed. Not the catch-up's end: the catch-up leaves the
  // blocks past the start-up head that did not exist yet to the live feed.
  std::uint64_t last_;
  std::uint64_t node_;  // the highest block number the node's HTTP side has given
  std::optional<Link> link_;
  std::map<std::uint64_t, WaitingHead> waiting_;
  asio::any_io_executor strand_;  // the head loop's, which the checks share
  Wakeup pause_wakeup_;           // ends a pause between checks
  bool checking_ = false;         // the checks run
  bool restart_checks_ = false;   // a head waits after none did: ask at once
  std::optional<Error> check_error_;  // why the last check failed
};

// Follows new heads without end: one block task per item, on `tasks` (the head loop itself runs
// on a strand of its own), reconnecting after failures (with a pause) and after silence or the
// end of the subscription (at once).
asio::awaitable<void> head_loop(EvmReaderStatePtr state, CheckpointsFlag checkpoints,
                                UnfinishedBlocksPtr unfinished, std::uint64_t start_head,
                                asio::any_io_executor tasks) {
  const auto& s = *state;
  const auto target = s.profile.target;
  auto strand = co_await asio::this_coro::executor;
  if (!s.profile.head_loop_started.empty()) log::info(target, "{}", s.profile.head_loop_started);
  auto feed = std::make_shared<HeadFeed>(state, std::move(checkpoints), std::move(unfinished),
                                         start_head, strand);
  for (;;) {
    // Opened on the runtime, not on this loop's strand: the connection keeps a strand of its own.
    auto conn = co_await asio::co_spawn(
        tasks, ws::JsonRpcConnection::connect(s.chain_config.ws_url, s.timings.connect_timeout),
        asio::use_awaitable);
    if (!conn) {
      log::error(target, "Failed to create web3 transport layer: {}", conn.error().describe());
      co_await pause(s.timings.reconnect_pause);
      continue;
    }
    auto transport =
        eth::HttpTransport::create(tasks, s.chain_config.rpc_url, s.timings.request_timeout);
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
    feed->connected(Link{*transport, http::Client(tasks), tasks});
    bool first_head = true;
    // The silence limit counts from the last item.
    for (;;) {
      auto next = co_await sub->next(s.timings.silence_timeout);
      auto* text = std::get_if<std::string>(&next);
      if (!text) break;
      auto item = eth::parse_header(*text);
      if (!item) item = fail("Failed to read a new head", item.error());
      feed->on_item(std::move(item), first_head);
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
  // Below the catch-up's first block, or without a catch-up below the start-up head, the run
  // reads nothing: no tip passes a block above it that no path has done.
  unfinished->begin(catches_up(s, start) ? start : *head);

  spawn(asio::make_strand(ex), owed_task(state, unfinished, checkpoints), s.profile.target);
  http::Client client(ex);
  co_await (run_catchup(*this, *transport, client, start, end, *head, checkpoints, unfinished) &&
            on_own_strand(head_loop(state, checkpoints, unfinished, *head, ex)));
  co_return Result<void>{};
}

void EvmReader::report_at_shutdown() const { unfinished_->report_at_shutdown(); }

}  // namespace tidemark::chains::evm
