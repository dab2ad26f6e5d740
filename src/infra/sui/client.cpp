/*
 * Builds the node client and sends its transaction queries. A build checks the HTTP address, opens
 * the WebSocket, asks for the interface description there and keeps the version it finds, so a
 * client that exists has passed all of these steps. Queries then go by HTTP POST, with the
 * parameters written as JSON text by hand. Failures on either path come back as error results with
 * the failed step named in most messages, and the state behind a client is held by shared pointer
 * among its copies.
 */
#include "infra/sui/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>

#include <fmt/format.h>

#include "infra/eth/eth_http.hpp"
#include "infra/net/http_client.hpp"
#include "infra/net/http_status.hpp"
#include "infra/net/url.hpp"
#include "infra/net/ws_jsonrpc.hpp"

namespace tidemark::sui {

namespace asio = boost::asio;
namespace json = boost::json;

// Built with positional arguments in build(), so the order of the fields matters there; next_id
// takes its default. The atomic counter lets copies of a client draw distinct ids at the same
// time.
struct SuiClient::Shared {
  http::Client http;
  std::string rpc_url;
  std::shared_ptr<ws::JsonRpcConnection> ws;
  std::string api_version;
  std::chrono::milliseconds request_timeout;
  std::atomic<std::uint64_t> next_id{1};
};

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

// `info.version` of an OpenRPC document.
Result<std::string> read_version(std::string_view discover_result) {
  boost::system::error_code ec;
  auto doc = json::parse(discover_result, ec);
  if (ec) return fail("invalid rpc.discover reply: " + ec.message());
  // A document, `info` or `version` of the wrong kind gives a null pointer at its step, so one
  // check below covers absent and mistyped values alike.
  const auto* info = doc.is_object() ? doc.as_object().if_contains("info") : nullptr;
  const auto* version =
      info && info->is_object() ? info->as_object().if_contains("version") : nullptr;
  if (!version || !version->is_string())
    return fail("invalid rpc.discover reply: no text `info.version`");
  return std::string(version->as_string());
}

asio::awaitable<Result<std::string>> discover(ws::JsonRpcConnection& conn,
                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // The call races this timer: `||` cancels the loser and returns a variant, where index 0 holds
  // the reply and index 1 means the timer ended first.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await (conn.call("rpc.discover", "[]") || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail("rpc.discover timed out");
  auto& reply = std::get<0>(r);
  if (!reply) co_return fail("rpc.discover failed", std::move(reply.error()));
  co_return read_version(*reply);
}

}  // namespace

std::string query_transaction_blocks_params(const TransactionBlockResponseQuery& query,
                                            const std::optional<TransactionDigest>& cursor,
                                            std::optional<std::uint64_t> limit,
                                            bool descending_order) {
  std::string options = "null";
  if (const auto& o = query.options) {
    options = fmt::format(R"({{"showInput":{},"showRawInput":{},"showEffects":{},"showEvents":{},)"
                          R"("showObjectChanges":{},"showBalanceChanges":{},"showRawEffects":{}}})",
                          flag(o->show_input), flag(o->show_raw_input), flag(o->show_effects),
                          flag(o->show_events), flag(o->show_object_changes),
                          flag(o->show_balance_changes), flag(o->show_raw_effects));
  }
  // Base58 needs no escaping in JSON.
  std::string cursor_json = cursor ? fmt::format("\"{}\"", digest_text(*cursor)) : "null";
  std::string limit_json = limit ? std::to_string(*limit) : "null";
  // With no options, no cursor, limit 10 and ascending order this gives
  // [{"filter":null,"options":null},null,10,false]. Absent values are written as null because the
  // parameters are positional; doubled braces are fmt's escape for one brace.
  return fmt::format(R"([{{"filter":null,"options":{}}},{},{},{}])", options, cursor_json,
                     limit_json, flag(descending_order));
}

asio::awaitable<Result<SuiClient>> SuiClient::build(std::string rpc_url, std::string ws_url,
                                                    std::chrono::milliseconds request_timeout,
                                                    std::chrono::milliseconds connect_timeout) {
  // Comes before the connect, so a bad HTTP address fails without a WebSocket being opened.
  if (auto ok = eth::check_http_url(rpc_url); !ok) co_return std::unexpected(ok.error());
  auto conn = co_await ws::JsonRpcConnection::connect(ws_url, connect_timeout);
  if (!conn)
    co_return fail(fmt::format("Failed to connect to {}", redact_url(ws_url)), conn.error());
  auto version = co_await discover(**conn, request_timeout);
  // The connection is already open here, so it is closed before the error is returned.
  if (!version) {
    (*conn)->close();
    co_return std::unexpected(version.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Shared>(http::Client(ex), std::move(rpc_url), std::move(*conn),
                                    std::move(*version), request_timeout);
  co_return SuiClient(std::move(s));
}

const std::string& SuiClient::api_version() const { return s_->api_version; }

// The coroutine holds references to its arguments and to this client, so they must stay alive
// until the await is over.
asio::awaitable<Result<std::string>> SuiClient::query_transaction_blocks(
    const TransactionBlockResponseQuery& query, const std::optional<TransactionDigest>& cursor,
    std::optional<std::uint64_t> limit, bool descending_order) const {
  auto id = s_->next_id.fetch_add(1);
  http::Request request;
  request.method = "POST";
  request.url = s_->rpc_url;
  request.headers = {{"content-type", "application/json"}};
  request.body = fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"suix_queryTransactionBlocks","params":{}}})", id,
      query_transaction_blocks_params(query, cursor, limit, descending_order));
  request.timeout = s_->request_timeout;
  // Bounds the memory one reply can take: 256 << 20 bytes is 256 MiB.
  request.max_body = kMaxReplyBytes;
  auto response = co_await s_->http.send(std::move(request));
  if (!response) co_return fail("suix_queryTransactionBlocks request failed", response.error());
  // Judges the HTTP status alone: a JSON-RPC error object sent with status 200 is returned as a
  // body like any page.
  if (response->status < 200 || response->status > 299)
    co_return fail(fmt::format("suix_queryTransactionBlocks answered {}",
                               http::status_text(response->status)));
  co_return std::move(response->body);
}

}  // namespace tidemark::sui
