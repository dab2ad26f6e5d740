/*
 * Sends JSON-RPC requests to an Ethereum node and turns the replies into typed values. create
 * checks the URL before it builds the state that copies of a transport share. block_number and
 * get_block_with_txs both go through call, which numbers and posts the request and hands back the
 * raw body for them to parse. Failures travel as Error values, with context added on the way up.
 */
#include "infra/eth/eth_http.hpp"

#include <boost/url/parse.hpp>

#include <atomic>

#include <fmt/format.h>

#include "infra/net/url.hpp"

namespace tidemark::eth {

// The counter is atomic so that concurrent calls take distinct ids without a lock.
struct HttpTransport::Shared {
  http::Client client;
  std::string url;
  std::atomic<std::uint64_t> next_id{1};
};

Result<void> check_http_url(std::string_view url) {
  // The absolute-URI grammar has no fragment, so a URL ending in "#a" fails here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed)
    return fail(fmt::format("invalid URL {}: {}", redact_url(url), parsed.error().message()));
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return fail(fmt::format("invalid URL {}: scheme must be http or https", redact_url(url)));
  if (parsed->host().empty()) return fail(fmt::format("invalid URL {}: no host", redact_url(url)));
  return {};
}

Result<HttpTransport> HttpTransport::create(boost::asio::any_io_executor executor, std::string url,
                                            std::chrono::milliseconds timeout) {
  if (auto ok = check_http_url(url); !ok)
    return fail("Failed to create HTTP transport", ok.error());
  http::ClientOptions options{.timeout = timeout, .max_body = kMaxReplyBytes};
  auto s = std::make_shared<Shared>(http::Client(executor, options), std::move(url));
  return HttpTransport(std::move(s));
}

const std::string& HttpTransport::url() const { return s_->url; }

// `method` is a view read again after the await, so its text must outlive the call.
boost::asio::awaitable<Result<std::string>> HttpTransport::call(
    std::string_view method, std::string params_json,
    std::optional<std::chrono::milliseconds> timeout) const {
  auto id = s_->next_id.fetch_add(1);
  // Both texts go in unescaped, so `params_json` must already be valid JSON. A first call from
  // block_number posts {"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]}.
  std::string body = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"{}","params":{}}})", id,
                                 method, params_json);
  http::Request request;
  request.method = "POST";
  request.url = s_->url;
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  request.timeout = timeout;
  auto response = co_await s_->client.send(std::move(request));
  if (!response) co_return fail(fmt::format("{} request failed", method), response.error());
  co_return std::move(response->body);
}

namespace {
Error bad_reply(std::string_view method, const Error& e) {
  return Error(fmt::format("invalid {} reply", method), e);
}
}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> HttpTransport::block_number(
    std::optional<std::chrono::milliseconds> timeout) const {
  auto body = co_await call("eth_blockNumber", "[]", timeout);
  // Passed on unwrapped, since call has already put the method's name in the text.
  if (!body) co_return std::unexpected(body.error());
  auto n = parse_block_number_response(*body);
  if (!n) co_return std::unexpected(bad_reply("eth_blockNumber", n.error()));
  co_return *n;
}

boost::asio::awaitable<Result<std::optional<Block>>> HttpTransport::get_block_with_txs(
    std::uint64_t n) const {
  auto body = co_await call("eth_getBlockByNumber", fmt::format(R"(["{}",true])", to_quantity(n)));
  if (!body) co_return std::unexpected(body.error());
  auto block = parse_get_block_response(*body);
  if (!block) co_return std::unexpected(bad_reply("eth_getBlockByNumber", block.error()));
  // An empty optional is still a success, so callers must test the Result and then the block.
  co_return std::move(*block);
}

}  // namespace tidemark::eth
