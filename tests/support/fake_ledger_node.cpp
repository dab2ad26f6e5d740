/*
 * Each HTTP request ends in answer(), on the server's thread. It serves a scripted reply if one is
 * waiting; otherwise it parses the JSON-RPC call, lets passes() pick among the accounts of the
 * asked owner and has encode_data() write their bytes. The filter helpers report malformed input
 * as an empty optional, which answer() turns into an error through rpc_error(). The test thread
 * changes accounts, slot, version and scripted replies through the setters; mutex_ guards that
 * state on both sides, so a request sees it either before or after a change.
 */
#include "support/fake_ledger_node.hpp"

#include <zstd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "infra/codec/codec.hpp"

namespace tidemark::test {

namespace bj = boost::json;

namespace {

// The failure travels in the JSON body only: the HTTP status stays 200, so a client must look at
// "error" to notice it.
HttpReply rpc_error(const bj::value& id, int code, std::string message) {
  bj::object error{{"code", code}, {"message", std::move(message)}};
  bj::object reply{{"jsonrpc", "2.0"}, {"error", std::move(error)}, {"id", id}};
  return HttpReply::json(bj::serialize(reply));
}

// An empty result means the filter is malformed. A missing or non-string "encoding" counts as
// base58, and so does a name other than "bytes" and "base64".
std::optional<std::vector<std::uint8_t>> memcmp_bytes(const bj::object& m) {
  const auto* enc = m.if_contains("encoding");
  const auto* bytes = m.if_contains("bytes");
  if (bytes == nullptr) return std::nullopt;
  std::string_view e = enc && enc->is_string() ? std::string_view(enc->get_string()) : "base58";
  if (e == "bytes") {
    if (!bytes->is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (const auto& b : bytes->get_array()) {
      // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
      // both kinds have to be accepted.
      if (!b.is_int64() && !b.is_uint64()) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(b.to_number<std::uint64_t>()));
    }
    return out;
  }
  if (!bytes->is_string()) return std::nullopt;
  if (e == "base64") return codec::base64_decode(bytes->get_string());
  return codec::base58_decode(bytes->get_string());
}

// Whether the account passes every filter; none when a filter is malformed.
std::optional<bool> passes(const FakeLedgerAccount& a, const bj::value* filters) {
  if (filters == nullptr || filters->is_null()) return true;
  if (!filters->is_array()) return std::nullopt;
  // All filters must hold. The walk stops at the first one that fails, so a malformed filter
  // behind it goes unnoticed for this account.
  for (const auto& f : filters->get_array()) {
    // This filter matches no account here, so a query that uses it gets an empty list, not an
    // error.
    if (f.is_string() && f.get_string() == "tokenAccountState") return false;
    if (!f.is_object()) return std::nullopt;
    if (const auto* size = f.get_object().if_contains("dataSize")) {
      if (!size->is_int64() && !size->is_uint64()) return std::nullopt;
      if (a.data.size() != size->to_number<std::uint64_t>()) return false;
    } else if (const auto* m = f.get_object().if_contains("memcmp")) {
      if (!m->is_object()) return std::nullopt;
      const auto* off = m->get_object().if_contains("offset");
      auto bytes = memcmp_bytes(m->get_object());
      if (off == nullptr || !bytes || (!off->is_int64() && !off->is_uint64())) return std::nullopt;
      auto o = off->to_number<std::uint64_t>();
      // The offset is compared first so that the unsigned subtraction cannot wrap. With 165 bytes
      // of data, offset 160 and 8 bytes to match, 5 < 8 and the account fails; std::equal is
      // reached only when the whole range lies inside the data.
      if (o > a.data.size() || a.data.size() - o < bytes->size()) return false;
      if (!std::equal(bytes->begin(), bytes->end(), a.data.begin() + static_cast<long>(o))) {
        return false;
      }
    } else {
      return std::nullopt;
    }
  }
  return true;
}

// Parsed JSON wins over whatever encoding was asked, and its text must be valid because this parse
// throws. Without an encoding, or with "binary", the result is a bare string; otherwise it is a
// pair of text and encoding name.
bj::value encode_data(const FakeLedgerAccount& a, std::string_view encoding) {
  if (a.parsed_json) return bj::parse(*a.parsed_json);
  if (encoding.empty() || encoding == "binary") return bj::value(codec::base58_encode(a.data));
  std::string text;
  if (encoding == "base58") {
    text = codec::base58_encode(a.data);
  } else if (encoding == "base64+zstd") {
    // The bound is the worst-case compressed size, so the frame always fits; the second resize
    // trims the buffer to the bytes really written.
    std::vector<std::uint8_t> frame(ZSTD_compressBound(a.data.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), a.data.data(), a.data.size(), 1));
    text = codec::base64_encode(frame);
  } else {
    // Other names, "jsonParsed" included, fall back to base64, and the label is changed so that
    // the reply names the encoding actually used.
    text = codec::base64_encode(a.data);
    encoding = "base64";
  }
  return bj::array{bj::value(text), bj::value(encoding)};
}

}  // namespace

