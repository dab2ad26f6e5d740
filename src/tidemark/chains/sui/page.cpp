#include "tidemark/chains/sui/page.hpp"

#include <simdjson.h>

#include <charconv>

#include <fmt/format.h>

namespace tidemark::chains::sui {

namespace dom = simdjson::dom;
using namespace tidemark::sui;

namespace {

std::string_view type_name(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Error wrong_type(dom::element e, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", type_name(e), expected));
}

Error in_field(std::string_view key, const Error& e) {
  return Error(fmt::format("field `{}`: {}", key, e.describe()));
}

Error missing(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Result<std::string_view> text_of(dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::unexpected(wrong_type(e, "string"));
  return s;
}

// A u64 written as a decimal text (the node's form) or as a plain number.
Result<std::uint64_t> read_u64(dom::element e) {
  std::uint64_t v = 0;
  if (e.get_uint64().get(v) == simdjson::SUCCESS) return v;
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "a u64 as a decimal text or number"));
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return fail(fmt::format("invalid u64 \"{}\"", s));
  return v;
}

Result<SuiAddress> read_address(dom::element e) {
  auto s = text_of(e);
  if (!s) return std::unexpected(s.error());
  return parse_address(*s);
}

// Each named member once; a repeated one is refused.
template <class T, class F>
Result<void> read_once(std::string_view key, dom::element v, std::optional<T>& out, F read) {
  if (out) return fail(fmt::format("duplicate field `{}`", key));
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

// An optional member: null reads as absent, and it may still come only once.
template <class T, class F>
Result<void> read_optional(std::string_view key, dom::element v, bool& seen, std::optional<T>& out,
                           F read) {
  if (seen) return fail(fmt::format("duplicate field `{}`", key));
  seen = true;
  if (v.is_null()) return {};
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

// The fields of an object variant of Owner.
Result<Owner> read_owner_fields(Owner::Kind kind, dom::element v) {
  Owner owner;
  owner.kind = kind;
  if (kind == Owner::Kind::AddressOwner || kind == Owner::Kind::ObjectOwner) {
    auto a = read_address(v);
    if (!a) return std::unexpected(a.error());
    owner.address = *a;
    return owner;
  }
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return std::unexpected(wrong_type(v, "object"));
  std::optional<std::uint64_t> version;
  std::optional<SuiAddress> address;
  const std::string_view version_key =
      kind == Owner::Kind::Shared ? "initial_shared_version" : "start_version";
  for (auto field : obj) {
    Result<void> r;
    if (field.key == version_key) {
      r = read_once(field.key, field.value, version, read_u64);
    } else if (kind == Owner::Kind::ConsensusAddressOwner && field.key == "owner") {
      r = read_once(field.key, field.value, address, read_address);
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!version) return std::unexpected(missing(version_key));
  owner.version = *version;
  if (kind == Owner::Kind::ConsensusAddressOwner) {
    if (!address) return std::unexpected(missing("owner"));
    owner.address = *address;
  }
  return owner;
}

Result<Owner> read_owner(dom::element e) {
  std::string_view text;
  if (e.get_string().get(text) == simdjson::SUCCESS) {
    Owner owner;
    owner.kind = text == "Immutable" ? Owner::Kind::Immutable : Owner::Kind::Unknown;
    return owner;
  }
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS || obj.size() != 1)
    return std::unexpected(wrong_type(e, "an owner: a text or an object with one member"));
  auto field = *obj.begin();
  Owner::Kind kind = Owner::Kind::Unknown;
  if (field.key == "AddressOwner") {
    kind = Owner::Kind::AddressOwner;
  } else if (field.key == "ObjectOwner") {
    kind = Owner::Kind::ObjectOwner;
  } else if (field.key == "Shared") {
    kind = Owner::Kind::Shared;
  } else if (field.key == "ConsensusAddressOwner") {
    kind = Owner::Kind::ConsensusAddressOwner;
  } else {
    return Owner{};  // a kind this service does not know: no address
  }
  auto owner = read_owner_fields(kind, field.value);
  if (!owner) return std::unexpected(in_field(field.key, owner.error()));
  return owner;
}

Result<BalanceChange> read_balance_change(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "a balance change"));
  std::optional<Owner> owner;
  std::optional<TypeTag> coin_type;
  std::optional<Int128> amount;
  for (auto field : obj) {
    std::string_view k = field.key;
    Result<void> r;
    if (k == "owner") {
      r = read_once(k, field.value, owner, read_owner);
    } else if (k == "coinType") {
      r = read_once(k, field.value, coin_type, [](dom::element v) -> Result<TypeTag> {
        auto s = text_of(v);
        if (!s) return std::unexpected(s.error());
        return parse_type_tag(*s);
      });
    } else if (k == "amount") {
      r = read_once(k, field.value, amount, [](dom::element v) -> Result<Int128> {
        auto s = text_of(v);
        if (!s) return std::unexpected(s.error());
        return parse_i128(*s);
      });
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!owner) return std::unexpected(missing("owner"));
  if (!coin_type) return std::unexpected(missing("coinType"));
  if (!amount) return std::unexpected(missing("amount"));
  return BalanceChange{*owner, std::move(*coin_type), *amount};
}

Result<std::vector<BalanceChange>> read_balance_changes(dom::element e) {
  dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "an array of balance changes"));
  std::vector<BalanceChange> out;
  out.reserve(arr.size());
  std::size_t i = 0;
  for (auto x : arr) {
    auto change = read_balance_change(x);
    if (!change) return fail(fmt::format("balance change {}: {}", i, change.error().describe()));
    out.push_back(std::move(*change));
    ++i;
  }
  return out;
}

Result<SuiTransaction> read_transaction(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "a transaction block response"));
  SuiTransaction tx;
  std::optional<std::string_view> digest;
  bool seen_checkpoint = false, seen_changes = false;
  for (auto field : obj) {
    std::string_view k = field.key;
    Result<void> r;
    if (k == "digest") {
      r = read_once(k, field.value, digest, text_of);
    } else if (k == "checkpoint") {
      r = read_optional(k, field.value, seen_checkpoint, tx.checkpoint, read_u64);
    } else if (k == "balanceChanges") {
      r = read_optional(k, field.value, seen_changes, tx.balance_changes, read_balance_changes);
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!digest) return std::unexpected(missing("digest"));
  auto parsed = parse_digest(*digest);
  if (!parsed) return std::unexpected(in_field("digest", parsed.error()));
  tx.digest = *parsed;
  tx.digest_text = std::string(*digest);
  return tx;
}

