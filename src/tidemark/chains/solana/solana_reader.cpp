/*
 * Follows Solana's confirmed blocks over a Yellowstone Geyser stream and starts a detached task
 * for each decoded block. listen() starts the owed task once, then loops: build a client, connect,
 * subscribe, send the request, await the headers and read until the stream stops. Within a stream,
 * blocks are decoded one after another, and only their extraction overlaps. The reader, the block
 * tasks and the owed task share the OwedSlots object, which also limits how far the stored chain
 * tip may advance.
 */
#include "tidemark/chains/solana/solana_reader.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include <stdexcept>

#include "geyser.pb.h"
#include "infra/async/data_parallel.hpp"
#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/geyser/geyser_client.hpp"
#include "infra/log.hpp"
#include "tidemark/chains/reader_handles.hpp"
#include "tidemark/chains/solana/extraction.hpp"
#include "tidemark/chains/solana/helpers.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains::solana {

namespace asio = boost::asio;
using yellowstone::GeyserClient;
using yellowstone::GeyserStream;
using yellowstone::StreamItem;

// Shared by the reader and the running listen() coroutine. `owed` is a shared pointer of its own
// because the owed task holds it as well.
struct SolanaReader::State : ReaderHandles {
  SolanaTimings timings;
  std::shared_ptr<OwedSlots> owed;
};

namespace {

constexpr std::string_view kTarget = kReaderTarget;
constexpr std::uint16_t kChain16 = models::kSolanaChainId;

// Confirmed blocks with their transactions, nothing else; every flag sent, false included.
::geyser::SubscribeRequest subscription_request() {
  ::geyser::SubscribeRequest request;
  // Block filters are a map keyed by a name the client chooses; "client" is just that label.
  auto& filter = (*request.mutable_blocks())["client"];
  filter.set_include_transactions(true);
  filter.set_include_accounts(false);
  filter.set_include_entries(false);
  request.set_commitment(::geyser::CONFIRMED);
  return request;
}

::geyser::SubscribeRequest ping_request(std::int32_t id) {
  ::geyser::SubscribeRequest request;
  request.mutable_ping()->set_id(id);
  return request;
}

// The decoding job for the data-parallel pool. It only points at the block and empties it when
// called, so the block must outlive the call and the job can run only once.
struct Decode {
  ::geyser::SubscribeUpdateBlock* block;
  Result<UiConfirmedBlock> operator()() const { return decode_block(std::move(*block)); }
};

// A failed step of opening the stream, and the pause before the next attempt.
asio::awaitable<void> log_failure_and_pause(const SolanaReader::State& s, std::string_view step,
                                            const Error& error) {
  log::error(kTarget, "{}, due to: {}", step, error.describe());
  co_await pause(s.timings.error_pause);
}

// Runs in the reading loop up to the decode, then leaves the rest to a detached task. The caller
// awaits it, which keeps the stream item that owns `block` alive while the pool decodes it.
asio::awaitable<void> handle_block(const SolanaReader::State& s,
                                   ::geyser::SubscribeUpdateBlock& block) {
  const std::uint64_t slot = block.slot();
  const auto detected = helpers::now_ms();
  log::info(kTarget, "SOLANA: At block: {}", slot);
  s.api.blocks().insert(api::block_key(kChain16, slot));
  // The stored slot stays below every slot whose misses are owed or whose owners are still
  // being loaded.
  auto height = static_cast<std::int64_t>(slot);
  // With slot 105 arriving while slot 100 is the lowest still open, the height written is 99. The
  // subtraction is done on signed values, so a lowest slot of 0 gives -1, which the check below
  // leaves unwritten, instead of wrapping.
  if (auto lowest = s.owed->lowest_mark())
    height = std::min(height, static_cast<std::int64_t>(*lowest) - 1);
  if (height >= 0) {
    co_await maybe_update_chain_tip(s.timings.tip_interval, s.config.checkpoint_writes_enabled,
                                    s.last_tip_write, s.db, s.config.quorvia_network_name,
                                    s.chain_config.chain_id, height);
  }
  // A named local lives in the coroutine frame, so it stays valid across the suspension while the
  // pool works.
  Decode decode{&block};
  auto encoded = co_await run_data_parallel(decode);
  if (!encoded) co_return;
  auto txs =
      std::move(encoded->transactions).value_or(std::vector<EncodedTransactionWithStatusMeta>{});
  // Detached, so a slow owner lookup or send does not hold up the stream. enter(slot) runs here,
  // before the next block is read, so passes are entered in stream order and the next tip
  // calculation already sees this slot.
  spawn(co_await asio::this_coro::executor,
        solana_block_task(s.owed->enter(slot), std::move(txs), detected, s.cache, s.deposits,
                          s.events, s.api),
        kTarget);
}

// Reads the stream until it times out, ends or fails.
asio::awaitable<void> read_stream(const SolanaReader::State& s, GeyserStream& stream,
                                  bool& recovering) {
  // A plain return is the signal to reconnect; the caller does not learn why the stream stopped.
  // Each wait has its own silence limit, so any item, not only a block, starts the time-out
  // afresh.
  for (;;) {
    auto item = co_await stream.next(s.timings.silence_timeout);
    switch (item.kind) {
      case StreamItem::Kind::timed_out:
        co_return;
      case StreamItem::Kind::ended:
        log::warn(kTarget,
                  "No message received from yellowstone stream, reconnecting to yellowstone");
        co_return;
      case StreamItem::Kind::failed:
        log::error(kTarget, "YellowStone message error, due to: {}", item.error);
        co_return;
      case StreamItem::Kind::update:
        break;
    }
    auto& update = item.update->message();
    switch (update.update_oneof_case()) {
      case ::geyser::SubscribeUpdate::kBlock:
        // Awaited on purpose: `update` refers into `item`, which the next round replaces, and the
        // decode moves data out of it.
        co_await handle_block(s, *update.mutable_block());
        break;
      case ::geyser::SubscribeUpdate::kPong:
        (void)stream.send(ping_request(update.pong().id()));
        break;
      case ::geyser::SubscribeUpdate::UPDATE_ONEOF_NOT_SET:
        recovering = true;
        break;
      default:
        break;
    }
  }
}

// A strand of its own keeps the owed task's steps from running concurrently with each other, while
// leaving them free to run beside the reader on a pool.
void start_owed_task(const asio::any_io_executor& executor, const SolanaReader::State& s) {
  spawn(asio::make_strand(executor), owed_slots_task(s.owed, s.cache, s.deposits, s.events, s.api),
        kTarget);
}

}  // namespace

