/*
 * Turns the text of a JSON-RPC reply into a TransactionPage, or into an Error that names the place
 * of the fault. read_transaction_page settles on a padded buffer, read_reply walks the frame on
 * the calling thread into a FirstPass, and read_balance_change_lists parses the kept list texts in
 * parallel and moves the results into the same transactions. Those texts are views into the
 * buffer, so it must outlive both passes. The small readers share one shape: they take a value,
 * return a Result, and leave it to the caller to add the member name or index. Values are read as
 * the walk reaches them, in document order.
 */
#include "tidemark/chains/sui/page.hpp"

#include <simdjson.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <charconv>

#include <fmt/format.h>

#include "infra/json/field_errors.hpp"

namespace tidemark::chains::sui {

namespace od = simdjson::ondemand;
using namespace tidemark::sui;

// The header states the padding without including simdjson. If the library's own figure differs,
// the build stops here, because the room checked in read_transaction_page would no longer be what
// the parser needs.
static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

namespace {

// Two passes with On-Demand, which reads the members this service uses and steps over the rest
// (input, effects, events, object changes) without building them: the first reads the page and
// keeps the text of each balance-change list, the second reads those lists in parallel.

using field_errors::in_field;
using field_errors::missing;

Error json_error(simdjson::error_code e) {
  return field_errors::invalid_json(simdjson::error_message(e));
}

// Peeks at the type without consuming the value, so it can be asked after a failed get. A type
// that cannot be told is named "value", which keeps the error text usable.
std::string_view type_name(od::value& v) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return "value";
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Only a peek: the value can still be read afterwards. If the type cannot be told the answer is
// false, which leaves the error to the reader that follows.
bool is_null(od::value& v) {
  od::json_type t;
  return v.type().get(t) == simdjson::SUCCESS && t == od::json_type::null;
}

// A failed get: the wrong type, or a fault of the JSON itself.
Error get_error(simdjson::error_code e, od::value& v, std::string_view expected) {
  // Only a wrong type gets the found-versus-expected wording. Other codes keep simdjson's message,
  // since there the type is not what failed.
  if (e == simdjson::INCORRECT_TYPE)
    return field_errors::invalid_type(type_name(v), expected);
  return json_error(e);
}

// get_string unescapes into the parser's string buffer and returns a view of it. The view holds
// only until that parser starts another document, so text that must last is copied, as
// read_transaction does for digest_text.
Result<std::string_view> text_of(od::value v) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return std::unexpected(get_error(e, v, "string"));
  return s;
}

// The value comes by reference so that get_error can still ask its type after the failed get. The
// object returned walks the same document and must be read before anything that follows it.
Result<od::object> object_of(od::value& v, std::string_view expected) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return std::unexpected(get_error(e, v, expected));
  return obj;
}

Result<od::array> array_of(od::value& v, std::string_view expected) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return std::unexpected(get_error(e, v, expected));
  return arr;
}

// A u64 written as a decimal text (the node's form) or as a plain number.
Result<std::uint64_t> read_u64(od::value v) {
  // The type is peeked first because the two accepted forms need different getters: 7 and "7" both
  // give 7.
  od::json_type t;
  if (auto e = v.type().get(t)) return std::unexpected(json_error(e));
  if (t == od::json_type::number) {
    std::uint64_t n = 0;
    if (auto e = v.get_uint64().get(n)) return std::unexpected(get_error(e, v, "a u64"));
    return n;
  }
  std::string_view s;
  if (auto e = v.get_string().get(s))
    return std::unexpected(get_error(e, v, "a u64 as a decimal text or number"));
  std::uint64_t n = 0;
  // from_chars stops at the first character that is not a digit, so reaching the end of the text
  // is part of the test: "12a" stops after 2 digits and is refused. "18446744073709551616", one
  // above the largest u64, is refused through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return fail(fmt::format("invalid u64 \"{}\"", s));
  return n;
}

Result<SuiAddress> read_address(od::value v) {
  auto s = text_of(v);
  if (!s) return std::unexpected(s.error());
  return parse_address(*s);
}

