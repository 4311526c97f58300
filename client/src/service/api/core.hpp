// The request core of the service client: the one way to reach the online service.
//
// An ApiSession is one signed-in account: its HTTP client (connections pooled for
// the session's life), the current base address, the tokens and the two gates that
// keep refreshes and fail-overs from overlapping. The slot in AppState holds the
// current session; api_session() fills it from state.json and the credential store.
// Every request goes out with the client version header and the bearer token, is
// refreshed ahead of expiry and after a 401, is sent once more to another base when
// the connection to a managed base fails, and maps a non-2xx answer to one error
// (coded or plain, with the answer's status). This code writes nothing to the log.
//
// Thread-safety: sessions are shared (shared_ptr) between the slot and every task
// using them; each field is guarded as noted. Lock order: the slot, refresh_gate,
// failover_gate, the stored entry's lock (keys.hpp), tokens_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "service/keys.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

// The client's own version: sent in every request, reported by session_info, and
// compared by the update check. Part of the service contract; the build sets it.
extern const std::string_view kClientVersion;
inline constexpr std::string_view kClientVersionHeader = "X-Velto-Client";

struct ApiSession {
  ApiSession(HttpClient client, std::string base);

  const std::uint64_t id;  // unique in the process; names the owner of the entry "session"
  const HttpClient client;

  std::string current_base() const;
  // Only fail-over and the config-code command change the base.
  void set_base(std::string base);

  // Set on the session in the application's slot: a base switch is then also saved
  // as state.json's server_url. A sign-in's own session saves the address itself.
  std::atomic<bool> persist{false};

  // Fail-over's own gate and the time its last search found nothing.
  AsyncMutex failover_gate;
  std::optional<Instant> failover_empty_at;  // guarded by failover_gate

  // Held only to copy or replace the record, never across a request.
  AsyncMutex tokens_lock;
  std::optional<Tokens> tokens;  // guarded by tokens_lock
  bool closed = false;           // guarded by tokens_lock; set by sign-out

  // Held for the whole of a refresh, round trip included.
  AsyncMutex refresh_gate;
  std::optional<Instant> refresh_failed_at;  // guarded by refresh_gate

 private:
  mutable std::shared_mutex base_mu_;
  std::string base_;
};

using ApiSessionPtr = std::shared_ptr<ApiSession>;

// The current session of the application, or none (signed out, or not used yet).
struct ApiSessionSlot {
  AsyncMutex lock;
  ApiSessionPtr session;  // guarded by lock
};

// "UNAUTHORIZED|未登录": no session, or a session without tokens.
Error not_signed_in();

// The session in the slot, or one built from state.json's server_url and the
// entry "session" (then stored in the slot and a boot refresh started).
// "UNAUTHORIZED|未登录" when either is missing or the entry is not valid Tokens.
Task<Result<ApiSessionPtr>> api_session(ApiSessionSlot& slot);

// The server text trimmed of Unicode white space and of every trailing "/", when
// it is an https address, or an http address of this machine (127.0.0.1, ::1 or
// localhost); user information is refused in both. Otherwise the base-address error.
Result<std::string> clean_server_url(std::string_view server);

// A new session without tokens for the server text (see clean_server_url).
Result<ApiSessionPtr> new_api_client(std::string_view server);

// The plain client of discovery: version header, 5 s to connect, 10 s per request.
HttpClient api_client_default();

// Starts the background fetch of the current address list from the session's base.
void spawn_boot_refresh(const ApiSession& session);

// True when fail-over may replace the address (it is one of the candidate bases).
bool is_managed_base(std::string_view base);

// The access token to send now, refreshed first when it is due (from 60 s before
// its expiry). A refresh that fails for other reasons than a refusal leaves the old
// token in use.
Task<Result<std::string>> access_token(ApiSession& session);

// Refreshes the tokens unless another task already replaced `stale_token`. One
// refresh per session at a time; 12 s pause after a failure that is not a refusal,
// a rate limit or a 5xx answer without a message or code of its own. A refusal drops the tokens and the entry "session"
// and fails with "UNAUTHORIZED|登录已过期，请重新登录".
Task<Status> refresh_session(ApiSession& session, std::string stale_token);

// One request as a caller describes it.
struct ApiRequest {
  std::string method = "GET";
  std::string path;  // begins with "/"
  std::optional<nlohmann::ordered_json> body;
  std::optional<std::string> idempotency_key;
  // The body carries credentials (a password, a refresh token): a redirect to
  // another origin is not followed, so the body never leaves the service.
  bool credentials_in_body = false;
};

// `text` as one segment of a request path: everything but ASCII letters, digits,
// "-", "_" and "~" percent-encoded, so that an identifier from outside can never
// reach another path ("..", "/", "?").
std::string path_segment(std::string_view text);

// The wire form for one base: base + path, bearer token when given, compact JSON
// body with Content-Type, Idempotency-Key when given.
HttpRequest build_api_request(const std::string& base, const ApiRequest& req, const std::string* token);

// Sends a request built for the session's current base; when the connection to a
// managed base fails and fail-over finds another base, sends it once more there.
Task<Result<HttpResponse>> send_with_failover(ApiSession& session,
                                              const std::function<HttpRequest(const std::string& base)>& build);

// A request for one base, carrying the bearer token of the attempt.
using BuildApiRequest = std::function<HttpRequest(const std::string& base, const std::string& token)>;

// Up to two attempts: the first with access_token, the second, after a 401 and a
// successful refresh, with the token the session then holds. The final answer
// whatever its status. Without `failover` a failed connection ends the request.
Task<Result<HttpResponse>> api_send_authorised(ApiSession& session, const BuildApiRequest& build, bool failover);

// api_send_authorised of the request as build_api_request makes it, with fail-over.
Task<Result<HttpResponse>> api_send(ApiSession& session, const ApiRequest& req);

// api_send, then check_status: the body of a 2xx answer, for a typed reader.
Task<Result<std::string>> api_fetch(ApiSession& session, const ApiRequest& req);

// api_send, then check_status and the body as one JSON value.
Task<Result<nlohmann::json>> api_call(ApiSession& session, ApiRequest req);
Task<Result<nlohmann::json>> api_call(ApiSession& session, std::string method, std::string path,
                                      std::optional<nlohmann::ordered_json> body = std::nullopt);

// The typed request path: api_fetch, then `read` over the body. A reader's failure
// becomes the decode failure.
template <class T>
Task<Result<T>> api_typed(ApiSession& session, ApiRequest req, Result<T> (*read)(std::string_view body));

// The response when its status is 2xx; otherwise the error of the answer, which
// carries the answer's HTTP status (kind BareStatus when the answer gave no message).
Result<HttpResponse> check_status(HttpResponse resp);

// check_status, then the whole body as one JSON value.
Result<nlohmann::json> api_reply_json(HttpResponse resp);

// check_status, then the body as a Tokens object.
Result<Tokens> read_tokens_reply(HttpResponse resp);

template <class T>
Task<Result<T>> api_typed(ApiSession& session, ApiRequest req, Result<T> (*read)(std::string_view body)) {
  auto body = co_await api_fetch(session, req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = read(*body);
  if (!value) co_return std::unexpected(reply_decode_error(std::move(value.error())));
  co_return value;
}

}  // namespace velto
