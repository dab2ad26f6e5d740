/*
 * Builds the typed account and context records of a ledger reply from JSON values. The readers
 * nest: a keyed account reads its account, which reads its data, which may read an encoding or a
 * parsed account. The record readers fill a local object and return it only when the whole read
 * succeeded, so an error deep inside passes up and no half-filled record gets out.
 */
#include <array>

#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {

namespace json = tidemark::json;

namespace {

// read_unit_enum's result is cast straight to UiAccountEncoding, so the order must follow the
// enumerators. response.cpp has the same table for the other direction; change both together.
constexpr std::array<std::string_view, 5> kEncodingTexts = {"binary", "base58", "base64",
                                                            "jsonParsed", "base64+zstd"};

// Moves the error out of a failed result so that a reader of one type can return the failure of
// another; the argument is spent afterwards.
template <class T>
std::unexpected<json::ReadError> failed(T&& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

Read<UiAccountEncoding> read_ui_account_encoding(const bj::value& v) {
  auto i = json::read_unit_enum(v, kEncodingTexts);
  if (!i) return failed(i);
  return static_cast<UiAccountEncoding>(*i);
}

Read<ParsedAccount> read_parsed_account(const bj::value& v) {
  ParsedAccount a;
  auto ok = json::read_record(v, "ParsedAccount",
                              {json::field("program", a.program), json::field("parsed", a.parsed),
                               json::field("space", a.space)});
  if (!ok) return failed(ok);
  return a;
}

Read<UiAccountData> read_ui_account_data(const bj::value& v) {
  auto legacy = [](const bj::value& x) -> Read<UiAccountData> {
    auto s = json::read_string(x);
    if (!s) return failed(s);
    return UiAccountData{UiAccountData::LegacyBinary{std::move(*s)}};
  };
  auto parsed = [](const bj::value& x) -> Read<UiAccountData> {
    auto p = read_parsed_account(x);
    if (!p) return failed(p);
    return UiAccountData{UiAccountData::Json{std::move(*p)}};
  };
  // Takes a two-element array of text and encoding: ["AQID","base64"] gives the text "AQID" with
  // Base64. The text stays encoded until UiAccountData::decode().
  auto binary = [](const bj::value& x) -> Read<UiAccountData> {
    constexpr std::string_view what = "tuple variant UiAccountData::Binary";
    if (!x.is_array()) return std::unexpected(json::invalid_type(x, what));
    json::Seq seq(x.get_array(), json::with_elements(what, 2));
    auto text = seq.next<std::string>();
    if (!text) return failed(text);
    auto encoding = seq.next(read_ui_account_encoding);
    if (!encoding) return failed(encoding);
    if (auto end = seq.finish(); !end) return failed(end);
    return UiAccountData{UiAccountData::Binary{std::move(*text), *encoding}};
  };
  return json::untagged<UiAccountData>(v, "UiAccountData", legacy, parsed, binary);
}

Read<UiAccount> read_ui_account(const bj::value& v) {
  UiAccount a;
  auto ok = json::read_record(
      v, "UiAccount",
      {json::field("lamports", a.lamports), json::field("data", a.data, read_ui_account_data),
       json::field("owner", a.owner), json::field("executable", a.executable),
       json::field("rentEpoch", a.rent_epoch), json::field("space", a.space)});
  if (!ok) return failed(ok);
  return a;
}

Read<RpcKeyedAccount> read_rpc_keyed_account(const bj::value& v) {
  RpcKeyedAccount k;
  auto ok = json::read_record(
      v, "RpcKeyedAccount",
      {json::field("pubkey", k.pubkey), json::field("account", k.account, read_ui_account)});
  if (!ok) return failed(ok);
  return k;
}

Read<RpcApiVersion> read_rpc_api_version(const bj::value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a semver version"));
  auto parsed = RpcApiVersion::parse(v.get_string());
  // A string that breaks the version rules, such as "1.18" with its missing third number, gives
  // invalid_value; a value that is no string was refused above as invalid_type.
  if (!parsed) return std::unexpected(json::invalid_value(v, "a semver version"));
  return *parsed;
}

Read<RpcResponseContext> read_rpc_response_context(const bj::value& v) {
  RpcResponseContext c;
  auto ok = json::read_record(v, "RpcResponseContext",
                              {json::field("slot", c.slot),
                               json::field("apiVersion", c.api_version, read_rpc_api_version)});
  if (!ok) return failed(ok);
  return c;
}

}  // namespace quorvia::rpc
