// Block processing shared by the live block tasks and the catch-up's process_block.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "infra/async/ticker.hpp"
#include "infra/log.hpp"
#include "infra/net/http_status.hpp"
#include "tidemark/chains/evm/catchup.hpp"
#include "tidemark/chains/evm/reader.hpp"
#include "tidemark/chains/live_results.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/models/constants.hpp"

namespace tidemark::chains::evm {

namespace asio = boost::asio;

namespace {

struct BlockFetch {
  std::optional<std::vector<eth::Transaction>> txs;  // nothing when every attempt failed
  bool only_null = true;  // every failed attempt was the node's "no such block"
};

asio::awaitable<BlockFetch> fetch_transactions(const EvmReaderState& s,
                                               const eth::HttpTransport& transport,
                                               std::uint64_t n) {
  const auto target = s.profile.target;
  BlockFetch out;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= s.timings.fetch_attempts) {
      log::error(target,
                 "Maximum retry count for retrieving block with transactions reached for block "
                 "[{}] ",
                 n);
      co_return out;
    }
    auto block = co_await transport.get_block_with_txs(n);
    if (block && *block) {
      out.txs = std::move((*block)->transactions);
      co_return out;
    }
    if (block) {
      log::warn(target, "Block number: {} has no transactions", n);
    } else {
      out.only_null = false;
      log::warn(target, "Failed to get block transactions due to: {}", block.error().describe());
    }
    co_await pause(s.timings.fetch_retry_pause);
  }
}

// The block's receipts; nothing when every attempt failed.
asio::awaitable<std::optional<eth::BlockReceipts>> fetch_receipts(const EvmReaderState& s,
                                                                  const http::Client& client,
                                                                  const std::string& body,
                                                                  std::uint64_t n) {
  const auto target = s.profile.target;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= s.timings.fetch_attempts) {
      log::error(target,
                 "Maximum retry count for retrieving block transaction receipts reached for "
                 "block [{}] ",
                 n);
      co_return std::nullopt;
    }
    http::Request request;
    request.method = "POST";
    request.url = s.chain_config.rpc_url;
    request.headers = {{"content-type", "application/json"}};
    request.body = body;
    request.timeout = s.timings.request_timeout;
    request.max_body = eth::kMaxReplyBytes;
    auto response = co_await client.send(std::move(request));
    if (!response) {
      log::warn(target, "Failed to get block receipts: {}", response.error().describe());
    } else {
      auto receipts = eth::parse_block_receipts_response(response->body);
      if (receipts) co_return std::move(*receipts);
      log::warn(target,
                "API RESPONSE: {} -> Failed to parse block receipts into "
                "BlockReceiptsRpcResponse for block [{}]: {}",
                http::status_text(response->status), n, receipts.error().describe());
    }
    co_await pause(s.timings.fetch_retry_pause);
  }
}

// A block and its receipts, read in full.
struct ReadBlock {
  std::vector<eth::Transaction> txs;
  eth::BlockReceipts receipts;
  ReceiptIndex index;  // into `receipts`, whose elements stay put when the block is moved
  std::vector<eth::Address> candidates;
};

struct Fetched {
  std::optional<ReadBlock> block;  // nothing when either fetch failed every attempt
  bool block_absent = false;       // the node answered "no such block" at every attempt
};

asio::awaitable<Fetched> fetch_block(const EvmReaderState& s, const eth::HttpTransport& transport,
                                     const http::Client& client, std::uint64_t n) {
  Fetched out;
  const std::string receipts_request = block_receipts_request(n);
  auto block = co_await fetch_transactions(s, transport, n);
  auto receipts = co_await fetch_receipts(s, client, receipts_request, n);
  out.block_absent = !block.txs && block.only_null;
  // Neither form publishes a block it could not read in full.
  if (!block.txs || !receipts) co_return out;

  auto& read = out.block.emplace(ReadBlock{std::move(*block.txs), std::move(*receipts), {}, {}});
  auto& list = read.receipts.receipts;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.block_number.value_or(0) < b.block_number.value_or(0);
  });
  read.index = build_receipt_index(list);
  read.candidates = collect_block_candidates(read.txs, read.index);
  co_return out;
}