FakeLedgerNode::FakeLedgerNode()
    : server_([this](const HttpRequestRecord& r) { return answer(r); }) {}

// Accounts are served in the order they were added, and the same pubkey added twice is listed
// twice.
void FakeLedgerNode::add_account(FakeLedgerAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

void FakeLedgerNode::set_slot(std::uint64_t slot) {
  std::lock_guard lock(mutex_);
  slot_ = slot;
}

void FakeLedgerNode::set_api_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  api_version_ = std::move(version);
}

void FakeLedgerNode::push_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

HttpReply FakeLedgerNode::answer(const HttpRequestRecord& request) {
  std::lock_guard lock(mutex_);
  // This comes before any parsing, so a scripted reply is used up even by a request with a bad
  // body or an unknown method.
  if (!scripted_.empty()) {
    HttpReply r = std::move(scripted_.front());
    scripted_.pop_front();
    return r;
  }
  // With the error code, a bad body becomes an error reply instead of an exception on the server's
  // thread.
  boost::system::error_code ec;
  bj::value body = bj::parse(request.body, ec);
  if (ec || !body.is_object()) return rpc_error(nullptr, -32700, "Parse error");
  const auto& call = body.get_object();
  bj::value id = call.contains("id") ? call.at("id") : bj::value();
  const auto* method = call.if_contains("method");
  if (method == nullptr || !method->is_string() || method->get_string() != "getProgramAccounts") {
    return rpc_error(id, -32601, "Method not found");
  }
  const auto* params = call.if_contains("params");
  if (params == nullptr || !params->is_array() || params->get_array().empty() ||
      !params->get_array()[0].is_string()) {
    return rpc_error(id, -32602, "Invalid params");
  }
  std::string_view program = params->get_array()[0].get_string();
  // The config is optional: when it is absent or not an object, option() returns null for every
  // key and the defaults apply.
  const bj::object* config =
      params->get_array().size() > 1 ? params->get_array()[1].if_object() : nullptr;
  auto option = [&](std::string_view key) -> const bj::value* {
    return config ? config->if_contains(key) : nullptr;
  };
  std::string_view encoding;
  if (const auto* e = option("encoding"); e && e->is_string()) encoding = e->get_string();

  bj::array list;
  for (const auto& a : accounts_) {
    if (a.owner != program) continue;
    auto ok = passes(a, option("filters"));
    // Filters are read only against accounts of the asked owner, so a malformed one gives this
    // error only if such an account is held; otherwise the list is just empty.
    if (!ok) return rpc_error(id, -32602, "Invalid params: bad filter");
    if (!*ok) continue;
    bj::object account{{"lamports", a.lamports},    {"data", encode_data(a, encoding)},
                       {"owner", a.owner},          {"executable", a.executable},
                       {"rentEpoch", a.rent_epoch}, {"space", a.data.size()}};
    list.push_back(bj::object{{"pubkey", a.pubkey}, {"account", std::move(account)}});
  }

  bj::value result = std::move(list);
  if (const auto* wc = option("withContext"); wc && wc->is_bool() && wc->get_bool()) {
    bj::object context{{"slot", slot_}};
    if (api_version_) context.emplace("apiVersion", *api_version_);
    // The list is moved out of result into the new object before the assignment puts that object
    // back in its place.
    result = bj::object{{"context", std::move(context)}, {"value", std::move(result)}};
  }
  bj::object reply{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
  return HttpReply::json(bj::serialize(reply));
}

}  // namespace tidemark::test