// Each named member once; a repeated one is refused.
template <class T, class F>
Result<void> read_once(std::string_view key, od::value v, std::optional<T>& out, F read) {
  // `out` doubles as the mark that the key was seen, which works because a successful read always
  // fills it. The repeat is refused before its value is looked at.
  if (out) return std::unexpected(field_errors::duplicate(key));
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

// An optional member: null reads as absent, and it may still come only once.
template <class T, class F>
Result<void> read_optional(std::string_view key, od::value v, bool& seen, std::optional<T>& out,
                           F read) {
  // `out` cannot serve as the mark here, because null leaves it empty: with "checkpoint": null
  // followed by "checkpoint": "5", only the flag shows the repeat.
  if (seen) return std::unexpected(field_errors::duplicate(key));
  seen = true;
  if (is_null(v)) return {};
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

// Calls f(key, value) for each member; stops at the first error.
template <class F>
Result<void> for_each_field(od::object& obj, F f) {
  // Moving to the next item steps over whatever f left unread, so a callback ignores a member by
  // just returning success. Keys are compared in their raw form, so one written with escapes
  // matches no name. A fault in the JSON arrives as an error in place of the item, and after any
  // error the object is left half read, so callers give up the document.
  for (auto item : obj) {
    od::field field;
    if (auto e = std::move(item).get(field)) return std::unexpected(json_error(e));
    if (auto r = f(field.key(), field.value()); !r) return r;
  }
  return {};
}

// The fields of an object variant of Owner.
Result<Owner> read_owner_fields(Owner::Kind kind, od::value v) {
  Owner owner;
  owner.kind = kind;
  // These two variants hold the address text directly, as in {"AddressOwner": "0x..."}. The
  // remaining kinds passed in by read_owner, Shared and ConsensusAddressOwner, hold an object with
  // a version.
  if (kind == Owner::Kind::AddressOwner || kind == Owner::Kind::ObjectOwner) {
    auto a = read_address(v);
    if (!a) return std::unexpected(a.error());
    owner.address = *a;
    return owner;
  }
  auto obj = object_of(v, "object");
  if (!obj) return std::unexpected(obj.error());
  std::optional<std::uint64_t> version;
  std::optional<SuiAddress> address;
  // The same number goes by a different member name in each variant. The chosen name is used for
  // the match, the duplicate error and the missing error alike.
  const std::string_view version_key =
      kind == Owner::Kind::Shared ? "initial_shared_version" : "start_version";
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    if (key == version_key) return read_once(version_key, value, version, read_u64);
    // Only the consensus variant takes an address from here; an "owner" member inside Shared is
    // passed over like any other unneeded member.
    if (kind == Owner::Kind::ConsensusAddressOwner && key == "owner")
      return read_once("owner", value, address, read_address);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Checked after the walk because the members may come in any order.
  if (!version) return std::unexpected(missing(version_key));
  owner.version = *version;
  if (kind == Owner::Kind::ConsensusAddressOwner) {
    if (!address) return std::unexpected(missing("owner"));
    owner.address = *address;
  }
  return owner;
}

Result<Owner> read_owner(od::value v) {
  od::json_type t;
  if (auto e = v.type().get(t)) return std::unexpected(json_error(e));
  if (t == od::json_type::string) {
    auto text = text_of(v);
    if (!text) return std::unexpected(text.error());
    Owner owner;
    // An unrecognised text becomes Unknown instead of an error, so one such owner does not fail
    // the whole page.
    owner.kind = *text == "Immutable" ? Owner::Kind::Immutable : Owner::Kind::Unknown;
    return owner;
  }
  const std::string_view expected = "an owner: a text or an object with one member";
  auto obj = object_of(v, expected);
  if (!obj) return std::unexpected(obj.error());
  std::optional<Owner> owner;
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    // `owner` also counts the members: once the first has set it, a second of any name is an
    // error. An object with no member leaves it empty and fails after the walk.
    if (owner) return std::unexpected(field_errors::invalid_type("object", expected));
    Owner::Kind kind = Owner::Kind::Unknown;
    std::string_view name;
    for (auto [k, n] : {std::pair{Owner::Kind::AddressOwner, "AddressOwner"},
                        std::pair{Owner::Kind::ObjectOwner, "ObjectOwner"},
                        std::pair{Owner::Kind::Shared, "Shared"},
                        std::pair{Owner::Kind::ConsensusAddressOwner, "ConsensusAddressOwner"}}) {
      if (key == n) {
        kind = k;
        name = n;
      }
    }
    if (kind == Owner::Kind::Unknown) {
      owner = Owner{};  // a kind this service does not know: no address
      return {};
    }
    // The error is labelled with the variant's name, so a bad address reads as a fault inside that
    // variant.
    auto o = read_owner_fields(kind, value);
    if (!o) return std::unexpected(in_field(name, o.error()));
    owner = *o;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!owner) return std::unexpected(field_errors::invalid_type("object", expected));
  return *owner;
}

// Read into place: a page holds thousands of these.
Result<void> read_balance_change(od::value v, BalanceChange& out) {
  auto obj = object_of(v, "a balance change");
  if (!obj) return std::unexpected(obj.error());
  // Flags stand in for optionals because the members are written straight into `out`. After an
  // error `out` may be partly filled; read_list then drops the whole vector.
  bool seen_owner = false, seen_coin = false, seen_amount = false;
  const auto once = [](bool& seen, std::string_view key) -> Result<void> {
    if (seen) return std::unexpected(field_errors::duplicate(key));
    seen = true;
    return {};
  };
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    if (key == "owner") {
      if (auto r = once(seen_owner, "owner"); !r) return r;
      auto owner = read_owner(value);
      if (!owner) return std::unexpected(in_field("owner", owner.error()));
      out.owner = *owner;
    } else if (key == "coinType") {
      if (auto r = once(seen_coin, "coinType"); !r) return r;
      auto text = text_of(value);
      // The conditional carries text_of's error along, so a value that is not a text and a text
      // that does not parse leave through the same check below.
      auto tag = text ? parse_type_tag(*text) : std::unexpected(text.error());
      if (!tag) return std::unexpected(in_field("coinType", tag.error()));
      out.coin_type = std::move(*tag);
    } else if (key == "amount") {
      if (auto r = once(seen_amount, "amount"); !r) return r;
      // Only a text is accepted here: unlike read_u64, an amount written as a plain JSON number is
      // an error.
      auto text = text_of(value);
      auto amount = text ? parse_i128(*text) : std::unexpected(text.error());
      if (!amount) return std::unexpected(in_field("amount", amount.error()));
      out.amount = *amount;
    }
    return {};
  });
  if (!r) return r;
  // All three members are required, and their order is free, so absence can be told only once the
  // object has been read to its end.
  if (!seen_owner) return std::unexpected(missing("owner"));
  if (!seen_coin) return std::unexpected(missing("coinType"));
  if (!seen_amount) return std::unexpected(missing("amount"));
  return {};
}

