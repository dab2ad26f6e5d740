/*
 * Converts hex text to and from integers and byte arrays, and reads JSON-RPC replies into blocks,
 * block numbers and headers. A reply body goes through rpc_result, which turns an `error` member
 * into a failure and otherwise hands on `result`; a header is parsed directly, without that
 * envelope. Object readers walk the members and pass each known one to a scalar parser, while
 * failures travel back as Result values that gain the field name or transaction index on the way.
 * Parsed elements live in a parser shared by all calls on a thread, so each reader copies what it
 * needs into its own types before the next parse.
 */
#include "infra/eth/eth_types.hpp"

#include <simdjson.h>

#include <fmt/format.h>

#include "infra/codec/codec.hpp"
#include "infra/codec/debug_text.hpp"
#include "infra/json/field_errors.hpp"

namespace tidemark::eth {

namespace dom = simdjson::dom;

namespace {

using codec::hex_nibble;
using field_errors::in_field;
using codec::kHexDigits;

// Quotes input for an error message, cut so that a huge reply cannot flood it. A 66-character hash
// is shown whole; 81 characters give the first 80 and the total.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 80;
  if (text.size() <= kMax) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\" ({} characters)", text.substr(0, kMax), text.size());
}

// The digits after "0x".
Result<std::string_view> strip_prefix(std::string_view text, std::string_view what) {
  // The size test comes first, so empty or one-character text never reaches the indexing.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return fail(fmt::format("invalid {} {}: missing 0x prefix", what, shown(text)));
  return text.substr(2);
}

// Decodes exactly out.size() bytes from 2*out.size() digits.
bool decode_hex(std::string_view digits, std::uint8_t* out, std::size_t n) {
  // This check keeps both digit indexes below in range for every i < n.
  if (digits.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t hi = hex_nibble(digits[2 * i]);
    std::uint8_t lo = hex_nibble(digits[2 * i + 1]);
    // A non-hex character yields a value above 15, so a bit in the upper half of either nibble
    // marks a bad digit. Bytes before it are already written by then, so callers must drop `out`
    // on false.
    if ((hi | lo) & 0xf0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The length is tested here as well as in decode_hex, so that a wrong length and a wrong character
// give different messages. `out` starts uninitialised and is returned only once all N bytes are
// decoded.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> parse_fixed(std::string_view text, std::string_view what) {
  auto digits = strip_prefix(text, what);
  if (!digits) return std::unexpected(digits.error());
  std::array<std::uint8_t, N> out;
  if (digits->size() != 2 * N)
    return fail(fmt::format("invalid {} {}: expected {} hex digits, got {}", what, shown(text),
                            2 * N, digits->size()));
  if (!decode_hex(*digits, out.data(), N))
    return fail(fmt::format("invalid {} {}: not hex", what, shown(text)));
  return out;
}

// Checks the quantity rules and returns its digits.
Result<std::string_view> quantity_digits(std::string_view text, std::size_t max_digits) {
  // The returned view points into `text`, which has to outlive it.
  auto digits = strip_prefix(text, "quantity");
  if (!digits) return std::unexpected(digits.error());
  if (digits->empty()) return fail(fmt::format("invalid quantity {}: no digits", shown(text)));
  // A single digit is exempt, so "0x0" passes while "0x00" and "0x01" are refused.
  if (digits->size() > 1 && (*digits)[0] == '0')
    return fail(fmt::format("invalid quantity {}: leading zero digits", shown(text)));
  // This bound lets the callers shift digits in without losing high bits: 16 digits are 64 bits,
  // 64 digits are 256.
  if (digits->size() > max_digits)
    return fail(fmt::format("invalid quantity {}: more than {} bits", shown(text), 4 * max_digits));
  for (char c : *digits)
    if (hex_nibble(c) > 15) return fail(fmt::format("invalid quantity {}: not hex", shown(text)));
  return digits;
}

// ---- JSON helpers ------------------------------------------------------------------------------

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
  return field_errors::invalid_type(type_name(e), expected);
}

Result<std::string_view> text_of(dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::unexpected(wrong_type(e, "string"));
  return s;
}

// Reads one member into `out` with `read`, refusing a second occurrence.
template <class T, class F>
Result<void> read_member(std::string_view key, dom::element v, std::optional<T>& out, F read) {
  // `out` doubles as the record that the key was seen, which works because a successful read
  // always fills it and a failed one ends the whole object.
  if (out) return std::unexpected(field_errors::duplicate(key));
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

// An optional member: null reads as absent; still only once.
template <class T, class F>
Result<void> read_optional(std::string_view key, dom::element v, bool& seen, std::optional<T>& out,
                           F read) {
  // A separate flag is needed because null leaves `out` empty: "to": null followed by a second
  // "to" would otherwise go unnoticed.
  if (seen) return std::unexpected(field_errors::duplicate(key));
  seen = true;
  if (v.is_null()) return {};
  auto r = read(v);
  if (!r) return std::unexpected(in_field(key, r.error()));
  out.emplace(std::move(*r));
  return {};
}

Result<void> missing(std::string_view key) { return std::unexpected(field_errors::missing(key)); }

template <class F>
auto text_reader(F parse) {
  // The return type is spelled out because the two returns differ: one is a std::unexpected, the
  // other the parser's own Result, and deduction would reject that.
  return [parse](dom::element e) -> decltype(parse(std::string_view{})) {
    auto s = text_of(e);
    if (!s) return std::unexpected(s.error());
    return parse(*s);
  };
}

const auto read_h256 = text_reader(parse_h256);
const auto read_address = text_reader(parse_address);
const auto read_u64 = text_reader(parse_u64_quantity);
const auto read_u256 = text_reader(parse_u256_quantity);

Result<Transaction> read_transaction(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "transaction object"));
  std::optional<H256> hash;
  std::optional<U256> value;
  std::optional<Address> to;
  bool seen_to = false;
  for (auto field : obj) {
    std::string_view k = field.key;
    // A fresh `r` holds success, so members with other keys are skipped without an error, even
    // when repeated.
    Result<void> r;
    if (k == "hash") {
      r = read_member(k, field.value, hash, read_h256);
    } else if (k == "value") {
      r = read_member(k, field.value, value, read_u256);
    } else if (k == "to") {
      r = read_optional(k, field.value, seen_to, to, read_address);
    }
    if (!r) return std::unexpected(r.error());
  }
  // Absence can be judged only after the loop, since members may come in any order. missing()
  // gives a Result<void>, so its error is taken out and wrapped again for this return type.
  if (!hash) return std::unexpected(missing("hash").error());
  if (!value) return std::unexpected(missing("value").error());
  return Transaction{*hash, to, *value};
}

