/*
 * Reads parsed JSON strictly into C++ values, returning either the result or a ReadError with a
 * worded message. The functions at the top word the errors; the scalar readers, read_record and
 * the enum helpers use them and stop at the first failure. An enum is read in steps: read_tagged
 * splits it into name and payload, variant_index turns the name into an index, and one of the
 * payload functions checks that the payload has the shape that variant needs.
 */
#include "infra/json/json_read.hpp"

#include <fmt/format.h>

#include "infra/codec/debug_text.hpp"

namespace tidemark::json {

std::string ReadError::debug() const { return "Error(" + debug::quote(message) + ")"; }

namespace {

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // Keeps a whole double distinguishable from an integer in messages: 3.0 shows as `3.0`, while
  // text with a point or an exponent is left alone.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Words the value that was found, for the first half of a message. Scalars are shown with their
// content, arrays and objects only by kind, so a large container cannot swell the error.
std::string unexpected(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "unit value";
    case bj::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_:
      return "floating point `" + float_text(v.get_double()) + "`";
    case bj::kind::string:
      return "string " + debug::excerpt(v.get_string(), debug::quote);
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return "unit value";
}

ReadError invalid_type_text(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
ReadError invalid_type(const bj::value& found, std::string_view expected) {
  return invalid_type_text(unexpected(found), expected);
}
// For a value of an acceptable kind whose content does not fit, whereas invalid_type is for the
// wrong kind. Reading 300 with a maximum of 255 and the name `u8` gives "invalid value: integer
// `300`, expected u8".
ReadError invalid_value(const bj::value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected(found), expected)};
}
ReadError invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected)};
}
ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

// The wording depends on how many variants there are: none, exactly one, or a list in the order of
// the span.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", debug::excerpt(name));
  if (variants.empty()) return {out + "there are no variants"};
  if (variants.size() == 1) return {out + fmt::format("expected `{}`", variants[0])};
  out += "expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return {out};
}

ReadError no_untagged_match(std::string_view type_name) {
  return {fmt::format("data did not match any variant of untagged enum {}", type_name)};
}

std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