// Reads every element with `read(value, element)` into a new element; the element's index names
// a fault.
template <class T, class F>
Result<std::vector<T>> read_list(od::value v, std::string_view expected, std::string_view item,
                                 std::size_t reserve, F read) {
  auto arr = array_of(v, expected);
  if (!arr) return std::unexpected(arr.error());
  std::vector<T> out;
  // `reserve` is a starting capacity, not a limit; longer lists grow as usual.
  out.reserve(reserve);
  for (auto element : *arr) {
    od::value x;
    if (auto e = std::move(element).get(x)) return std::unexpected(json_error(e));
    // The element is added before it is read, so the one being read is at size() - 1: a fault in
    // the third element is reported with index 2.
    if (auto r = read(x, out.emplace_back()); !r)
      return fail(fmt::format("{} {}: {}", item, out.size() - 1, r.error().describe()));
  }
  return out;
}

Result<std::vector<BalanceChange>> read_balance_changes(od::value v) {
  return read_list<BalanceChange>(v, "an array of balance changes", "balance change", 4,
                                  read_balance_change);
}

// The first pass reads a transaction but for its balance changes, whose JSON text it keeps for
// the second.
Result<void> read_transaction(od::value v, SuiTransaction& tx,
                              std::optional<std::string_view>& changes) {
  auto obj = object_of(v, "a transaction block response");
  if (!obj) return std::unexpected(obj.error());
  std::optional<std::string_view> digest;
  bool seen_checkpoint = false, seen_changes = false;
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    if (key == "digest") return read_once("digest", value, digest, text_of);
    if (key == "checkpoint")
      return read_optional("checkpoint", value, seen_checkpoint, tx.checkpoint, read_u64);
    if (key == "balanceChanges")
      return read_optional("balanceChanges", value, seen_changes, changes,
                           [](od::value x) -> Result<std::string_view> {
                             // array_of comes first so that a wrong type is reported in this pass.
                             // raw_json then steps over the list and yields its text, a view into
                             // the body, with the elements still to be read by
                             // read_balance_changes.
                             auto arr = array_of(x, "an array of balance changes");
                             if (!arr) return std::unexpected(arr.error());
                             std::string_view text;
                             if (auto e = arr->raw_json().get(text))
                               return std::unexpected(json_error(e));
                             return text;
                           });
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!digest) return std::unexpected(missing("digest"));
  auto parsed = parse_digest(*digest);
  if (!parsed) return std::unexpected(in_field("digest", parsed.error()));
  tx.digest = *parsed;
  // Copied because the view points into the page parser's buffer, which the next page overwrites.
  tx.digest_text = std::string(*digest);
  return {};
}

