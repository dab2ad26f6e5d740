/*
 * Carries JSON-RPC calls over HTTP POST and turns each reply into a result or a typed error. A
 * call builds its body once, posts it in a loop that repeats only after status 429, and then has
 * the body parsed and its "error" or "result" member picked out. Calls on one sender share an
 * atomic id counter and the statistics, which are guarded by a mutex. The feature digest behind
 * the default version is computed on first use and then kept.
 */
#include "ledger/rpc/http_sender.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "infra/async/ticker.hpp"
#include "infra/codec/debug_text.hpp"
#include "infra/codec/decimal.hpp"
#include "infra/json/json_any.hpp"
#include "infra/log.hpp"
#include "infra/net/url.hpp"
#include "ledger/hasher.hpp"
#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {

namespace bj = boost::json;
namespace http = tidemark::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "quorvia_rpc_client::http_sender";
constexpr std::string_view kClientToken = "tidemark/";
// Counts retries, not attempts: one call may post up to six times.
constexpr int kRateLimitRetries = 5;
constexpr std::chrono::milliseconds kDefaultPause = 500ms;
constexpr std::uint64_t kMaxRetryAfterSecs = 119;

// The ledger's feature gates: identifier and description. Only their digest is ever used.
struct FeatureTable {
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> entries;
};

// The table is built on the first call; initialization of a local static is thread-safe, and the
// returned reference stays valid afterwards.
const FeatureTable& feature_names() {
  static const FeatureTable table = [] {
    FeatureTable t;
    for (int i = 1; i <= 51; ++i) {
      std::string description = fmt::format("quorvia feature gate {}", i);
      Hasher h;
      // The hash reads the description's own bytes, so it must be taken before the text is moved
      // into the entry.
      h.hash(
          std::span(reinterpret_cast<const std::uint8_t*>(description.data()), description.size()));
      t.entries.emplace_back(h.result(), std::move(description));
    }
    return t;
  }();
  return table;
}

// Rust-like duration text: "500ms", "7s", "1.5s", "0ns".
std::string duration_debug(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The padding keeps leading zeros: 1050 ms leaves 50, written "050" and trimmed to "05", which
  // gives "1.05s" and not "1.5s". The trimming loop ends because the remainder is not zero here.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string response_debug(const http::Response& r, std::string_view url) {
  std::string headers = "{";
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (i) headers += ", ";
    headers += tidemark::debug::quote(r.headers[i].first) + ": " +
               tidemark::debug::quote(r.headers[i].second);
  }
  headers += "}";
  return tidemark::debug::Struct("Response")
      .field("url", tidemark::debug::quote(tidemark::redact_url(url)))
      .field("status", std::to_string(r.status))
      .field("headers", headers)
      .finish();
}

// Any standard exception from building the client leaves as a runtime_error that says which step
// failed, and so passes out of the HttpSender constructor.
http::Client build_client(asio::any_io_executor executor, std::chrono::milliseconds timeout) {
  try {
    return http::Client(std::move(executor),
                        http::ClientOptions{.timeout = timeout, .max_body = kMaxReplyBytes});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("build rpc client: ") + e.what());
  }
}

}  // namespace

// Lives exactly as long as one send call, however it ends (also when the awaiting task drops
// the call), and then adds the call to the statistics once.
class HttpSender::StatsUpdater {
 public:
  explicit StatsUpdater(HttpSender& sender)
      : sender_(sender), start_(std::chrono::steady_clock::now()) {}
  ~StatsUpdater() {
    // Taken before the lock, so waiting for the mutex does not count as call time.
    auto elapsed = std::chrono::steady_clock::now() - start_;
    // The three totals change under one exclusive lock, so a reader never sees a call counted
    // without its times.
    std::unique_lock lock(sender_.stats_mutex_);
    sender_.stats_.request_count += 1;
    sender_.stats_.elapsed_time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    sender_.stats_.rate_limited_time += rate_limited_time;
  }
  // A copy would add the same call to the statistics twice.
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;

  std::chrono::nanoseconds rate_limited_time{0};

 private:
  HttpSender& sender_;
  std::chrono::steady_clock::time_point start_;
};

Version Version::default_version() {
  const auto& id = feature_set_id();
  // Reads the first four bytes with the lowest first: 1, 2, 0, 0 give 1 + 2 * 256 = 513. The casts
  // come before the shifts so that a high top byte does not reach the sign bit of an int.
  std::uint32_t fs = static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8 |
                     static_cast<std::uint32_t>(id[2]) << 16 |
                     static_cast<std::uint32_t>(id[3]) << 24;
  return Version{2, 1, 6, 0, fs, 3};
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

const std::array<std::uint8_t, 32>& feature_set_id() {
  static const std::array<std::uint8_t, 32> id = [] {
    std::vector<std::array<std::uint8_t, 32>> ids;
    for (const auto& e : feature_names().entries) ids.push_back(e.first);
    // Sorting makes the digest depend on the set of identifiers and not on their order in the
    // table.
    std::sort(ids.begin(), ids.end());
    Hasher h;
    for (const auto& i : ids) h.hash(i);
    return h.result();
  }();
  return id;
}

bj::value build_request_json(const RpcRequest& request, std::uint64_t id, bj::value params) {
  bj::object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("method", request.method());
  o.emplace("params", std::move(params));
  return o;
}

// "7" gives 7 seconds and "0" no wait at all. A missing or empty value, a date or other text, and
// a byte outside tab and printable ASCII all give the default pause.
std::chrono::milliseconds retry_after_pause(std::optional<std::string_view> retry_after) {
  if (!retry_after || retry_after->empty()) return kDefaultPause;
  for (char c : *retry_after) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return kDefaultPause;
  }
  auto secs = tidemark::parse_unsigned_decimal<std::uint64_t>(*retry_after);
  // A longer wait is not cut down to the limit: "119" gives 119 seconds, but "120" gives 500 ms.
  if (!secs || *secs > kMaxRetryAfterSecs) return kDefaultPause;
  return std::chrono::seconds(*secs);
}