// The owners of the block's candidates as this pass finds them: from the cache, and, with
// `ask_redis`, the misses from Redis.
asio::awaitable<PassLookup<EvmPassOwners>> look_up_owners(
    const EvmReaderState& s, const ReadBlock& block, bool ask_redis = true) {
  return s.cache.look_up_evm_owners(block.candidates, ask_redis);
}

// The block's deposit data with the owners this pass found, detected now.
std::vector<models::ExtractedDepositData> extract(const EvmReaderState& s, const ReadBlock& block,
                                                  const EvmPassOwners& owners) {
  const auto detected = helpers::now_ms();
  // Runs on the data-parallel pool; this worker waits for it in place.
  return extract_block(s.profile.chain, owners, *s.cache.whitelisted_deposit_mints,
                       *s.cache.unified_mint_maps, block.txs, block.index, detected);
}

std::uint16_t chain16(const EvmReaderState& s) {
  return static_cast<std::uint16_t>(s.profile.chain.chain_id);
}

LiveOutlet outlet_of(const EvmReaderState& s) {
  return {s.profile.target, chain16(s),
          fmt::format("{}/tx/", models::explorer_base(s.profile.chain.chain_id).value_or("")),
          &api::parse_eth_tx_hash};
}

std::unexpected<Error> fetch_failure(std::uint64_t n) {
  return fail(fmt::format("Failed to fetch block {} or its receipts", n));
}

// The results less the pairs sent `before`, in the block's form, each message with a ticket of
// `delivery`; the pairs sent now go to `now`, which the caller counts as sent once they are out.
void publish(const EvmReaderState& s, BlockForm form, const SentDeposits& before, SentDeposits& now,
             std::vector<models::ExtractedDepositData> data,
             const models::DeliveryWatch& delivery) {
  auto unsent = before.unsent(std::move(data));
  const auto outlet = outlet_of(s);
  if (form == BlockForm::Live) {
    publish_live(outlet, std::move(unsent), s.deposits, s.events, s.api, &now, &delivery);
    return;
  }
  for (auto& result : unsent) {
    log_detection(outlet, result.tx_hash);
    send_deposits(s.deposits, result, &now, &delivery);
  }
}

// Whether what a pass sent is all out, once it is; its pairs then count in `counted`. A fault that
// cut the sending short comes back once what went out before it is out, and counted.
asio::awaitable<bool> counted_once_out(models::DeliveryWatch delivery, SentDeposits pairs,
                                       SentDeposits& counted, std::exception_ptr fault) {
  const bool out = co_await models::delivered(std::move(delivery));
  if (out) counted.merge(std::move(pairs));
  if (fault) std::rethrow_exception(fault);
  co_return out;
}

bool has_misses(const ReadBlock& block, const EvmPassOwners& owners) {
  return std::ranges::any_of(block.candidates, [&](const auto& a) { return !owners.contains(a); });
}

constexpr std::string_view kNotFetched =
    "its block or its receipts could not be fetched, so none of its deposits were sent";
constexpr std::string_view kOwnersNotLoaded =
    "the owners of its deposit address misses could not be loaded, so only the deposits of "
    "owners already known were sent";
constexpr std::string_view kOwnersLeftToOwed =
    "Redis is failing the owner loads of the owed blocks, so only the deposits of owners already "
    "known were sent";

}  // namespace

namespace {

// maybe_update_chain_tip of the reader at `tip`, the tip that `height` got held at.
asio::awaitable<void> write_tip(const EvmReaderState& s, std::uint64_t height,
                                std::optional<std::uint64_t> tip,
                                std::chrono::steady_clock::duration interval) {
  if (tip != height)
    log::debug(s.profile.target, "Chain tip of block {} held at {}: a block below it is not done",
               height, tip ? std::to_string(*tip) : std::string("none"));
  if (!tip) co_return;
  co_await maybe_update_chain_tip(interval, s.config.checkpoint_writes_enabled, s.last_tip_write,
                                  s.db, s.config.quorvia_network_name,
                                  static_cast<std::int32_t>(s.profile.chain.chain_id),
                                  static_cast<std::int64_t>(*tip));
}

}  // namespace

