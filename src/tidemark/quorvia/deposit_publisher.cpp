/*
 * Posts deposits to the relayer as JSON and holds each one's delivery ticket until the relayer
 * accepts it or it is given up. The receiver loop drains batches from the channel, sends the first
 * try for all their deposits in one call and has each outcome judged as accepted, worth retrying
 * or final. Outcomes worth retrying move, ticket included, into a spawned coroutine with its own
 * backoff, so the loop goes on to the next messages. Building a request and judging its outcome
 * are shared by both paths and must get the same `logged` value.
 */
#include "tidemark/quorvia/deposit_publisher.hpp"

#include <tbb/parallel_for.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "infra/async/spawn.hpp"
#include "infra/async/ticker.hpp"
#include "infra/codec/debug_text.hpp"
#include "infra/log.hpp"
#include "infra/net/http_status.hpp"

namespace tidemark::quorvia {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRequestFailed =
    "Failed to publish deposit transaction to relayer due to";

// The body as text: byte sequences that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = byte(i);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length check comes first, so the continuation loop cannot read past the end. A character
    // cut off at the end, such as E2 82, fails here and becomes two U+FFFD.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
      // Smallest code point that needs each length, indexed by `len`. C0 80 decodes to 0, below
      // 0x80, so it is refused.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Skips a single byte, so a good character after a broken lead byte survives: E2 41 gives
      // U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A reply body as log lines show it: its first few KB, quoted.
std::string shown_body(std::string_view body) {
  return debug::excerpt(body, [](std::string_view head) { return debug::quote(lossy_utf8(head)); });
}

}  // namespace

DepositPublisher DepositPublisher::create(asio::any_io_executor executor,
                                          Receiver<models::DepositBatch> receiver,
                                          std::string quorvia_rpc_url,
                                          std::string relayer_api_url, RelayerTimings timings) {
  return DepositPublisher(std::move(quorvia_rpc_url), std::move(relayer_api_url),
                          http::Client(std::move(executor)), std::move(receiver), timings);
}

std::string DepositPublisher::relayer_request_body(const models::CrossChainDeposit& d) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("chainId", d.chain_id);
  o.emplace("transactionHash", d.tx_hash);
  o.emplace("quorviaAccountAddress", d.quorvia_account);
  o.emplace("originMint", d.origin_mint);
  // Sent as text, so a reader that holds JSON numbers as doubles cannot round a large amount.
  o.emplace("amount", d.amount.str());
  return boost::json::serialize(o);
}

// Makes a single try and drops the retryable verdict; a caller that wants retries must arrange
// them itself.
asio::awaitable<Result<>> DepositPublisher::publish_deposit_transaction_to_relayer(
    models::CrossChainDeposit deposit) const {
  std::string body = relayer_request_body(deposit);
  auto attempt = co_await post_body(client_, relayer_api_url_ + std::string(kRelayerDepositPath),
                                    std::move(body), timings_.request_timeout);
  co_return std::move(attempt.result);
}

bool DepositPublisher::replies_logged() {
  return log::enabled(log::Level::Info, kDepositPublisherTarget);
}

http::Request DepositPublisher::relayer_request(std::string url, std::string body,
                                               std::chrono::milliseconds timeout, bool logged) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  request.timeout = timeout;
  // A success body is used for nothing but the log line, so it is read just when that line will be
  // written.
  request.read_body = logged;
  request.read_error_body = true;  // an error reply names its body
  // The status decides the outcome even when the body fails to arrive: a 200 with a broken body
  // still counts as accepted and is not posted again.
  request.keep_head_on_body_error = true;
  request.max_body = kRelayerMaxReplyBytes;
  return request;
}

DepositPublisher::Attempt DepositPublisher::judge(http::Outcome outcome, bool logged) {
  // Without a reply there is no status to go by, so the client's own verdict on retrying is passed
  // on.
  if (!outcome.reply) {
    return Attempt{fail(std::string(kRequestFailed), std::move(outcome.reply.error())),
                   outcome.retryable};
  }
  const http::Response& reply = *outcome.reply;
  // Anything outside 2xx is a failure, redirects included: 302 or 400 is final, 429 or 503 may be
  // retried.
  if (reply.status < 200 || reply.status > 299) {
    // Overload and server faults pass; any other refusal would be refused again.
    bool retryable = reply.status == 429 || (reply.status >= 500 && reply.status <= 599);
    return Attempt{
        fail(std::string(kRequestFailed),
             Error(fmt::format("relayer replied with status {}: {}",
                               http::status_text(reply.status), shown_body(reply.body)))),
        retryable};
  }
  if (logged) {
    std::string text = reply.body_error ? "Err(" + reply.body_error->describe() + ")"
                                        : "Ok(" + shown_body(reply.body) + ")";
    log::info(kDepositPublisherTarget, "Deposit published to relayer responded with: {}", text);
  }
  return Attempt{Result<>{}, false};
}

