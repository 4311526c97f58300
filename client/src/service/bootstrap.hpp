// Backend discovery: config codes (the operator's signed, scrambled and compressed
// list of API bases), the discovery cache boot.json, and the fail-over that moves a
// session to another base when its own cannot be reached.
//
// A config code is "velto1." followed by URL-safe Base64 of: a 16-byte nonce, then,
// XORed with a SHA-256 keystream, a 64-byte Ed25519 signature and a raw DEFLATE
// stream of the payload JSON. The scrambling only keeps codes from being read at a
// glance; the signature is what makes a code trusted. The key text, the tag line, the
// public key and every outside address here are build settings.
//
// The request core (api/core.hpp) calls failover_base at its fail-over points; the
// boot refresh runs after every switch and whenever a session is created. boot.json
// is replaced whole by its one writer, apply_boot_text, whose load-compare-write is
// serialised in the process. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct ApiSession;
struct ApiSessionSlot;
struct App;
class CommandArgs;

inline constexpr std::string_view kConfigCodePrefix = "velto1.";
inline constexpr std::string_view kManualCodeOrigin = "手动配置码";

// The payload of a config code, with `api` and `src` already cleaned.
struct Payload {
  std::uint32_t v = 1;
  std::int64_t seq = 0;
  std::vector<std::string> api;  // at most 16 https bases, best first
  std::vector<std::string> src;  // at most 32 sources: "dns:NAME", "npm:PACKAGE" or an https address
};

// The first config code inside any text: the prefix and the code characters after it,
// skipping the blanks, quotes and backslashes a wrapped or quoted paste brings along.
std::optional<std::string> find_config_code(std::string_view text);

// Finds, unscrambles, verifies (against the Base64 public keys in `keys`) and reads
// the first code in `text`. BOOT_NOT_FOUND without a code; BOOT_SIGNATURE for every
// other failure, whichever step it was.
Result<Payload> decode_config_code(std::string_view text, const std::vector<std::string>& keys);

// The payload JSON (already verified) read and cleaned; BOOT_SIGNATURE when it is not
// a valid payload or has no usable `api` entry.
Result<Payload> read_payload(std::string_view json_text);

// An https address with a host part that the URL parser accepts, without "@",
// white space, control characters (NUL included), bidirectional formatting
// characters or invalid UTF-8.
bool is_https_base(std::string_view text);

// A version text as a package registry gives it, fit to go into an address: three
// decimal numbers without leading zeros, an optional "-" pre-release and "+" build
// part of dot-separated identifiers of ASCII letters, digits and "-"; at most 64
// characters.
inline constexpr std::size_t kMaxNpmVersionChars = 64;
bool is_npm_version(std::string_view text);

// The trusted public keys: the build's one signing key.
std::vector<std::string> trusted_keys();

std::filesystem::path boot_cache_path();  // <data>/boot.json

// The payload of the cached code when it still decodes and verifies; nothing otherwise.
std::optional<Payload> load_boot_cache();

struct BootApplied {
  Payload payload;
  bool newer = false;  // stored in boot.json
};

// Decodes the first code in `text` and stores it with `origin` when its sequence
// number is above the cached one. BOOT_OLD when it is below; equal stores nothing.
// Blocking (file I/O): run it on the blocking pool from tasks.
Result<BootApplied> apply_boot_text(std::string_view text, std::string_view origin);

// The managed bases: the cached list, then the built-in bases, without repeats.
std::vector<std::string> candidate_bases();

// Appends `text` trimmed and without trailing "/" unless it is empty or already in
// the list (ASCII case ignored).
void push_unique_base(std::vector<std::string>& list, std::string_view text);

// GET {base}/healthz within 6 s answered with a 2xx status.
Task<bool> probe_health(HttpClient client, std::string base);

// The first 64 KiB of a 2xx answer to GET `address`, as UTF-8 with invalid bytes
// replaced; the send error, "{address} 返回 {status}", or the body's read error.
Task<Result<std::string>> fetch_text(HttpClient client, std::string address);

// Makes `base` (without trailing "/") the session's base; a persisting session
// also writes it to state.json's server_url when one is saved there.
void switch_base(ApiSession& session, std::string_view base);

// After the connection to `failed_base` failed: the base to resend to, or nothing.
// One search per session at a time; none for 60 s after a search found nothing.
Task<std::optional<std::string>> failover_base(ApiSession& session, std::string failed_base);

// The DNS-over-HTTPS query (RFC 8484 wire form) for the TXT records of `name`.
std::string doh_query(std::string_view name);

// The texts of the TXT records in a DNS answer, each record's strings joined.
std::vector<std::string> doh_txt_texts(std::string_view answer);

// The text of one discovery source ("dns:", "npm:" or an https file), or why not.
Task<Result<std::string>> fetch_source_text(HttpClient client, std::string source);

// Asks `base` for the current address list and applies it.
Task<void> fetch_public_boot(HttpClient client, std::string base);

// The page's config-code field: applies `code`, probes its bases and moves the
// session (or the saved server of a signed-out client) to the first that answers.
// Resolves {api, reachable (or null), newer}.
Task<Result<nlohmann::ordered_json>> apply_boot_code(ApiSessionSlot& slot, std::string code);

// The IPC command, bound to its row in commands.cpp.
Task<Result<nlohmann::ordered_json>> apply_boot_code_command(App& app, const CommandArgs& args);

}  // namespace velto
