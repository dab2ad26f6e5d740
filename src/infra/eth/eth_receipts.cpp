// The `eth_getBlockReceipts` reply, read in one pass of simdjson On-Demand straight into the flat
// records: no DOM, no copies of the hex texts. The hex is checked 16 digits at a time; a text
// the fast check refuses is read again by the strict scalar readers, which then either accept
// it (a text with JSON escapes) or give their usual error.

#include <immintrin.h>
#include <simdjson.h>

#include <cstring>

#include <fmt/format.h>

#include "infra/codec/codec.hpp"
#include "infra/eth/eth_types.hpp"
#include "infra/json/field_errors.hpp"

namespace tidemark::eth {

namespace od = simdjson::ondemand;

namespace {

// ---- hex, 16 digits at a time (SSE2 is part of x86-64) ------------------------------------------

// Lane mask of the hex digits among 16 characters, and their values in `nibbles`.
inline int hex_lanes(__m128i c, __m128i& nibbles) {
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  const __m128i dv = _mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0')));
  const __m128i lv = _mm_and_si128(letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10)));
  nibbles = _mm_or_si128(dv, lv);
  return _mm_movemask_epi8(_mm_or_si128(digit, letter));
}

// The same with AVX2, 64 digits a step, for the machines that have it.
__attribute__((target("avx2"))) inline std::uint32_t hex_lanes_avx2(__m256i c, __m256i& nib) {
  const __m256i lower = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
  const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8('0' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), c));
  const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, _mm256_set1_epi8('a' - 1)),
                                          _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), lower));
  nib = _mm256_or_si256(
      _mm256_and_si256(digit, _mm256_sub_epi8(c, _mm256_set1_epi8('0'))),
      _mm256_and_si256(letter, _mm256_sub_epi8(lower, _mm256_set1_epi8('a' - 10))));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
}

__attribute__((target("avx2"))) std::size_t hex_decode_avx2(const char* p, std::size_t n,
                                                            std::uint8_t* out, bool& ok) {
  const auto lanes = hex_lanes_avx2;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a, b;
    const auto ma = lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i)), a);
    const auto mb = lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i + 32)), b);
    if ((ma & mb) != 0xffffffffu) {
      ok = false;
      return i;
    }
    if (out) {
      // Each 16-bit lane: high digit * 16 + low digit.
      const __m256i w = _mm256_set1_epi16(0x0110);
      const __m256i packed = _mm256_packus_epi16(_mm256_maddubs_epi16(a, w), _mm256_maddubs_epi16(b, w));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_permute4x64_epi64(packed, 0xd8));
    }
  }
  ok = true;
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Decodes 2*n digits into n bytes (out may be null: check only); false on a non-digit.
// 16 bytes from 32 digits at p into out (null: check only).
inline bool hex_block16(const char* p, std::uint8_t* out) {
  __m128i a, b;
  const int ma = hex_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), a);
  const int mb = hex_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), b);
  if ((ma & mb) != 0xffff) return false;
  if (out) {
    // A 16-bit lane holds the high digit in its low byte.
    const __m128i mask = _mm_set1_epi16(0x00ff);
    const __m128i wa = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(a, mask), 4), _mm_srli_epi16(a, 8));
    const __m128i wb = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b, mask), 4), _mm_srli_epi16(b, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(wa, wb));
  }
  return true;
}