// Boost.JSON may hold a non-negative integer as either int64 or uint64, so both kinds are accepted
// and checked against `max`. Doubles are a type error even when whole, so 5.0 is not read as 5.
Read<std::uint64_t> read_unsigned(const bj::value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case bj::kind::uint64:
      if (v.get_uint64() > max) return std::unexpected(invalid_value(v, name));
      return v.get_uint64();
    case bj::kind::int64:
      // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass
      // when `max` is the full 64-bit range.
      if (v.get_int64() < 0 || static_cast<std::uint64_t>(v.get_int64()) > max) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<std::uint64_t>(v.get_int64());
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

Read<std::int64_t> read_signed(const bj::value& v, std::int64_t min, std::int64_t max,
                               std::string_view name) {
  switch (v.kind()) {
    case bj::kind::int64:
      if (v.get_int64() < min || v.get_int64() > max) {
        return std::unexpected(invalid_value(v, name));
      }
      return v.get_int64();
    case bj::kind::uint64:
      // Compared as unsigned, because casting first would turn a value above the int64 range
      // negative. Once it is known to be at most `max`, the cast below loses nothing.
      if (v.get_uint64() > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<std::int64_t>(v.get_uint64());
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

Read<bool> read_bool(const bj::value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get_bool();
}

Read<std::string> read_string(const bj::value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.get_string());
}

// Accepts a record either as an object keyed by field name or as an array holding the fields in
// the order of `fields`. Readers run as the input is walked, so fields read before a failure have
// already been handled when the error is returned.
Read<> read_record(const bj::value& v, std::string_view name, std::initializer_list<Field> fields) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    std::vector<bool> seen(fields.size());
    for (const auto& kv : obj) {
      std::size_t i = 0;
      for (const auto& f : fields) {
        // Leaves `i` at the first field with this key, or at `fields.size()` when there is none.
        // Keys in `fields` must therefore be distinct: a repeated one would never be marked as
        // seen.
        if (f.key == std::string_view(kv.key())) break;
        ++i;
      }
      if (i == fields.size()) continue;  // not a field of this record
      auto r = fields.begin()[i].read(kv.value());
      if (!r) return r;
      seen[i] = true;
    }
    std::size_t i = 0;
    for (const auto& f : fields) {
      // Checked after the whole object was read, so a bad value is reported ahead of a missing
      // field, and the first missing one in declared order is named.
      if (!seen[i++] && !f.optional) return std::unexpected(missing_field(f.key));
    }
    return {};
  }
  if (v.is_array()) {
    // In array form the position alone decides which field is read, and `optional` is not
    // consulted. Reordering `fields` changes which input this form accepts.
    Seq seq(v.get_array(), with_elements(fmt::format("struct {}", name), fields.size()));
    for (const auto& f : fields) {
      auto r = seq.next(f.read);
      if (!r) return r;
    }
    return seq.finish();
  }
  return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
}

// Call after the last read: elements left over are an error. With 3 elements and 2 consumed it
// reports "invalid length 3, expected fewer elements in array".
Read<> Seq::finish() const {
  if (i_ < a_->size())
    return std::unexpected(invalid_length(a_->size(), "fewer elements in array"));
  return {};
}

// A bare string such as `"A"` is a name without payload, marked by a null pointer; `{"A": 1}` is a
// name with one. The payload points into `v`, which must outlive the result and stay unchanged.
Read<Tagged> read_tagged(const bj::value& v) {
  if (v.is_string()) return Tagged{std::string_view(v.get_string()), nullptr};
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const auto& kv = *obj.begin();
    return Tagged{std::string_view(kv.key()), &kv.value()};
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Exact, case-sensitive match. The index follows the order of `variants`, so callers that map it
// to something must keep both in step.
Read<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, variants));
}

// Both `"A"` and `{"A": null}` pass as a variant without data.
Read<> unit_payload(const Tagged& t) {
  if (t.payload == nullptr || t.payload->is_null()) return {};
  return std::unexpected(invalid_type(*t.payload, "unit variant"));
}

Read<const bj::value*> newtype_payload(const Tagged& t) {
  if (t.payload == nullptr)
    return std::unexpected(invalid_type_text("unit variant", "newtype variant"));
  // A JSON null is still a payload here and is passed on for the caller's reader to judge.
  return t.payload;
}

Read<Seq> tuple_payload(const Tagged& t, std::string_view expecting, std::size_t len) {
  if (t.payload == nullptr)
    return std::unexpected(invalid_type_text("unit variant", "tuple variant"));
  if (!t.payload->is_array()) return std::unexpected(invalid_type(*t.payload, "tuple variant"));
  const auto& a = t.payload->get_array();
  // An empty array is worded as a unit value, not as a wrong length; the length of a non-empty one
  // is not checked here.
  if (a.empty()) return std::unexpected(invalid_type_text("unit value", expecting));
  return Seq(a, with_elements(expecting, len));
}

Read<const bj::value*> struct_payload(const Tagged& t) {
  if (t.payload == nullptr)
    return std::unexpected(invalid_type_text("unit variant", "struct variant"));
  // Objects only: the array form that read_record takes is refused for struct variants.
  if (!t.payload->is_object()) return std::unexpected(invalid_type(*t.payload, "struct variant"));
  return t.payload;
}

// Returns the index of a variant that carries no data. The name is looked up before the payload is
// checked, so `{"X": 1}` with an unknown `X` reports the unknown variant, not the payload.
Read<std::size_t> read_unit_enum(const bj::value& v, std::span<const std::string_view> variants) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(std::move(t.error()));
  auto i = variant_index(t->name, variants);
  if (!i) return i;
  if (auto u = unit_payload(*t); !u) return std::unexpected(std::move(u.error()));
  return *i;
}

}  // namespace tidemark::json
