/*
 * Signs accounts in and out and carries the account requests to the service. The command functions
 * at the end unpack the page's arguments, call a coroutine that works on the shared
 * ApiSessionSlot, and turn its outcome into JSON. Sign-in builds a session of its own and puts it
 * in the slot only after the tokens and the state are stored, so a failure on the way leaves the
 * slot as it was; sign-out empties the slot and deletes the stored entry. load_state, update_state
 * and cred_delete run through on_blocking, off the coroutine's own thread.
 */
#include "service/api/account.hpp"

#include <cctype>
#include <limits>

#include "app/app_state.hpp"
#include "util/errors.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/settings.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::ordered_json;
using Value = nlohmann::json;

namespace {

constexpr auto kLogoutTimeout = std::chrono::seconds(5);

Error me_error(std::string_view field, std::string_view what) {
  return Error("`" + std::string(field) + "` " + std::string(what), ErrorKind::Parse);
}

// Each reader gets the member, or nullptr when it is absent.
Status read_user_id(const Value* v, std::int64_t& out) {
  // An absent user_id is accepted and leaves `out` at its earlier value, unlike email and the
  // counts, which must be present.
  if (!v) return {};
  auto n = json_signed(*v);
  if (!n) return fail(me_error("user_id", "must be a signed 64-bit integer"));
  out = *n;
  return {};
}

Status read_email(const Value* v, std::string& out) {
  if (!v) return fail(me_error("email", "is missing"));
  if (!v->is_string()) return fail(me_error("email", "must be a string"));
  out = v->get<std::string>();
  return {};
}

Status read_count(const Value* v, std::string_view field, std::uint32_t& out) {
  if (!v) return fail(me_error(field, "is missing"));
  auto n = json_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return fail(me_error(field, "must be an unsigned 32-bit integer"));
  out = std::uint32_t(*n);
  return {};
}

// An object with an optional `auto_renew`, or an array of at most that one value.
Status read_capabilities(const Value* v, Capabilities& out) {
  if (!v) return {};
  // flag stays null for {}, for [] and for an object without auto_renew; all three leave `out`
  // untouched. A present value of the wrong type, null included, is an error.
  const Value* flag = nullptr;
  if (v->is_object()) {
    if (auto it = v->find("auto_renew"); it != v->end()) flag = &*it;
  } else if (v->is_array() && v->size() <= 1) {
    if (!v->empty()) flag = &(*v)[0];
  } else {
    return fail(me_error("capabilities", "must be an object"));
  }
  if (!flag) return {};
  if (!flag->is_boolean()) return fail(me_error("auto_renew", "must be a boolean"));
  out.auto_renew = flag->get<bool>();
  return {};
}

// The positions in f are fixed: user_id, email, vm_count, device_count, capabilities. All five
// readers run before the loop looks at a result, so the first failure in that order is reported
// and `me` may be partly filled; use it only on success.
Status read_me_fields(const std::array<const Value*, 5>& f, Me& me) {
  for (auto st : {read_user_id(f[0], me.user_id), read_email(f[1], me.email), read_count(f[2], "vm_count", me.vm_count),
                  read_count(f[3], "device_count", me.device_count), read_capabilities(f[4], me.capabilities)})
    if (!st) return st;
  return {};
}

// A sign-in request: the same body for registration and sign-in, sent once more to
// the base fail-over finds when the connection fails.
//
// A request that never reached a server (the name did not resolve, the connection
// or the TLS handshake failed, the connect time-out passed) fails with
// SERVER_UNREACHABLE and the address, which the page words in the user's language
// beside the server field; the transfer's own text goes to the log.
Task<Result<HttpResponse>> post_credentials(ApiSession& s, std::string path, const ordered_json& body) {
  ApiRequest req{.method = "POST", .path = std::move(path), .body = body, .credentials_in_body = true};
  auto resp =
      co_await send_with_failover(s, [&](const std::string& base) { return build_api_request(base, req, nullptr); });
  if (resp || resp.error().kind() != ErrorKind::Connect) co_return resp;
  auto base = s.current_base();
  app_log("WARN", "auth", "连不上服务器 " + base + "：" + resp.error().full_text());
  co_return fail(
      code_error("SERVER_UNREACHABLE", page_text("be.api.unreachable", "连不上服务器 {url}", {{"url", base}})));
}

bool is_hex_id(std::string_view id) {
  // all_of is true for an empty text, hence the separate check. The cast matters because isxdigit
  // is undefined for negative char values.
  return !id.empty() &&
         std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Accepts an object by member name or an array by position: [7,"x",2,1] gives user_id 7, vm_count
// 2 and device_count 1, with the capabilities at their defaults.
Result<Me> read_me(std::string_view body) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const Value& v = *parsed;
  // These pointers reach into *parsed, which must stay alive until read_me_fields has copied the
  // values out.
  std::array<const Value*, 5> fields{};
  if (v.is_object()) {
    static constexpr std::array<std::string_view, 5> kKeys = {"user_id", "email", "vm_count", "device_count",
                                                              "capabilities"};
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) fields[i] = &*it;
  } else if (v.is_array() && v.size() >= 4 && v.size() <= 5) {
    // Only the last field, capabilities, may be left off an array; its slot then stays null and
    // reads as absent.
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else {
    return fail(Error("expected an object with the account's fields", ErrorKind::Parse));
  }
  Me me;
  if (auto st = read_me_fields(fields, me); !st) return fail(std::move(st.error()));
  return me;
}

ordered_json me_json(const Me& me) {
  ordered_json j;
  j["user_id"] = me.user_id;
  j["email"] = me.email;
  j["vm_count"] = me.vm_count;
  j["device_count"] = me.device_count;
  j["capabilities"] = ordered_json{{"auto_renew", me.capabilities.auto_renew}};
  return j;
}

Task<Result<Me>> fetch_me(ApiSession& session) {
  co_return co_await api_typed<Me>(session, ApiRequest{.method = "GET", .path = "/api/me"}, read_me);
}

// The service's answer to a deletion is not read: any 2xx is success.
Task<Status> delete_device(ApiSession& session, std::string_view device_id) {
  auto body =
      co_await api_fetch(session, ApiRequest{.method = "DELETE", .path = "/api/devices/" + path_segment(device_id)});
  if (!body) co_return fail(std::move(body.error()));
  co_return Status{};
}

Task<Status> account_login_core(ApiSessionSlot& slot, std::string_view server, std::string_view email,
                                std::string_view password, bool registering) {
  std::string address(trim_space(email));
  register_secret(password);
  auto state = co_await on_blocking([] { return load_state(); });
  // Another account is refused only while this machine has VMs and a remembered email. The
  // comparison is exact, so a different letter case counts as another account.
  if (!state.vms.empty() && !state.email.empty() && state.email != address)
    co_return fail(page_text("be.api.other_account", "本机已有属于 {email} 的虚拟机，请先删除它们后再切换账号",
                             {{"email", state.email}}));

  auto made = new_api_client(server);
  if (!made) co_return fail(std::move(made.error()));
  ApiSession& session = **made;

  ordered_json body{{"email", address}, {"password", std::string(password)}};
  // Registration yields no tokens here: only its status is checked, and the same body then signs
  // in. If that second step fails, its error is returned although the account has been created.
  if (registering) {
    auto resp = co_await post_credentials(session, "/api/register", body);
    if (!resp) co_return fail(std::move(resp.error()));
    if (auto ok = check_status(std::move(*resp)); !ok) co_return fail(std::move(ok.error()));
  }
  auto resp = co_await post_credentials(session, "/api/login", body);
  if (!resp) co_return fail(std::move(resp.error()));
  auto tokens = read_tokens_reply(std::move(*resp));
  if (!tokens) co_return fail(std::move(tokens.error()));
  if (auto st = co_await store_login_tokens(session, std::move(*tokens)); !st) co_return st;

  // A fresh load under the state lock, so that a change made meanwhile (a VM
  // created by another command) is kept.
  auto base = session.current_base();
  // base was read after the requests, since fail-over may have moved the session off the address
  // typed in. The lambdas capture by reference, which holds because this coroutine waits for them.
  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) {
      s.server_url = base;
      s.email = address;
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));

  spawn_boot_refresh(session);
  {
    // persist is set before the session becomes reachable through the slot, under the lock that
    // sign_out also takes to clear it.
    auto lock = co_await slot.lock.lock();
    session.persist = true;
    slot.session = *made;
  }
  app_log("INFO", "auth", "已登录");
  co_return Status{};
}

