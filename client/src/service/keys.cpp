/*
 * Reads and writes session tokens as JSON, derives the VM password and the host key from a
 * credential, and keeps the system credential store's session entry in step with the session in
 * memory. One process-wide owner id decides which session may write that entry: a login or an
 * adoption takes it over, a plain store writes only if its session already owns it, and clearing
 * gives it up. The functions that change tokens take the owner lock first and the session's
 * tokens_lock second; reversing that order in one of them could deadlock.
 */
#include "service/keys.hpp"

#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>

#include "platform/keychain.hpp"
#include "service/api/core.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

namespace {

Error token_error(std::string what) { return Error(std::move(what), ErrorKind::Parse); }

// Real tokens are a few hundred bytes. The bounds keep a runaway answer from the
// service out of memory, headers and the credential store, whose bus drops a
// connection that sends it a message of many megabytes.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;
// Two tokens at their limit come to 32,768 bytes, which leaves as much again for the JSON around
// them and for escapes.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

Result<Tokens> parse_tokens(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return fail(token_error("tokens: expected an object"));
  Tokens t;
  // Checks the length through a reference, so an oversized token is refused before it is copied.
  // The messages name the member and never quote its value.
  auto text_member = [&](const char* name, std::string& out) -> Status {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
      return fail(token_error(std::string("tokens: ") + name + " must be a string"));
    if (it->get_ref<const std::string&>().size() > kMaxTokenBytes)
      return fail(
          token_error(std::string("tokens: ") + name + " longer than " + std::to_string(kMaxTokenBytes) + " bytes"));
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text_member("access_token", t.access_token); !st) return fail(std::move(st.error()));
  if (auto st = text_member("refresh_token", t.refresh_token); !st) return fail(std::move(st.error()));
  // This and issued_at may be absent and then keep their defaults, but a value of the wrong type
  // fails the whole parse instead of being ignored.
  if (auto it = j.find("expires_in"); it != j.end()) {
    auto n = json_unsigned(*it);
    if (!n) return fail(token_error("tokens: expires_in must be an unsigned integer"));
    t.expires_in = *n;
  }
  if (auto it = j.find("issued_at"); it != j.end()) {
    auto n = json_signed(*it);
    if (!n) return fail(token_error("tokens: issued_at must be an integer"));
    t.issued_at = *n;
  }
  return t;
}

// The counterpart of parse_tokens(), which must accept what is written here. dump() throws on
// invalid UTF-8, so the tokens must be valid text.
std::string tokens_json(const Tokens& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expires_in"] = t.expires_in;
  j["issued_at"] = t.issued_at;
  return j.dump();
}

// Email "ann" and VM "7" give "credential:ann:7". Entries are found by this exact name, so a
// changed format would no longer reach those already stored.
std::string credential_entry(std::string_view email, std::string_view vm_id) {
  return "credential:" + std::string(email) + ":" + std::string(vm_id);
}

std::string relay_entry(std::string_view email, std::string_view vm_id) {
  return "relay:" + std::string(email) + ":" + std::string(vm_id);
}

namespace {

constexpr std::string_view kPasswordSalt = VELTO_VM_PASSWORD_SALT;
constexpr std::string_view kCoreKeySalt = VELTO_CORE_KEY_SALT;
constexpr std::string_view kPasswordAlphabet = VELTO_VM_PASSWORD_ALPHABET;
// The values come from build macros. A different salt or alphabet would change the derived
// secrets; this stops a build in which a length is off.
static_assert(kPasswordSalt.size() == 16 && kCoreKeySalt.size() == 19 && kPasswordAlphabet.size() == 31);

using Digest = std::array<unsigned char, 32>;

// The salt goes in front with nothing between. The two callers use different salts, so one
// credential gives unrelated digests for the password and the key.
Digest sha256_of(std::string_view salt, std::string_view credential) {
  std::string input(salt);
  input += credential;
  Digest md{};
  unsigned len = 0;
  // SHA-256 of a short buffer fails only when the library cannot allocate, which
  // ends the process on the next allocation anyway.
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

}  // namespace

// The same credential gives the same password each time. Each of the first 16 digest bytes picks
// one character by its remainder: byte 200 gives 200 % 31 = 14, the character at index 14.
std::string derive_vm_password(std::string_view credential) {
  auto md = sha256_of(kPasswordSalt, credential);
  std::string password;
  for (std::size_t i = 0; i < 16; ++i) password.push_back(kPasswordAlphabet[md[i] % kPasswordAlphabet.size()]);
  register_secret(password);
  return password;
}

std::string host_core_credential(std::string_view credential) {
  // Case and outer white space are removed first, so " Ab" and "ab" give the same key.
  // derive_vm_password() takes the credential exactly as given.
  auto md = sha256_of(kCoreKeySalt, ascii_lower(trim_space(credential)));
  auto key = base64_encode(std::string_view(reinterpret_cast<const char*>(md.data()), 16));
  register_secret(key);
  return key;
}

std::optional<std::string> cred_get(std::string_view name) {
  auto text = keychain().find(kCredService, name);
  // An entry that is not valid UTF-8 is reported like a missing one.
  if (text && utf8_lossy(*text) != *text) return std::nullopt;
  return text;
}

Status cred_set(std::string_view name, std::string_view text) {
  // Exactly 65,536 bytes still pass. Below, only I/O errors get the sentence for the user; other
  // kinds are returned unchanged.
  if (text.size() > kMaxEntryBytes)
    return fail(Error("entry of " + std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxEntryBytes))
                    .wrap(page_text("be.keys.save_failed", "写入系统凭据库失败")));
  auto saved = keychain().save(kCredService, name, text);
  if (!saved && saved.error().kind() == ErrorKind::Io)
    return fail(std::move(saved.error()).wrap(page_text("be.keys.save_failed", "写入系统凭据库失败")));
  return saved;
}

void cred_delete(std::string_view name) { keychain().remove(kCredService, name); }

namespace {

// Which session may write the entry "session" (0: none). The lock also orders every
// write of the entry against the owner changes.
struct EntryOwner {
  AsyncMutex lock;
  // Session ids must not be 0, or a session could pass for the owner when there is none.
  std::uint64_t session_id = 0;  // guarded by lock
};

// Tokens never go to the log on purpose; these make sure they never do by accident.
void mask_tokens(const Tokens& tokens) {
  register_secret(tokens.access_token);
  register_secret(tokens.refresh_token);
}

Task<Status> store(ApiSession& session, Tokens tokens, bool take_over) {
  // Stamped before the tokens are serialised, so the entry and the session hold the same time.
  if (tokens.issued_at == 0) tokens.issued_at = now_unix_secs();
  mask_tokens(tokens);
  auto& owner = process_wide<EntryOwner>();
  auto owner_lock = co_await owner.lock.lock();
  if (take_over || owner.session_id == session.id) {
    auto text = tokens_json(tokens);
    auto saved = co_await on_blocking([&text] { return cred_set(kSessionEntry, text); });
    // The entry is written first: if that fails, neither the owner nor the session's tokens
    // change.
    if (!saved) co_return saved;
    owner.session_id = session.id;
  }
  auto lock = co_await session.tokens_lock.lock();
  // A plain store that finishes after close_session() stops here. It has not written the entry
  // either, since closing gave up the session's ownership.
  if (session.closed) co_return fail(not_signed_in());
  session.tokens = std::move(tokens);
  co_return Status{};
}

}  // namespace

Task<Status> store_tokens(ApiSession& session, Tokens tokens) { return store(session, std::move(tokens), false); }

Task<Status> store_login_tokens(ApiSession& session, Tokens tokens) { return store(session, std::move(tokens), true); }

// Takes ownership without writing the entry and, unlike store(), leaves issued_at as given. Later
// store_tokens() calls from this session then reach the entry.
Task<void> adopt_tokens(ApiSession& session, Tokens tokens) {
  mask_tokens(tokens);
  auto& owner = process_wide<EntryOwner>();
  auto owner_lock = co_await owner.lock.lock();
  owner.session_id = session.id;
  auto lock = co_await session.tokens_lock.lock();
  session.tokens = std::move(tokens);
}

namespace {

// Drops the session's tokens, and the entry when the session owns it.
Task<void> clear(ApiSession& session, bool close) {
  auto& owner = process_wide<EntryOwner>();
  auto owner_lock = co_await owner.lock.lock();
  // When another session has taken over, its entry stays and only this session's own tokens are
  // dropped.
  if (owner.session_id == session.id) {
    co_await on_blocking([] { cred_delete(kSessionEntry); });
    owner.session_id = 0;
  }
  auto lock = co_await session.tokens_lock.lock();
  session.tokens.reset();
  if (close) session.closed = true;
}

}  // namespace

// The session stays open, but if it owned the entry it no longer does: store_tokens() then changes
// memory only, until a login or adopt_tokens() takes ownership again.
Task<void> clear_tokens(ApiSession& session) { co_await clear(session, false); }

Task<void> close_session(ApiSession& session) { co_await clear(session, true); }

}  // namespace velto
