/*
 * Finds the nearest .env file, going from a start directory up to the root, and adds its entries
 * to the process environment. The text is parsed line by line into key and value pairs, which are
 * then set one after another. Variables that already exist keep their values. Parsing stops at the
 * first malformed line, but the pairs before it still count.
 */
#include "infra/dotenv.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tidemark::dotenv {
namespace {

// Skip marks a blank or comment line and parsing goes on; Bad ends it.
struct Skip {};
struct Bad {};
using Line = std::variant<Skip, Bad, std::pair<std::string, std::string>>;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The cast matters because std::isalpha is undefined for negative char values.
bool key_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Only blanks or a comment may follow a closing quote.
bool rest_is_empty(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

Line parse_line(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return Skip{};
  // The prefix needs its space, so `export=1` defines a key named export.
  if (line.starts_with("export ")) line = trim(line.substr(7));

  std::size_t k = 0;
  if (line.empty() || !key_start(line[0])) return Bad{};
  while (k < line.size() && key_char(line[k])) ++k;
  std::string key(line.substr(0, k));
  std::string_view rest = trim(line.substr(k));
  if (rest.empty() || rest.front() != '=') return Bad{};
  rest = trim(rest.substr(1));

  std::string value;
  // Single quotes take everything up to the next one literally, backslashes included.
  if (!rest.empty() && rest.front() == '\'') {
    auto close = rest.find('\'', 1);
    if (close == std::string_view::npos || !rest_is_empty(rest.substr(close + 1))) return Bad{};
    value.assign(rest.substr(1, close - 1));
  } else if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        // Steps to the escaped character; a backslash at the end of the line has none. Escapes
        // outside the list below reject the line.
        if (++i == rest.size()) return Bad{};
        switch (rest[i]) {
          case 'n':
            value.push_back('\n');
            break;
          case 't':
            value.push_back('\t');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case '"':
          case '\\':
          case '$':
          case '\'':
            value.push_back(rest[i]);
            break;
          default:
            return Bad{};
        }
        continue;
      }
      value.push_back(c);
    }
    if (!closed || !rest_is_empty(rest.substr(i + 1))) return Bad{};
  } else {
    // Unquoted: a '#' starts a comment only after a blank, so `a#b # c` gives `a#b`. Backslashes
    // and inner quotes stay as they are.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '#' && i > 0 && blank(rest[i - 1])) {
        rest = rest.substr(0, i);
        break;
      }
    }
    value.assign(trim(rest));
  }
  return std::pair{std::move(key), std::move(value)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the rest becomes empty, which ends the loop after this line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Line parsed = parse_line(line);
    if (std::holds_alternative<Bad>(parsed)) break;
    if (auto* kv = std::get_if<std::pair<std::string, std::string>>(&parsed)) {
      // A value may not carry a NUL into the environment; such a line does not parse.
      if (kv->second.find('\0') != std::string::npos) break;
      out.push_back(std::move(*kv));
    }
  }
  return out;
}

// From /a/b it tries /a/b/.env, /a/.env and /.env. The first regular file ends the search, even if
// it cannot be opened; files further up are not merged in.
std::optional<std::filesystem::path> load_from(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  for (;;) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) return std::nullopt;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // With overwrite 0 the first of two equal keys in the file wins as well. setenv can race
      // with getenv in other threads, so load before starting them.
      for (const auto& [key, value] : parse(text))
        ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
      return candidate;
    }
    auto parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::filesystem::path> load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return load_from(cwd);
}

}  // namespace tidemark::dotenv
