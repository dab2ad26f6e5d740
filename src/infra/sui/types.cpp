#include "infra/sui/types.hpp"

#include <fmt/format.h>

#include "infra/codec.hpp"

namespace tidemark::sui {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 80;
  if (text.size() <= kMax) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\" ({} characters)", text.substr(0, kMax), text.size());
}

// 1 to 64 hex digits into the low end of the address.
bool read_hex_address(std::string_view digits, SuiAddress& out) {
  if (digits.empty() || digits.size() > 64) return false;
  out.bytes.fill(0);
  // Digit i from the end fills nibble i from the end.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    int v = hex_value(digits[digits.size() - 1 - i]);
    if (v < 0) return false;
    auto& b = out.bytes[31 - i / 2];
    b = static_cast<std::uint8_t>(b | (i % 2 ? v << 4 : v));
  }
  return true;
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr int kMaxDepth = 64;

struct Primitive {
  std::string_view word;
  TypeTag::Kind kind;
};
constexpr Primitive kPrimitives[] = {
    {"bool", TypeTag::Kind::Bool},     {"u8", TypeTag::Kind::U8},
    {"u16", TypeTag::Kind::U16},       {"u32", TypeTag::Kind::U32},
    {"u64", TypeTag::Kind::U64},       {"u128", TypeTag::Kind::U128},
    {"u256", TypeTag::Kind::U256},     {"address", TypeTag::Kind::Address},
    {"signer", TypeTag::Kind::Signer},
};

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

  std::unexpected<Error> error(std::string_view what) const {
    return fail(fmt::format("invalid type tag {}: {} at {}", shown(s_), what, pos_));
  }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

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
    if (word == "_") {
      pos_ = start;
      return {};
    }
    return word;
  }

  Result<TypeTag> type(int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    skip_blanks();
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
    while (pos_ < s_.size() && hex_value(s_[pos_]) >= 0) ++pos_;
    if (!read_hex_address(s_.substr(start, pos_ - start), tag.address))
      return error("expected an address of 1 to 64 hex digits");
    if (!eat("::")) return error("expected '::'");
    tag.module = std::string(ident());
    if (tag.module.empty()) return error("expected a module name");
    if (!eat("::")) return error("expected '::'");
    tag.name = std::string(ident());
    if (tag.name.empty()) return error("expected a type name");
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

AddressText address_text(const SuiAddress& address) {
  AddressText out;
  out.text[0] = '0';
  out.text[1] = 'x';
  for (std::size_t i = 0; i < 32; ++i) {
    out.text[2 + 2 * i] = kHexDigits[address.bytes[i] >> 4];
    out.text[3 + 2 * i] = kHexDigits[address.bytes[i] & 0xf];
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
  auto n = codec::base58_decode_into(text, out.bytes);
  if (!n || *n != out.bytes.size())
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
  const U128 limit = (U128{1} << 127) - (negative ? 0 : 1);
  U128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return bad();
    v = v * 10 + d;
  }
  if (negative) return static_cast<Int128>(U128{0} - v);
  return static_cast<Int128>(v);
}

}  // namespace tidemark::sui
