// Block processing shared by the live block tasks and the catch-up's process_block.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "infra/async/ticker.hpp"
#include "infra/log.hpp"
#include "infra/net/http_status.hpp"
#include "tidemark/chains/evm/catchup.hpp"
#include "tidemark/chains/evm/reader.hpp"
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

enum class Form { Live, Catchup };

struct PipelineOutcome {
  std::vector<models::ExtractedDepositData> results;
  bool fetched = true;        // both the block and its receipts were read
  bool block_absent = false;  // the node answered "no such block" at every attempt
  std::optional<Error> owner_load_error;
};

asio::awaitable<PipelineOutcome> run_pipeline(const EvmReaderState& s,
                                              const eth::HttpTransport& transport,
                                              const http::Client& client, std::uint64_t n,
                                              Form form) {
  PipelineOutcome out;
  const std::string receipts_request = block_receipts_request(n);
  auto block = co_await fetch_transactions(s, transport, n);
  auto& txs = block.txs;
  auto receipts = co_await fetch_receipts(s, client, receipts_request, n);
  out.fetched = txs && receipts;
  out.block_absent = !txs && block.only_null;
  // Neither form publishes a block it could not read in full.
  if (!out.fetched) co_return out;

  auto& list = receipts->receipts;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.block_number.value_or(0) < b.block_number.value_or(0);
  });
  auto index = build_receipt_index(list);
  auto candidates = collect_block_candidates(*txs, index);

  auto loaded = co_await s.cache.ensure_evm_address_bytes_cached(std::move(candidates));
  if (!loaded) {
    if (form == Form::Catchup) {
      out.owner_load_error = std::move(loaded.error());
      co_return out;
    }
    log::warn(s.profile.target, "Failed to refresh EVM deposit address misses from Redis: {}",
              loaded.error().describe());
  }

  const auto detected = helpers::now_ms();
  // Runs on the data-parallel pool; this worker waits for it in place.
  out.results = extract_block(s.profile.chain, *s.cache.evm_deposit_owners,
                              *s.cache.whitelisted_deposit_mints, *s.cache.unified_mint_maps, *txs,
                              index, detected);
  co_return out;
}

void log_detection(const EvmReaderState& s, const std::string& tx_hash) {
  auto explorer = models::explorer_base(s.profile.chain.chain_id).value_or("");
  log::info(s.profile.target, "Detected quorvia deposit at this tx_hash: {}/tx/{}", explorer,
            tx_hash);
}

std::uint16_t chain16(const EvmReaderState& s) {
  return static_cast<std::uint16_t>(s.profile.chain.chain_id);
}

Result<void> fetch_failure(std::uint64_t n) {
  return fail(fmt::format("Failed to fetch block {} or its receipts", n));
}

// One run of a live block: nothing is sent unless both fetches succeeded, so a run again sends
// the block's deposits once.
asio::awaitable<Result<void>> live_run(const EvmReaderState& s, const eth::HttpTransport& transport,
                                       const http::Client& client, std::uint64_t n) {
  auto out = co_await run_pipeline(s, transport, client, n, Form::Live);
  if (!out.fetched) co_return fetch_failure(n);
  for (auto& result : out.results) {
    log_detection(s, result.tx_hash);
    (void)s.deposits.send(result.deposits);
    (void)s.events.send(std::move(result.events));
    if (auto hash = api::parse_eth_tx_hash(result.tx_hash)) {
      s.api.txns().insert(api::TxKey{chain16(s), *hash});
    } else {
      log::warn(s.profile.target, "Unable to parse tx hash while persisting to cache");
    }
  }
  co_return Result<void>{};
}

}  // namespace

bool finish_or_give_up(const EvmReaderState& s, UnfinishedBlock& hold, std::uint64_t block_number,
                       const Result<void>& result) {
  if (result) {
    hold.finish();
    return true;
  }
  hold.give_up();
  log::error(s.profile.target,
             "Gave up block [{}] for this run: its deposits were not sent; the chain tip stays "
             "below it, so the next start reads it again: {}",
             block_number, result.error().describe());
  return false;
}

asio::awaitable<void> write_chain_tip(const EvmReaderState& s, const UnfinishedBlocks& unfinished,
                                      std::chrono::steady_clock::duration interval,
                                      std::uint64_t height) {
  const auto tip = unfinished.bound(height);
  if (!tip) co_return;
  co_await maybe_update_chain_tip(interval, s.config.checkpoint_writes_enabled, s.last_tip_write,
                                  s.db, s.config.quorvia_network_name,
                                  static_cast<std::int32_t>(s.profile.chain.chain_id),
                                  static_cast<std::int64_t>(*tip));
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
          timings})) {}

asio::awaitable<Result<void>> process_catchup_block(EvmReaderStatePtr state,
                                                    eth::HttpTransport transport,
                                                    http::Client client, std::uint64_t block_number,
                                                    std::optional<std::uint64_t> start_head) {
  auto out = co_await run_pipeline(*state, transport, client, block_number, Form::Catchup);
  // A block past the head seen at start-up that the chain has not made yet is the live feed's
  // to process; waiting for it here would hold the catch-up for as long as the chain is quiet.
  if (out.block_absent && start_head && block_number > *start_head) {
    log::info(state->profile.target,
              "Block [{}] is past the head seen at start-up and does not exist yet; it is left to "
              "the live feed",
              block_number);
    co_return Result<void>{};
  }
  // Any other block that could not be read is not counted as done: the catch-up retries it
  // rather than storing a chain tip past it.
  if (!out.fetched) co_return fetch_failure(block_number);
  if (out.owner_load_error) co_return std::unexpected(std::move(*out.owner_load_error));
  for (auto& result : out.results) {
    log_detection(*state, result.tx_hash);
    (void)state->deposits.send(std::move(result.deposits));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EvmReader::process_block(
    const eth::HttpTransport& transport, const http::Client& client, std::uint64_t block_number,
    std::optional<std::uint64_t> start_head) const {
  return process_catchup_block(state_, transport, client, block_number, start_head);
}

asio::awaitable<Result<void>> EvmReader::process_block(std::uint64_t block_number) {
  auto ex = co_await asio::this_coro::executor;
  auto transport =
      eth::HttpTransport::create(ex, state_->chain_config.rpc_url, state_->timings.request_timeout);
  if (!transport) co_return std::unexpected(transport.error());
  http::Client client(ex);
  co_return co_await process_block(*transport, client, block_number);
}

asio::awaitable<void> evm_block_task(EvmReaderStatePtr state, Result<eth::Header> item,
                                     eth::HttpTransport transport, http::Client client,
                                     CheckpointsFlag checkpoints, UnfinishedBlock hold) {
  const auto& s = *state;
  if (!item) {
    log::warn(s.profile.target, "Error receiving new heads over websocket stream due to: {}",
              item.error().describe());
    co_return;
  }
  const std::uint64_t n = item->number.value_or(0);
  log::info(s.profile.target, "{}{}", s.profile.progress_prefix, n);
  s.api.blocks().insert(api::block_key(chain16(s), n));

  auto published = co_await retry_with_backoff(
      "Processing block " + std::to_string(n),
      [&s, &transport, &client, n] { return live_run(s, transport, client, n); }, s.timings);
  if (!finish_or_give_up(s, hold, n, published)) co_return;
  if (checkpoints->load())
    co_await write_chain_tip(s, *hold.blocks(), s.timings.live_tip_interval, n);
}

}  // namespace tidemark::chains::evm