// What the first pass keeps of a page: everything but the balance changes, and the text of each
// transaction's balance-change list.
struct FirstPass {
  TransactionPage page;
  // Runs parallel to page.data: changes[i] belongs to page.data[i], and the two must keep the same
  // length. An entry is empty when the list was absent or null. The views point into the body, so
  // moving a FirstPass leaves them valid.
  std::vector<std::optional<std::string_view>> changes;  // per transaction
};

Result<void> read_data(od::value v, FirstPass& out) {
  auto arr = array_of(v, "an array of transaction block responses");
  if (!arr) return std::unexpected(arr.error());
  out.page.data.reserve(1024);
  out.changes.reserve(1024);
  for (auto element : *arr) {
    od::value x;
    if (auto e = std::move(element).get(x)) return std::unexpected(json_error(e));
    // Taken before the two emplace_back calls, so it is the new transaction's index. Both vectors
    // grow together here, and the references handed to read_transaction are used up before either
    // grows again.
    const std::size_t i = out.page.data.size();
    if (auto r = read_transaction(x, out.page.data.emplace_back(), out.changes.emplace_back()); !r)
      return fail(fmt::format("transaction {}: {}", i, r.error().describe()));
  }
  return {};
}

Result<FirstPass> read_page(od::value v) {
  auto obj = object_of(v, "a page");
  if (!obj) return std::unexpected(obj.error());
  FirstPass out;
  bool seen_data = false, seen_cursor = false;
  std::optional<bool> has_next;
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    if (key == "data") {
      // A flag is needed because an empty `data` array is valid and leaves the vector looking as
      // if the member had never come.
      if (seen_data) return std::unexpected(field_errors::duplicate("data"));
      seen_data = true;
      if (auto r = read_data(value, out); !r) return std::unexpected(in_field("data", r.error()));
      return {};
    }
    if (key == "hasNextPage")
      return read_once("hasNextPage", value, has_next, [](od::value x) -> Result<bool> {
        bool b = false;
        if (auto e = x.get_bool().get(b)) return std::unexpected(get_error(e, x, "boolean"));
        return b;
      });
    if (key == "nextCursor")
      return read_optional("nextCursor", value, seen_cursor, out.page.next_cursor,
                           [](od::value x) -> Result<TransactionDigest> {
                             auto s = text_of(x);
                             if (!s) return std::unexpected(s.error());
                             return parse_digest(*s);
                           });
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!seen_data) return std::unexpected(missing("data"));
  if (!has_next) return std::unexpected(missing("hasNextPage"));
  out.page.has_next_page = *has_next;
  return out;
}

// A success here is the text of the node's error, and a failure means that the error member itself
// could not be read; read_reply turns either into a failed page.
Result<std::string> read_rpc_error(od::value v) {
  auto obj = object_of(v, "an error object");
  if (!obj) return std::unexpected(obj.error());
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  auto r = for_each_field(*obj, [&](od::raw_json_string key, od::value value) -> Result<void> {
    if (key == "code") {
      std::int64_t c = 0;
      // A code of the wrong type is left unset instead of reported, and the check at the end then
      // gives the general message. With code -32602 and message "Invalid params" the text is
      // "JSON-RPC error -32602: Invalid params".
      if (value.get_int64().get(c) == simdjson::SUCCESS) code = c;
    } else if (key == "message") {
      std::string_view m;
      if (value.get_string().get(m) == simdjson::SUCCESS) message = std::string(m);
    }
    return {};
  });
  if (!r || !code || !message) return fail("invalid JSON-RPC error reply");
  return fmt::format("JSON-RPC error {}: {}", *code, *message);
}

// One parser per thread and pass: their buffers are reused from page to page. Texts read in the
// first pass live in the page parser's buffer until the next page.
od::parser& page_parser() {
  thread_local od::parser parser;
  return parser;
}
od::parser& transaction_parser() {
  // A parser serves one document at a time, so the pool's threads must not share one. Each list
  // read on a thread ends the use of the list before it, whose values have by then been turned
  // into BalanceChange records.
  thread_local od::parser parser;
  return parser;
}

