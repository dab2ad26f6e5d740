/*
 * Checks the readers that turn JSON replies into account types, and the exact error text when they
 * refuse. Reading and decoding are separate steps: a reader settles the shape, and decode() later
 * turns the stored text into bytes or gives none. The structs accept an object, whatever its key
 * order, or an array with the fields in their places. Where a value may have several shapes, one
 * common text replaces the inner errors if none of them fits. account_json, zstd_frame and b64
 * build the inputs.
 */
#include "ledger/rpc/response.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "infra/codec/codec.hpp"
#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {
namespace {

namespace codec = tidemark::codec;
using boost::json::parse;

constexpr const char* kOwner = "11111111111111111111111111111111";

// `data` is pasted in as raw JSON, so the caller supplies its quotes or brackets. The rent epoch
// is 2^64 - 1, which no signed 64-bit number can hold.
std::string account_json(std::string data) {
  return R"({"lamports":5,"data":)" + data + R"(,"owner":")" + kOwner +
         R"(","executable":false,"rentEpoch":18446744073709551615,"space":3})";
}

Bytes zstd_frame(std::string_view text) {
  // ZSTD_compressBound gives the worst-case size, so the call cannot run out of room. The buffer
  // is then cut to the n bytes written, since leftover zeros after a frame would make it fail to
  // decode.
  Bytes out(ZSTD_compressBound(text.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string b64(const Bytes& b) { return codec::base64_encode(b); }

TEST(UiAccount, ReadsAsObjectOrArray) {
  auto a = read_ui_account(parse(account_json(R"(["AQ==","base64"])")));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->lamports, 5u);
  EXPECT_EQ(a->rent_epoch, UINT64_MAX);
  EXPECT_EQ(a->space, 3u);
  EXPECT_EQ(a->debug(),
            R"(UiAccount { lamports: 5, data: Binary("AQ==", Base64), owner: ")" +
                std::string(kOwner) +
                R"(", executable: false, rent_epoch: 18446744073709551615, space: Some(3) })");

  // Keys in another order, with extra keys.
  auto b = read_ui_account(parse(
      std::string(R"({"extra":{"x":[1]},"space":3,"rentEpoch":18446744073709551615,"owner":")") +
      kOwner + R"(","executable":false,"data":["AQ==","base64"],"lamports":5})"));
  ASSERT_TRUE(b) << b.error().message;
  // Key order and unknown keys leave no trace in the result.
  EXPECT_EQ(*a, *b);

  // An object may leave `space` out, but an array must hold all six elements, with null for a
  // space that is not given: five are too few and seven too many.
  struct Case {
    std::string json;
    const char* error;  // nullptr when it reads
    std::optional<std::uint64_t> space;
  } cases[] = {
      {R"({"lamports":1,"data":"","owner":"o","executable":true,"rentEpoch":0})", nullptr, {}},
      {R"({"lamports":1,"data":"","owner":"o","executable":true,"rentEpoch":0,"space":null})",
       nullptr,
       {}},
      {R"({"lamports":1,"data":"","owner":"o","executable":true,"rentEpoch":0,"space":12})",
       nullptr, 12},
      {R"([1,"","o",true,0,null])", nullptr, {}},
      {R"([1,"","o",true,0,12])", nullptr, 12},
      {R"({"lamports":1,"data":"","owner":"o","executable":true})",
       "missing field `rentEpoch`",
       {}},
      {R"([1,"","o",true,0])", "invalid length 5, expected struct UiAccount with 6 elements", {}},
      {R"([1,"","o",true,0,null,7])", "invalid length 7, expected fewer elements in array", {}},
      {R"({"lamports":-1,"data":"","owner":"o","executable":true,"rentEpoch":0})",
       "invalid value: integer `-1`, expected u64",
       {}},
      {R"({"lamports":1,"data":"","owner":"o","executable":"true","rentEpoch":0})",
       "invalid type: string \"true\", expected a boolean",
       {}},
      {R"({"lamports":1,"data":null,"owner":"o","executable":true,"rentEpoch":0})",
       "data did not match any variant of untagged enum UiAccountData",
       {}},
      {R"({"lamports":1,"data":["AQ==","BASE64"],"owner":"o","executable":true,"rentEpoch":0})",
       "data did not match any variant of untagged enum UiAccountData",
       {}},
      {R"("account")", "invalid type: string \"account\", expected struct UiAccount", {}},
  };
  for (const auto& c : cases) {
    auto r = read_ui_account(parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->space, c.space) << c.json;
    }
  }
}

