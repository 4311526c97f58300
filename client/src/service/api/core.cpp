/*
 * Sends the client's requests to the service and keeps the tokens they need fresh. api_session
 * supplies the shared session; api_send_authorised asks access_token for a token, has the request
 * built for a base and sends it, and a 401 leads through refresh_session to a second try.
 * send_with_failover sits beneath both api_send and the refresh, so either can move to another
 * base. Answers then pass check_status, which turns a status outside 2xx into an error, before
 * their JSON or tokens are read. refresh_session relies on the error codes made there to tell a
 * refusal from a passing failure.
 */
#include "service/api/core.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "service/bootstrap.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_strict.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

const std::string_view kClientVersion = VELTO_CLIENT_VERSION;

namespace {

constexpr auto kRefreshPause = std::chrono::seconds(12);
constexpr std::int64_t kRefreshAhead = 60;
// No answer of the service comes near this; a longer one is refused, not kept.
constexpr std::size_t kMaxReplyBody = 8 << 20;

HttpClient make_client(Duration connect, Duration total) {
  HttpClientConfig cfg;
  cfg.default_headers = {{std::string(kClientVersionHeader), std::string(kClientVersion)}};
  cfg.connect_timeout = connect;
  cfg.total_timeout = total;
  cfg.max_redirects = 10;
  cfg.idle_keep = std::chrono::seconds(90);
  cfg.max_body = kMaxReplyBody;
  return HttpClient(std::move(cfg));
}

// Trimmed of Unicode white space and of every trailing "/".
std::string normalize_base(std::string_view text) {
  // Request paths begin with "/", so a base that kept its own trailing one would give "//" when
  // the two are joined.
  auto s = trim_space(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Reads a session's tokens under their lock.
Task<std::optional<Tokens>> copy_tokens(ApiSession& s) {
  auto lock = co_await s.tokens_lock.lock();
  co_return s.tokens;
}

// Retry-After as a number of seconds: visible ASCII (and tabs) only, then an
// unsigned decimal that fits 64 bits with an optional leading "+".
std::optional<std::uint64_t> retry_after_secs(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // For example, "120" gives 120, while an HTTP date gives nothing and the caller falls back to
  // the message without a wait.
  return parse_unsigned(v);
}

}  // namespace

// ---- sessions ----

Error not_signed_in() { return code_error("UNAUTHORIZED", page_text("be.api.signed_out", "未登录")); }

ApiSession::ApiSession(HttpClient c, std::string base)
    : id([] {
        // One counter serves all sessions and is raised atomically, so sessions built at the same
        // time still get different numbers, from 1 on.
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1);
      }()),
      client(std::move(c)),
      base_(std::move(base)) {}

std::string ApiSession::current_base() const {
  std::shared_lock lock(base_mu_);
  return base_;
}

void ApiSession::set_base(std::string base) {
  std::unique_lock lock(base_mu_);
  base_ = std::move(base);
}

Result<std::string> clean_server_url(std::string_view server) {
  auto base = normalize_base(server);
  if (web_address_host(base, "https")) return base;
  if (auto host = web_address_host(base, "http");
      host && (*host == "127.0.0.1" || *host == "[::1]" || *host == "localhost"))
    return base;
  return fail(page_text("be.api.base_https", "服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）"));
}

Result<ApiSessionPtr> new_api_client(std::string_view server) {
  auto base = clean_server_url(server);
  if (!base) return fail(std::move(base.error()));
  return std::make_shared<ApiSession>(make_client(std::chrono::seconds(8), std::chrono::seconds(30)), std::move(*base));
}

HttpClient api_client_default() { return make_client(std::chrono::seconds(5), std::chrono::seconds(10)); }

void spawn_boot_refresh(const ApiSession& session) {
  spawn_task("boot-refresh", fetch_public_boot(api_client_default(), session.current_base()));
}

bool is_managed_base(std::string_view base) {
  auto wanted = normalize_base(base);
  auto bases = candidate_bases();
  return std::ranges::any_of(bases, [&](const std::string& b) { return ascii_iequals(b, wanted); });
}

Task<Result<ApiSessionPtr>> api_session(ApiSessionSlot& slot) {
  // Held until the session is in the slot, file and credential reads included, so callers arriving
  // together share one session instead of each building their own.
  auto lock = co_await slot.lock.lock();
  if (slot.session) co_return slot.session;
  auto state = co_await on_blocking([] { return load_state(); });
  if (state.server_url.empty()) co_return fail(not_signed_in());
  auto session = new_api_client(state.server_url);
  if (!session) co_return fail(std::move(session.error()));
  auto entry = co_await on_blocking([] { return cred_get(kSessionEntry); });
  auto tokens = entry ? parse_tokens(*entry) : Result<Tokens>(fail(not_signed_in()));
  if (!tokens) co_return fail(not_signed_in());
  co_await adopt_tokens(**session, std::move(*tokens));
  (*session)->persist = true;
  // The slot is filled only after every step that can fail: an earlier failure leaves it empty,
  // and the next call reads the state and the entry afresh.
  slot.session = *session;
  spawn_boot_refresh(**session);
  co_return slot.session;
}

// ---- tokens ----

Task<Result<std::string>> access_token(ApiSession& s) {
  auto tokens = co_await copy_tokens(s);
  if (!tokens) co_return fail(not_signed_in());
  // 128-bit so that no expiry the service may send can overflow.
  __int128 refresh_from = __int128(tokens->issued_at) + __int128(tokens->expires_in) - kRefreshAhead;
  // With issued_at 1000 and expires_in 3600, a refresh is due from 4540 on. An expires_in of 0 or
  // an issued_at below 1 gives no usable expiry, so such a token is sent as it is and only a 401
  // leads to a refresh.
  bool due = tokens->expires_in != 0 && tokens->issued_at >= 1 && __int128(now_unix_secs()) >= refresh_from;
  if (!due) co_return std::move(tokens->access_token);

  auto refreshed = co_await refresh_session(s, tokens->access_token);
  if (!refreshed) {
    if (refreshed.error().code() == "UNAUTHORIZED") co_return fail(std::move(refreshed.error()));
    co_return std::move(tokens->access_token);  // the service may still take the old one
  }
  // Read again, because the refresh changes the session's tokens and not the copy taken above;
  // they may also be gone by now.
  auto now = co_await copy_tokens(s);
  if (!now) co_return fail(not_signed_in());
  co_return std::move(now->access_token);
}

Task<Status> refresh_session(ApiSession& s, std::string stale_token) {
  auto gate = co_await s.refresh_gate.lock();
  if (s.refresh_failed_at) {
    auto until = *s.refresh_failed_at + kRefreshPause;
    // Sleeps with the gate held, so tasks queued behind wait too. After a failure at second 100, a
    // call at 105 sleeps 7 seconds and one at 112 or later does not sleep.
    if (auto now = project_now(); now < until) co_await sleep_for(until - now);
  }
  auto tokens = co_await copy_tokens(s);
  if (!tokens) co_return fail(not_signed_in());
  // Tasks that got a 401 with the same token queue at the gate. The first replaces it, and the
  // rest see a different token here and leave without a request of their own.
  if (tokens->access_token != stale_token) co_return Status{};  // another task refreshed meanwhile

  ApiRequest req{.method = "POST",
                 .path = "/api/refresh",
                 .body = nlohmann::ordered_json{{"refresh_token", tokens->refresh_token}},
                 .credentials_in_body = true};
  // Sent without a bearer token and not through api_send, which may itself call refresh_session
  // and would then wait for the gate held here.
  auto resp =
      co_await send_with_failover(s, [&](const std::string& base) { return build_api_request(base, req, nullptr); });
  auto fresh = resp ? read_tokens_reply(std::move(*resp)) : Result<Tokens>(fail(std::move(resp.error())));
  if (fresh) {
    s.refresh_failed_at.reset();
    co_return co_await store_tokens(s, std::move(*fresh));
  }

  const Error& e = fresh.error();
  if (e.code() == "INVALID_REFRESH_TOKEN" || e.code() == "UNAUTHORIZED") {
    s.refresh_failed_at.reset();
    co_await clear_tokens(s);
    co_return fail(code_error("UNAUTHORIZED", page_text("be.api.expired", "登录已过期，请重新登录")));
  }
  // A rate limit or a plain server error is not the client's fault: no pause.
  bool plain_server_error =
      e.code().empty() && e.kind() == ErrorKind::BareStatus && e.http_status() >= 500 && e.http_status() <= 599;
  // A 503 with no message and no code sets no pause; a 503 that carries either one does.
  if (e.code() != "TOO_MANY_REQUESTS" && !plain_server_error) s.refresh_failed_at = project_now();
  co_return fail(std::move(fresh.error()));
}

// ---- requests ----

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The range check keeps isalnum to ASCII whatever the locale. The dot is not in the list, so
    // ".." becomes "%2E%2E", and "a/b" becomes "a%2Fb".
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

HttpRequest build_api_request(const std::string& base, const ApiRequest& req, const std::string* token) {
  HttpRequest h;
  h.method = req.method;
  h.url = base + req.path;
  if (token) h.headers.emplace_back("Authorization", "Bearer " + *token);
  if (req.body) {
    // With the replace handler, a string that is not valid UTF-8 gets replacement characters; the
    // default handler would throw here.
    h.body = req.body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    h.headers.emplace_back("Content-Type", "application/json");
  }
  if (req.idempotency_key) h.headers.emplace_back("Idempotency-Key", *req.idempotency_key);
  h.keep_origin = req.credentials_in_body;
  return h;
}

Task<Result<HttpResponse>> send_with_failover(ApiSession& s,
                                              const std::function<HttpRequest(const std::string& base)>& build) {
  auto base = s.current_base();
  auto resp = co_await s.client.send(build(base));
  // Only a failure to connect leads to the second send. After another kind of error the service
  // may already have acted on the request, so that error is returned as it is.
  if (!resp && resp.error().kind() == ErrorKind::Connect && is_managed_base(base)) {
    if (auto other = co_await failover_base(s, base)) resp = co_await s.client.send(build(*other));
  }
  co_return resp;
}

Task<Result<HttpResponse>> api_send_authorised(ApiSession& s, const BuildApiRequest& build, bool failover) {
  for (int attempt = 1;; ++attempt) {
    std::string token;
    if (attempt == 1) {
      auto t = co_await access_token(s);
      if (!t) co_return fail(std::move(t.error()));
      token = std::move(*t);
    } else {
      // Reads the token directly rather than through access_token, so the retry cannot set off
      // another refresh ahead of expiry.
      auto tokens = co_await copy_tokens(s);
      if (!tokens) co_return fail(not_signed_in());
      token = std::move(tokens->access_token);
    }
    auto for_base = [&](const std::string& base) { return build(base, token); };
    auto resp =
        failover ? co_await send_with_failover(s, for_base) : co_await s.client.send(for_base(s.current_base()));
    // Only the first 401 is taken this way; a second is handed back like any other answer, which
    // also ends the loop.
    if (resp && resp->status == 401 && attempt == 1) {
      if (auto st = co_await refresh_session(s, token); !st) co_return fail(std::move(st.error()));
      continue;
    }
    co_return resp;
  }
}

Task<Result<HttpResponse>> api_send(ApiSession& s, const ApiRequest& req) {
  const BuildApiRequest build = [&req](const std::string& base, const std::string& token) {
    return build_api_request(base, req, &token);
  };
  co_return co_await api_send_authorised(s, build, true);
}

Task<Result<std::string>> api_fetch(ApiSession& s, const ApiRequest& req) {
  auto resp = co_await api_send(s, req);
  if (!resp) co_return fail(std::move(resp.error()));
  auto ok = check_status(std::move(*resp));
  if (!ok) co_return fail(std::move(ok.error()));
  co_return std::move(ok->body);
}

Task<Result<json>> api_call(ApiSession& s, ApiRequest req) {
  auto resp = co_await api_send(s, req);
  if (!resp) co_return fail(std::move(resp.error()));
  co_return api_reply_json(std::move(*resp));
}

Task<Result<json>> api_call(ApiSession& s, std::string method, std::string path,
                            std::optional<nlohmann::ordered_json> body) {
  // Not a coroutine itself: the request is moved by value into the other overload's task, so the
  // task does not depend on this call's strings or body.
  return api_call(s, ApiRequest{.method = std::move(method), .path = std::move(path), .body = std::move(body)});
}

// ---- answers ----

namespace {

// The error a non-2xx answer stands for, before its status is attached.
Error answer_error(const HttpResponse& resp) {
  // A 429 gets this code whatever its body says, so the body is not read.
  if (resp.status == 429) {
    auto secs = retry_after_secs(resp.header("retry-after"));
    if (!secs) return code_error("TOO_MANY_REQUESTS", page_text("be.api.too_many", "尝试太频繁，请稍后再试"));
    return code_error("TOO_MANY_REQUESTS",
                      page_text("be.api.too_many_wait", "尝试太频繁，请 {n} 秒后再试", {{"n", *secs}}));
  }
  // Stands when the body is no JSON object or has no "error" string. In an object, a non-empty
  // "code" is added either way: {"error":"m","code":"X"} gives message m with code X, and
  // {"code":"X"} gives the bare error with X.
  Error bare = bare_status_error(resp.status);
  json j = parse_json_lenient(utf8_lossy(resp.body));
  if (!j.is_object()) return bare;
  auto err = j.find("error");
  Error out = err != j.end() && err->is_string() ? Error(err->get<std::string>()) : std::move(bare);
  auto code = j.find("code");
  if (code != j.end() && code->is_string() && !code->get_ref<const std::string&>().empty())
    return std::move(out).with_code(code->get<std::string>());
  return out;
}

}  // namespace

Result<HttpResponse> check_status(HttpResponse resp) {
  if (resp.status >= 200 && resp.status <= 299) return resp;
  return fail(answer_error(resp).with_http_status(resp.status));
}

Result<json> api_reply_json(HttpResponse resp) {
  auto ok = check_status(std::move(resp));
  if (!ok) return fail(std::move(ok.error()));
  return response_json(*ok);
}

// The status is checked first, so a refusal arrives with its own code, which refresh_session
// needs, rather than as a decode failure.
Result<Tokens> read_tokens_reply(HttpResponse resp) {
  auto ok = check_status(std::move(resp));
  if (!ok) return fail(std::move(ok.error()));
  auto tokens = parse_tokens(ok->body);
  if (!tokens) return fail(reply_decode_error(std::move(tokens.error())));
  return tokens;
}

}  // namespace velto