Result<Block> read_block(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return std::unexpected(wrong_type(e, "block"));
  std::optional<std::vector<Transaction>> txs;
  std::optional<std::uint64_t> number;
  // `number` may be null or absent, and the block then carries no number; `transactions` is
  // required, though an empty array satisfies it.
  bool seen_number = false;
  for (auto field : obj) {
    std::string_view k = field.key;
    Result<void> r;
    if (k == "transactions") {
      r = read_member(k, field.value, txs, [](dom::element v) -> Result<std::vector<Transaction>> {
        dom::array arr;
        if (v.get_array().get(arr) != simdjson::SUCCESS)
          return std::unexpected(wrong_type(v, "array of transactions"));
        std::vector<Transaction> out;
        out.reserve(arr.size());
        std::size_t i = 0;
        for (auto t : arr) {
          auto tx = read_transaction(t);
          // The index counts from 0, so a bad third element is reported as "transaction 2", inside
          // the context of the `transactions` field. One bad transaction fails the whole block.
          if (!tx) return fail(fmt::format("transaction {}: {}", i, tx.error().describe()));
          out.push_back(std::move(*tx));
          ++i;
        }
        return out;
      });
    } else if (k == "number") {
      r = read_optional(k, field.value, seen_number, number, read_u64);
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!txs) return std::unexpected(missing("transactions").error());
  return Block{number, std::move(*txs)};
}

// One parser per thread: its buffers are reused across replies.
dom::parser& thread_parser() {
  // Each parse overwrites the previous document, so elements and string views from an earlier
  // parse on this thread must not be used afterwards.
  thread_local dom::parser parser;
  return parser;
}

Result<dom::element> parse_json(std::string_view body) {
  dom::element doc;
  // The `true` lets simdjson copy the body into a padded buffer of its own; a string_view promises
  // no readable bytes past its end.
  auto err = thread_parser().parse(body.data(), body.size(), true).get(doc);
  if (err != simdjson::SUCCESS)
    return fail(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  return doc;
}

Result<RpcError> read_rpc_error(dom::element e) {
  dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(e, "error object"));
  RpcError out;
  std::int64_t code = 0;
  if (obj["code"].get_int64().get(code) != simdjson::SUCCESS)
    return fail("error object without integer `code`");
  std::string_view message;
  if (obj["message"].get_string().get(message) != simdjson::SUCCESS)
    return fail("error object without text `message`");
  return RpcError{code, std::string(message)};
}

// The `result` of a JSON-RPC reply, or the reply's error.
Result<dom::element> rpc_result(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return std::unexpected(doc.error());
  dom::object obj;
  if (doc->get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(*doc, "JSON-RPC reply object"));
  dom::element err_el;
  // An `error` that is null counts as no error, and a real one wins over any `result` beside it.
  if (obj["error"].get(err_el) == simdjson::SUCCESS && !err_el.is_null()) {
    auto e = read_rpc_error(err_el);
    // A malformed error object still fails the reply instead of falling through to `result`.
    if (!e) return fail("invalid JSON-RPC error reply", e.error());
    return fail(fmt::format("JSON-RPC error {}: {}", e->code, debug::excerpt(e->message)));
  }
  dom::element result;
  // Only an absent `result` fails here. A null one is passed on, and each caller decides what it
  // means.
  if (obj["result"].get(result) != simdjson::SUCCESS)
    return fail("invalid JSON-RPC reply: missing field `result`");
  return result;
}

}  // namespace

