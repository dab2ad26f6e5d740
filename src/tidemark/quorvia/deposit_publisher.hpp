#pragma once

// Delivers every detected deposit to the relayer: one JSON POST per record to
// "<relayer_api_url>/quorvia-deposit-check". A record that fails on something a relayer restart
// or overload explains (no connection, time-out, 429, 5xx) is tried again for about a minute on
// a task of its own, so that later batches go on meanwhile; any other failure, and the last of
// those retries, is logged and the record dropped. Nothing is stored. Each record's part of its
// message's delivery ticket is settled once the relayer took it (2xx) or it was given up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "infra/async/channel.hpp"
#include "infra/error.hpp"
#include "infra/net/http_client.hpp"
#include "tidemark/models/cross_chain_deposit.hpp"

namespace tidemark::quorvia {

inline constexpr std::string_view kDepositPublisherTarget = "tidemark::quorvia::deposit_publisher";
inline constexpr std::string_view kRelayerDepositPath = "/quorvia-deposit-check";
// The longest relayer reply body read: its answers are small JSON objects, an error page of a
// proxy in front of it a few KB.
inline constexpr std::size_t kRelayerMaxReplyBytes = std::size_t{1} << 20;
// Channel messages taken per pass of the loop.
inline constexpr std::size_t kDepositBatchMessages = 100;

struct RelayerTimings {
  // A relayer that neither answers nor fails would otherwise hold its batch for good.
  std::chrono::milliseconds request_timeout{30'000};
  // Pauses between tries of a failed record: first, doubling up to max, while the next try
  // still starts within `retry_window` of the first failure.
  std::chrono::milliseconds retry_first{2'000};
  std::chrono::milliseconds retry_max{20'000};
  std::chrono::milliseconds retry_window{60'000};
};

class DepositPublisher {
 public:
  // Copies both URLs, makes the one HTTP client of the publisher's life on `executor` and keeps
  // the receiver. Sends nothing; cannot fail.
  static DepositPublisher create(boost::asio::any_io_executor executor,
                                 Receiver<models::DepositBatch> receiver,
                                 std::string quorvia_rpc_url, std::string relayer_api_url,
                                 RelayerTimings timings = {});

  DepositPublisher(DepositPublisher&&) noexcept = default;
  DepositPublisher& operator=(DepositPublisher&&) noexcept = default;

  // The publisher's task: takes up to 100 queued messages, posts every record of them at once,
  // waits for all, hands each retryable failure to a retry task and logs each other failure in
  // record order; again and again. Returns once the channel is closed and drained (retries
  // still running go on).
  static boost::asio::awaitable<void> start_deposits_receiver_channel(DepositPublisher publisher);

  // One relayer request for one record, without retries. A reply outside 200-299 is an error
  // naming the status and the body (its first few KB). At INFO the body of a success is read
  // and logged (likewise); otherwise it is not read.
  boost::asio::awaitable<Result<>> publish_deposit_transaction_to_relayer(
      models::CrossChainDeposit deposit) const;

  // The compact JSON body: chainId, transactionHash, quorviaAccountAddress, originMint, amount.
  static std::string relayer_request_body(const models::CrossChainDeposit& deposit);

  const std::string& quorvia_rpc_url() const { return quorvia_rpc_url_; }
  const std::string& relayer_api_url() const { return relayer_api_url_; }

 private:
  DepositPublisher(std::string quorvia_rpc_url, std::string relayer_api_url, http::Client client,
                   Receiver<models::DepositBatch> receiver, RelayerTimings timings)
      : quorvia_rpc_url_(std::move(quorvia_rpc_url)),
        relayer_api_url_(std::move(relayer_api_url)),
        client_(std::move(client)),
        receiver_(std::move(receiver)),
        timings_(timings) {}

  struct Attempt {
    Result<> result;
    bool retryable = false;
  };
  // Whether replies are logged at INFO: asked once per request or batch and passed to both, so
  // that a request reads its reply's body exactly when `judge` logs it.
  static bool replies_logged();
  static http::Request relayer_request(std::string url, std::string body,
                                       std::chrono::milliseconds timeout, bool logged);
  // The outcome of one request as the publisher counts it; a success is logged here at INFO.
  static Attempt judge(http::Outcome outcome, bool logged);
  static boost::asio::awaitable<Attempt> post_body(http::Client client, std::string url,
                                                   std::string body,
                                                   std::chrono::milliseconds timeout);
  struct Retry {
    http::Client client;
    std::string url;
    std::string body;
    std::string tx_hash;
    RelayerTimings timings;
    models::Delivery delivery;  // settled once taken or given up
  };
  static boost::asio::awaitable<void> retry(Retry job, Error first);

  std::string quorvia_rpc_url_;  // held, read by no operation
  std::string relayer_api_url_;
  http::Client client_;
  Receiver<models::DepositBatch> receiver_;
  RelayerTimings timings_;
};

}  // namespace tidemark::quorvia