// The first pass: the reply's frame, the transactions but for their balance changes.
Result<FirstPass> read_reply(const char* data, std::size_t size, std::size_t capacity) {
  od::document doc;
  // `capacity` counts the readable bytes from `data`, padding included; simdjson requires it to
  // exceed `size` by at least its padding.
  if (auto e = page_parser().iterate(data, size, capacity).get(doc))
    return std::unexpected(json_error(e));
  od::object top;
  if (auto e = doc.get_object().get(top)) {
    if (e == simdjson::INCORRECT_TYPE)
      return fail("invalid type: expected a JSON-RPC reply object");
    return std::unexpected(json_error(e));
  }
  // Three states: empty while no `result` has been met, then either a page or the error of reading
  // it.
  std::optional<Result<FirstPass>> page;
  std::optional<Error> rpc_error;
  auto r = for_each_field(top, [&](od::raw_json_string key, od::value value) -> Result<void> {
    // A null error counts as none, so a reply with both "error": null and a result is read
    // normally. Any other error ends the walk, even after a good `result`, so the page already
    // read is dropped.
    if (key == "error" && !is_null(value)) {
      auto text = read_rpc_error(value);
      rpc_error.emplace(text ? Error(*text) : text.error());
    } else if (key == "result" && !page) {
      // The first `result` is the one used; a later one is passed over unread.
      page = read_page(value);
      if (!*page) page = fail("invalid transaction page", page->error());
    }
    if (rpc_error) return std::unexpected(*rpc_error);
    if (page && !*page) return std::unexpected(page->error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // With the root read, the document's text ends where the root does: any other token after it
  // is trailing content.
  std::string_view root;
  if (auto e = doc.raw_json().get(root)) return std::unexpected(json_error(e));
  // The scan stops at `size`, so the padding is not examined. Only JSON's four whitespace
  // characters may follow the root: a final newline passes, a second value does not.
  for (const char* p = root.data() + root.size(); p < data + size; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      return fail("invalid JSON: trailing content");
  if (!page) return fail("invalid JSON-RPC reply: missing field `result`");
  // A failed page has already returned from the walk above, so what is moved out here holds a
  // page.
  return std::move(*page);
}

// The second pass: the balance-change lists, one transaction per task on the data-parallel pool.
// Each list's text lies inside the body, whose padding past its end lets it be read in place.
Result<TransactionPage> read_balance_change_lists(FirstPass pass, const char* end_of_capacity) {
  auto& txs = pass.page.data;
  // One slot per transaction: each task writes only the slots and transactions of its own range,
  // so no lock is needed.
  std::vector<std::optional<Error>> errors(txs.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, txs.size()),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          const auto& text = pass.changes[i];
          // An absent or null list is no error; the transaction keeps the balance_changes it was
          // created with.
          if (!text) continue;
          // Measured from the list's start to the end of the buffer. With a body of 1000 bytes, 64
          // of padding and a list starting at 100, it is 1064 - 100 = 964. As the list ends within
          // the body, at least the padding always remains after it.
          const auto capacity = static_cast<std::size_t>(end_of_capacity - text->data());
          od::document doc;
          od::value v;
          Result<std::vector<BalanceChange>> changes;
          if (auto e =
                  transaction_parser().iterate(text->data(), text->size(), capacity).get(doc)) {
            changes = std::unexpected(json_error(e));
          } else if (auto e2 = doc.get_value().get(v)) {
            changes = std::unexpected(json_error(e2));
          } else {
            changes = read_balance_changes(v);
          }
          if (changes) {
            txs[i].balance_changes = std::move(*changes);
          } else {
            errors[i] = std::move(changes.error());
          }
        }
      });
  // Scanned in order once all tasks are done, so the error reported is that of the lowest index
  // and does not depend on how the pool scheduled the work.
  for (std::size_t i = 0; i < txs.size(); ++i) {
    if (errors[i])
      return fail("invalid transaction page",
                  Error(fmt::format("field `data`: transaction {}: field `balanceChanges`: {}", i,
                                    errors[i]->describe())));
  }
  return std::move(pass.page);
}

}  // namespace

Result<TransactionPage> read_transaction_page(const std::string& body) {
  // Both passes get the same buffer: the first by its start and sizes, the second by the end of
  // its readable room, from which it works out each list's capacity.
  const auto read = [](const char* data, std::size_t size, std::size_t capacity) {
    auto first = read_reply(data, size, capacity);
    if (!first) return Result<TransactionPage>(std::unexpected(std::move(first.error())));
    return read_balance_change_lists(std::move(*first), data + capacity);
  };
  // The spare capacity is what counts, not the size: a body of 1000 bytes with capacity 1040 has
  // 40 bytes of room, fewer than 64, and is copied. A caller avoids the copy by reserving the
  // padding beforehand.
  if (body.capacity() - body.size() >= kReadPadding)
    return read(body.data(), body.size(), body.capacity());
  // The copy lives until the return below has finished both passes, which the list views in
  // FirstPass rely on.
  simdjson::padded_string padded(body);
  return read(padded.data(), padded.size(), padded.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace tidemark::chains::sui
