/*
 * Renders values as short texts for logs. Excerpts cut a text on a UTF-8 boundary, pass the head
 * through a caller's formatter and append the number of bytes left out. The record builder grows
 * one string across chained calls, and a final call closes the brace and hands that string over.
 */
#include "infra/codec/debug_text.hpp"

#include <fmt/format.h>

namespace tidemark::debug {

namespace {

// `max`, or less so as not to end inside a UTF-8 sequence: back from the first byte left out to
// the start of its character, over at most three continuation bytes (10xxxxxx).
std::size_t excerpt_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // Here text.size() > max, so text[max] exists. With max 5 and a three-byte character at bytes 4
  // to 6, byte 5 is a continuation, n drops to 4 and the whole character is left out.
  std::size_t n = max;
  for (int k = 0; k < 3 && n > 0 && continues(n); ++k) --n;
  return continues(n) ? max : n;  // not UTF-8 anyway
}

}  // namespace

// 30000 gives "30s", 1500 gives "1500ms" and 0 gives "0s".
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::string excerpt(std::string_view text, std::size_t max) {
  return excerpt(
      text, [](std::string_view head) { return std::string(head); }, max);
}

std::string excerpt(std::string_view text, const std::function<std::string(std::string_view)>& show,
                    std::size_t max) {
  const std::size_t head = excerpt_length(text, max);
  std::string out = show(text.substr(0, head));
  // The count is of source bytes left out, whatever length `show` gave the head.
  if (head < text.size()) out += fmt::format("\u2026 ({} bytes more)", text.size() - head);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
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
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value_debug;
  return *this;
}

// Moves the buffer out, so a builder is good for one finish().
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