// Takes its arguments by value so that the coroutine frame owns them while the exchange is
// suspended.
asio::awaitable<DepositPublisher::Attempt> DepositPublisher::post_body(
    http::Client client, std::string url, std::string body, std::chrono::milliseconds timeout) {
  // Read once, so the request and the judging agree even if the log level changes during the
  // exchange.
  const bool logged = replies_logged();
  auto request = relayer_request(std::move(url), std::move(body), timeout, logged);
  co_return judge(co_await client.exchange(std::move(request)), logged);
}

// Owns the job and its ticket, and settles the ticket on both ways out. `first` is the error of
// the try already made, which the log counts as try 1.
asio::awaitable<void> DepositPublisher::retry(Retry job, Error first) {
  const auto& t = job.timings;
  const auto window_end = std::chrono::steady_clock::now() + t.retry_window;
  auto pause_for = t.retry_first;
  Error last = std::move(first);
  for (int tries = 1;; ++tries) {
    // The window limits when a try may start, so a request can still run past it by its own
    // timeout. For example, with a first pause of 1 s, a maximum of 4 s and a 10 s window, instant
    // failures give pauses of 1, 2 and 4 s; the next would end at 11 s, so it stops.
    if (std::chrono::steady_clock::now() + pause_for > window_end) break;
    log::warn(kDepositPublisherTarget,
              "Relayer submission of {} failed (try {}): {}; trying again in {} ms", job.tx_hash,
              tries, last.describe(), pause_for.count());
    co_await pause(pause_for);
    pause_for = std::min(pause_for * 2, t.retry_max);
    // The body is copied, not moved, since a later try may need it again.
    auto attempt = co_await post_body(job.client, job.url, job.body, t.request_timeout);
    if (attempt.result) {
      job.delivery.settle();
      co_return;
    }
    last = std::move(attempt.result.error());
    if (!attempt.retryable) break;
  }
  log::error(kDepositPublisherTarget,
             "Failed submit mint_request transaction to executor-api server: {}", last.describe());
  job.delivery.settle();  // given up
}

asio::awaitable<void> DepositPublisher::start_deposits_receiver_channel(
    DepositPublisher publisher) {
  auto executor = co_await asio::this_coro::executor;
  const std::string url = publisher.relayer_api_url_ + std::string(kRelayerDepositPath);
  for (;;) {
    std::vector<models::DepositBatch> messages =
        co_await publisher.receiver_.recv_many(kDepositBatchMessages);
    if (messages.empty()) co_return;  // every sender is gone and the queue is drained

    std::vector<models::CrossChainDeposit> deposits;
    // One ticket per record: its block or page waits until the relayer took it or it was given
    // up, also when it goes on to a retry.
    std::vector<models::Delivery> tickets;
    // `deposits` and `tickets` grow together: index i means the same record in both, and later in
    // the bodies, requests and outcomes.
    for (auto& message : messages) {
      for (auto& d : message.deposits) {
        deposits.push_back(std::move(d));
        tickets.push_back(message.delivery.share());
      }
      // The message's own share is released after every record has taken one; settling earlier
      // could report the batch done too soon.
      message.delivery.settle();
    }
    if (deposits.empty()) continue;

    // Sized up front so that each parallel task writes its own slot without a lock. The call
    // returns when all tasks are done, which keeps the captured references valid.
    std::vector<std::string> bodies(deposits.size());
    tbb::parallel_for(std::size_t{0}, deposits.size(),
                      [&](std::size_t i) { bodies[i] = relayer_request_body(deposits[i]); });

    const bool logged = replies_logged();
    std::vector<http::Request> requests;
    requests.reserve(bodies.size());
    for (auto& body : bodies) {
      requests.push_back(
          relayer_request(url, std::move(body), publisher.timings_.request_timeout, logged));
    }
    auto outcomes = co_await publisher.client_.exchange_all(std::move(requests));
    // Outcomes are matched to deposits by index, so this relies on them coming back in request
    // order.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      Attempt attempt = judge(std::move(outcomes[i]), logged);
      if (attempt.result) {
        tickets[i].settle();
        continue;
      }
      if (attempt.retryable) {
        // The body went with its request; a retry, which is rare, makes it again.
        Retry job{publisher.client_,
                  url,
                  relayer_request_body(deposits[i]),
                  deposits[i].tx_hash,
                  publisher.timings_,
                  std::move(tickets[i])};
        // Not awaited. The job carries its own client, URL and timings because it may outlive this
        // loop, and the ticket has moved into it, so it must not be settled here.
        spawn(executor, retry(std::move(job), std::move(attempt.result.error())),
              kDepositPublisherTarget);
        continue;
      }
      log::error(kDepositPublisherTarget,
                 "Failed submit mint_request transaction to executor-api server: {}",
                 attempt.result.error().describe());
      tickets[i].settle();  // given up
    }
  }
}

}  // namespace tidemark::quorvia