std::string to_quantity(std::uint64_t n) {
  // The loop below writes no digit for zero and would leave a bare "0x".
  if (n == 0) return "0x0";
  // Sixteen nibbles are the most a 64-bit value has.
  char buf[16];
  int len = 0;
  while (n) {
    // Digits come out lowest first and are appended in reverse: 26 stores 'a' then '1' and gives
    // "0x1a".
    buf[len++] = kHexDigits[n & 0xf];
    n >>= 4;
  }
  std::string out = "0x";
  out.reserve(2 + len);
  while (len) out += buf[--len];
  return out;
}

std::string to_hex_bytes(const std::uint8_t* data, std::size_t size) {
  // Filling with '0' already supplies the first prefix character, so only the 'x' is set. Size 0
  // gives "0x".
  std::string out(2 + 2 * size, '0');
  out[1] = 'x';
  for (std::size_t i = 0; i < size; ++i) {
    out[2 + 2 * i] = kHexDigits[data[i] >> 4];
    out[3 + 2 * i] = kHexDigits[data[i] & 0xf];
  }
  return out;
}

Result<std::uint64_t> parse_u64_quantity(std::string_view text) {
  auto digits = quantity_digits(text, 16);
  if (!digits) return std::unexpected(digits.error());
  std::uint64_t v = 0;
  for (char c : *digits) v = v << 4 | hex_nibble(c);
  return v;
}

Result<U256> parse_u256_quantity(std::string_view text) {
  auto digits = quantity_digits(text, 64);
  if (!digits) return std::unexpected(digits.error());
  // Four 64-bit limbs, most significant first, then one shift-or per limb.
  std::uint64_t limbs[4] = {};
  std::size_t n = digits->size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t from_end = n - 1 - i;  // digit position from the least significant
    // With 17 digits, the first has from_end 16 and lands in limbs[2] with shift 0, while the
    // other 16 fill limbs[3]. So "0x1" followed by 16 zeros becomes 2^64.
    limbs[3 - from_end / 16] |= std::uint64_t{hex_nibble((*digits)[i])} << (4 * (from_end % 16));
  }
  U256 v = limbs[0];
  for (int i = 1; i < 4; ++i) v = (v << 64) | limbs[i];
  return v;
}

Result<H256> parse_h256(std::string_view text) { return parse_fixed<32>(text, "hash"); }
Result<Address> parse_address(std::string_view text) { return parse_fixed<20>(text, "address"); }

Result<Bytes> parse_bytes(std::string_view text) {
  auto digits = strip_prefix(text, "bytes");
  if (!digits) return std::unexpected(digits.error());
  // An odd count is refused before the halving below, which would round it down. A bare "0x" is
  // valid and gives an empty vector.
  if (digits->size() % 2)
    return fail(fmt::format("invalid bytes {}: odd number of hex digits", shown(text)));
  Bytes out(digits->size() / 2);
  if (!decode_hex(*digits, out.data(), out.size()))
    return fail(fmt::format("invalid bytes {}: not hex", shown(text)));
  return out;
}

Result<std::optional<Block>> parse_get_block_response(std::string_view body) {
  auto result = rpc_result(body);
  if (!result) return std::unexpected(result.error());
  // A null `result` is a successful reply without a block, kept apart from a failure by the empty
  // optional.
  if (result->is_null()) return std::optional<Block>{};
  auto block = read_block(*result);
  if (!block) return fail("invalid block", block.error());
  return std::optional<Block>(std::move(*block));
}

Result<std::uint64_t> parse_block_number_response(std::string_view body) {
  auto result = rpc_result(body);
  if (!result) return std::unexpected(result.error());
  // A null `result` is an error here, because read_u64 accepts only a string.
  auto n = read_u64(*result);
  if (!n) return fail("invalid block number", n.error());
  return *n;
}

Result<Header> parse_header(std::string_view json) {
  auto doc = parse_json(json);
  if (!doc) return std::unexpected(doc.error());
  dom::object obj;
  if (doc->get_object().get(obj) != simdjson::SUCCESS)
    return std::unexpected(wrong_type(*doc, "block header"));
  Header h;
  bool seen = false;
  // Walking all members rather than looking the key up is what lets a second `number` be refused.
  // If it is absent or null, the header is returned without a number.
  for (auto field : obj) {
    if (field.key != "number") continue;
    auto r = read_optional("number", field.value, seen, h.number, read_u64);
    if (!r) return std::unexpected(r.error());
  }
  return h;
}

}  // namespace tidemark::eth
