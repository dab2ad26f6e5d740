#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "infra/async/channel.hpp"
#include "infra/containers/expiring_set.hpp"
#include "infra/error.hpp"
#include "infra/net/ws_jsonrpc.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/chains/chain_reader.hpp"
#include "tidemark/chains/config.hpp"
#include "tidemark/chains/owed_misses.hpp"
#include "tidemark/chains/util.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::chains::sui {

// Every pause, interval and time-out of the feed; tests shorten them.
struct SuiTimings {
  std::chrono::milliseconds retry_pause{500};  // after a failed client build or page query
  std::chrono::milliseconds idle_pause{500};   // after a page with no further page
  std::chrono::steady_clock::duration tip_interval = std::chrono::seconds(60);
  std::chrono::steady_clock::duration seen_ttl = std::chrono::seconds(300);
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds connect_timeout = ws::kConnectTimeout;  // each step of a ws connect
  ExpiringSet::Clock seen_clock = &std::chrono::steady_clock::now;
  OwedLimits owed;  // the owed misses' schedule and cap
};

// Transactions asked for per page; a node serves at most its own maximum.
inline constexpr std::uint64_t kPageLimit = 10000;

// The reader of Sui (chain 101): polls the full node's transaction blocks in ascending order
// from a cursor, and delivers the deposits their balance changes make.
class SuiReader final : public ChainReader {
 public:
  SuiReader(config::VerifierConfig config, ChainConfig chain_config,
            quorvia::QuorviaAccountCache cache, Sender<models::DepositBatch> deposits,
            db::Database db, Sender<models::EventBatch> events, api::ApiCache api,
            SuiTimings timings = {});

  // Runs until cancelled; returns only the error of a stored cursor that is not a digest.
  boost::asio::awaitable<Result<void>> listen() override;
  // The ERROR naming the transactions whose misses are still owed.
  void report_at_shutdown() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tidemark::chains::sui
