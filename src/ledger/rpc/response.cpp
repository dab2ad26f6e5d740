/*
 * Decodes the account data and version strings found in ledger replies, and renders the reply
 * types as text for debugging. Account data goes through the decoder that its stored form and
 * encoding call for; for the compressed encoding that is base64 first and then Zstandard, with a
 * cap on the output size. Version strings are cut from the right: build metadata first, then
 * pre-release, then the three numbers. Input that breaks a rule gives an empty optional.
 */
#include "ledger/rpc/response.hpp"

#include <zstd.h>

#include <array>
#include <charconv>
#include <memory>

#include "infra/codec/codec.hpp"
#include "infra/codec/debug_text.hpp"

namespace quorvia::rpc {

namespace dbg = tidemark::debug;
namespace codec = tidemark::codec;

namespace {

// Indexed by the value of UiAccountEncoding, as is the table below, so both must follow the
// enumerators' order.
constexpr std::array<std::string_view, 5> kEncodingTexts = {"binary", "base58", "base64",
                                                            "jsonParsed", "base64+zstd"};
constexpr std::array<std::string_view, 5> kEncodingNames = {"Binary", "Base58", "Base64",
                                                            "JsonParsed", "Base64Zstd"};

// Far above any account this service reads; a few bytes of zstd can claim gigabytes.
constexpr std::size_t kMaxDecodedAccountData = 10 * 1024 * 1024;

// One or more complete Zstandard frames, outputs joined; none on any decoder error, when the
// input ends inside a frame (an empty input included) or when the output would pass the cap.
std::optional<Bytes> zstd_decode(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) return std::nullopt;
  Bytes out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  const std::size_t chunk = ZSTD_DStreamOutSize();
  for (;;) {
    std::size_t at = out.size();
    // Room for one more chunk is added, then cut back to what the decoder wrote, so `out` holds
    // only decoded bytes between rounds.
    out.resize(at + chunk);
    ZSTD_outBuffer o{out.data() + at, chunk, 0};
    std::size_t ret = ZSTD_decompressStream(stream.get(), &o, &in);
    out.resize(at + o.pos);
    // Checked each round, so the decoded output passes the cap by at most one chunk before the
    // stream is refused.
    if (ZSTD_isError(ret) || out.size() > kMaxDecodedAccountData) return std::nullopt;
    // Input used up does not mean output finished: a full chunk may leave decoded bytes inside the
    // decoder, so the loop runs again with no input. While input remains, a return of 0 marks only
    // the end of one frame, and decoding goes on with the next.
    if (in.pos == in.size) {
      if (ret == 0) return out;                 // the last frame is complete and flushed
      if (o.pos < o.size) return std::nullopt;  // the decoder wants input that is not there
    }
  }
}

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> version_number(std::string_view s) {
  // Rejects "01" but keeps "0"; an empty part, as in "1..3", fails in numeric().
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value above the 64-bit range, from 18446744073709551616 up, is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers
// without leading zeros.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    // A trailing dot, as in "rc.", yields an empty last identifier and is refused below.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (pre_release && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string_view to_string(UiAccountEncoding e) {
  return kEncodingTexts[static_cast<std::size_t>(e)];
}
std::string_view debug(UiAccountEncoding e) { return kEncodingNames[static_cast<std::size_t>(e)]; }

std::string ParsedAccount::debug() const {
  return dbg::Struct("ParsedAccount")
      .field("program", dbg::quote(program))
      .field("parsed", parsed.debug())
      .field("space", dbg::of(space))
      .finish();
}

std::optional<Bytes> UiAccountData::decode() const {
  if (auto* l = std::get_if<LegacyBinary>(&value)) return codec::base58_decode(l->text);
  const auto* b = std::get_if<Binary>(&value);
  if (b == nullptr) return std::nullopt;
  switch (b->encoding) {
    case UiAccountEncoding::Base58:
      return codec::base58_decode(b->text);
    case UiAccountEncoding::Base64:
      return codec::base64_decode(b->text);
    case UiAccountEncoding::Base64Zstd: {
      auto raw = codec::base64_decode(b->text);
      if (!raw) return std::nullopt;
      return zstd_decode(*raw);
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string UiAccountData::debug() const {
  if (auto* l = std::get_if<LegacyBinary>(&value))
    return dbg::tuple("LegacyBinary", {dbg::quote(l->text)});
  if (auto* j = std::get_if<Json>(&value)) return dbg::tuple("Json", {j->account.debug()});
  const auto& b = std::get<Binary>(value);
  // Qualified because the member debug() hides the namespace function of that name.
  return dbg::tuple("Binary", {dbg::quote(b.text), rpc::debug(b.encoding)});
}

std::string UiAccount::debug() const {
  return dbg::Struct("UiAccount")
      .field("lamports", dbg::of(lamports))
      .field("data", data.debug())
      .field("owner", dbg::quote(owner))
      .field("executable", dbg::of(executable))
      .field("rent_epoch", dbg::of(rent_epoch))
      .field("space", dbg::option(space))
      .finish();
}

std::string RpcKeyedAccount::debug() const {
  return dbg::Struct("RpcKeyedAccount")
      .field("pubkey", dbg::quote(pubkey))
      .field("account", account.debug())
      .finish();
}

std::optional<RpcApiVersion> RpcApiVersion::parse(std::string_view text) {
  RpcApiVersion v;
  std::string_view core = text;
  // The build part is cut off first because it may contain '-': in "1.18.4-rc.1+a-b" it is "a-b",
  // and the first '-' left then starts the pre-release "rc.1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = version_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string RpcApiVersion::to_string() const {
  // For a parsed version an empty field means the part was absent, since parse() refuses "1.0.0-"
  // and "1.0.0+".
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace quorvia::rpc