TEST(UiAccountData, ReadsAndDecodes) {
  // Two frames back to back decode as one text.
  auto two_frames = zstd_frame("hello ");
  auto second = zstd_frame("world");
  two_frames.insert(two_frames.end(), second.begin(), second.end());
  auto one = zstd_frame("hello world, hello world, hello world");
  // Three ways to spoil a good frame: its end cut off, a stray byte after it, and a changed first
  // byte, so that it no longer starts as a frame.
  Bytes cut(one.begin(), one.end() - 3);
  Bytes trailing = one;
  trailing.push_back(0x00);
  Bytes bad_magic = one;
  bad_magic[0] ^= 0xff;

  // A few bytes of zstd may claim gigabytes: the output is capped at 10 MiB.
  const std::string cap(10 * 1024 * 1024, '\0');
  // The cap is inclusive: 10,485,760 bytes decode and one more gives none. The extra byte is added
  // as a char, because a string literal holding just a null would append nothing.
  auto at_cap = zstd_frame(cap);
  auto past_cap = zstd_frame(cap + '\0');

  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // A bare string is legacy base58, where `1` stands for a zero byte, `2` for the byte 1, and `0`
  // is not in the alphabet. Two elements mean text and encoding. Three elements, or an object,
  // mean a parsed account, so `["AQ==","base64",1]` is one with space 1. Malformed text, such as
  // `AQ` without its padding, still reads and fails only in decode().
  struct Case {
    std::string json;
    const char* debug;             // of the data read
    std::optional<Bytes> decoded;  // none when decoding gives none
  } cases[] = {
      {R"("1")", R"(LegacyBinary("1"))", Bytes{0}},
      {R"("")", R"(LegacyBinary(""))", Bytes{}},
      {R"("0")", R"(LegacyBinary("0"))", std::nullopt},
      {R"(["","base64"])", R"(Binary("", Base64))", Bytes{}},
      {R"(["AQ==","base64"])", R"(Binary("AQ==", Base64))", Bytes{1}},
      {R"(["AQ","base64"])", R"(Binary("AQ", Base64))", std::nullopt},
      {R"(["AQ==\n","base64"])", R"(Binary("AQ==\n", Base64))", std::nullopt},
      {R"(["2","base58"])", R"(Binary("2", Base58))", Bytes{1}},
      {R"(["AQ==",{"base64":null}])", R"(Binary("AQ==", Base64))", Bytes{1}},
      {R"(["AQ==","jsonParsed"])", R"(Binary("AQ==", JsonParsed))", std::nullopt},
      {R"(["AQ==","binary"])", R"(Binary("AQ==", Binary))", std::nullopt},
      {R"({"program":"spl-token","parsed":{"a":1},"space":82})",
       R"(Json(ParsedAccount { program: "spl-token", parsed: Object {"a": Number(1)}, space: 82 }))",
       std::nullopt},
      {R"(["spl-token",null,82])",
       R"(Json(ParsedAccount { program: "spl-token", parsed: Null, space: 82 }))", std::nullopt},
      {R"(["AQ==","base64",1])",
       R"(Json(ParsedAccount { program: "AQ==", parsed: String("base64"), space: 1 }))",
       std::nullopt},
      {"[\"" + b64(two_frames) + "\",\"base64+zstd\"]", nullptr, bytes("hello world")},
      {"[\"" + b64(one) + "\",\"base64+zstd\"]", nullptr,
       bytes("hello world, hello world, hello world")},
      {"[\"" + b64(cut) + "\",\"base64+zstd\"]", nullptr, std::nullopt},
      {"[\"" + b64(trailing) + "\",\"base64+zstd\"]", nullptr, std::nullopt},
      {"[\"" + b64(bad_magic) + "\",\"base64+zstd\"]", nullptr, std::nullopt},
      {R"(["","base64+zstd"])", nullptr, std::nullopt},
      {"[\"" + b64(at_cap) + "\",\"base64+zstd\"]", nullptr, bytes(cap)},
      {"[\"" + b64(past_cap) + "\",\"base64+zstd\"]", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = read_ui_account_data(parse(c.json));
    ASSERT_TRUE(d) << c.json << ": " << d.error().message;
    // Null for the compressed cases, whose text would depend on what the compressor wrote.
    if (c.debug) {
      EXPECT_EQ(d->debug(), c.debug);
    }
    EXPECT_EQ(d->decode(), c.decoded) << c.json;
  }

  // None of these fits a shape: the wrong JSON type, an encoding in the wrong case, too few
  // elements, a third element that is no number, or an object without `space`.
  for (const char* bad : {R"(null)", R"(5)", R"(["AQ==","BASE64"])", R"(["AQ=="])",
                          R"(["AQ==","base64","x"])", R"({"program":"p","parsed":1})"}) {
    auto d = read_ui_account_data(parse(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message, "data did not match any variant of untagged enum UiAccountData");
  }
}

TEST(UiAccountEncoding, TextsAndReading) {
  const UiAccountEncoding all[] = {UiAccountEncoding::Binary, UiAccountEncoding::Base58,
                                   UiAccountEncoding::Base64, UiAccountEncoding::JsonParsed,
                                   UiAccountEncoding::Base64Zstd};
  const char* texts[] = {"binary", "base58", "base64", "jsonParsed", "base64+zstd"};
  const char* names[] = {"Binary", "Base58", "Base64", "JsonParsed", "Base64Zstd"};
  // The three arrays run in parallel: index i gives one encoding, its wire text and its debug
  // name.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(to_string(all[i]), texts[i]);
    EXPECT_EQ(debug(all[i]), names[i]);
    auto r = read_ui_account_encoding(boost::json::value(texts[i]));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, all[i]);
  }
  EXPECT_EQ(read_ui_account_encoding(parse(R"("Base64")")).error().message,
            "unknown variant `Base64`, expected one of `binary`, `base58`, `base64`, "
            "`jsonParsed`, `base64+zstd`");
  // The object form takes exactly one key, and its value must be null.
  EXPECT_FALSE(read_ui_account_encoding(parse(R"({"base64":1})")));
  EXPECT_FALSE(read_ui_account_encoding(parse(R"({"base64":null,"base58":null})")));
}

