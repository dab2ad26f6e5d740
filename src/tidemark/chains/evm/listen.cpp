// listen: start-up reads, then the catch-up runner and the head loop side by side.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <string>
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

// Nothing when the node's block number is at least head `n`, which jumped past `last`; otherwise
// the error item it becomes, which holds nothing. A check that fails confirms nothing: the next
// head is checked again.
asio::awaitable<std::optional<Result<eth::Header>>> confirm_jump(const eth::HttpTransport& transport,
                                                                 std::uint64_t last,
                                                                 std::uint64_t n) {
  auto node = co_await transport.block_number();
  if (!node)
    co_return fail(fmt::format("Head {} came after block {} and could not be checked against the "
                               "node's block number",
                               n, last),
                   std::move(node.error()));
  if (n > *node)
    co_return fail(fmt::format("Head {} is above the node's block number {}: it is not processed",
                               n, *node));
  co_return std::nullopt;
}

// Follows new heads without end: one block task per item, reconnecting after failures (with a
// pause) and after silence or the end of the subscription (at once). Every head is compared with
// the highest block of the run (at first the head seen at start-up): the blocks it jumped over are
// filled beside the live feed.
asio::awaitable<void> head_loop(EvmReaderStatePtr state, CheckpointsFlag checkpoints,
                                UnfinishedBlocksPtr unfinished, std::uint64_t start_head) {
  const auto& s = *state;
  const auto target = s.profile.target;
  auto ex = co_await asio::this_coro::executor;
  if (!s.profile.head_loop_started.empty()) log::info(target, "{}", s.profile.head_loop_started);
  // The highest block this run has seen. Not the catch-up's end: the catch-up leaves the blocks
  // past the start-up head that did not exist yet to the live feed.
  std::uint64_t last_head = start_head;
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
    bool first_head = true;
    for (;;) {
      auto next = co_await sub->next(s.timings.silence_timeout);
      auto* text = std::get_if<std::string>(&next);
      if (!text) break;
      // A head that cannot be read, or has no number, is an error item and holds nothing: the
      // next head's comparison then fills its block.
      Result<eth::Header> item = eth::parse_header(*text);
      if (!item) {
        item = fail("Failed to read a new head", item.error());
      } else if (!item->number) {
        item = fail("Failed to read a new head", Error("no block number"));
      }
      if (!item) {
        spawn(ex,
              evm_block_task(state, std::move(item), *transport, client, checkpoints,
                             UnfinishedBlock(unfinished)),
              target);
        continue;
      }
      const std::uint64_t n = *item->number;
      if (n > last_head && n - last_head > 1) {
        // A jump may be a head that cannot be true: filling up to it, or taking it as the
        // highest block, would then hold the feed for good. The node's own number settles it.
        if (auto unconfirmed = co_await confirm_jump(*transport, last_head, n)) {
          spawn(ex,
                evm_block_task(state, std::move(*unconfirmed), *transport, client, checkpoints,
                               UnfinishedBlock(unfinished)),
                target);
          continue;
        }
        on_jump(state, *transport, client, unfinished,
                first_head ? Jump::Resumed : Jump::Unannounced, last_head, n, ex);
      }
      first_head = false;
      last_head = std::max(last_head, n);
      // Held from here, before any later head's task can write a tip past it.
      spawn(ex,
            evm_block_task(state, std::move(item), *transport, client, checkpoints,
                           UnfinishedBlock(unfinished, n, BlockForm::Live)),
            target);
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
