/*
 * Turns the service's manifest reply into release records, decides whether a release carries a
 * valid signature, and orders version texts. A reply's text goes through a strict JSON parse, then
 * a field reader that accepts each record as an object or as a positional array, and the first bad
 * field fails the whole manifest. One entry point requests a new reply, while the other shares a
 * cached reply body and decodes it again on each call. Reading a manifest does not check
 * signatures: that is a separate call, which rebuilds the signed text from the asset's fields.
 */
#include "updates/autoupdate/manifest.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "service/api/core.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/signing_key.hpp"
#include "util/text.hpp"
#include "util/timed_cache.hpp"

namespace velto {

namespace {

using json = nlohmann::json;

std::unexpected<Error> bad_field(std::string_view record, std::string_view key, std::string_view why) {
  return fail(std::string(record) + " 的 " + std::string(key) + std::string(why), ErrorKind::Parse);
}

// A record given as an object (by key) or as an array (by position). Fields are
// looked up in declared order; `min_len` positions are required in the array form.
class Fields {
 public:
  // The length limits apply to arrays only. An object passes with any keys, and a missing required
  // one is found later, when its field is read.
  static Result<Fields> of(const json& v, std::string_view record, std::size_t min_len, std::size_t max_len) {
    if (v.is_object()) return Fields(v, record);
    if (v.is_array() && v.size() >= min_len && v.size() <= max_len) return Fields(v, record);
    if (v.is_array()) return fail(std::string(record) + " 的元素个数不对", ErrorKind::Parse);
    return fail(std::string(record) + " 应为对象", ErrorKind::Parse);
  }

  // The value of the field at `pos` named `key`, or null when it is absent.
  const json& at(std::size_t pos, const char* key) const {
    // Static, because the function returns a reference that must outlive the call.
    static const json null_value;
    if (v_->is_array()) return pos < v_->size() ? (*v_)[pos] : null_value;
    auto it = v_->find(key);
    return it == v_->end() ? null_value : *it;
  }
  // An explicit null counts as present here, though at() gives null for both cases. So
  // text_or_empty and size accept a missing field but refuse a null one, while optional_text
  // treats both as none.
  bool present(std::size_t pos, const char* key) const { return v_->is_array() ? pos < v_->size() : v_->contains(key); }

  Result<std::string> text(std::size_t pos, const char* key) const {
    if (!present(pos, key)) return bad_field(record_, key, " 缺失");
    const json& v = at(pos, key);
    if (!v.is_string()) return bad_field(record_, key, " 应为文本");
    return v.get<std::string>();
  }
  Result<std::string> text_or_empty(std::size_t pos, const char* key) const {
    if (!present(pos, key)) return std::string();
    return text(pos, key);
  }
  Result<std::optional<std::string>> optional_text(std::size_t pos, const char* key) const {
    if (at(pos, key).is_null()) return std::optional<std::string>();
    return text(pos, key);
  }
  Result<std::uint64_t> size(std::size_t pos, const char* key) const {
    if (!present(pos, key)) return 0;
    const json& v = at(pos, key);
    // The parser stores non-negative integers as unsigned, so -1, 1.5 and "7" are all refused. A
    // json value built in code from a signed int is refused too, even when positive.
    if (!v.is_number_unsigned()) return bad_field(record_, key, " 应为 0 到 2^64-1 的整数");
    return v.get<std::uint64_t>();
  }