// Follows semantic versioning: no leading zero in the three numbers or in a numeric pre-release
// part, so `1.2.3-01` fails. `0a` passes because it is not a number, and build parts such as `001`
// are exempt. 18446744073709551616 is 2^64 and does not fit the major number.
TEST(RpcApiVersion, ParsesSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.18.22", true},     {"2.0.0-rc.1+build.5", true},
      {"0.0.0", true},       {"1.2.3-0a", true},
      {"1.2.3+001", true},   {"1.2.3-alpha-1.x", true},
      {"v1.18.22", false},   {"1.18", false},
      {"1.2.3.4", false},    {"01.2.3", false},
      {"1.02.3", false},     {"1.2.3-", false},
      {"1.2.3-01", false},   {"1.2.3+", false},
      {"1.2.3-a..b", false}, {" 1.2.3", false},
      {"1.2.3 ", false},     {"", false},
      {"1.2.3-a_b", false},  {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = RpcApiVersion::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
  auto v = RpcApiVersion::parse("2.0.0-rc.1+build.5");
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
}

// The reply is either a list wrapped with a context, index 0, or a bare list, index 1. take_value
// gives the list from both and drops the context.
TEST(OptionalContext, ReadsEitherFormOrFailsWithOneText) {
  auto list = tidemark::json::list_of(read_rpc_keyed_account);
  std::string entry = R"({"pubkey":"k","account":)" + account_json(R"(["AQ==","base64"])") + "}";
  auto read = [&](const std::string& json) { return read_optional_context(parse(json), list); };

  auto bare = read("[" + entry + "]");
  ASSERT_TRUE(bare) << bare.error().message;
  ASSERT_EQ(bare->index(), 1u);
  auto wrapped = read(R"({"context":{"slot":9,"apiVersion":"2.1.6"},"value":[)" + entry + "]}");
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  ASSERT_EQ(wrapped->index(), 0u);
  EXPECT_EQ(std::get<0>(*wrapped).context.slot, 9u);
  EXPECT_EQ(std::get<0>(*wrapped).context.api_version->to_string(), "2.1.6");
  auto a = take_value(std::move(*bare));
  auto b = take_value(std::move(*wrapped));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].account, b[0].account);

  // A two-element array can be the wrapped form as well: `[{"slot":1},[]]` is a context and an
  // empty list, not two accounts.
  for (const char* ok : {"[]", R"({"context":{"slot":1},"value":[]})",
                         R"({"context":{"slot":1,"apiVersion":null},"value":[]})",
                         R"({"context":[1,null],"value":[]})", R"([{"slot":1},[]])"}) {
    auto r = read(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_TRUE(take_value(std::move(*r)).empty());
  }
  // One bad entry or one unreadable apiVersion fails the entire reply, even if the other entries
  // are good or the list is empty.
  for (const std::string& bad :
       {std::string(R"({"context":{"slot":1,"apiVersion":"v2.1.6"},"value":[]})"),
        std::string(R"({"value":[]})"), std::string(R"({"context":{},"value":[]})"),
        std::string(R"({"context":{"slot":1}})"), std::string("null"), std::string("{}"),
        "[" + entry + ",5]", "[" + account_json(R"(["AQ==","BASE64"])") + "]"}) {
    auto r = read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum OptionalContext");
  }

  // Without the untagged wrapper the inner complaint shows.
  EXPECT_EQ(read_rpc_response_context(parse(R"({"apiVersion":"1.0.0"})")).error().message,
            "missing field `slot`");
  // In array form even a null apiVersion needs its place, so one element is too few.
  EXPECT_EQ(read_rpc_response_context(parse(R"([1])")).error().message,
            "invalid length 1, expected struct RpcResponseContext with 2 elements");
  EXPECT_EQ(read_rpc_keyed_account(parse(R"(["k"])")).error().message,
            "invalid length 1, expected struct RpcKeyedAccount with 2 elements");
  EXPECT_EQ(read_response(parse("[]"), list).error().message,
            "invalid length 0, expected struct Response with 2 elements");
  // Elements are read in order, so a wrong type at the front is reported before the array is found
  // too short.
  EXPECT_EQ(read_parsed_account(parse("[1]")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_parsed_account(parse(R"(["p",1])")).error().message,
            "invalid length 2, expected struct ParsedAccount with 3 elements");
}

}  // namespace
}  // namespace quorvia::rpc
