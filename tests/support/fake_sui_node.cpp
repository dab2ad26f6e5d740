/*
 * Serves pages cut from a list of transactions kept oldest first. The constructor gives the
 * WebSocket side its fixed answer and routes the HTTP query method to answer(), which checks the
 * parameters, records the query and then replies from the script or from the chain. The test
 * thread appends and inspects while the HTTP side answers, so both go through mutex_.
 */
#include "support/fake_sui_node.hpp"

#include <boost/json.hpp>

#include <thread>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/sui_json.hpp"

namespace tidemark::test {

namespace json = boost::json;

FakeSuiNode::FakeSuiNode(std::size_t page_size)
    : page_size_(page_size), ws_(FakeEthWsNode::AfterSubscribe::Silent) {
  ws_.answer("rpc.discover",
             fmt::format(R"({{"openrpc":"1.2.6","info":{{"title":"Sui JSON-RPC","version":"{}"}},)"
                         R"("methods":[],"components":{{}}}})",
                         kVersion));
  http_.on("suix_queryTransactionBlocks",
           [this](const std::string& params) { return answer(params); });
}

void FakeSuiNode::append(std::string digest, std::string tx_json) {
  std::lock_guard lock(mutex_);
  chain_.push_back({std::move(digest), std::move(tx_json)});
}

void FakeSuiNode::push_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

std::vector<FakeSuiNode::Query> FakeSuiNode::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

bool FakeSuiNode::wait_for_queries(std::size_t n, std::chrono::milliseconds timeout) const {
  // Each check locks through queries() and lets go again, so answer() can record new queries
  // during the wait.
  return eventually([&] { return queries().size() >= n; }, timeout);
}

HttpReply FakeSuiNode::answer(const std::string& params_json) {
  Query q;
  q.params = params_json;
  boost::system::error_code ec;
  auto params = json::parse(params_json, ec);
  // Refused here, a query is neither recorded nor does it use up a scripted reply.
  if (ec || !params.is_array() || params.as_array().size() != 4)
    return FakeEthHttpNode::rpc_error(-32602, "expected four parameters");
  const auto& p = params.as_array();
  if (p[1].is_string()) q.cursor = std::string(p[1].as_string());
  if (p[2].is_number()) q.limit = p[2].to_number<std::uint64_t>();
  q.descending = p[3].is_bool() && p[3].as_bool();

  std::lock_guard lock(mutex_);
  queries_.push_back(q);
  if (!scripted_.empty()) {
    auto reply = std::move(scripted_.front());
    scripted_.pop_front();
    return reply;
  }
  // These pointers into chain_ stay valid because the mutex keeps append() out until the page is
  // built.
  std::vector<const Tx*> order;
  for (const auto& tx : chain_) order.push_back(&tx);
  if (q.descending) std::reverse(order.begin(), order.end());
  std::size_t start = 0;
  // With A, B, C and a page size of 2, the first page is A, B with next cursor B; cursor B then
  // gives C alone. In descending order, cursor B gives A.
  if (q.cursor) {
    auto it = std::find_if(order.begin(), order.end(),
                           [&](const Tx* tx) { return tx->digest == *q.cursor; });
    if (it == order.end())
      return FakeEthHttpNode::rpc_error(
          -32602, "Could not find the referenced transaction [" + *q.cursor + "]");
    start = static_cast<std::size_t>(it - order.begin()) + 1;
  }
  std::size_t n = page_size_;
  // The limit can only shrink a page; 0 counts as no limit.
  if (q.limit && *q.limit > 0 && *q.limit < n) n = static_cast<std::size_t>(*q.limit);
  const std::size_t end = std::min(order.size(), start + n);
  std::vector<std::string> page;
  for (std::size_t i = start; i < end; ++i) page.push_back(order[i]->json);
  std::optional<std::string> next = end > start ? std::optional(order[end - 1]->digest) : q.cursor;
  return HttpReply::json(sui_page_reply(page, next, end < order.size()));
}

}  // namespace tidemark::test
