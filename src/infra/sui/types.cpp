/*
 * Converts the node's texts to fixed-size values and back. Addresses are read from hex, digests
 * from base58, amounts from decimal digits, and type tags by a small recursive parser that shares
 * the hex reader with plain addresses. The low-level readers return false on bad input, and the
 * public functions turn that into an error that quotes the text, shortened if long. A parsed type
 * tag is a tree, which the canonical writer walks to give one spelling for equal types.
 */
#include "infra/sui/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "infra/codec/codec.hpp"

namespace tidemark::sui {

namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

struct Base58Table {
  std::int8_t v[256];
  constexpr Base58Table() : v() {
    // -1 marks a byte outside the alphabet; the decoder relies on it to refuse such text.
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < kBase58.size(); ++i)
      v[static_cast<unsigned char>(kBase58[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr Base58Table kBase58Index;

// Base58 of exactly 32 bytes. Digits are taken five at a time (58^5 < 2^32) into eight 32-bit
// limbs: every page carries a digest per transaction.
bool decode_base58_32(std::string_view text, std::array<std::uint8_t, 32>& out) {
  // 32 bytes need at most 44 base58 digits. Some texts of 44 digits still exceed 256 bits, which
  // the carry check below catches.
  if (text.empty() || text.size() > 44) return false;
  std::uint32_t limbs[8] = {};  // least significant first
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t group = 0, scale = 1;
    for (const std::size_t end = std::min(text.size(), i + 5); i < end; ++i) {
      const int d = kBase58Index.v[static_cast<unsigned char>(text[i])];
      if (d < 0) return false;
      group = group * 58 + static_cast<std::uint32_t>(d);
      scale *= 58;
    }
    // Computes value = value * scale + group over the limbs. scale is 58 to the number of digits
    // in the group, so a last group of 4 multiplies by 58^4. The product and carry fit 64 bits
    // because scale stays below 2^32.
    std::uint64_t carry = group;
    for (auto& limb : limbs) {
      const std::uint64_t t = std::uint64_t{limb} * scale + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // A carry out of the top limb means the number does not fit 32 bytes.
    if (carry) return false;
  }
  for (int j = 0; j < 8; ++j) {
    // Bytes are written most significant first, so limb 7 fills bytes 0 to 3.
    const std::uint32_t limb = limbs[7 - j];
    out[4 * j] = static_cast<std::uint8_t>(limb >> 24);
    out[4 * j + 1] = static_cast<std::uint8_t>(limb >> 16);
    out[4 * j + 2] = static_cast<std::uint8_t>(limb >> 8);
    out[4 * j + 3] = static_cast<std::uint8_t>(limb);
  }
  // Each leading '1' stands for one leading zero byte, and only those make zero bytes there.
  std::size_t ones = 0, zeros = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  while (zeros < out.size() && out[zeros] == 0) ++zeros;
  // The text "2" has the value 1, which leaves 31 zero bytes but has no leading '1', so it is
  // refused; with 31 '1's in front it passes.
  return ones == zeros;
}

// Keeps error messages short: a text of 100 bytes is cut to its first 80, followed by its full
// length.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 80;
  if (text.size() <= kMax) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\" ({} characters)", text.substr(0, kMax), text.size());
}

// 1 to 64 hex digits into the low end of the address.
bool read_hex_address(std::string_view digits, SuiAddress& out) {
  if (digits.empty() || digits.size() > 64) return false;
  char padded[64];
  const char* p = digits.data();
  // Shorter input is padded with '0' on the left: "2" becomes 63 zeros and a 2, so the last byte
  // is 0x02. Full-length input is read in place.
  if (digits.size() < 64) {
    std::memset(padded, '0', 64 - digits.size());
    std::memcpy(padded + 64 - digits.size(), digits.data(), digits.size());
    p = padded;
  }
  // Collects the nibbles of all digits, so one test at the end finds a bad one by its high bits.
  // On failure the address is partly written, and callers must drop it.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = codec::hex_nibble(p[2 * i]);
    const std::uint8_t lo = codec::hex_nibble(p[2 * i + 1]);
    bad |= hi | lo;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0xf));
  }
  return (bad & 0xf0) == 0;
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The outermost type has depth 0. The limit bounds the parser's recursion, and so that of the
// canonical writer on parsed tags.
constexpr int kMaxDepth = 64;

struct Primitive {
  std::string_view word;
  TypeTag::Kind kind;
};
// Read in both directions: word to kind by the parser, kind to word by the canonical writer.
// Vector and Struct have their own syntax and are handled apart.
constexpr Primitive kPrimitives[] = {
    {"bool", TypeTag::Kind::Bool},     {"u8", TypeTag::Kind::U8},
    {"u16", TypeTag::Kind::U16},       {"u32", TypeTag::Kind::U32},
    {"u64", TypeTag::Kind::U64},       {"u128", TypeTag::Kind::U128},
    {"u256", TypeTag::Kind::U256},     {"address", TypeTag::Kind::Address},
    {"signer", TypeTag::Kind::Signer},
};

// Recursive descent over a borrowed text, with pos_ as the one moving state. It stays within the
// text's length, which the substr calls need in order not to throw.
class TypeTagParser {
 public:
  explicit TypeTagParser(std::string_view text) : s_(text) {}

