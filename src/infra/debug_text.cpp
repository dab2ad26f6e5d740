/*
 * Builds quoted strings, brace-style records and parenthesised tuples by appending to a string.
 * Record fields and tuple items are inserted as given, so callers must quote or format them
 * beforehand.
 */
#include "infra/debug_text.hpp"

#include <fmt/format.h>

namespace tidemark::debug {

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow further.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Struct& Struct::field(std::string_view name, std::string_view value_debug) {
  // The first field opens the brace, which leaves a record without fields as its bare name.
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value_debug;
  return *this;
}

std::string Struct::finish() {
  if (any_) out_ += " }";
  return std::move(out_);
}

std::string tuple(std::string_view name, std::initializer_list<std::string_view> items) {
  std::string out(name);
  out += '(';
  bool first = true;
  for (auto item : items) {
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  out += ')';
  return out;
}

}  // namespace tidemark::debug