bool hex_decode(const char* p, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  if (kHasAvx2 && n >= 32) {
    bool ok = true;
    i = hex_decode_avx2(p, n, out, ok);
    if (!ok) return false;
  }
  for (; i + 16 <= n; i += 16)
    if (!hex_block16(p + 2 * i, out ? out + i : nullptr)) return false;
  // A tail of a text of 16 bytes or more: the last 16 again, overlapping (an address's last 4).
  if (i < n && n >= 16) return hex_block16(p + 2 * (n - 16), out ? out + n - 16 : nullptr);
  for (; i < n; ++i) {
    const std::uint8_t hi = codec::hex_nibble(p[2 * i]), lo = codec::hex_nibble(p[2 * i + 1]);
    if ((hi | lo) & 0xf0) return false;
    if (out) out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// ---- values ----------------------------------------------------------------------------------

std::string_view token_type(std::string_view token) {
  if (token.empty()) return "value";
  switch (token[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

using field_errors::in_field;

Error wrong_type(std::string_view token, std::string_view expected) {
  return field_errors::invalid_type(token_type(token), expected);
}

Error json_error(simdjson::error_code e) {
  return field_errors::invalid_json(simdjson::error_message(e));
}

// The value's own text, without the blanks after it.
Result<std::string_view> token_of(od::value& v) {
  std::string_view t = v.raw_json_token();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
    t.remove_suffix(1);
  return t;
}

bool is_null(std::string_view token) { return token == "null"; }

// The raw characters of a string token (escapes not undone), or a type error.
Result<std::string_view> raw_text(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"')
    return std::unexpected(wrong_type(token, "string"));
  return token.substr(1, token.size() - 2);
}

// Whether `raw` is "0x" and exactly 2*n hex digits, decoded into out (null: check only).
inline bool fast_fixed(std::string_view raw, std::size_t n, std::uint8_t* out) {
  return raw.size() == 2 + 2 * n && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X') &&
         hex_decode(raw.data() + 2, n, out);
}

// The slow path of a text the fast check refused: unescaped and read by the strict reader.
template <class T, class F>
Result<T> strict(od::value& v, F parse) {
  std::string_view text;
  if (auto e = v.get_string().get(text)) return std::unexpected(json_error(e));
  return parse(text);
}

template <std::size_t N, class F>
Result<void> read_fixed(od::value& v, std::uint8_t* out, F parse) {
  auto token = token_of(v);
  if (!token) return std::unexpected(token.error());
  auto raw = raw_text(*token);
  if (!raw) return std::unexpected(raw.error());
  if (fast_fixed(*raw, N, out)) return {};
  auto r = strict<std::array<std::uint8_t, N>>(v, parse);
  if (!r) return std::unexpected(r.error());
  if (out) std::memcpy(out, r->data(), N);
  return {};
}

Result<void> read_h256(od::value& v, std::uint8_t* out) {
  return read_fixed<32>(v, out, parse_h256);
}
Result<void> read_address(od::value& v, std::uint8_t* out) {
  return read_fixed<20>(v, out, parse_address);
}

template <class T, class F>
Result<T> read_quantity(od::value& v, F parse) {
  auto token = token_of(v);
  if (!token) return std::unexpected(token.error());
  auto raw = raw_text(*token);
  if (!raw) return std::unexpected(raw.error());
  auto r = parse(*raw);
  if (r || raw->find('\\') == std::string_view::npos) return r;
  return strict<T>(v, parse);
}

Result<std::uint64_t> read_u64(od::value& v) {
  return read_quantity<std::uint64_t>(v, parse_u64_quantity);
}
// Whether a quantity of at most 64 digits is well formed; the value is not needed.
inline bool fast_quantity(std::string_view raw) {
  if (raw.size() < 3 || raw.size() > 66 || raw[0] != '0' || (raw[1] != 'x' && raw[1] != 'X'))
    return false;
  if (raw[2] == '0' && raw.size() > 3) return false;
  for (std::size_t i = 2; i < raw.size(); ++i)
    if (codec::hex_nibble(raw[i]) > 15) return false;
  return true;
}

Result<void> check_u256(od::value& v) {
  auto token = token_of(v);
  if (!token) return std::unexpected(token.error());
  auto raw = raw_text(*token);
  if (raw && fast_quantity(*raw)) return {};
  auto r = read_quantity<U256>(v, parse_u256_quantity);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A byte string into the arena.
Result<void> read_bytes(od::value& v, std::vector<std::uint8_t>& arena, ByteView& out) {
  auto token = token_of(v);
  if (!token) return std::unexpected(token.error());
  auto raw = raw_text(*token);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() >= 2 && (*raw)[0] == '0' && ((*raw)[1] == 'x' || (*raw)[1] == 'X') &&
      raw->size() % 2 == 0) {
    const std::size_t n = (raw->size() - 2) / 2;
    const std::size_t at = arena.size();
    // The arena was reserved for the whole reply: no reallocation moves earlier views.
    arena.resize(at + n);
    if (hex_decode(raw->data() + 2, n, arena.data() + at)) {
      out = ByteView(arena.data() + at, n);
      return {};
    }
    arena.resize(at);
  }
  auto r = strict<Bytes>(v, parse_bytes);
  if (!r) return std::unexpected(r.error());
  const std::size_t at = arena.size();
  if (arena.capacity() - at < r->size()) return fail("invalid bytes: longer than the reply");
  arena.insert(arena.end(), r->begin(), r->end());
  out = ByteView(arena.data() + at, r->size());
  return {};
}

// A member key; keys with escapes are undone (rare, so that path may be slow).
Result<std::string_view> key_of(od::field& f) {
  const char* k = f.key().raw();
  // Keys are short and the reply is padded: the closing quote and any backslash before it are
  // found in one 16-byte load.
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
  const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))));
  const unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
  if (quotes != 0) {
    const unsigned n = static_cast<unsigned>(__builtin_ctz(quotes));
    if ((slashes & ((1u << n) - 1)) == 0) return std::string_view(k, n);
  } else {
    std::size_t n = 0;
    bool escaped = false;
    while (k[n] != '"') escaped |= k[n++] == '\\';
    if (!escaped) return std::string_view(k, n);
  }
  std::string_view u;
  if (auto e = f.unescaped_key().get(u)) return std::unexpected(json_error(e));
  return u;
}

Result<void> duplicate(std::string_view key) {
  return std::unexpected(field_errors::duplicate(key));
}
Result<void> missing(std::string_view key) { return std::unexpected(field_errors::missing(key)); }

// Iterates an object's members; `member(key, value)` returns Result<void>.
template <class F>
Result<void> for_each_member(od::value& v, std::string_view what, F member) {
  od::object obj;
  if (v.get_object().get(obj)) {
    auto token = token_of(v);
    return std::unexpected(wrong_type(token ? *token : std::string_view{}, what));
  }
  for (auto field_result : obj) {
    // Taken in place: moving the field out costs a store-forwarding stall per member.
    if (auto e = field_result.error()) return std::unexpected(json_error(e));
    od::field& field = field_result.value_unsafe();
    auto key = key_of(field);
    if (!key) return std::unexpected(key.error());
    auto r = member(*key, field.value());
    if (!r) return r;
  }
  return {};
}

template <class F>
Result<void> for_each_element(od::value& v, std::string_view what, F element) {
  od::array arr;
  if (v.get_array().get(arr)) {
    auto token = token_of(v);
    return std::unexpected(wrong_type(token ? *token : std::string_view{}, what));
  }
  std::size_t i = 0;
  for (auto item_result : arr) {
    if (auto e = item_result.error()) return std::unexpected(json_error(e));
    od::value& item = item_result.value_unsafe();
    auto r = element(i++, item);
    if (!r) return r;
  }
  return {};
}

struct Reader {
  BlockReceipts& out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> log_ranges;  // first log, count

  Result<void> log(od::value& v) {
    Log& log = out.logs.emplace_back();
    bool address = false, topics = false, data = false;
    auto r = for_each_member(v, "log", [&](std::string_view k, od::value& val) -> Result<void> {
      Result<void> m;
      if (k == "address") {
        if (address) return duplicate(k);
        address = true;
        m = read_address(val, log.address.data());
      } else if (k == "topics") {
        if (topics) return duplicate(k);
        topics = true;
        m = for_each_element(val, "array of topics",
                             [&](std::size_t, od::value& t) -> Result<void> {
                               if (log.topics.size() == Topics::kMax)
                                 return fail("more than four topics");
                               H256 word;
                               auto w = read_h256(t, word.data());
                               if (w) log.topics.push_back(word);
                               return w;
                             });
      } else if (k == "data") {
        if (data) return duplicate(k);
        data = true;
        m = read_bytes(val, out.bytes, log.data);
      } else {
        return {};
      }
      if (!m) return std::unexpected(in_field(k, m.error()));
      return m;
    });
    // A refused log fails the whole reply, so nothing needs taking back.
    if (!r) return r;
    if (!address) return missing("address");
    if (!topics) return missing("topics");
    if (!data) return missing("data");
    return {};
  }

  Result<void> receipt(od::value& v) {
    Receipt rc;
    const auto first_log = static_cast<std::uint32_t>(out.logs.size());
    // Required: transactionHash, transactionIndex, cumulativeGasUsed, logsBloom, logs; optional
    // (null allowed) and only checked: blockHash, from, to, gasUsed, contractAddress, status,
    // root, type, effectiveGasPrice; blockNumber optional and read.
    enum : unsigned {
      kHash = 1u << 0, kIndex = 1u << 1, kCumulative = 1u << 2, kBloom = 1u << 3,
      kLogs = 1u << 4, kNumber = 1u << 5, kBlockHash = 1u << 6, kFrom = 1u << 7, kTo = 1u << 8,
      kGasUsed = 1u << 9, kContract = 1u << 10, kStatus = 1u << 11, kRoot = 1u << 12,
      kType = 1u << 13, kGasPrice = 1u << 14,
      kRequired = kHash | kIndex | kCumulative | kBloom | kLogs,
    };
    // The member's bit, or 0 for a member nothing reads: one length switch and one compare.
    const auto member_bit = [](std::string_view k) -> unsigned {
      const auto is = [&](std::string_view name, unsigned bit) { return k == name ? bit : 0u; };
      switch (k.size()) {
        case 2: return is("to", kTo);
        case 4:
          switch (k[0]) {
            case 'f': return is("from", kFrom);
            case 'l': return is("logs", kLogs);
            case 'r': return is("root", kRoot);
            case 't': return is("type", kType);
          }
          return 0;
        case 6: return is("status", kStatus);
        case 7: return is("gasUsed", kGasUsed);
        case 9: return k[0] == 'b' ? is("blockHash", kBlockHash) : is("logsBloom", kBloom);
        case 11: return is("blockNumber", kNumber);
        case 15:
          return k[0] == 'c' ? is("contractAddress", kContract) : is("transactionHash", kHash);
        case 16: return is("transactionIndex", kIndex);
        case 17:
          return k[0] == 'c' ? is("cumulativeGasUsed", kCumulative)
                             : is("effectiveGasPrice", kGasPrice);
      }
      return 0;
    };
    unsigned seen = 0;
    auto r = for_each_member(v, "transaction receipt",
                             [&](std::string_view k, od::value& val) -> Result<void> {
      const unsigned bit = member_bit(k);
      if (!bit) return {};
      const bool optional = (bit & kRequired) == 0;
      if (seen & bit) return duplicate(k);
      seen |= bit;
      if (optional) {
        auto token = token_of(val);
        if (!token) return std::unexpected(token.error());
        if (is_null(*token)) return {};
      }
      Result<void> m;
      switch (bit) {
        case kHash:
          m = read_h256(val, rc.transaction_hash.data());
          break;
        case kIndex: {
          auto n = read_u64(val);
          if (n) rc.transaction_index = *n;
          else m = std::unexpected(n.error());
          break;
        }
        case kNumber: {
          auto n = read_u64(val);
          if (n) rc.block_number = *n;
          else m = std::unexpected(n.error());
          break;
        }
        case kStatus:
        case kType: {
          auto n = read_u64(val);
          if (!n) m = std::unexpected(n.error());
          break;
        }
        case kCumulative:
        case kGasUsed:
        case kGasPrice:
          m = check_u256(val);
          break;
        case kBlockHash:
        case kRoot:
          m = read_h256(val, nullptr);
          break;
        case kFrom:
        case kTo:
        case kContract:
          m = read_address(val, nullptr);
          break;
        case kBloom:
          m = read_fixed<256>(val, nullptr, [](std::string_view t) -> Result<std::array<std::uint8_t, 256>> {
            auto digits = t.size() >= 2 ? t.substr(2) : t;
            if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                digits.size() == 512 && hex_decode(digits.data(), 256, nullptr))
              return std::array<std::uint8_t, 256>{};
            return fail(fmt::format("invalid bloom: expected 0x and 512 hex digits, got {} characters",
                                    t.size()));
          });
          break;
        case kLogs:
          m = for_each_element(val, "array of logs", [&](std::size_t i, od::value& l) -> Result<void> {
            auto x = log(l);
            if (!x) return fail(fmt::format("log {}: {}", i, x.error().describe()));
            return x;
          });
          break;
      }
      if (!m) return std::unexpected(in_field(k, m.error()));
      return m;
    });
    if (!r) return r;
    if (!(seen & kHash)) return missing("transactionHash");
    if (!(seen & kIndex)) return missing("transactionIndex");
    if (!(seen & kCumulative)) return missing("cumulativeGasUsed");
    if (!(seen & kLogs)) return missing("logs");
    if (!(seen & kBloom)) return missing("logsBloom");
    log_ranges.emplace_back(first_log, static_cast<std::uint32_t>(out.logs.size()) - first_log);
    out.receipts.push_back(rc);
    return {};
  }
};