asio::awaitable<void> write_chain_tip(const EvmReaderState& s, const UnfinishedBlocks& unfinished,
                                      std::chrono::steady_clock::duration interval,
                                      std::uint64_t height) {
  co_await write_tip(s, height, unfinished.tip(height), interval);
}

asio::awaitable<void> write_live_tip(const EvmReaderState& s, const UnfinishedBlocks& unfinished,
                                     const CheckpointsFlag& checkpoints,
                                     std::chrono::steady_clock::duration interval) {
  if (!checkpoints->load()) co_return;
  if (auto live = unfinished.live_tip()) co_await write_tip(s, live->highest, live->tip, interval);
}

asio::awaitable<void> block_done(const EvmReaderState& s, UnfinishedBlocks& unfinished,
                                 const CheckpointsFlag& checkpoints, std::uint64_t n) {
  unfinished.done(n);
  co_await write_live_tip(s, unfinished, checkpoints, s.timings.live_tip_interval);
}

std::string block_receipts_request(std::uint64_t block_number) {
  return fmt::format(
      R"({{"id":1,"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["{}"]}})",
      eth::to_quantity(block_number));
}

EvmReader::EvmReader(const EvmReaderProfile& profile, config::VerifierConfig config,
                     ChainConfig chain_config, quorvia::QuorviaAccountCache cache,
                     Sender<models::DepositBatch> deposits, db::Database db,
                     Sender<models::EventBatch> events, api::ApiCache api, EvmTimings timings)
    : state_(std::make_shared<EvmReaderState>(EvmReaderState{
          {std::move(config), std::move(chain_config), std::move(cache), std::move(deposits),
           std::move(db), std::move(events), std::move(api),
           make_last_tip_write(timings.tip_clock)},
          profile,
          timings})),
      unfinished_(std::make_shared<UnfinishedBlocks>(state_->profile.target,
                                                     state_->config.catchup_enabled)) {}

asio::awaitable<Result<CatchupBlock>> process_catchup_block(
    EvmReaderStatePtr state, eth::HttpTransport transport, http::Client client,
    std::uint64_t block_number, const models::DeliveryWatch& delivery,
    std::optional<std::uint64_t> start_head) {
  const auto& s = *state;
  auto fetched = co_await fetch_block(s, transport, client, block_number);
  // A block past the head seen at start-up that the chain has not made yet is the live feed's
  // to process; waiting for it here would hold the catch-up for as long as the chain is quiet.
  if (fetched.block_absent && start_head && block_number > *start_head) {
    log::info(s.profile.target,
              "Block [{}] is past the head seen at start-up and does not exist yet; it is left to "
              "the live feed",
              block_number);
    co_return CatchupBlock::LeftToLiveFeed;
  }
  // Any other block that could not be read is not counted as done: the catch-up retries it
  // rather than storing a chain tip past it.
  if (!fetched.block) co_return fetch_failure(block_number);
  auto lookup = co_await look_up_owners(s, *fetched.block);
  if (!lookup.loaded) co_return std::unexpected(std::move(lookup.loaded.error()));
  const auto outlet = outlet_of(s);
  for (auto& result : extract(s, *fetched.block, lookup.owners)) {
    log_detection(outlet, result.tx_hash);
    send_deposits(s.deposits, result, nullptr, &delivery);
  }
  co_return CatchupBlock::Sent;
}

asio::awaitable<Result<CatchupBlock>> EvmReader::process_block(
    const eth::HttpTransport& transport, const http::Client& client, std::uint64_t block_number,
    std::optional<std::uint64_t> start_head) const {
  models::DeliveryWatch delivery;
  auto block =
      co_await process_catchup_block(state_, transport, client, block_number, delivery, start_head);
  if (!co_await models::delivered(std::move(delivery))) co_return fail(std::string(kNotDelivered));
  co_return block;
}

asio::awaitable<Result<void>> EvmReader::process_block(std::uint64_t block_number) {
  auto ex = co_await asio::this_coro::executor;
  auto transport =
      eth::HttpTransport::create(ex, state_->chain_config.rpc_url, state_->timings.request_timeout);
  if (!transport) co_return std::unexpected(transport.error());
  http::Client client(ex);
  auto block = co_await process_block(*transport, client, block_number);
  if (!block) co_return std::unexpected(std::move(block.error()));
  co_return Result<void>{};
}

