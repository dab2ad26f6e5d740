#include "tidemark/quorvia/deposit_publisher.hpp"

#include <tbb/parallel_for.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "infra/debug_text.hpp"
#include "infra/http_status.hpp"
#include "infra/join_all.hpp"
#include "infra/log.hpp"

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
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

DepositPublisher DepositPublisher::create(asio::any_io_executor executor,
                                          Receiver<models::DepositBatch> receiver,
                                          std::string quorvia_rpc_url,
                                          std::string relayer_api_url) {
  return DepositPublisher(std::move(quorvia_rpc_url), std::move(relayer_api_url),
                          http::Client(std::move(executor)), std::move(receiver));
}

std::string DepositPublisher::relayer_request_body(const models::CrossChainDeposit& d) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("chainId", d.chain_id);
  o.emplace("transactionHash", d.tx_hash);
  o.emplace("quorviaAccountAddress", d.quorvia_account);
  o.emplace("originMint", d.origin_mint);
  o.emplace("amount", d.amount.str());
  return boost::json::serialize(o);
}

asio::awaitable<Result<>> DepositPublisher::publish_deposit_transaction_to_relayer(
    models::CrossChainDeposit deposit) const {
  std::string body = relayer_request_body(deposit);
  co_return co_await post_body(std::move(body));
}

asio::awaitable<Result<>> DepositPublisher::post_body(std::string body) const {
  const bool info = log::enabled(log::Level::Info, kDepositPublisherTarget);
  http::Request request;
  request.method = "POST";
  request.url = relayer_api_url_ + std::string(kRelayerDepositPath);  // as given, no slash fixed
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  request.read_body = info;
  request.read_error_body = true;  // an error reply names its body
  request.keep_head_on_body_error = true;

  auto reply = co_await client_.send(std::move(request));
  if (!reply) co_return fail(std::string(kRequestFailed), std::move(reply.error()));

  if (reply->status < 200 || reply->status > 299) {
    co_return fail(
        std::string(kRequestFailed),
        Error(fmt::format("relayer replied with status {}: {}", http::status_text(reply->status),
                          debug::quote(lossy_utf8(reply->body)))));
  }
  if (info) {
    std::string outcome = reply->body_error ? "Err(" + reply->body_error->describe() + ")"
                                            : "Ok(" + debug::quote(lossy_utf8(reply->body)) + ")";
    log::info(kDepositPublisherTarget, "Deposit published to relayer responded with: {}", outcome);
  }
  co_return Result<>{};
}

asio::awaitable<void> DepositPublisher::start_deposits_receiver_channel(
    DepositPublisher publisher) {
  for (;;) {
    std::vector<models::DepositBatch> messages =
        co_await publisher.receiver_.recv_many(kDepositBatchMessages);
    if (messages.empty()) co_return;  // every sender is gone and the queue is drained

    std::vector<models::CrossChainDeposit> deposits;
    for (auto& list : messages) {
      for (auto& d : list) deposits.push_back(std::move(d));
    }
    if (deposits.empty()) continue;

    std::vector<std::string> bodies(deposits.size());
    tbb::parallel_for(std::size_t{0}, deposits.size(),
                      [&](std::size_t i) { bodies[i] = relayer_request_body(deposits[i]); });

    std::vector<asio::awaitable<Result<>>> ops;
    ops.reserve(bodies.size());
    for (auto& body : bodies) {
      ops.push_back(publisher.post_body(std::move(body)));
    }
    auto outcomes = co_await join_all(std::move(ops));
    for (const auto& outcome : outcomes) {
      if (auto text = failure_text(outcome)) {
        log::error(kDepositPublisherTarget,
                   "Failed submit mint_request transaction to executor-api server: {}", *text);
      }
    }
  }
}

}  // namespace tidemark::quorvia