// One parser per thread: its buffers are reused across replies.
od::parser& thread_parser() {
  thread_local od::parser parser;
  return parser;
}

Result<BlockReceipts> read_reply(simdjson::padded_string_view json) {
  BlockReceipts out;
  // No reply holds more data bytes than half its text.
  out.bytes.reserve(json.size() / 2 + 1);
  out.logs.reserve(json.size() / 512);
  Reader reader{out, {}};

  od::document doc;
  if (auto e = thread_parser().iterate(json).get(doc)) return std::unexpected(json_error(e));
  od::value root;
  if (auto e = doc.get_value().get(root)) return std::unexpected(json_error(e));
  bool id = false, jsonrpc = false, result = false;
  auto r = for_each_member(root, "struct BlockReceiptsRpcResponse",
                           [&](std::string_view k, od::value& v) -> Result<void> {
    if (k == "id") {
      if (id) return duplicate(k);
      id = true;
      std::uint64_t n = 0;
      if (v.get_uint64().get(n) || n > 0xffffffffULL) {
        auto token = token_of(v);
        return std::unexpected(in_field(k, wrong_type(token ? *token : "", "u32")));
      }
    } else if (k == "jsonrpc") {
      if (jsonrpc) return duplicate(k);
      jsonrpc = true;
      std::string_view s;
      if (v.get_string().get(s)) {
        auto token = token_of(v);
        return std::unexpected(in_field(k, wrong_type(token ? *token : "", "string")));
      }
    } else if (k == "result") {
      if (result) return duplicate(k);
      result = true;
      auto m = for_each_element(v, "array of receipts", [&](std::size_t i, od::value& x) -> Result<void> {
        auto rc = reader.receipt(x);
        if (!rc) return fail(fmt::format("receipt {}: {}", i, rc.error().describe()));
        return rc;
      });
      if (!m) return std::unexpected(in_field(k, m.error()));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // Past the reply's last token there is no location left.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return fail("invalid JSON: trailing content after the reply");
  if (!id) return std::unexpected(missing("id").error());
  if (!jsonrpc) return std::unexpected(missing("jsonrpc").error());
  if (!result) return std::unexpected(missing("result").error());
  for (std::size_t i = 0; i < out.receipts.size(); ++i) {
    const auto [first, count] = reader.log_ranges[i];
    out.receipts[i].logs = std::span<const Log>(out.logs.data() + first, count);
  }
  return out;
}

}  // namespace

Result<BlockReceipts> parse_block_receipts_response(std::string_view body) {
  thread_local std::string padded;
  padded.assign(body);
  return parse_block_receipts_response(padded);
}

Result<BlockReceipts> parse_block_receipts_response(std::string& body) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return read_reply(simdjson::padded_string_view(body.data(), body.size(), body.capacity()));
}

}  // namespace tidemark::eth