// Signs out locally whatever the server says: a failed or timed-out logout request does not stop
// the session from being closed, the slot cleared and the stored entry deleted.
Task<void> sign_out(ApiSessionSlot& slot) {
  if (auto session = co_await api_session(slot)) {
    ApiSession& s = **session;
    std::optional<std::string> token;
    {
      // The token is copied and the lock released before sending, so that a slow request does not
      // hold up other users of the tokens.
      auto lock = co_await s.tokens_lock.lock();
      if (s.tokens) token = s.tokens->access_token;
    }
    if (token) {
      auto req = build_api_request(s.current_base(), ApiRequest{.method = "POST", .path = "/api/logout"}, &*token);
      req.timeout = kLogoutTimeout;
      co_await s.client.send(std::move(req));  // best effort: the outcome does not matter
    }
    co_await close_session(s);
  }
  {
    auto lock = co_await slot.lock.lock();
    slot.session.reset();
  }
  // Also when no session could be built (nobody signed in, no usable address).
  co_await on_blocking([] { cred_delete(kSessionEntry); });
}

Task<Result<ordered_json>> account_info(ApiSessionSlot& slot) {
  auto session = co_await api_session(slot);
  if (!session) co_return fail(std::move(session.error()));
  auto me = co_await fetch_me(**session);
  if (!me) co_return fail(std::move(me.error()));
  co_return me_json(*me);
}