Result<std::vector<SuiTransaction>> read_data(dom::element e) {
  dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "an array of transaction block responses"));
  std::vector<SuiTransaction> out;
  out.reserve(arr.size());
  std::size_t i = 0;
  for (auto x : arr) {
    auto tx = read_transaction(x);
    if (!tx) return fail(fmt::format("transaction {}: {}", i, tx.error().describe()));
    out.push_back(std::move(*tx));
    ++i;
  }
  return out;
}

Result<TransactionPage> read_page(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return std::unexpected(wrong_type(e, "a page"));
  std::optional<std::vector<SuiTransaction>> data;
  std::optional<bool> has_next;
  std::optional<TransactionDigest> next_cursor;
  bool seen_cursor = false;
  for (auto field : obj) {
    std::string_view k = field.key;
    Result<void> r;
    if (k == "data") {
      r = read_once(k, field.value, data, read_data);
    } else if (k == "hasNextPage") {
      r = read_once(k, field.value, has_next, [](dom::element v) -> Result<bool> {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS)
          return std::unexpected(wrong_type(v, "boolean"));
        return b;
      });
    } else if (k == "nextCursor") {
      r = read_optional(k, field.value, seen_cursor, next_cursor,
                        [](dom::element v) -> Result<TransactionDigest> {
                          auto s = text_of(v);
                          if (!s) return std::unexpected(s.error());
                          return parse_digest(*s);
                        });
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!data) return std::unexpected(missing("data"));
  if (!has_next) return std::unexpected(missing("hasNextPage"));
  return TransactionPage{std::move(*data), next_cursor, *has_next};
}

// One parser per thread: its buffers are reused from page to page.
dom::parser& thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

}  // namespace

Result<TransactionPage> read_transaction_page(const std::string& body) {
  dom::element doc;
  if (auto err = thread_parser().parse(body).get(doc); err != simdjson::SUCCESS)
    return fail(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(doc, "a JSON-RPC reply object"));
  dom::element error;
  if (obj["error"].get(error) == simdjson::SUCCESS && !error.is_null()) {
    std::int64_t code = 0;
    std::string_view message;
    if (error["code"].get_int64().get(code) != simdjson::SUCCESS ||
        error["message"].get_string().get(message) != simdjson::SUCCESS)
      return fail("invalid JSON-RPC error reply");
    return fail(fmt::format("JSON-RPC error {}: {}", code, message));
  }
  dom::element result;
  if (obj["result"].get(result) != simdjson::SUCCESS)
    return fail("invalid JSON-RPC reply: missing field `result`");
  auto page = read_page(result);
  if (!page) return fail("invalid transaction page", page.error());
  return page;
}

}  // namespace tidemark::chains::sui