// The inner braces fill ReaderHandles by position, so their order must match its members; the
// timings and the owed slots follow as State's own fields.
SolanaReader::SolanaReader(config::VerifierConfig config, ChainConfig chain_config,
                           quorvia::QuorviaAccountCache cache,
                           Sender<models::DepositBatch> deposits, db::Database db,
                           Sender<models::EventBatch> events, api::ApiCache api,
                           SolanaTimings timings)
    : state_(std::make_shared<State>(
          State{{std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
                 std::move(db), std::move(events), std::move(api),
                 make_last_tip_write(timings.tip_clock)},
                timings,
                std::make_shared<OwedSlots>(kTarget, timings.owed)})) {}

void SolanaReader::report_at_shutdown() const { state_->owed->report_at_shutdown(); }

// The unreachable co_return makes this a coroutine, so the exception comes out where the result is
// awaited, not at the call.
asio::awaitable<Result<void>> SolanaReader::process_block(std::uint64_t) {
  throw std::runtime_error("not implemented");
  co_return Result<void>{};
}

// The connection loop. Failed connects, subscriptions, requests and headers are logged, paused for
// and retried; only a client that cannot be built returns an error.
asio::awaitable<Result<void>> SolanaReader::listen() {
  // The copy keeps the state alive for this coroutine even if the reader object goes away while it
  // is suspended.
  auto state = state_;
  const auto& s = *state;
  start_owed_task(co_await asio::this_coro::executor, s);
  bool recovering = false;
  for (;;) {
    if (recovering) {
      log::info(kTarget, "Recovering from previous connection");
      recovering = false;
    }
    auto token = s.chain_config.extra_settings.find("yellowstone_token");
    if (token == s.chain_config.extra_settings.end())
      throw std::runtime_error("Yellowstone token not found");

    // A fresh client for every attempt, so nothing of a broken connection carries over. Failure
    // here depends on the configured URL and token, which stay the same, so it is returned instead
    // of retried.
    auto client = GeyserClient::build(s.chain_config.rpc_url, token->second);
    if (!client) co_return std::unexpected(std::move(client.error()));

    if (auto connected = co_await client->connect(); !connected) {
      co_await log_failure_and_pause(s, "Failed to get yellowstone connection", connected.error());
      recovering = true;
      continue;
    }
    auto stream = client->subscribe();
    if (!stream) {
      co_await log_failure_and_pause(s, "Failed to get yellowstone subscription", stream.error());
      recovering = true;
      continue;
    }
    if (auto sent = stream->send(subscription_request()); !sent) {
      co_await log_failure_and_pause(s, "Failed to set yellowstone subscription", sent.error());
      recovering = true;
      continue;
    }
    // The request goes before the response headers: a server may send those only with its first
    // update, and it has none before it has the request. Headers that do not come are silence.
    auto opened = co_await stream->headers(s.timings.silence_timeout);
    if (!opened) {
      co_await log_failure_and_pause(s, "Failed to get yellowstone subscription", opened.error());
      recovering = true;
      continue;
    }
    // No headers within the silence time-out: that wait has already spaced the attempts, so the
    // loop reconnects without another pause.
    if (!*opened) continue;
    // When reading stops, the stream and client are destroyed at the end of this round and the
    // loop reconnects at once, without the error pause.
    co_await read_stream(s, *stream, recovering);
  }
}

}  // namespace tidemark::chains::solana
