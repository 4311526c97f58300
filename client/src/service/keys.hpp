// The credential store: every secret of the client lives here and nowhere else.
// Entries are items of the service "VELTO" in the system's credential store, named
// by the account: "session" (the session tokens), "credential:<e-mail>:<VM id>"
// (a VM's device credential) and "relay:<e-mail>:<VM id>" (a VM's exit-relay secret).
//
// cred_get/cred_set/cred_delete are plain blocking calls into the store; async code
// runs them on the blocking pool. store_tokens/clear_tokens keep an ApiSession's
// in-memory tokens and the "session" entry in step. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct ApiSession;

inline constexpr std::string_view kCredService = "VELTO";
inline constexpr std::string_view kSessionEntry = "session";

// The session's tokens. `expires_in` counts seconds from `issued_at` (UNIX seconds);
// 0 in either means "unknown", and such tokens are refreshed only after a 401.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  std::int64_t issued_at = 0;
  bool operator==(const Tokens&) const = default;
};

// Reads a Tokens JSON text (a stored entry or a service reply): exactly one object;
// the two tokens required strings; the two numbers optional integers of their
// range; other keys skipped; a key given twice makes the whole text invalid.
Result<Tokens> parse_tokens(std::string_view text);

// The stored form: compact JSON, keys in the order access_token, refresh_token,
// expires_in, issued_at, all four always present.
std::string tokens_json(const Tokens& tokens);

std::string credential_entry(std::string_view email, std::string_view vm_id);
std::string relay_entry(std::string_view email, std::string_view vm_id);

// The two secrets a VM's device credential yields at every use; neither is stored,
// and each is registered with the log's secret list as it is made. The fixed texts
// and the alphabet of the derivations are build settings.
//
// The VM user's login password, 16 characters: SHA-256 over the password text and
// the credential, the first 16 digest bytes each taken modulo 31 into the alphabet.
std::string derive_vm_password(std::string_view credential);
// The key the VM shares with its host-side core, 24 characters of padded Base64: the
// first 16 bytes of SHA-256 over the core text and the credential trimmed and with
// A-Z lowered.
std::string host_core_credential(std::string_view credential);

// The entry's text, or nothing: a missing entry, a store that refuses, data that is
// not valid UTF-8 and a name the store rejects all read as nothing.
std::optional<std::string> cred_get(std::string_view name);

// Creates or replaces the entry. A name the store rejects fails with the store's
// own error; any other failure with "写入系统凭据库失败" and the store's error as cause.
Status cred_set(std::string_view name, std::string_view text);

// Deletes the entry if there is one; failures are ignored.
void cred_delete(std::string_view name);

// The entry "session" belongs to one session at a time: the one that stored it at
// sign-in, or the one built from it after a restart. Only that session writes or
// deletes it, so a session that sign-in replaced or sign-out closed cannot change
// it when a refresh of its own ends late. One process-wide lock orders the entry's
// writes and owner changes; it is taken after refresh_gate and before tokens_lock.

// Refresh: `tokens` (issued_at 0 becomes now) are written to the entry when the
// session owns it, then put into the session. When the write fails the session
// keeps its old tokens. A replaced session keeps its new tokens in memory only; a
// closed one stores nothing and fails with "UNAUTHORIZED|未登录".
Task<Status> store_tokens(ApiSession& session, Tokens tokens);

// Sign-in: the session takes the entry over, then stores as above. When the write
// fails, the entry and its owner stay as they were.
Task<Status> store_login_tokens(ApiSession& session, Tokens tokens);

// A session built from the entry: it owns the entry and holds `tokens`.
Task<void> adopt_tokens(ApiSession& session, Tokens tokens);

// A refused refresh: deletes the entry "session" when the session owns it, and
// drops the session's tokens.
Task<void> clear_tokens(ApiSession& session);

// Sign-out: the same, and the session is closed for good.
Task<void> close_session(ApiSession& session);

}  // namespace velto