// An empty `sleep` is replaced by the real pause, so the send loop can call it without a test;
// calling an empty std::function would throw.
HttpSender::HttpSender(asio::any_io_executor executor, std::string url,
                       std::chrono::milliseconds timeout, Sleep sleep)
    : client_(build_client(std::move(executor), timeout)),
      url_(std::move(url)),
      headers_(default_headers()),
      sleep_(sleep ? std::move(sleep) : Sleep(tidemark::pause)) {
  headers_.emplace_back("content-type", "application/json");
}

std::unique_ptr<HttpSender> HttpSender::new_with_timeout(asio::any_io_executor executor,
                                                         std::string url,
                                                         std::chrono::milliseconds timeout) {
  return std::make_unique<HttpSender>(std::move(executor), std::move(url), timeout);
}

http::Headers HttpSender::default_headers() {
  return {{"solana-client", std::string(kClientToken) + Version::default_version().to_string()}};
}

// The arguments are taken by value because the coroutine needs them after it suspends. The sender
// itself is used throughout and must outlive the call.
asio::awaitable<ClientResult<bj::value>> HttpSender::send(RpcRequest request, bj::value params) {
  // Comes first so that the measured time covers building the body, all attempts and the pauses.
  // An awaitable starts when awaited, so the clock does too.
  StatsUpdater stats(*this);
  // Taken once per call, so retries repeat the same id and body.
  const std::uint64_t id = request_id_.fetch_add(1);
  const std::string body =
      tidemark::json::compact(build_request_json(request, id, std::move(params)));

  int retries = kRateLimitRetries;
  http::Response response;
  for (;;) {
    // Built anew for each attempt because sending moves it away; the URL, headers and body are
    // copied from the ones kept.
    http::Request attempt;
    attempt.method = "POST";
    attempt.url = url_;
    attempt.headers = headers_;
    attempt.body = body;
    attempt.keep_head_on_body_error = true;
    auto sent = co_await client_.send(std::move(attempt));
    if (!sent) co_return std::unexpected(Error(HttpError::request(url_, sent.error())));
    response = std::move(*sent);
    if (response.status >= 200 && response.status <= 299) break;
    // Once the retries are used up, a further 429 falls through to the status error below.
    if (response.status == 429 && retries > 0) {
      auto pause = retry_after_pause(response.header("retry-after"));
      --retries;
      tidemark::log::debug(kLogTarget,
                           "Too many requests: server responded with {}, {} retries left, "
                           "pausing for {}",
                           response_debug(response, url_), retries, duration_debug(pause));
      co_await sleep_(pause);
      // Adds the pause that was asked for, not the time measured, and only after it has ended: a
      // call dropped while waiting does not add that pause.
      stats.rate_limited_time += pause;
      continue;
    }
    co_return std::unexpected(Error(HttpError::status(response.status, url_)));
  }

  // Looked at only after a 2xx status, so for other statuses the status decides, whatever became
  // of the body.
  if (response.body_error) {
    co_return std::unexpected(Error(HttpError::decode(response.body_error->describe())));
  }
  co_return read_reply(response.body);
}

ClientResult<bj::value> read_reply(std::string_view body) {
  bj::parse_options options;
  // Limits how deeply arrays and objects may nest; a deeper reply fails to parse and is reported
  // as a decode error.
  options.max_depth = 128;
  boost::system::error_code ec;
  bj::value reply = bj::parse(body, ec, {}, options);
  if (ec) return std::unexpected(Error(HttpError::decode(ec.message())));

  // A reply that is not an object has no result: null, like a reply without "result".
  auto* object = reply.if_object();
  if (object == nullptr) return bj::value();
  // An error object wins over a result. An "error" that is not an object is passed over, so
  // {"error":null,"result":5} gives 5.
  if (const auto* error = object->if_contains("error"); error && error->is_object()) {
    return std::unexpected(Error(decode_error_member(*error)));
  }
  if (auto* result = object->if_contains("result")) return std::move(*result);
  return bj::value();
}

RpcTransportStats HttpSender::get_transport_stats() const {
  // A shared lock lets several readers in at once. The copy holds ended calls only, since a
  // running one is added when it finishes.
  std::shared_lock lock(stats_mutex_);
  return stats_;
}

}  // namespace quorvia::rpc