  Result<TypeTag> parse() {
    auto tag = type(0);
    if (!tag) return tag;
    skip_blanks();
    if (pos_ != s_.size()) return error("unexpected text after the type");
    return tag;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  // Reports the current pos_, so a caller that wants to point at the start of a word must move
  // back first.
  std::unexpected<Error> error(std::string_view what) const {
    return fail(fmt::format("invalid type tag {}: {} at {}", shown(s_), what, pos_));
  }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  // Blanks are skipped even when the token does not match. One token is taken at a time, so the
  // ">>" that ends vector<vector<u8>> closes two levels.
  bool eat(std::string_view token) {
    skip_blanks();
    if (s_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  std::string_view ident() {
    skip_blanks();
    std::size_t start = pos_;
    if (pos_ < s_.size() && is_ident_start(s_[pos_])) {
      ++pos_;
      while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
    }
    auto word = s_.substr(start, pos_ - start);
    // A lone "_" is no name, though "_a" is. The position goes back so that the error points at
    // it.
    if (word == "_") {
      pos_ = start;
      return {};
    }
    return word;
  }

  Result<TypeTag> type(int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    skip_blanks();
    // Tested before ident(), which would return nothing for text that starts with a digit.
    if (s_.substr(pos_, 2) == "0x") return struct_tag(depth);
    std::size_t start = pos_;
    auto word = ident();
    if (word.empty()) return error("expected a type");
    if (word == "vector") {
      if (!eat("<")) return error("expected '<'");
      auto element = type(depth + 1);
      if (!element) return element;
      if (!eat(">")) return error("expected '>'");
      TypeTag tag;
      tag.kind = TypeTag::Kind::Vector;
      // A vector has exactly one element type; append_canonical() reads it with front() and relies
      // on that.
      tag.args.push_back(std::move(*element));
      return tag;
    }
    for (const auto& p : kPrimitives) {
      if (word == p.word) {
        TypeTag tag;
        tag.kind = p.kind;
        return tag;
      }
    }
    pos_ = start;
    return error("unknown type");
  }

  Result<TypeTag> struct_tag(int depth) {
    TypeTag tag;
    tag.kind = TypeTag::Kind::Struct;
    pos_ += 2;
    std::size_t start = pos_;
    while (pos_ < s_.size() && codec::hex_nibble(s_[pos_]) != 0xff) ++pos_;
    // For "0x2::sui::SUI" the digits are "2", as ':' ends the run. An empty run or more than 64
    // digits fails here.
    if (!read_hex_address(s_.substr(start, pos_ - start), tag.address))
      return error("expected an address of 1 to 64 hex digits");
    if (!eat("::")) return error("expected '::'");
    tag.module = std::string(ident());
    if (tag.module.empty()) return error("expected a module name");
    if (!eat("::")) return error("expected '::'");
    tag.name = std::string(ident());
    if (tag.name.empty()) return error("expected a type name");
    // The argument list is optional, but once opened it needs a type after '<' and after each ',',
    // so "<>" and a trailing comma are refused.
    if (eat("<")) {
      do {
        auto arg = type(depth + 1);
        if (!arg) return arg;
        tag.args.push_back(std::move(*arg));
      } while (eat(","));
      if (!eat(">")) return error("expected '>' or ','");
    }
    return tag;
  }
};

void append_canonical(const TypeTag& tag, std::string& out) {
  switch (tag.kind) {
    case TypeTag::Kind::Vector:
      out += "vector<";
      append_canonical(tag.args.front(), out);
      out += '>';
      return;
    case TypeTag::Kind::Struct: {
      out.append(address_text(tag.address).view());
      out += "::";
      out += tag.module;
      out += "::";
      out += tag.name;
      if (tag.args.empty()) return;
      out += '<';
      for (std::size_t i = 0; i < tag.args.size(); ++i) {
        if (i) out += ',';
        append_canonical(tag.args[i], out);
      }
      out += '>';
      return;
    }
    default:
      for (const auto& p : kPrimitives) {
        if (p.kind == tag.kind) {
          out += p.word;
          return;
        }
      }
  }
}

std::string_view kind_name(Owner::Kind kind) {
  switch (kind) {
    case Owner::Kind::AddressOwner:
      return "AddressOwner";
    case Owner::Kind::ObjectOwner:
      return "ObjectOwner";
    case Owner::Kind::Shared:
      return "Shared";
    case Owner::Kind::Immutable:
      return "Immutable";
    case Owner::Kind::ConsensusAddressOwner:
      return "ConsensusAddressOwner";
    case Owner::Kind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// Fills the whole buffer, 2 + 64 characters, without a terminating zero; read it through view() or
// str().
AddressText address_text(const SuiAddress& address) {
  AddressText out;
  out.text[0] = '0';
  out.text[1] = 'x';
  for (std::size_t i = 0; i < 32; ++i) {
    out.text[2 + 2 * i] = codec::kHexDigits[address.bytes[i] >> 4];
    out.text[3 + 2 * i] = codec::kHexDigits[address.bytes[i] & 0xf];
  }
  return out;
}

Result<SuiAddress> parse_address(std::string_view text) {
  SuiAddress out;
  if (!text.starts_with("0x") || !read_hex_address(text.substr(2), out))
    return fail(
        fmt::format("invalid Sui address {}: expected 0x and 1 to 64 hex digits", shown(text)));
  return out;
}

Result<TransactionDigest> parse_digest(std::string_view text) {
  TransactionDigest out;
  if (!decode_base58_32(text, out.bytes))
    return fail(
        fmt::format("invalid transaction digest {}: expected base58 of 32 bytes", shown(text)));
  return out;
}

std::string digest_text(const TransactionDigest& digest) {
  return codec::base58_encode(digest.bytes);
}

Result<SuiAddress> Owner::get_owner_address() const {
  switch (kind) {
    case Kind::AddressOwner:
    case Kind::ObjectOwner:
    case Kind::ConsensusAddressOwner:
      return address;
    default:
      return fail(fmt::format("Unexpected owner type: {} owners have no address", kind_name(kind)));
  }
}

std::string TypeTag::to_canonical_string() const {
  std::string out;
  out.reserve(96);
  append_canonical(*this, out);
  return out;
}

Result<TypeTag> parse_type_tag(std::string_view text) { return TypeTagParser(text).parse(); }

Result<Int128> parse_i128(std::string_view text) {
  const auto bad = [&] {
    return fail(
        fmt::format("invalid i128 {}: expected a signed 128-bit decimal number", shown(text)));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad();
  using U128 = unsigned __int128;
  // The magnitude may reach 2^127 for a negative number but 2^127 - 1 for a positive one.
  const U128 limit = (U128{1} << 127) - (negative ? 0 : 1);
  U128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v stays within the limit. With a limit of 127 and v = 12, the
    // digit 7 passes since (127 - 7) / 10 is 12, and 8 fails since 119 / 10 is 11.
    if (v > (limit - d) / 10) return bad();
    v = v * 10 + d;
  }
  // Negated as unsigned because 2^127 has no positive Int128; the wrapped result converts to the
  // lowest value.
  if (negative) return static_cast<Int128>(U128{0} - v);
  return static_cast<Int128>(v);
}

}  // namespace tidemark::sui
