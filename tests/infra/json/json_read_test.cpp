/*
 * Checks the helpers that turn a parsed JSON value into typed data or into one exact complaint.
 * The tests go from records and integers to tagged and untagged enumerations, then lists and
 * optional values. Small readers such as read_rec and read_shape combine the helpers, passing on
 * the first error they meet. Complaints are compared word for word, so changing any wording in the
 * reader breaks these tests.
 */
#include "infra/json/json_read.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <array>
#include <string>

namespace tidemark::json {
namespace {

// Boost.JSON throws on malformed text, so a typing mistake in a case shows as an exception and not
// as a reader's complaint.
bj::value J(std::string_view text) { return bj::parse(text); }

// Because b is optional, it may be missing or null in an object. The other two must be there, and
// c may be empty.
struct Rec {
  std::uint64_t a = 0;
  std::optional<std::string> b;
  std::vector<std::uint8_t> c;
};

Read<Rec> read_rec(const bj::value& v) {
  Rec r;
  // The order of this list matters: in the array form the first element goes to a, the second to b
  // and the third to c. The readers write straight into r, which is dropped if any of them fails.
  auto ok = read_record(v, "Rec", {field("a", r.a), field("b", r.b), field("c", r.c)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// A record reads from an object or from an array. An object may leave out b and carry unknown
// members, but an array must have exactly three elements, so [3,"y"] fails on its length while
// [3,null,[]] reads with b empty. A null in a required member is a wrong type and not a missing
// field.
TEST(JsonRead, RecordForms) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> a;  // expected a when it reads
    std::optional<std::string> b;
    const char* error;
  } cases[] = {
      {R"({"a":1,"b":"x","c":[1,2]})", 1, "x", nullptr},
      {R"({"c":[],"zzz":{"nested":true},"b":null,"a":7})", 7, std::nullopt, nullptr},
      {R"({"a":7,"c":[]})", 7, std::nullopt, nullptr},
      {R"([3,"y",[]])", 3, "y", nullptr},
      {R"([3,null,[]])", 3, std::nullopt, nullptr},
      {R"({"b":"x"})", {}, {}, "missing field `a`"},
      {R"({"a":1})", {}, {}, "missing field `c`"},
      {R"({"a":null,"c":[]})", {}, {}, "invalid type: unit value, expected u64"},
      {R"({"a":1,"b":5,"c":[]})", {}, {}, "invalid type: integer `5`, expected a string"},
      {R"({"a":1,"c":[1,256]})", {}, {}, "invalid value: integer `256`, expected u8"},
      {R"([3,"y"])", {}, {}, "invalid length 2, expected struct Rec with 3 elements"},
      {R"([])", {}, {}, "invalid length 0, expected struct Rec with 3 elements"},
      {R"([3,"y",[],1])", {}, {}, "invalid length 4, expected fewer elements in array"},
      {R"(["3"])", {}, {}, "invalid type: string \"3\", expected u64"},
      {R"(5)", {}, {}, "invalid type: integer `5`, expected struct Rec"},
      {R"("Rec")", {}, {}, "invalid type: string \"Rec\", expected struct Rec"},
      {R"(null)", {}, {}, "invalid type: unit value, expected struct Rec"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(J(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      // The expected a is dereferenced here, so each case without an error must supply one.
      EXPECT_EQ(r->a, *c.a) << c.json;
      EXPECT_EQ(r->b, c.b) << c.json;
    }
  }
}

// A number outside the range is an invalid value, while anything not stored as an integer is an
// invalid type. 1e3 counts as floating point although it is whole, and is shown as 1000.0. 256 is
// too big for u8 but reads in the three wider types.
TEST(JsonRead, IntegersKeepToTheirWidth) {
  struct Case {
    const char* json;
    const char* u8;  // complaint, or nullptr when it reads
    const char* u32;
    const char* u64;
    const char* i64;
  } cases[] = {
      {"0", nullptr, nullptr, nullptr, nullptr},
      {"255", nullptr, nullptr, nullptr, nullptr},
      {"256", "invalid value: integer `256`, expected u8", nullptr, nullptr, nullptr},
      {"4294967295", "invalid value: integer `4294967295`, expected u8", nullptr, nullptr, nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected u32", nullptr, nullptr},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8",
       "invalid value: integer `18446744073709551615`, expected u32", nullptr,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"-1", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64",
       nullptr},
      {"1.5", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u8",
       "invalid type: floating point `1000.0`, expected u32",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected i64"},
      {"\"7\"", "invalid type: string \"7\", expected u8",
       "invalid type: string \"7\", expected u32", "invalid type: string \"7\", expected u64",
       "invalid type: string \"7\", expected i64"},
      {"true", "invalid type: boolean `true`, expected u8",
       "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected i64"},
  };
  // The parameter is auto because each width gives a different result type. ASSERT returns from
  // this lambda only, so the other widths of the same case are still checked.
  auto check = [](auto r, const char* want, const char* json) {
    if (want) {
      ASSERT_FALSE(r) << json;
      EXPECT_EQ(r.error().message, want) << json;
    } else {
      EXPECT_TRUE(r) << json;
    }
  };
  for (const auto& c : cases) {
    auto v = J(c.json);
    check(read_int<std::uint8_t>(v), c.u8, c.json);
    check(read_int<std::uint32_t>(v), c.u32, c.json);
    check(read_int<std::uint64_t>(v), c.u64, c.json);
    check(read_int<std::int64_t>(v), c.i64, c.json);
  }
  EXPECT_EQ(*read_int<std::uint64_t>(J("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_int<std::int64_t>(J("-9223372036854775808")), INT64_MIN);
  // One below the smallest i64 fits no 64-bit integer, so the parser stores a double. The
  // complaint is therefore about a floating point type and shows the rounded value, not the digits
  // that were sent.
  EXPECT_EQ(read_int<std::int64_t>(J("-9223372036854775809")).error().message,
            "invalid type: floating point `-9.223372036854776e+18`, expected i64");
}

// The position in this list is the case number in read_shape, and the complaint for an unknown
// name lists them in the same order. Reordering the names would send a payload to the wrong
// branch.
constexpr std::array<std::string_view, 3> kVariants = {"Plain", "One", "Pair"};

// A small enumeration in the three payload shapes.
Read<std::string> read_shape(const bj::value& v) {
  // Splits the value into a variant name and its payload. Whether a payload fits is decided only
  // after the name is known, so an unknown name is reported before a bad payload.
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto i = variant_index(t->name, kVariants);
  if (!i) return std::unexpected(i.error());
  switch (*i) {
    case 0: {
      // Accepts the bare string "Plain" and an object with a null payload; even an empty object as
      // payload is refused.
      auto u = unit_payload(*t);
      if (!u) return std::unexpected(u.error());
      return "Plain";
    }
    case 1: {
      auto p = newtype_payload(*t);
      if (!p) return std::unexpected(p.error());
      // The first star opens the result and the second follows the pointer to the payload value
      // inside it.
      auto n = read_int<std::uint8_t>(**p);
      if (!n) return std::unexpected(n.error());
      return "One(" + std::to_string(*n) + ")";
    }
    // Only index 2 can arrive here, since variant_index has already refused names outside the
    // list. A fourth name would need its own case, or it would be read as a pair.
    default: {
      auto seq = tuple_payload(*t, "tuple variant Shape::Pair", 2);
      if (!seq) return std::unexpected(seq.error());
      auto a = seq->next<std::uint8_t>();
      if (!a) return std::unexpected(a.error());
      auto b = seq->next<std::string>();
      if (!b) return std::unexpected(b.error());
      // Leftover elements are noticed only now, after both values have been read. That is why
      // [256,"x",2] complains about 256 and not about its length.
      if (auto f = seq->finish(); !f) return std::unexpected(f.error());
      return "Pair(" + std::to_string(*a) + ", " + *b + ")";
    }
  }
}

// A variant is written as a bare name or as an object with exactly one member, so both {} and an
// object with two members are refused. Names are case-sensitive. An empty array given to Pair is
// reported as a unit value, unlike [1], which gets a length complaint.
TEST(JsonRead, ExternallyTaggedEnumerations) {
  struct Case {
    const char* json;
    // The ok flag decides which of the two this text is compared with.
    const char* want;  // read value, or the complaint
    bool ok;
  } cases[] = {
      {R"("Plain")", "Plain", true},
      {R"({"Plain":null})", "Plain", true},
      {R"({"Plain":0})", "invalid type: integer `0`, expected unit variant", false},
      {R"({"Plain":{}})", "invalid type: map, expected unit variant", false},
      {R"("plain")", "unknown variant `plain`, expected one of `Plain`, `One`, `Pair`", false},
      {R"({"One":3})", "One(3)", true},
      {R"("One")", "invalid type: unit variant, expected newtype variant", false},
      {R"({"One":300})", "invalid value: integer `300`, expected u8", false},
      {R"({"Pair":[1,"x"]})", "Pair(1, x)", true},
      {R"("Pair")", "invalid type: unit variant, expected tuple variant", false},
      {R"({"Pair":5})", "invalid type: integer `5`, expected tuple variant", false},
      {R"({"Pair":[]})", "invalid type: unit value, expected tuple variant Shape::Pair", false},
      {R"({"Pair":[1]})", "invalid length 1, expected tuple variant Shape::Pair with 2 elements",
       false},
      {R"({"Pair":[1,"x",2]})", "invalid length 3, expected fewer elements in array", false},
      {R"({"Pair":[256,"x",2]})", "invalid value: integer `256`, expected u8", false},
      {R"({})", "invalid value: map, expected map with a single key", false},
      {R"({"Plain":null,"One":1})", "invalid value: map, expected map with a single key", false},
      {R"(7)", "invalid type: integer `7`, expected string or map", false},
      {R"([])", "invalid type: sequence, expected string or map", false},
      {R"(null)", "invalid type: unit value, expected string or map", false},
  };
  for (const auto& c : cases) {
    auto r = read_shape(J(c.json));
    if (c.ok) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.want) << c.json;
    }
  }
  constexpr std::array<std::string_view, 1> one = {"base64"};
  // With a single known name the complaint leaves out the words "one of". On success the result is
  // the index in the list, and a name with a null payload works as well as a bare one.
  EXPECT_EQ(read_unit_enum(J(R"("base58")"), one).error().message,
            "unknown variant `base58`, expected `base64`");
  EXPECT_EQ(*read_unit_enum(J(R"({"base64":null})"), one), 0u);
}

// A peer's string in a complaint is cut like any other peer text in a log line.
TEST(JsonRead, LongPeerStringsAreCutInComplaints) {
  const std::string long_text(10000, 'x');
  const std::string head(4096, 'x');
  // 10000 - 4096 = 5904 bytes are left out and counted in the marker.
  const std::string more = "\u2026 (5904 bytes more)";
  const auto quoted = J("\"" + long_text + "\"");
  // Here the closing quote comes before the marker, so the marker cannot be taken for part of the
  // peer's text. In the unknown variant complaint below, the marker stands inside the backticks.
  EXPECT_EQ(read_rec(quoted).error().message,
            "invalid type: string \"" + head + "\"" + more + ", expected struct Rec");
  constexpr std::array<std::string_view, 1> one = {"base64"};
  EXPECT_EQ(read_unit_enum(quoted, one).error().message,
            "unknown variant `" + head + more + "`, expected `base64`");
}

TEST(JsonRead, StructPayloadMustBeAnObject) {
  // A null payload pointer stands for a variant given as a bare string.
  Tagged bare{"S", nullptr};
  EXPECT_EQ(struct_payload(bare).error().message,
            "invalid type: unit variant, expected struct variant");
  auto arr = J("[7]");
  // The tagged value only points at its payload, so arr and obj are named variables that outlive
  // the call.
  EXPECT_EQ(struct_payload(Tagged{"S", &arr}).error().message,
            "invalid type: sequence, expected struct variant");
  auto obj = J(R"({"k":1})");
  EXPECT_TRUE(struct_payload(Tagged{"S", &obj}));
}

TEST(JsonRead, UntaggedTakesTheFirstFormThatReads) {
  // Each reader returns its own label and not the value, so the result shows which one was taken.
  auto as_number = [](const bj::value& v) -> Read<std::string> {
    auto n = read_int<std::uint64_t>(v);
    if (!n) return std::unexpected(n.error());
    return "number";
  };
  auto as_text = [](const bj::value& v) -> Read<std::string> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    return "text";
  };
  auto as_anything = [](const bj::value&) -> Read<std::string> { return "anything"; };
  EXPECT_EQ(*untagged<std::string>(J("5"), "T", as_number, as_text), "number");
  EXPECT_EQ(*untagged<std::string>(J("\"5\""), "T", as_number, as_text), "text");
  // Order decides: the number reader would accept 5 too, but the reader before it already has.
  EXPECT_EQ(*untagged<std::string>(J("5"), "T", as_anything, as_number), "anything");
  // When no form reads, the separate complaints are dropped for a single one that carries the type
  // name given by the caller.
  EXPECT_EQ(untagged<std::string>(J("[]"), "OptionalContext", as_number, as_text).error().message,
            "data did not match any variant of untagged enum OptionalContext");
}

TEST(JsonRead, ListsAndNullables) {
  // Readers nest: the u8 reader is wrapped to let null through, and that one is applied to each
  // element. Without the wrapper the null in the middle would fail the whole list.
  auto r = list_of(nullable(&Reader<std::uint8_t>::read))(J("[1,null,3]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::optional<std::uint8_t>>{1, std::nullopt, 3}));
  // One bad element fails the list with that element's own complaint, and no partial list comes
  // back.
  EXPECT_EQ(Reader<std::vector<std::string>>::read(J(R"(["a",1])")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(Reader<std::vector<std::string>>::read(J(R"({"a":1})")).error().message,
            "invalid type: map, expected a sequence");
  // The noun is singular for 1, in contrast to the "3 elements" in the record complaints above.
  EXPECT_EQ(with_elements("struct NodeUnhealthyErrorData", 1),
            "struct NodeUnhealthyErrorData with 1 element");
  // Members are printed in the order they arrived, b before a, and not sorted by name.
  EXPECT_EQ(read_any(J(R"({"b":[1,null],"a":"x"})"))->debug(),
            R"(Object {"b": Array [Number(1), Null], "a": String("x")})");
}

}  // namespace
}  // namespace tidemark::json
