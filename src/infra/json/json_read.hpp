#pragma once

// Typed readers over Boost.JSON values with strict rules:
// - a record is an object (keys in any order, unknown keys skipped, optional fields absent or
//   null) or an array of all its field values in declaration order;
// - an enumeration is externally tagged: a variant name as a text, or an object whose one key is
//   the name and whose value is the payload;
// - an untagged form is found by trying its forms in order;
// - integers must be integral JSON numbers within the width of their type.
// Complaints name what was found and what was expected ("invalid type: string \"a\", expected
// u64", "missing field `code`", "invalid length 5, expected struct UiAccount with 6 elements").

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "infra/json/json_any.hpp"
#include "infra/json/json_read_error.hpp"

namespace tidemark::json {

namespace bj = boost::json;

template <class T = void>
using Read = std::expected<T, ReadError>;

// What a value is, as complaints name it: "integer `5`", "string \"a\"", "map", "unit value".
std::string unexpected(const bj::value& v);

// `found` as complaints name it, e.g. "unit variant".
ReadError invalid_type_text(std::string_view found, std::string_view expected);
ReadError invalid_type(const bj::value& found, std::string_view expected);
ReadError invalid_value(const bj::value& found, std::string_view expected);
ReadError invalid_length(std::size_t len, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
ReadError no_untagged_match(std::string_view type_name);

// "<what> with 1 element", "<what> with 2 elements".
std::string with_elements(std::string_view what, std::size_t n);

// ---- scalars -----------------------------------------------------------------------------------

Read<std::uint64_t> read_unsigned(const bj::value& v, std::uint64_t max, std::string_view name);
Read<std::int64_t> read_signed(const bj::value& v, std::int64_t min, std::int64_t max,
                               std::string_view name);
Read<bool> read_bool(const bj::value& v);
Read<std::string> read_string(const bj::value& v);
inline Read<Any> read_any(const bj::value& v) { return Any(v); }

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <std::integral T>
requires(!std::same_as<T, bool>) Read<T> read_int(const bj::value& v) {
  if constexpr (std::is_unsigned_v<T>) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  } else {
    auto r =
        read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>());
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<T>(*r);
  }
}

// ---- default readers by type -------------------------------------------------------------------

// Reader<T>::read(value) -> Read<T>. Given for integers, bool, text, Any, lists and optionals;
// records pass their own reader functions instead.
template <class T>
struct Reader;

template <std::integral T>
requires(!std::same_as<T, bool>) struct Reader<T> {
  static Read<T> read(const bj::value& v) { return read_int<T>(v); }
};
template <>
struct Reader<bool> {
  static Read<bool> read(const bj::value& v) { return read_bool(v); }
};
template <>
struct Reader<std::string> {
  static Read<std::string> read(const bj::value& v) { return read_string(v); }
};
template <>
struct Reader<Any> {
  static Read<Any> read(const bj::value& v) { return read_any(v); }
};

// A list: a JSON array read element by element; the first element that fails fails the list.
template <class F>
auto list_of(F element) {
  using R = std::invoke_result_t<F&, const bj::value&>;
  using T = typename R::value_type;
  return [element](const bj::value& v) -> Read<std::vector<T>> {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      auto r = element(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// null gives none; anything else is read by `inner`.
template <class F>
auto nullable(F inner) {
  using R = std::invoke_result_t<F&, const bj::value&>;
  using T = typename R::value_type;
  return [inner](const bj::value& v) -> Read<std::optional<T>> {
    if (v.is_null()) return std::optional<T>();
    auto r = inner(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  };
}

template <class T>
struct Reader<std::vector<T>> {
  static Read<std::vector<T>> read(const bj::value& v) { return list_of(&Reader<T>::read)(v); }
};
template <class T>
struct Reader<std::optional<T>> {
  static Read<std::optional<T>> read(const bj::value& v) { return nullable(&Reader<T>::read)(v); }
};

// ---- records -----------------------------------------------------------------------------------

// One field of a record: its key, whether it may be absent, and how its value is stored.
struct Field {
  std::string_view key;
  bool optional = false;
  std::function<Read<>(const bj::value&)> read;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A field stored in `target` by `reader`. A target of type std::optional<U> makes the field
// optional; then `reader` may give U (null gives none) or std::optional<U>.
template <class T, class F>
Field field(std::string_view key, T& target, F reader) {
  using R = typename std::invoke_result_t<F&, const bj::value&>::value_type;
  constexpr bool opt = detail::is_optional<T>::value;
  return Field{key, opt, [&target, reader](const bj::value& v) -> Read<> {
                 if constexpr (opt && !std::is_same_v<R, T>) {
                   if (v.is_null()) {
                     target.reset();
                     return {};
                   }
                 }
                 auto r = reader(v);
                 if (!r) return std::unexpected(std::move(r.error()));
                 target = std::move(*r);
                 return {};
               }};
}

template <class T>
Field field(std::string_view key, T& target) {
  return field(key, target, &Reader<T>::read);
}

// Reads the record `name` into the targets of `fields`.
Read<> read_record(const bj::value& v, std::string_view name, std::initializer_list<Field> fields);

// ---- sequences of fixed length -----------------------------------------------------------------

// Reads the elements of an array one by one; running out fails with "invalid length <i>, expected
// <expecting>", and elements left over at `finish` with "expected fewer elements in array".
class Seq {
 public:
  Seq(const bj::array& a, std::string expecting) : a_(&a), expecting_(std::move(expecting)) {}

  template <class F>
  auto next(F&& reader) -> std::invoke_result_t<F&, const bj::value&> {
    if (i_ >= a_->size()) return std::unexpected(invalid_length(i_, expecting_));
    return reader((*a_)[i_++]);
  }
  template <class T>
  Read<T> next() {
    return next(&Reader<T>::read);
  }
  Read<> finish() const;

 private:
  const bj::array* a_;
  std::string expecting_;
  std::size_t i_ = 0;
};

// ---- externally tagged enumerations ------------------------------------------------------------

// A variant name and its payload (none for a bare text).
struct Tagged {
  std::string_view name;
  const bj::value* payload = nullptr;
};

// A text, or an object with exactly one key ("string or map", "map with a single key").
Read<Tagged> read_tagged(const bj::value& v);
// The position of `name` among `variants`, or the unknown-variant complaint listing them.
Read<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> variants);
// A variant without payload: a bare text, or null as the payload.
Read<> unit_payload(const Tagged& t);
// A variant with one value.
Read<const bj::value*> newtype_payload(const Tagged& t);
// A variant with `len` positional values, given as an array (`expecting` names the variant, as in
// "tuple variant TransactionError::InstructionError").
Read<Seq> tuple_payload(const Tagged& t, std::string_view expecting, std::size_t len);
// A variant with named fields, given as an object.
Read<const bj::value*> struct_payload(const Tagged& t);

// An enumeration without payloads: the index of the named variant.
Read<std::size_t> read_unit_enum(const bj::value& v, std::span<const std::string_view> variants);

// ---- untagged forms ----------------------------------------------------------------------------

// The first of `forms` that reads `v`; when none does, "data did not match any variant of
// untagged enum <type_name>". The complaints of the forms tried are dropped.
template <class T, class... F>
Read<T> untagged(const bj::value& v, std::string_view type_name, F&&... forms) {
  std::optional<T> out;
  auto attempt = [&](auto& form) {
    if (out) return;
    auto r = form(v);
    if (r) out.emplace(std::move(*r));
  };
  (attempt(forms), ...);
  if (out) return std::move(*out);
  return std::unexpected(no_untagged_match(type_name));
}

}  // namespace tidemark::json
