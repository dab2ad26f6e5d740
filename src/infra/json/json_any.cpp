/*
 * Keeps a JSON value behind a shared pointer to const and turns such values into two text forms.
 * Both renderers walk the value recursively, depth first and in stored order, so their call depth
 * follows the nesting of the input. The debug form names the kind of each value, while the compact
 * form is JSON text that differs from Boost.JSON's own serializer in how it writes doubles.
 */
#include "infra/json/json_any.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "infra/codec/debug_text.hpp"

namespace tidemark::json {

namespace bj = boost::json;

namespace {
// Default-constructed instances share this one null, so they allocate nothing after the first and
// still hold a pointer that can be dereferenced. Being a function-local static, it is built on
// first use, whatever the order of static initialization.
const std::shared_ptr<const bj::value>& null_value() {
  static const auto v = std::make_shared<const bj::value>();
  return v;
}
}  // namespace

Any::Any() : value_(null_value()) {}
Any::Any(bj::value v) : value_(std::make_shared<const bj::value>(std::move(v))) {}

std::string Any::compact() const { return json::compact(*value_); }
std::string Any::debug() const { return debug_value(*value_); }

// Compares the values themselves, not the pointers, so two instances built separately from equal
// JSON are equal.
bool operator==(const Any& a, const Any& b) { return *a.value_ == *b.value_; }

std::string debug_value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "Null";
    case bj::kind::bool_:
      return v.get_bool() ? "Bool(true)" : "Bool(false)";
    case bj::kind::int64:
      return fmt::format("Number({})", v.get_int64());
    // Signed and unsigned integers print alike: a 5 stored either way gives `Number(5)`.
    case bj::kind::uint64:
      return fmt::format("Number({})", v.get_uint64());
    case bj::kind::double_:
      return fmt::format("Number({})", v.get_double());
    case bj::kind::string:
      return "String(" + debug::quote(v.get_string()) + ")";
    case bj::kind::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case bj::kind::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += debug::quote(kv.key());
        out += ": ";
        out += debug_value(kv.value());
      }
      return out + "}";
    }
  }
  return "Null";
}

namespace {
void write_compact(const bj::value& v, std::string& out) {
  switch (v.kind()) {
    case bj::kind::double_: {
      std::string s = fmt::format("{}", v.get_double());
      // Text made only of digits and minus signs would read back as an integer, so 2.0 is written
      // as `2.0`; `1.5` and `1e+30` already hold another character and stay as they are.
      if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(e, out);
      }
      out += ']';
      return;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the serializer to get their quotes and escapes.
        out += bj::serialize(kv.key());
        out += ':';
        write_compact(kv.value(), out);
      }
      out += '}';
      return;
    }
    default:
      out += bj::serialize(v);
  }
}
}  // namespace

std::string compact(const bj::value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

}  // namespace tidemark::json