// A missing session is not an error here: it becomes logged_in false, while email and server_url
// still come from the saved state.
Task<Result<ordered_json>> session_info(ApiSessionSlot& slot) {
  auto state = co_await on_blocking([] { return load_state(); });
  bool logged_in = (co_await api_session(slot)).has_value();
  ordered_json j;
  j["logged_in"] = logged_in;
  j["email"] = state.email;
  j["server_url"] = state.server_url;
  j["app_version"] = kClientVersion;
  j["platform"] = "macos";
  // A test build started with a server address pre-fills the sign-in form with it,
  // in place of the remembered one.
  if (auto server = build_setting("VELTO_TEST_SERVER", ""); !server.empty()) j["launch_server"] = server;
  co_return j;
}

// Both passwords are registered as secrets before the first await, and taken by value so that the
// coroutine owns them while it is suspended.
Task<Status> change_password(ApiSessionSlot& slot, std::string current, std::string next) {
  register_secret(current);
  register_secret(next);
  auto session = co_await api_session(slot);
  if (!session) co_return fail(std::move(session.error()));
  ApiRequest req{.method = "POST",
                 .path = "/api/password/change",
                 .body = ordered_json{{"current_password", current}, {"new_password", next}},
                 .credentials_in_body = true};
  auto reply = co_await api_fetch(**session, req);  // its content is not used
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Status{};
}

// The checks run from cheap to costly: the form of the ID, then the local VM list, then the
// network. Refusing a VM listed here keeps its local entry from outliving its device at the
// service.
Task<Status> release_cloud_device(ApiSessionSlot& slot, std::string device_id) {
  if (!is_hex_id(device_id)) co_return fail(page_text("be.api.bad_device_id", "虚拟机 ID 不正确"));
  auto state = co_await on_blocking([] { return load_state(); });
  if (std::ranges::any_of(state.vms, [&](const VmEntry& vm) { return vm.device_id == device_id; }))
    co_return fail(page_text("be.api.device_here", "这台虚拟机就在这台电脑上，请在虚拟机列表里删除它"));
  auto session = co_await api_session(slot);
  if (!session) co_return fail(std::move(session.error()));
  if (auto st = co_await delete_device(**session, device_id); !st) co_return st;
  app_log("WARN", "vm", "已解除不在本机的虚拟机 " + device_id + " 对订阅的占用");
  co_return Status{};
}

// ---- commands ----

namespace {

// after_sign_in may be unset and runs only once the sign-in has succeeded. The command answers
// null on success.
Task<Result<json>> sign_in_command(App& app, const CommandArgs& args, bool registering) {
  auto st = co_await account_login_core(app.state.session, args.text("server"), args.text("email"),
                                        args.text("password"), registering);
  if (!st) co_return fail(std::move(st.error()));
  if (app.state.after_sign_in) co_await app.state.after_sign_in(app);
  co_return json(nullptr);
}

}  // namespace

// A plain function that hands on the task of sign_in_command. That coroutine keeps references, so
// app and args must outlive the task.
Task<Result<json>> login_command(App& app, const CommandArgs& args) { return sign_in_command(app, args, false); }

Task<Result<json>> register_command(App& app, const CommandArgs& args) { return sign_in_command(app, args, true); }

// sign_out reports no failure, so the hook runs and the command answers null even when the server
// could not be reached.
Task<Result<json>> logout_command(App& app, const CommandArgs&) {
  co_await sign_out(app.state.session);
  if (app.state.after_sign_out) co_await app.state.after_sign_out(app);
  co_return json(nullptr);
}

Task<Result<json>> account_info_command(App& app, const CommandArgs&) {
  co_return co_await account_info(app.state.session);
}

Task<Result<json>> session_info_command(App& app, const CommandArgs&) {
  co_return co_await session_info(app.state.session);
}

Task<Result<json>> change_password_command(App& app, const CommandArgs& args) {
  auto st = co_await change_password(app.state.session, args.text("current"), args.text("new"));
  if (!st) co_return fail(std::move(st.error()));
  co_return json(nullptr);
}

Task<Result<json>> release_cloud_device_command(App& app, const CommandArgs& args) {
  auto st = co_await release_cloud_device(app.state.session, args.text("deviceId"));
  if (!st) co_return fail(std::move(st.error()));
  co_return json(nullptr);
}

}  // namespace velto
