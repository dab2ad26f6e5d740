#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/chain_reader.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/chains/owed_misses.hpp"
#include "tidemark/chains/util.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains::solana {

// Every pause and time-out of the feed; tests shorten them.
struct SolanaTimings {
  std::chrono::milliseconds error_pause{500};       // after a failed connect, subscribe or request
  std::chrono::milliseconds silence_timeout{2000};  // longest wait for the next stream item
  std::chrono::steady_clock::duration tip_interval = std::chrono::seconds(60);
  TipClock tip_clock = &std::chrono::steady_clock::now;
  OwedLimits owed;  // the owed misses' schedule and cap
};

// The reader of Solana (chain 900): follows confirmed blocks live over the Geyser stream, with
// no catch-up, and hands each decoded block to a detached block task.
class SolanaReader final : public ChainReader {
 public:
  SolanaReader(config::VerifierConfig config, ChainConfig chain_config,
               quorvia::QuorviaAccountCache cache, Sender<models::DepositBatch> deposits,
               db::Database db, Sender<models::EventBatch> events, api::ApiCache api,
               SolanaTimings timings = {});

  // Never returns but for an endpoint, TLS set-up or token that no retry can mend. A chain entry
  // without "yellowstone_token" ends the task with an exception instead.
  boost::asio::awaitable<Result<void>> listen() override;
  // Not available on Solana: ends the task that runs it.
  boost::asio::awaitable<Result<void>> process_block(std::uint64_t block_number) override;
  // The ERROR naming the slots whose misses are still owed.
  void report_at_shutdown() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tidemark::chains::solana
