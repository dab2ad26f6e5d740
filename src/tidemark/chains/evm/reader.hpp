#pragma once

// The design shared by the Base and Arbitrum readers: block processing (live block tasks and the
// catch-up's process_block), the head feed and the catch-up. The readers differ only in their
// EvmReaderProfile.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "infra/eth/eth_http.hpp"
#include "infra/eth/eth_types.hpp"
#include "infra/net/http_client.hpp"
#include "infra/net/ws_jsonrpc.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/chain_reader.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/chains/evm/extraction.hpp"
#include "tidemark/chains/evm/unfinished_blocks.hpp"
#include "tidemark/chains/reader_handles.hpp"
#include "tidemark/chains/owed_schedule.hpp"
#include "tidemark/chains/retry.hpp"
#include "tidemark/chains/util.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains::evm {

// What differs between the EVM readers.
struct EvmReaderProfile {
  EvmChainData chain;
  std::string_view target;             // log target of the reader's lines
  std::string_view progress_prefix;    // "BASE: At block: "
  std::string_view stream_name;        // "BASE's", in the silence warning
  std::string_view catchup_skipped;    // the catch-up skip line
  std::string_view head_loop_started;  // logged once per listen run when not empty
};

inline constexpr std::string_view kCatchupTarget = "tidemark::chains::evm::catchup";

// Every pause and time-out of the readers; tests shorten them.
struct EvmTimings {
  std::chrono::milliseconds fetch_retry_pause{100};  // between block and receipts attempts
  int fetch_attempts = 11;
  std::chrono::milliseconds silence_timeout{10000};  // longest wait for the next head
  std::chrono::milliseconds reconnect_pause{500};    // after a failed connect or subscribe
  // Between runs of a failing catch-up or gap-fill block, doubling; also the first pause of the
  // owed task, whose pauses double up to `owed_pause_max`.
  std::chrono::milliseconds backoff_first{2000};
  std::chrono::milliseconds backoff_max{20000};
  int backoff_retries = 10;
  std::chrono::milliseconds owed_pause_max = kOwedMaxPause;
  std::chrono::steady_clock::duration live_tip_interval = std::chrono::seconds(60);
  TipClock tip_clock = &std::chrono::steady_clock::now;  // what that interval is measured by
  // Each step of opening the head subscription's WebSocket connection.
  std::chrono::milliseconds connect_timeout = ws::kConnectTimeout;
  // Each HTTP request to the node: block number, block and receipts.
  std::chrono::milliseconds request_timeout = eth::kRequestTimeout;
  // The replies to subscribing and unsubscribing: a link that went quiet without closing must
  // not hold the head loop.
  std::chrono::milliseconds subscribe_timeout{5000};
  // A head that jumped past the node's block number waits for the node: it is asked at once,
  // then after pauses doubling from the first to the longest, until it reaches the head or the
  // limit has passed.
  std::chrono::milliseconds head_check_first_pause{250};
  std::chrono::milliseconds head_check_max_pause{1000};
  std::chrono::milliseconds head_wait_limit{30000};
  // Each of those checks: one that hangs must not use up a waiting head's wait.
  std::chrono::milliseconds head_check_timeout{2000};

  chains::Backoff backoff() const { return {backoff_first, backoff_max, backoff_retries}; }
};

// How the catch-up's form of a block ended: its deposits were sent, or the block lay past the
// head seen at start-up and did not exist yet, which leaves it to the live feed.
enum class CatchupBlock { Sent, LeftToLiveFeed };

// Why a block whose deposits or events were sent is not done: a ticket of its delivery was
// dropped before the message went out.
inline constexpr std::string_view kNotDelivered =
    "some of its deposits or checkpoint events were dropped before they went out";

// Set once the catch-up finished or was skipped; live blocks write the chain tip only then.
using CheckpointsFlag = std::shared_ptr<std::atomic<bool>>;

// Everything a reader and its block tasks share; block tasks hold it alive.
struct EvmReaderState : ReaderHandles {
  EvmReaderProfile profile;
  EvmTimings timings;
};

using EvmReaderStatePtr = std::shared_ptr<const EvmReaderState>;

class EvmReader : public ChainReader {
 public:
  EvmReader(const EvmReaderProfile& profile, config::VerifierConfig config,
            ChainConfig chain_config, quorvia::QuorviaAccountCache cache,
            Sender<models::DepositBatch> deposits, db::Database db,
            Sender<models::EventBatch> events, api::ApiCache api, EvmTimings timings = {});

  boost::asio::awaitable<Result<void>> listen() override;
  // The ERROR naming the blocks still owed, if any.
  void report_at_shutdown() const override;