asio::awaitable<void> evm_block_task(EvmReaderStatePtr state, Result<eth::Header> item,
                                     eth::HttpTransport transport, http::Client client,
                                     CheckpointsFlag checkpoints, UnfinishedBlock hold) {
  const auto& s = *state;
  if (item && !item->number) item = fail("Failed to read a new head", Error("no block number"));
  if (!item) {
    log::warn(s.profile.target, "Error receiving new heads over websocket stream due to: {}",
              item.error().describe());
    co_return;
  }
  const std::uint64_t n = *item->number;
  log::info(s.profile.target, "{}{}", s.profile.progress_prefix, n);
  s.api.blocks().insert(api::block_key(chain16(s), n));

  UnfinishedBlocks& unfinished = *hold.blocks();
  std::optional<Error> owner_error;
  bool misses_left = false;
  models::DeliveryWatch delivery;
  SentDeposits sent;
  std::exception_ptr fault;
  {
    // Nothing is sent unless both fetches succeeded; a block that could not be read is owed, and
    // read again by the owed task rather than here.
    auto fetched = co_await fetch_block(s, transport, client, n);
    if (!fetched.block) {
      const auto cause = fetch_failure(n).error();
      hold.owe(kNotFetched, &cause);
      co_return;
    }
    // Redis trouble does not hold the deposits whose owners are cached: they go at once, and the
    // block is owed for its misses. While Redis fails the owed blocks' loads, this block leaves
    // its misses to them.
    const bool ask_redis = !unfinished.owner_loads_failing();
    auto lookup = co_await look_up_owners(s, *fetched.block, ask_redis);
    if (ask_redis) {
      if (!lookup.loaded) {
        log::warn(s.profile.target, "Failed to refresh EVM deposit address misses from Redis: {}",
                  lookup.loaded.error().describe());
        owner_error = std::move(lookup.loaded.error());
      }
      unfinished.owner_load_ended(!owner_error);
    }
    try {
      publish(s, BlockForm::Live, hold.sent(), sent, extract(s, *fetched.block, lookup.owners),
              delivery);
    } catch (...) {
      fault = std::current_exception();
    }
    misses_left = (owner_error || !ask_redis) && has_misses(*fetched.block, lookup.owners);
  }
  // The hold keeps the tip below the block until the relayer has taken or given up each of its
  // deposits; the block and its receipts are let go meanwhile.
  if (!co_await counted_once_out(std::move(delivery), std::move(sent), hold.sent(), fault)) {
    hold.owe(kNotDelivered);
    co_return;
  }
  if (misses_left) {
    if (owner_error) {
      hold.owe(kOwnersNotLoaded, &*owner_error);
    } else {
      hold.owe(kOwnersLeftToOwed);
    }
    co_return;
  }
  hold.finish();
  co_await block_done(s, unfinished, checkpoints, n);
}

asio::awaitable<OwedRead> read_owed_block(EvmReaderStatePtr state, eth::HttpTransport transport,
                                          http::Client client, OwedBlock& block,
                                          UnfinishedBlocksPtr unfinished) {
  const auto& s = *state;
  const auto n = block.number;
  models::DeliveryWatch delivery;
  SentDeposits sent;
  std::exception_ptr fault;
  {
    auto fetched = co_await fetch_block(s, transport, client, n);
    if (!fetched.block) co_return OwedRead{fetch_failure(n)};
    auto lookup = co_await look_up_owners(s, *fetched.block);
    unfinished->owner_load_ended(lookup.loaded.has_value());
    if (!lookup.loaded) co_return OwedRead{std::move(lookup.loaded), true};
    if (block.form == BlockForm::Live) s.api.blocks().insert(api::block_key(chain16(s), n));
    try {
      publish(s, block.form, block.sent, sent, extract(s, *fetched.block, lookup.owners), delivery);
    } catch (...) {
      fault = std::current_exception();
    }
  }
  // Done, and owed no longer, only once what it sent is out; else the next reading sends again
  // what this one did.
  if (!co_await counted_once_out(std::move(delivery), std::move(sent), block.sent, fault))
    co_return OwedRead{fail(std::string(kNotDelivered))};
  unfinished->settle(block);
  co_return OwedRead{};
}

}  // namespace tidemark::chains::evm