 private:
  // Keeps a pointer to the value and a view of the record name, so both must outlive this reader.
  Fields(const json& v, std::string_view record) : v_(&v), record_(record) {}
  const json* v_;
  std::string_view record_;
};

Result<ChunksRef> chunks_from_json(const json& v) {
  auto f = Fields::of(v, "chunks", 2, 2);
  if (!f) return fail(f.error());
  ChunksRef c;
  auto url = f->text(0, "url");
  if (!url) return fail(url.error());
  auto sha = f->text(1, "sha256");
  if (!sha) return fail(sha.error());
  c.url = std::move(*url);
  c.sha256 = std::move(*sha);
  return c;
}

// Positions 0 to 2 are required, so the shortest array is version, url, sha256. With just those,
// size stays 0, the other texts are empty, and signature and chunks are none.
Result<Asset> asset_from_json(const json& v, std::string_view name) {
  auto f = Fields::of(v, name, 3, 9);
  if (!f) return fail(f.error());
  Asset a;
  // Each step takes one field in declared order; the first failure ends the read.
  Status st;
  // Arguments are evaluated before the call, so later fields are still read after a failure. The
  // early return drops their results and keeps the first error.
  auto take = [&](auto result, auto& into) {
    if (!st) return;
    if (!result)
      st = fail(result.error());
    else
      into = std::move(*result);
  };
  take(f->text(0, "version"), a.version);
  take(f->text(1, "url"), a.url);
  take(f->text(2, "sha256"), a.sha256);
  take(f->size(3, "size"), a.size);
  take(f->text_or_empty(4, "arch"), a.arch);
  take(f->text_or_empty(5, "build"), a.build);
  take(f->optional_text(6, "signature"), a.signature);
  take(f->text_or_empty(7, "notes"), a.notes);
  if (!st) return fail(st.error());
  if (const json& c = f->at(8, "chunks"); !c.is_null()) {
    auto chunks = chunks_from_json(c);
    if (!chunks) return fail(chunks.error());
    a.chunks = std::move(*chunks);
  }
  return a;
}

// Checks the signature; the error is one of the two SIGNATURE texts.
Status check_signature(std::string_view kind, const Asset& asset) {
  std::string_view sig_text = asset.signature ? trim_space(*asset.signature) : std::string_view();
  // A missing signature and one of only white space both count as unsigned.
  if (sig_text.empty())
    return fail(code_error("SIGNATURE", page_text("be.upd.unsigned", "这个版本没有发布签名，为了安全已拒绝下载")));
  auto sig = base64_decode(sig_text);
  auto key = base64_decode(trim_space(signing_public_key()));
  // The order matters: decoding and the exact lengths, 64 bytes for the signature and 32 for the
  // key, are settled before either value is dereferenced for the check. An unusable key therefore
  // gives the same error as a wrong signature.
  if (!sig || sig->size() != 64 || !key || key->size() != 32 ||
      !ed25519_verify_strict(*key, signed_release_text(kind, asset), *sig))
    return fail(
        code_error("SIGNATURE", page_text("be.upd.bad_signature", "发布签名校验失败，文件可能被篡改，已拒绝下载")));
  return {};
}

// The numbers of a version text: "v" prefixes dropped, each dot-separated piece
// counted by its leading digits (0 when it has none or they overflow).
std::vector<std::uint64_t> version_numbers(std::string_view v) {
  v = trim_space(v);
  while (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // On overflow from_chars reports an error, so the piece counts as 0. For example, "v1.2b.x"
    // gives 1, 2, 0.
    out.push_back(ec == std::errc() ? n : 0);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// The body of the last answer to a get_manifest request, parsed again for every
// caller.
struct ManifestCache {
  // Holds the text and not the decoded manifest, so a reply that is JSON but no valid manifest
  // fails again for each caller while it is fresh.
  TimedCache<std::string> body{std::chrono::minutes(2)};
};

ApiRequest manifest_request() { return ApiRequest{.method = "GET", .path = std::string(kManifestPath)}; }

Result<Manifest> read_manifest_reply(std::string_view body) {
  auto m = parse_manifest(body);
  if (!m) return fail(reply_decode_error(std::move(m.error())));
  return m;
}

}  // namespace

Task<Result<Manifest>> fetch_manifest(ApiSession& session) {
  co_return co_await api_typed<Manifest>(session, manifest_request(), &parse_manifest);
}

Task<Result<Manifest>> get_manifest(ApiSession& session) {
  // The session is used only when the cache has to ask the service; a fresh body is returned
  // without it.
  auto body = co_await process_wide<ManifestCache>().body.get([&session]() -> Task<Result<std::string>> {
    auto body = co_await api_fetch(session, manifest_request());
    if (!body) co_return fail(std::move(body.error()));
    // Like any JSON request, a body that is no JSON at all fails the request itself.
    if (auto json = parse_json_unique_keys(*body); !json) co_return fail(reply_decode_error(std::move(json.error())));
    co_return body;
  });
  if (!body) co_return fail(std::move(body.error()));
  co_return read_manifest_reply(*body);
}

Result<Manifest> manifest_from_json(const json& value) {
  auto f = Fields::of(value, "发布清单", 3, 3);
  if (!f) return fail(f.error());
  Manifest m;
  // The order is the array form's positions, so reordering these entries would assign releases to
  // the wrong slots.
  const std::pair<const char*, std::optional<Asset>*> slots[] = {
      {"image", &m.image}, {"corvane", &m.corvane}, {"client", &m.client}};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& v = f->at(i, slots[i].first);
    if (v.is_null()) continue;
    auto asset = asset_from_json(v, slots[i].first);
    if (!asset) return fail(asset.error());
    *slots[i].second = std::move(*asset);
  }
  return m;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto j = parse_json_unique_keys(text);
  if (!j) return fail(j.error());
  return manifest_from_json(*j);
}

// Must match the signer byte for byte: the key order, the "=" and the newline after each line, the
// last included. Changing any of it invalidates existing signatures.
std::string signed_release_text(std::string_view kind, const Asset& a) {
  std::string out = "velto-release-v1\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  line("kind", kind);
  line("version", a.version);
  line("build", a.build);
  line("arch", a.arch);
  // Lower-cased so that a digest written in capitals yields the same signed text.
  line("sha256", ascii_lower(a.sha256));
  line("size", std::to_string(a.size));
  return out;
}

Status verify_release_signature(std::string_view kind, const Asset& asset) {
  std::string who = std::string(kind) + " " + asset.version;
  auto st = check_signature(kind, asset);
  if (!st) {
    app_log("ERROR", "release", who + "：" + st.error().page_text());
    return st;
  }
  app_log("INFO", "release", who + " 发布签名有效");
  return {};
}

bool version_newer_than(std::string_view version, std::string_view base) {
  auto a = version_numbers(version);
  auto b = version_numbers(base);
  // Runs to the longer list and fills the shorter with zeros: "1.2" and "1.2.0" are equal, so
  // neither is newer. Pieces compare as numbers, so "1.10" is newer than "1.9".
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_newer_version(std::string_view version) { return version_newer_than(version, VELTO_CLIENT_VERSION); }

}  // namespace velto