  // The catch-up's form of one block: deposits only. Fails when the owners of the block's
  // candidates cannot be loaded, or when the block or its receipts could not be fetched, before
  // anything of it was sent; a block above `start_head` (the head seen at start-up) that the
  // node says does not exist yet is left to the live feed. Returns once its deposits are out,
  // and fails when one of them was dropped.
  boost::asio::awaitable<Result<CatchupBlock>> process_block(
      const eth::HttpTransport& transport, const http::Client& client, std::uint64_t block_number,
      std::optional<std::uint64_t> start_head = std::nullopt) const;
  // The same with a transport and a client of its own.
  boost::asio::awaitable<Result<void>> process_block(std::uint64_t block_number) override;

  const EvmReaderStatePtr& state() const { return state_; }
  // The blocks of the run still being done and those it owes.
  const UnfinishedBlocksPtr& unfinished() const { return unfinished_; }

 private:
  EvmReaderStatePtr state_;
  UnfinishedBlocksPtr unfinished_;
};

// A chain's reader: the EVM reader with that chain's profile fixed.
template <const EvmReaderProfile& Profile>
class ProfiledEvmReader : public EvmReader {
 public:
  ProfiledEvmReader(config::VerifierConfig config, ChainConfig chain_config,
                    quorvia::QuorviaAccountCache cache, Sender<models::DepositBatch> deposits,
                    db::Database db, Sender<models::EventBatch> events, api::ApiCache api,
                    EvmTimings timings = {})
      : EvmReader(Profile, std::move(config), std::move(chain_config), std::move(cache),
                  std::move(deposits), std::move(db), std::move(events), std::move(api), timings) {}

  // The extraction of one transaction with the chain's data.
  static models::ExtractionOutcome transform(Owners evm_deposit_owners,
                                             const WhitelistMap& whitelisted_deposit_mints,
                                             const UnifiedMintMaps& unified_mint_maps,
                                             const eth::Transaction& tx,
                                             const eth::Receipt* receipt,
                                             std::int64_t detection_time_ms) {
    return evm::transform(Profile.chain, evm_deposit_owners, whitelisted_deposit_mints,
                          unified_mint_maps, tx, receipt, detection_time_ms);
  }
};

// process_block for tasks that hold the reader's state rather than the reader; every message it
// sends carries a ticket of `delivery`, and it returns without waiting for them.
boost::asio::awaitable<Result<CatchupBlock>> process_catchup_block(
    EvmReaderStatePtr state, eth::HttpTransport transport, http::Client client,
    std::uint64_t block_number, const models::DeliveryWatch& delivery,
    std::optional<std::uint64_t> start_head = std::nullopt);

// The live task of one head: progress line, block record, pipeline and publishing with events.
// `hold` keeps the head's block unfinished from the moment the head loop took it (it holds
// nothing for an error item, or a head without a number, which is one). A block or receipts that
// could not be fetched make the block owed before anything is sent. When Redis fails the owner
// load, or is failing the owed blocks' loads, the deposits of cached owners go at once and a
// block with misses is owed. The task then waits until what it sent is out: a block of which
// something was dropped is owed, its pairs not counted as sent. A finished block is done, and
// then makes the live tip call.
boost::asio::awaitable<void> evm_block_task(EvmReaderStatePtr state, Result<eth::Header> item,
                                            eth::HttpTransport transport, http::Client client,
                                            CheckpointsFlag checkpoints, UnfinishedBlock hold);

// How reading an owed block again ended.
struct OwedRead {
  Result<void> result;
  bool owners_failed = false;  // Redis failed the owner load of its misses
};

// An owed block read again: fetched from the node, its owners loaded, and the deposits of the
// pairs not sent before sent in its form. Once they are all out, each pair counts in
// `block.sent` and the block is settled; a reading of which something was dropped fails, and
// counts none. Nothing is sent when the fetch or the owner load fails.
boost::asio::awaitable<OwedRead> read_owed_block(EvmReaderStatePtr state,
                                                 eth::HttpTransport transport,
                                                 http::Client client, OwedBlock& block,
                                                 UnfinishedBlocksPtr unfinished);

// maybe_update_chain_tip of the reader at the run's tip for `height` (UnfinishedBlocks::tip).
boost::asio::awaitable<void> write_chain_tip(const EvmReaderState& s,
                                             const UnfinishedBlocks& unfinished,
                                             std::chrono::steady_clock::duration interval,
                                             std::uint64_t height);
// The live tip call: while the checkpoints flag is set, the write of the run's live tip, at most
// once per `interval`.
boost::asio::awaitable<void> write_live_tip(const EvmReaderState& s,
                                            const UnfinishedBlocks& unfinished,
                                            const CheckpointsFlag& checkpoints,
                                            std::chrono::steady_clock::duration interval);
// Live block `n` is done, its deposits taken or given up: it counts as done, and the live tip
// call follows at once. (Filled and owed blocks count as done where they are let go.)
boost::asio::awaitable<void> block_done(const EvmReaderState& s, UnfinishedBlocks& unfinished,
                                        const CheckpointsFlag& checkpoints, std::uint64_t n);

// "0x" and lower-case hex without leading zeros of N, inside the one receipts request body.
std::string block_receipts_request(std::uint64_t block_number);

}  // namespace tidemark::chains::evm
