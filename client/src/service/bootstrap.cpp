/*
 * Finds a backend that answers when the current one does not, using signed address lists that
 * arrive as text. Whether the text is a pasted code, the cache file, a discovery source or a
 * backend's own answer, it goes through decode_config_code, so later steps see only verified and
 * cleaned entries. apply_boot_text compares sequence numbers and keeps the newest code in the
 * cache, which candidate_bases reads ahead of the built-in list. failover_base drives the search:
 * known bases first, then rounds of sources whose lists may name further sources, and at last
 * switch_base. File work goes to the blocking pool, and one search at a time holds the session's
 * gate.
 */
#include "service/bootstrap.hpp"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "app/app_state.hpp"
#include "service/api/core.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/handler.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/settings.hpp"
#include "util/signing_key.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::ordered_json;

namespace {

// Counts the whole code, prefix included.
constexpr std::size_t kMaxCodeChars = 4096;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kSignatureBytes = 64;
// 16 + 64 + 2 = 82 bytes; two bytes are the shortest complete raw DEFLATE stream. The check
// against this also keeps the fixed offsets 16 and 80 in decode_config_code inside the data.
constexpr std::size_t kMinCodeBytes = kNonceBytes + kSignatureBytes + 2;
// Bounds the memory a small code can make inflate_capped fill. A longer payload is cut here, and
// the signature is then checked over the cut text.
constexpr std::size_t kMaxPayloadBytes = 65536;
constexpr std::size_t kMaxApiEntries = 16;
constexpr std::size_t kMaxSrcEntries = 32;
constexpr std::size_t kMaxFetchedText = 65536;
constexpr auto kProbeTimeout = std::chrono::seconds(6);
constexpr auto kEmptySearchPause = std::chrono::seconds(60);
// Limits how far a chain of lists is followed, since each list may name sources that only the next
// round asks.
constexpr int kSourceRounds = 3;

Error not_found_error() { return code_error("BOOT_NOT_FOUND", "没有找到配置码（应该以 velto1. 开头）"); }
Error signature_error() { return code_error("BOOT_SIGNATURE", "配置码无效：可能复制不完整，或者不是官方发的"); }

// The build's texts behind the scrambling and the signature; test builds take their
// own from the environment (the tag line there holds its line feed as a real byte).
std::string scramble_key_text() { return build_setting("VELTO_TEST_BOOT_SCRAMBLE_KEY", VELTO_BOOT_SCRAMBLE_KEY); }
// Put in front of the inflated body before the signature check, so a signature made over the bare
// body does not pass.
std::string tag_line() { return build_setting("VELTO_TEST_BOOT_TAG_LINE", VELTO_BOOT_TAG_LINE); }

// A built-in list of outside addresses (blank-separated in the setting).
std::vector<std::string> address_list(const char* test_variable, const char* built_in) {
  std::vector<std::string> out;
  for (auto word : split_words(outside_address_setting(test_variable, built_in))) out.emplace_back(word);
  return out;
}

std::vector<std::string> builtin_bases() { return address_list("VELTO_TEST_API_BASES", VELTO_API_BASES); }
std::vector<std::string> builtin_sources() { return address_list("VELTO_TEST_BOOT_SOURCES", VELTO_BOOT_SOURCES); }
std::vector<std::string> doh_resolvers() { return address_list("VELTO_TEST_DOH_RESOLVERS", VELTO_DOH_RESOLVERS); }
std::vector<std::string> npm_registries() { return address_list("VELTO_TEST_NPM_REGISTRIES", VELTO_NPM_REGISTRIES); }
std::vector<std::string> npm_cdns() { return address_list("VELTO_TEST_NPM_CDNS", VELTO_NPM_CDNS); }

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The URL-safe Base64 alphabet without padding, so a "=" ends a code. The test for ASCII comes
// first because isalnum may accept higher bytes in some locales.
bool code_char(unsigned char c) { return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_'; }
bool skipped_char(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\\'; }

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view bytes) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// XORs everything after the nonce with SHA-256(K || nonce || block number), K being
// the digest of the key text.
void unscramble(std::string& raw) {
  // Each hash input is 52 bytes: 32 of key digest, 16 of nonce and 4 of block number. `raw` must
  // already hold the whole nonce, which the caller's length check ensures.
  Digest key = sha256(scramble_key_text());
  std::string block_input(reinterpret_cast<const char*>(key.data()), key.size());
  block_input.append(raw, 0, kNonceBytes);
  block_input.append(4, '\0');
  std::uint32_t n = 0;
  // The nonce stays in clear because it is needed to build the keystream. With 100 bytes of input
  // the blocks start at 16, 48 and 80, and the last one covers 20 bytes.
  for (std::size_t at = kNonceBytes; at < raw.size(); at += SHA256_DIGEST_LENGTH, ++n) {
    // The block number is big-endian in the last four bytes: block 258 is written as 0, 0, 1, 2.
    // Nothing else in the input changes between blocks.
    for (int i = 0; i < 4; ++i) block_input[block_input.size() - 1 - i] = char((n >> (8 * i)) & 0xff);
    Digest stream = sha256(block_input);
    for (std::size_t i = 0; i < stream.size() && at + i < raw.size(); ++i) raw[at + i] ^= char(stream[i]);
  }
}

// A raw DEFLATE stream inflated to at most `cap` bytes; what lies beyond is not read.
// A damaged or unfinished stream that ends before the cap fails.
std::optional<std::string> inflate_capped(std::string_view in, std::size_t cap) {
  z_stream zs{};
  // Negative window bits select raw DEFLATE, which has no header and no checksum. Damage that
  // still inflates is therefore caught only by the signature check.
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  std::string out(cap, '\0');
  // The cast is for zlib's non-const pointer type; inflate does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(cap);
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = cap - zs.avail_out;
  inflateEnd(&zs);
  // A full buffer without a data error counts as success even though the stream goes on. A stream
  // that runs out of input early also gives Z_BUF_ERROR, but leaves room in the buffer and is
  // refused.
  bool capped = zs.avail_out == 0 && (rc == Z_OK || rc == Z_BUF_ERROR);
  if (rc != Z_STREAM_END && !capped) return std::nullopt;
  out.resize(produced);
  return out;
}

// A key text that is not Base64 of exactly 32 bytes is passed over, so one bad entry does not
// spoil the others. An empty list verifies nothing.
bool verifies_with_any(const std::vector<std::string>& keys, std::string_view message, std::string_view signature) {
  for (const auto& text : keys) {
    auto key = base64_decode(trim_space(text));
    if (key && key->size() == 32 && ed25519_verify_strict(*key, message, signature)) return true;
  }
  return false;
}

// A list of texts when present (absent: empty); nothing when it is anything else.
std::optional<std::vector<std::string>> text_list(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One entry that is no text refuses the whole list: ["a", 1] gives nothing, not ["a"].
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// At least one dot is required, so a single word such as "localhost" is not accepted as a DNS
// source.
bool dns_name_ok(std::string_view name) {
  return name.find('.') != std::string_view::npos && std::ranges::all_of(name, [](unsigned char c) {
           return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '.';
         });
}

// A package name as the registry takes new ones: at most 214 characters, "name" or
// "@scope/name", each part of lower-case letters, digits, "-", "." and "_", not
// starting with "." or "_" (so no part is "." or ".." when it lands in a path), and
// none of the names the registry reserves.
bool npm_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 214 || name == "node_modules" || name == "favicon.ico") return false;
  auto part_ok = [](std::string_view part) {
    return !part.empty() && part.front() != '.' && part.front() != '_' && std::ranges::all_of(part, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
  };
  if (!name.starts_with('@')) return part_ok(name);
  // For "@a/b" the slash is at 2, giving the parts "a" and "b". A second slash fails in part_ok,
  // which does not allow that character, and a scope without a slash is refused.
  auto slash = name.find('/');
  return slash != std::string_view::npos && part_ok(name.substr(1, slash - 1)) && part_ok(name.substr(slash + 1));
}

// Dot-separated parts, none empty, each character of which passes `ok`.
template <class Pred>
bool dotted_parts_ok(std::string_view text, Pred ok) {
  // Empty parts are found without splitting: a dot at either end or two in a row means one. "1..2"
  // and ".1" both fail.
  return !text.empty() && !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos &&
         std::ranges::all_of(text, [&](char c) { return c == '.' || ok(static_cast<unsigned char>(c)); });
}

bool source_ok(std::string_view s) {
  // The lengths include the four-character prefix: at least one character of name, and at most the
  // 253 a DNS name may have in text form.
  if (s.starts_with("dns:")) return s.size() >= 5 && s.size() <= 257 && dns_name_ok(s.substr(4));
  if (s.starts_with("npm:")) return s.size() >= 5 && s.size() <= 217 && npm_name_ok(s.substr(4));
  return is_https_base(s);
}

std::string cache_text(std::string_view code, std::string_view origin) {
  ordered_json j{{"text", std::string(code)}, {"from", std::string(origin)}};
  // With the replace handler, invalid UTF-8 in a text is substituted; the default handler would
  // make dump throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// One GET whose body is kept up to kMaxFetchedText bytes, telling apart a failure
// before the answer's head (status unset), an answer outside 2xx (status set, body
// not read) and a body that broke off (status 2xx, body error).
struct Fetched {
  std::optional<long> status;
  Result<std::string> body;
};

Task<Fetched> get_capped(HttpClient client, HttpRequest req) {
  struct Capture {
    std::optional<long> status;
    std::string body;
    bool full = false;
  };
  // Shared by both callbacks and this coroutine, so what they write to stays alive as long as any
  // of them does.
  auto got = std::make_shared<Capture>();
  req.on_head = [got](const HttpHead& head) {
    got->status = head.status;
    return is_2xx(head.status);
  };
  req.on_body = [got](std::string_view piece) {
    // Takes only what still fits: with 65000 bytes held, a piece of 1000 adds 536 and sets `full`.
    // A further call would add nothing.
    got->body.append(piece.substr(0, kMaxFetchedText - got->body.size()));
    got->full = got->body.size() >= kMaxFetchedText;
    return !got->full;
  };
  auto sent = co_await client.send(std::move(req));
  // Reaching the cap stops the transfer from our side, which `send` may report as an error, so
  // `full` is tested too and the cut body counts as a success.
  if (sent || got->full) co_return Fetched{got->status, std::move(got->body)};
  // The status is kept beside the error, so callers test it first to tell a refused answer from a
  // broken connection.
  co_return Fetched{got->status, fail(std::move(sent.error()))};
}

std::string status_error(std::string_view what, long status) {
  return std::string(what) + " 返回 " + http_status_text(status);
}

Task<Result<std::string>> fetch_dns_source(HttpClient client, std::string name) {
  std::string query = base64url_encode(doh_query(name));
  // Returned as it is only when no resolver is configured; after that it holds the latest failure.
  std::string error = "没有可用的 DoH";
  for (const auto& resolver : doh_resolvers()) {
    // The query is appended directly, so a resolver entry must be a full address with its own path
    // and no query part.
    HttpRequest req{.url = resolver + "?dns=" + query,
                    .headers = {{"Accept", "application/dns-message"}},
                    .timeout = kProbeTimeout};
    auto got = co_await get_capped(client, std::move(req));
    if (!got.status) {
      error = resolver + ": " + got.body.error().page_text();
      continue;
    }
    if (!is_2xx(*got.status)) {
      error = status_error(resolver, *got.status);
      continue;
    }
    // A body that breaks off after a 2xx head ends this source at once; only unreachable, refusing
    // or codeless answers pass on to the next resolver.
    if (!got.body) co_return fail(std::move(got.body.error()));
    // A name may carry unrelated TXT records, so the first text holding the code prefix is taken
    // and the others are ignored.
    for (auto& text : doh_txt_texts(*got.body))
      if (text.find(kConfigCodePrefix) != std::string::npos) co_return std::move(text);
    error = name + " 没有 TXT 记录";
  }
  co_return fail(std::move(error));
}

Task<Result<std::string>> fetch_npm_source(HttpClient client, std::string name) {
  std::string escaped = name;
  // "@scope/name" becomes "@scope%2Fname" for the registry's metadata address only. The file
  // addresses below use the plain name.
  if (auto slash = escaped.find('/'); slash != std::string::npos) escaped.replace(slash, 1, "%2F");
  auto registries = npm_registries();
  auto cdns = npm_cdns();

  std::optional<std::string> version;
  // The first registry with a usable version wins. If none has one, the files are addressed by
  // "@latest" instead.
  for (const auto& registry : registries) {
    auto text = co_await fetch_text(client, registry + "/" + escaped + "/latest");
    if (!text) continue;
    nlohmann::json j = parse_json_lenient(*text);
    // The version goes into addresses as it is: an answer whose version is no
    // version text counts as no answer.
    if (j.is_object() && j.contains("version") && j["version"].is_string() &&
        is_npm_version(j["version"].get<std::string>())) {
      version = j["version"].get<std::string>();
      break;
    }
  }

  std::vector<std::string> files;
  if (version) {
    // The position in a list decides the address form: the first registry serves under "/files/",
    // the first CDN under "/npm/" and the second without it. Reordering the settings would build
    // wrong addresses, and entries beyond these are not asked for files.
    if (!registries.empty()) files.push_back(registries[0] + "/" + name + "/" + *version + "/files/boot.txt");
    if (!cdns.empty()) files.push_back(cdns[0] + "/npm/" + name + "@" + *version + "/boot.txt");
    if (cdns.size() > 1) files.push_back(cdns[1] + "/" + name + "@" + *version + "/boot.txt");
  } else {
    if (!cdns.empty()) files.push_back(cdns[0] + "/npm/" + name + "@latest/boot.txt");
    if (cdns.size() > 1) files.push_back(cdns[1] + "/" + name + "@latest/boot.txt");
  }
  // Stands when there is no address to try; otherwise the last failure replaces it.
  Error error("npm 包 " + name + " 取不到");
  for (const auto& address : files) {
    auto text = co_await fetch_text(client, address);
    if (!text) {
      error = std::move(text.error());
      continue;
    }
    // An answer that arrives but holds no code prefix counts as a failure, so the next address
    // still gets its turn.
    if (text->find(kConfigCodePrefix) != std::string::npos) co_return std::move(*text);
    error = Error(address + " 里没有配置");
  }
  co_return fail(std::move(error));
}

// dns: sources first, then https files, then npm: packages.
int source_rank(std::string_view source) {
  if (source.starts_with("dns:")) return 0;
  if (source.starts_with("npm:")) return 2;
  return 1;
}

bool contains_base(const std::vector<std::string>& list, std::string_view base) {
  return std::ranges::any_of(list, [&](const std::string& b) { return ascii_iequals(b, base); });
}

}  // namespace

// ---- config codes ----

std::optional<std::string> find_config_code(std::string_view text) {
  // The prefix must appear unbroken and in this exact case; blanks are skipped only after it. A
  // prefix with nothing behind it is still returned, and decode_config_code refuses it for its
  // length.
  auto at = text.find(kConfigCodePrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string code(kConfigCodePrefix);
  for (char c : text.substr(at + kConfigCodePrefix.size())) {
    // A blank does not end a code, only a character outside both sets does: "velto1.ab cd, x"
    // gives "velto1.abcd", stopping at the comma.
    if (skipped_char(c)) continue;
    if (!code_char(static_cast<unsigned char>(c))) break;
    code += c;
    // Stops one character past the limit, so decode_config_code can tell a code that is too long
    // from one that just fits.
    if (code.size() > kMaxCodeChars) break;
  }
  return code;
}

bool is_https_base(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || text.size() == scheme.size() || text[scheme.size()] == '/') return false;
  if (text.find('@') != std::string_view::npos) return false;
  // What the parser is given must be the whole text (no NUL cuts it short), and
  // what a user is shown must be what is used (no control or bidirectional
  // character makes it look like another address).
  if (utf8_lossy(text) != text || has_space_or_control(text) || has_bidi_control(text)) return false;
  return web_address_host(text, "https").has_value();
}

bool is_npm_version(std::string_view text) {
  if (text.size() > kMaxNpmVersionChars) return false;
  auto identifier = [](unsigned char c) { return std::isalnum(c) || c == '-'; };
  auto plus = text.find('+');
  if (plus != std::string_view::npos && !dotted_parts_ok(text.substr(plus + 1), identifier)) return false;
  // The build part is cut off first because it may contain "-" itself. "1.2.3-rc.1+b-5" splits
  // into build "b-5", pre-release "rc.1" and core "1.2.3"; searching for the dash first would
  // misread "1.2.3+a-b".
  auto release = text.substr(0, plus);
  auto dash = release.find('-');
  if (dash != std::string_view::npos && !dotted_parts_ok(release.substr(dash + 1), identifier)) return false;
  auto core = release.substr(0, dash);
  // Two dots with no empty part between them mean exactly three numbers.
  if (!dotted_parts_ok(core, [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
      std::ranges::count(core, '.') != 2)
    return false;
  // No number but 0 itself starts with 0.
  for (std::size_t i = 0; i < core.size(); ++i)
    if (core[i] == '0' && (i == 0 || core[i - 1] == '.') && i + 1 < core.size() && core[i + 1] != '.') return false;
  return true;
}

Result<Payload> read_payload(std::string_view json_text) {
  auto parsed = parse_json_unique_keys(json_text);
  if (!parsed || !parsed->is_object()) return fail(signature_error());
  const nlohmann::json& j = *parsed;
  auto v = j.contains("v") ? json_unsigned(j["v"], 0xffffffffu) : std::nullopt;
  auto seq = j.contains("seq") ? json_signed(j["seq"]) : std::nullopt;
  auto api = text_list(j, "api");
  auto src = text_list(j, "src");
  // A missing `api` passes here as an empty list but fails at the end of the function; a missing
  // `src` is allowed.
  if (!v || *v != 1 || !seq || *seq < 1 || !api || !src) return fail(signature_error());

  Payload p{.v = std::uint32_t(*v), .seq = *seq};
  for (const auto& entry : *api) {
    // The cap counts accepted entries: of 20 entries whose first 5 are unusable, the other 15 are
    // all kept.
    if (p.api.size() == kMaxApiEntries) break;
    auto base = without_trailing_slashes(trim_space(entry));
    // An unusable entry is dropped alone, so one bad address does not cost the rest of the list.
    if (is_https_base(base)) p.api.push_back(std::move(base));
  }
  for (const auto& entry : *src) {
    if (p.src.size() == kMaxSrcEntries) break;
    auto source = trim_space(entry);
    if (source_ok(source)) p.src.emplace_back(source);
  }
  if (p.api.empty()) return fail(signature_error());
  return p;
}

Result<Payload> decode_config_code(std::string_view text, const std::vector<std::string>& keys) {
  auto code = find_config_code(text);
  if (!code) return fail(not_found_error());
  if (code->size() > kMaxCodeChars) return fail(signature_error());
  auto raw = base64url_decode(std::string_view(*code).substr(kConfigCodePrefix.size()));
  if (!raw || raw->size() < kMinCodeBytes) return fail(signature_error());
  // Must come before the lines below, because both the signature and the stream are covered by the
  // keystream.
  unscramble(*raw);
  // The signature covers the inflated text, so inflating has to happen before anything is
  // verified; the cap limits what an unverified code can use up.
  auto body = inflate_capped(std::string_view(*raw).substr(kNonceBytes + kSignatureBytes), kMaxPayloadBytes);
  if (!body) return fail(signature_error());
  std::string message = tag_line() + *body;
  // The signature is bytes 16 to 79, and the stream starts at 80. read_payload is reached only
  // after this check passes.
  if (!verifies_with_any(keys, message, std::string_view(*raw).substr(kNonceBytes, kSignatureBytes)))
    return fail(signature_error());
  return read_payload(*body);
}

std::vector<std::string> trusted_keys() { return {signing_public_key()}; }

// ---- the discovery cache ----

std::filesystem::path boot_cache_path() { return data_dir() / "boot.json"; }

// The cache holds the code and not its payload, so every load checks the signature again and an
// edited file simply yields nothing.
std::optional<Payload> load_boot_cache() {
  auto text = read_file(boot_cache_path());
  if (!text) return std::nullopt;
  auto j = parse_json_unique_keys(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto code = j->find("text");
  auto from = j->find("from");
  // "from" may be absent, but when present it must be a text. It plays no part in the result.
  if (code == j->end() || !code->is_string() || (from != j->end() && !from->is_string())) return std::nullopt;
  auto payload = decode_config_code(code->get_ref<const std::string&>(), trusted_keys());
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

Result<BootApplied> apply_boot_text(std::string_view text, std::string_view origin) {
  // Decoded before the lock is taken, so an unusable text never waits for another apply.
  auto payload = decode_config_code(text, trusted_keys());
  if (!payload) return fail(std::move(payload.error()));

  // Serialised, so that two applies at once cannot store the older code last.
  static std::mutex cache_mu;
  std::lock_guard lock(cache_mu);
  // Read again under the lock, so the comparison and the write below belong together. With 7
  // cached, 6 is refused, 7 leaves the file alone and 8 is stored. Without a valid cache, any
  // sequence number is stored.
  if (auto cached = load_boot_cache()) {
    if (payload->seq < cached->seq)
      return fail(code_error_owned("BOOT_OLD", "这个配置码比本机已有的旧（" + std::to_string(payload->seq) + " < " +
                                                   std::to_string(cached->seq) + "），不用它"));
    // Not an error: the caller still gets the payload and can probe its bases.
    if (payload->seq == cached->seq) return BootApplied{std::move(*payload), false};
  }
  if (auto made = ensure_dir(data_dir()); !made) return fail(std::move(made.error()));
  // Stores the bare code, without the text or blanks around it. find_config_code has a value here
  // because the same text was decoded above.
  if (auto written = write_file_atomic(boot_cache_path(), cache_text(*find_config_code(text), origin)); !written)
    return fail(std::move(written.error()));
  app_log("INFO", "boot",
          "后台地址列表已更新（序号 " + std::to_string(payload->seq) + "，来自 " + std::string(origin) + "）：" +
              join_texts(payload->api, "、"));
  return BootApplied{std::move(*payload), true};
}

// ---- bases ----

void push_unique_base(std::vector<std::string>& list, std::string_view text) {
  // Used for sources as well as bases. The spelling added first stays, so callers append in order
  // of preference.
  auto base = without_trailing_slashes(trim_space(text));
  if (!base.empty() && !contains_base(list, base)) list.push_back(std::move(base));
}

// Reads the cache file on each call, so tasks run it on the blocking pool. Without a valid cache
// the built-in bases stand alone.
std::vector<std::string> candidate_bases() {
  std::vector<std::string> out;
  if (auto cached = load_boot_cache())
    for (const auto& b : cached->api) push_unique_base(out, b);
  for (const auto& b : builtin_bases()) push_unique_base(out, b);
  return out;
}

Task<bool> probe_health(HttpClient client, std::string base) {
  auto resp = co_await client.send(HttpRequest{.url = base + "/healthz", .timeout = kProbeTimeout});
  co_return resp&& is_2xx(resp->status);
}

Task<Result<std::string>> fetch_text(HttpClient client, std::string address) {
  auto got = co_await get_capped(std::move(client), HttpRequest{.url = address});
  // Tested before the body, which is not read for such an answer.
  if (got.status && !is_2xx(*got.status)) co_return fail(status_error(address, *got.status));
  if (!got.body) co_return fail(std::move(got.body.error()));
  co_return utf8_lossy(*got.body);
}

void switch_base(ApiSession& session, std::string_view base) {
  auto clean = without_trailing_slashes(base);
  // Done before the state file is touched, so the session uses the new base even when saving
  // fails.
  session.set_base(clean);
  if (!session.persist.load()) return;
  if (auto saved = load_state().server_url; saved.empty() || saved == clean) return;
  (void)update_state([&](State& s) {
    // Checked again inside the update because the saved address may have been emptied since
    // load_state; an emptied one must stay empty.
    if (!s.server_url.empty()) s.server_url = clean;
  });
}

// ---- sources ----

std::string doh_query(std::string_view name) {
  std::string q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // ID 0, recursion desired, one question
  while (name.ends_with('.')) name.remove_suffix(1);
  for (;;) {
    auto dot = name.find('.');
    // A DNS label holds at most 63 bytes, as the two top bits of the length byte mark a pointer.
    // "a.test" is written as 1, "a", 4, "test", and the closing zero comes after the loop.
    auto label = name.substr(0, dot).substr(0, 63);
    q += char(label.size());
    q += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // Built from a list of bytes because a text literal would end at its first zero.
  q += std::string{0, 0, 16, 0, 1};  // end of name, TXT, IN
  return q;
}

std::vector<std::string> doh_txt_texts(std::string_view answer) {
  std::vector<std::string> texts;
  // Eight bytes are enough to read the two counts at 4 and 6.
  if (answer.size() < 8) return texts;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(answer[at]); };
  auto be16 = [&](std::size_t at) { return std::size_t(byte(at)) << 8 | byte(at + 1); };
  std::size_t questions = be16(4), answers = be16(6);
  // Records start after the 12-byte header. In an answer of 8 to 11 bytes this lies past the end;
  // skip_name then returns false, and the subtraction behind it, which would wrap around, is not
  // evaluated.
  std::size_t pos = 12;
  // Moves past a name; false when the name runs past the data.
  auto skip_name = [&]() {
    while (pos < answer.size()) {
      unsigned char len = byte(pos);
      if (len == 0) {
        pos += 1;
        return true;
      }
      // Both top bits set mark a compression pointer: two bytes that end the name. It is not
      // followed, since only the position after the name matters, so a pointer loop cannot hang
      // the reader.
      if ((len & 0xC0) == 0xC0) {
        pos += 2;
        return pos <= answer.size();
      }
      pos += 1 + len;
    }
    return false;
  };
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name() || answer.size() - pos < 4) return texts;
    pos += 4;
  }
  for (std::size_t i = 0; i < answers; ++i) {
    // The fixed part of a record is 10 bytes: type 2, class 2, lifetime 4 and data length 2, hence
    // the length at pos + 8.
    if (!skip_name() || answer.size() - pos < 10) break;
    std::size_t type = be16(pos), rdlength = be16(pos + 8);
    pos += 10;
    if (answer.size() - pos < rdlength) break;
    // Records of other types, such as a CNAME ahead of the TXT, are stepped over by their data
    // length.
    if (type == 16) {
      std::string joined_strings;
      for (std::size_t at = 0; at < rdlength;) {
        std::size_t len = byte(pos + at);
        // A string reaching past its record ends the record, keeping what was joined so far.
        if (at + 1 + len > rdlength) break;
        // One string carries at most 255 bytes, so a longer code arrives in several. They are
        // joined with nothing between: 2, "ab", 2, "cd" gives "abcd".
        joined_strings.append(answer.substr(pos + at + 1, len));
        at += 1 + len;
      }
      texts.push_back(utf8_lossy(joined_strings));
    }
    pos += rdlength;
  }
  return texts;
}

Task<Result<std::string>> fetch_source_text(HttpClient client, std::string source) {
  if (source.starts_with("dns:")) co_return co_await fetch_dns_source(std::move(client), source.substr(4));
  if (source.starts_with("npm:")) co_return co_await fetch_npm_source(std::move(client), source.substr(4));
  co_return co_await fetch_text(std::move(client), std::move(source));
}

// ---- fail-over ----

Task<std::optional<std::string>> failover_base(ApiSession& session, std::string failed_base) {
  auto gate = co_await session.failover_gate.lock();
  // A request that waited at the gate while another one searched finds the base already changed
  // and takes it without a search of its own.
  if (auto current = session.current_base(); current != failed_base) co_return current;
  if (session.failover_empty_at && project_now() - *session.failover_empty_at < kEmptySearchPause)
    co_return std::nullopt;

  HttpClient client = api_client_default();
  std::string old = without_trailing_slashes(trim_space(failed_base));
  // Starts with the failed base so that it is not probed again, which is why the count in the
  // final log line subtracts one.
  std::vector<std::string> tried_bases{old};
  // Probes `base` unless it was tried already in this search.
  auto try_base = [&](const std::string& base) -> Task<bool> {
    if (contains_base(tried_bases, base)) co_return false;
    tried_bases.push_back(base);
    co_return co_await probe_health(client, base);
  };

  std::optional<std::string> found;
  for (const auto& base : co_await on_blocking([] { return candidate_bases(); })) {
    if (co_await try_base(base)) {
      found = base;
      app_log("INFO", "boot", "后台 " + old + " 连不上，换到 " + base);
      break;
    }
  }

  std::vector<std::string> learned, tried_sources;
  for (int round = 0; !found && round < kSourceRounds; ++round) {
    std::vector<std::string> sources;
    // Read anew in each round, since a source applied in the round before may have stored a newer
    // list.
    if (auto cached = co_await on_blocking([] { return load_boot_cache(); }))
      for (const auto& s : cached->src) push_unique_base(sources, s);
    for (const auto& s : learned) push_unique_base(sources, s);
    for (const auto& s : builtin_sources()) push_unique_base(sources, s);
    // Stable, so within each kind the order stays cached, learned, built-in.
    std::ranges::stable_sort(sources, {}, source_rank);
    // Each source is asked once per search. When nothing new is left, the search ends before its
    // last round.
    std::erase_if(sources,
                  [&](const std::string& s) { return std::ranges::find(tried_sources, s) != tried_sources.end(); });
    if (sources.empty()) break;

    for (const auto& source : sources) {
      // Noted before fetching, so a source that fails is not asked again either.
      tried_sources.push_back(source);
      auto text = co_await fetch_source_text(client, source);
      if (!text) {
        app_log("WARN", "boot", "来源 " + source + " 取不到：" + text.error().page_text());
        continue;
      }
      // A list older than the cached one fails here, so its bases are not probed; one with the
      // same number passes. The captured references stay valid because the coroutine waits for the
      // result.
      auto applied = co_await on_blocking([&] { return apply_boot_text(*text, source); });
      if (!applied) {
        app_log("WARN", "boot", "来源 " + source + " 的内容用不了：" + applied.error().page_text());
        continue;
      }
      for (const auto& base : applied->payload.api) {
        if (co_await try_base(base)) {
          found = base;
          app_log("INFO", "boot", "后台 " + old + " 连不上，从 " + source + " 拿到新地址 " + base);
          break;
        }
      }
      if (found) break;
      // Reached only when none of this list's bases answered; its sources are asked in the next
      // round.
      for (const auto& s : applied->payload.src) push_unique_base(learned, s);
    }
  }

  if (!found) {
    app_log("WARN", "boot",
            "后台 " + old + " 连不上，也没找到别的能连上的地址（试过 " + std::to_string(tried_bases.size() - 1) +
                " 个地址、" + std::to_string(tried_sources.size()) + " 个来源）");
    // Taken at the end of the search, so the pause does not shrink by the time the search itself
    // took.
    session.failover_empty_at = project_now();
    co_return std::nullopt;
  }
  // Finished while the gate is still held, so the next waiter already sees the new base.
  co_await on_blocking([&] { switch_base(session, *found); });
  session.failover_empty_at.reset();
  // Runs as its own task, so the request waiting to be resent is not held up and a failed refresh
  // does not affect it.
  spawn_task("boot-refresh", fetch_public_boot(client, *found));
  co_return found;
}

Task<void> fetch_public_boot(HttpClient client, std::string base) {
  auto got = co_await get_capped(std::move(client), HttpRequest{.url = base + "/api/public/boot"});
  // Ends quietly when the base has no such answer; only a text that arrives and cannot be applied
  // is logged.
  if (!got.status || !is_2xx(*got.status) || !got.body) co_return;
  auto text = utf8_lossy(*got.body);
  auto applied = co_await on_blocking([&] { return apply_boot_text(text, base); });
  if (!applied) app_log("WARN", "boot", "后台给的地址列表用不了：" + applied.error().page_text());
}

Task<Result<ordered_json>> apply_boot_code(ApiSessionSlot& slot, std::string code) {
  // Entering the code already stored is no error, so it can be used to probe the same bases again.
  auto applied = co_await on_blocking([&] { return apply_boot_text(code, kManualCodeOrigin); });
  if (!applied) co_return fail(std::move(applied.error()));

  HttpClient client = api_client_default();
  std::optional<std::string> reachable;
  for (const auto& base : applied->payload.api) {
    if (co_await probe_health(client, base)) {
      reachable = base;
      break;
    }
  }
  if (reachable) {
    // Taken only after probing, which may last up to 6 s per base. It is held through the switch
    // so that the session cannot be exchanged between the test and its use.
    auto lock = co_await slot.lock.lock();
    if (slot.session) {
      co_await on_blocking([&] { switch_base(*slot.session, *reachable); });
    } else {
      auto saved = co_await on_blocking([&]() -> Status {
        auto state = load_state();
        // Without a session, only a saved server that is_managed_base accepts is replaced; an
        // empty or other address stays as it is.
        if (state.server_url.empty() || !is_managed_base(state.server_url)) return {};
        auto st = update_state([&](State& s) { s.server_url = *reachable; });
        if (!st) return fail(std::move(st.error()));
        return {};
      });
      // Fails the command although the code itself is already in the cache.
      if (!saved) co_return fail(std::move(saved.error()));
    }
    app_log("INFO", "boot", "配置码已应用，后台地址换到 " + *reachable);
  }
  // When no base answered, the call still succeeds with a null `reachable`. The stored list stays
  // available to a later fail-over.
  co_return ordered_json{{"api", applied->payload.api},
                         {"reachable", reachable ? ordered_json(*reachable) : ordered_json(nullptr)},
                         {"newer", applied->newer}};
}

Task<Result<json>> apply_boot_code_command(App& app, const CommandArgs& args) {
  auto r = co_await apply_boot_code(app.state.session, args.text("code"));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(*r);
}

}  // namespace velto
