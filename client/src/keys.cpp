/*
 * Converts sign-in tokens to and from JSON text and keeps that text, along with named per-VM
 * entries, in the system credential store. The stored session entry and session.tokens are meant
 * to agree, so store_tokens changes both under tokens_lock. Sign-out goes through close_session,
 * which sets `closed` under that lock before it clears anything.
 */
#include "keys.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "api/core.hpp"
#include "lib/windows.hpp"  // now_unix_secs
#include "platform/keychain.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

namespace {

Error token_error(std::string what) { return Error(std::move(what), ErrorKind::Parse); }

}  // namespace

Result<Tokens> parse_tokens(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return fail(token_error("tokens: expected an object"));
  Tokens t;
  for (auto name : {"access_token", "refresh_token"}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return fail(token_error(std::string("tokens: ") + name + " must be a string"));
    (std::string_view(name) == "access_token" ? t.access_token : t.refresh_token) = it->get<std::string>();
  }
  if (auto it = j.find("expires_in"); it != j.end()) {
    // A missing value keeps the field's default. A negative number or a fraction, even 3600.0, is
    // refused.
    if (!it->is_number_unsigned()) return fail(token_error("tokens: expires_in must be an unsigned integer"));
    t.expires_in = it->get<std::uint64_t>();
  }
  if (auto it = j.find("issued_at"); it != j.end()) {
    // The JSON library stores non-negative integers as unsigned, so those above the signed maximum
    // must be refused before the conversion would wrap them. -5 passes and 9223372036854775808
    // does not.
    bool fits = it->is_number_integer() &&
                (!it->is_number_unsigned() || it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (!fits) return fail(token_error("tokens: issued_at must be an integer"));
    t.issued_at = it->get<std::int64_t>();
  }
  return t;
}

std::string tokens_json(const Tokens& t) {
  // The ordered type keeps the fields in the order they are added here.
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expires_in"] = t.expires_in;
  j["issued_at"] = t.issued_at;
  return j.dump();
}

std::string credential_entry(std::string_view email, std::string_view vm_id) {
  return "credential:" + std::string(email) + ":" + std::string(vm_id);
}

std::string relay_entry(std::string_view email, std::string_view vm_id) {
  return "relay:" + std::string(email) + ":" + std::string(vm_id);
}

std::optional<std::string> cred_get(std::string_view name) {
  auto text = keychain().find(kCredService, name);
  // An entry that is not valid UTF-8 is treated as if it were missing.
  if (text && utf8_lossy(*text) != *text) return std::nullopt;
  return text;
}

Status cred_set(std::string_view name, std::string_view text) {
  auto saved = keychain().save(kCredService, name, text);
  // Only I/O failures get the added context; other errors pass through unchanged.
  if (!saved && saved.error().kind() == ErrorKind::Io) return fail(std::move(saved.error()).wrap("写入系统凭据库失败"));
  return saved;
}

void cred_delete(std::string_view name) { keychain().remove(kCredService, name); }

Task<Status> store_tokens(ApiSession& session, Tokens tokens) {
  // Zero stands for "not set". It is filled in before the text is made, so the stored copy and the
  // one in memory carry the same time.
  if (tokens.issued_at == 0) tokens.issued_at = now_unix_secs();
  auto text = tokens_json(tokens);
  // The entry is written under the lock so that a sign-out, which closes the
  // session under the same lock, is never followed by a late write.
  auto lock = co_await session.tokens_lock.lock();
  if (session.closed) co_return fail(not_signed_in());
  auto saved = co_await on_blocking([&text] { return cred_set(kSessionEntry, text); });
  if (!saved) co_return saved;
  // Reached only after the save succeeded; a failed save leaves the session's earlier tokens in
  // place.
  session.tokens = std::move(tokens);
  co_return Status{};
}

Task<void> clear_tokens(ApiSession& session) {
  co_await on_blocking([] { cred_delete(kSessionEntry); });
  auto lock = co_await session.tokens_lock.lock();
  session.tokens.reset();
}

Task<void> close_session(ApiSession& session) {
  {
    // The lock must be released before clear_tokens, which takes it again. A store already holding
    // it finishes first and its entry is then deleted; a later store sees `closed` and writes
    // nothing.
    auto lock = co_await session.tokens_lock.lock();
    session.closed = true;
  }
  co_await clear_tokens(session);
}

}  // namespace velto
