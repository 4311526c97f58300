// The service client against the service stand-in (sim/service), with an in-memory
// credential store: sessions, token refresh and its gates, the 401 resend, sign-in,
// sign-out, the account commands and the redirect rules of credential requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/keychain.hpp"
#include "service/api/account.hpp"
#include "service/api/core.hpp"
#include "service_sim.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

using namespace velto;
using namespace velto::test;
using Json = nlohmann::json;

namespace {

// Waits in tests run 20 times faster (read once, before the first wait).
const bool kFastClock = (::setenv("VELTO_TEST_TIME_SCALE", "0.05", 1), true);

class ApiService : public ServiceSuite {
 protected:
  void SetUp() override {
    // Tests also call reset() while signed in, to drop recorded requests and fault rules. They
    // rely on accounts and issued tokens surviving it.
    sim_->reset();
    cred_delete(kSessionEntry);
    // The counter gives every test a new address, so a password or device list changed by one test
    // cannot show up in the next.
    static std::atomic<int> n{0};
    email_ = "user" + std::to_string(++n) + "@example.com";
    sim_->add_account(email_, "pw");
  }

  // The password is fixed to "pw", so an account used here must have been added with it. With
  // registering set, the account is created by the call itself.
  Status sign_in(const std::string& email, bool registering = false) {
    return block_on(account_login_core(slot_, sim_->url, email, "pw", registering));
  }
  Status sign_in() { return sign_in(email_); }

  ApiSession& session() { return *slot_.session; }

  // Reads under tokens_lock, so a refresh running on another thread cannot be seen half written,
  // and returns a copy. A session without tokens gives an empty Tokens. The session is passed as a
  // parameter because a coroutine frame keeps its parameters but not the captures of its lambda.
  Tokens tokens() {
    return block_on([](ApiSession& s) -> Task<Tokens> {
      auto lock = co_await s.tokens_lock.lock();
      co_return s.tokens.value_or(Tokens{});
    }(session()));
  }

  // Makes the session's tokens due for a refresh now.
  void make_due() {
    block_on([](ApiSession& s) -> Task<void> {
      auto lock = co_await s.tokens_lock.lock();
      // Puts the expiry at this very second: with expires_in 3600, issued_at becomes now - 3600
      // and nothing is left. Only the copy in memory changes; the stored entry and the service
      // still regard the token as before. The session must hold tokens.
      s.tokens->issued_at = now_unix_secs() - std::int64_t(s.tokens->expires_in);
    }(session()));
  }

  // Folds both outcomes into one string: the account's JSON on success, "CODE|message" or a bare
  // message on failure. Tests can then parse it, compare it or search it for "error".
  std::string account_info_text() {
    auto r = block_on(account_info(slot_));
    return r ? r->dump() : r.error().page_text();
  }

  // Wraps a single rule in the list that faults() takes. A rule with "times" is used up after that
  // many answers; one without it stays in force until the rules are replaced or reset.
  static Json fault(Json rule) { return Json::array({std::move(rule)}); }

  TempDir data_;
  // data_ must be declared before this member, whose initializer reads its path.
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  ApiSessionSlot slot_;
  std::string email_;
};

TEST_F(ApiService, SignInStoresTokensStateAndSession) {
  sim_->add_account(email_, " pw ");
  // The address loses its blanks and trailing slashes and the email its blanks, but the password
  // is sent exactly as typed, since blanks can be part of it. The account was added again just
  // above with " pw " for that reason.
  ASSERT_TRUE(block_on(account_login_core(slot_, "  " + sim_->url + "// ", " " + email_ + " ", " pw ", false)));
  auto logins = sim_->requests("/api/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["body"], R"({"email":")" + email_ + R"(","password":" pw "})");
  EXPECT_EQ(ServiceSim::header(logins[0], "X-Velto-Client"), "0.2.47");
  ASSERT_TRUE(slot_.session);
  EXPECT_EQ(session().current_base(), sim_->url);
  auto state = load_state();
  EXPECT_EQ(state.server_url, sim_->url);
  EXPECT_EQ(state.email, email_);
  auto stored = cred_get(kSessionEntry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*parse_tokens(*stored), tokens());
  EXPECT_EQ(*stored, tokens_json(tokens()));
  // What the client knows to be secret never reaches a log line.
  EXPECT_EQ(mask_secrets("a " + tokens().access_token + " b " + tokens().refresh_token + " c  pw "),
            "a [已隐藏] b [已隐藏] c [已隐藏]");
}

// When the service sends no issue time, the client fills in its own clock at the moment of
// storing, so the value must lie between the two readings taken around the sign-in.
TEST_F(ApiService, TokensWithoutTimesGetTheStoreTimeAndWaitFor401) {
  sim_->config({{"issued_at", false}});
  auto before = now_unix_secs();
  ASSERT_TRUE(sign_in());
  EXPECT_GE(tokens().issued_at, before);
  EXPECT_LE(tokens().issued_at, now_unix_secs());

  // expires_in 0: never refreshed ahead of time.
  block_on([](ApiSession& s) -> Task<void> {
    auto lock = co_await s.tokens_lock.lock();
    // With issued_at at 1, any real lifetime would have run out long ago. A refresh here would
    // mean that 0 was taken as a lifetime instead of as "unknown".
    s.tokens->expires_in = 0;
    s.tokens->issued_at = 1;
  }(session()));
  EXPECT_EQ(account_info_text().find("error"), std::string::npos);
  EXPECT_TRUE(sim_->requests("/api/refresh").empty());
}

TEST_F(ApiService, DueCheckRefreshesFrom60SecondsBeforeExpiry) {
  ASSERT_TRUE(sign_in());
  // Solves issued_at + expires_in = now + left for issued_at. With expires_in 3600 and 61 seconds
  // left, that is now - 3539.
  auto set_left = [&](std::int64_t seconds_left) {
    block_on([](ApiSession& s, std::int64_t left) -> Task<void> {
      auto lock = co_await s.tokens_lock.lock();
      s.tokens->issued_at = now_unix_secs() + left - std::int64_t(s.tokens->expires_in);
    }(session(), seconds_left));
  };
  // 61 and 59 stand on either side of the 60-second limit; exactly 60 is not tested. The first
  // call must not refresh, so the count of 1 further down belongs to the second call alone.
  set_left(61);
  account_info_text();
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 0u);
  set_left(59);
  account_info_text();
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 1u);
}

TEST_F(ApiService, ConcurrentCallersShareOneRefresh) {
  ASSERT_TRUE(sign_in());
  auto old = tokens();
  make_due();
  // Drops the requests recorded so far, so the counts below cover only the 50 callers.
  sim_->reset();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i)
    callers.emplace_back([&] {
      if (block_on(account_info(slot_))) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 1u);
  auto me = sim_->requests("/api/me");
  ASSERT_EQ(me.size(), 50u);
  // Every caller must have waited for the shared refresh: a request sent with the old token would
  // show up here even though the service might still accept it.
  for (const auto& r : me) EXPECT_EQ(ServiceSim::header(r, "Authorization"), "Bearer " + tokens().access_token);
  EXPECT_NE(tokens().access_token, old.access_token);
  EXPECT_EQ(*cred_get(kSessionEntry), tokens_json(tokens()));
}

TEST_F(ApiService, A401IsRefreshedAndResentOnce) {
  ASSERT_TRUE(sign_in());
  auto old = tokens().access_token;
  // Only the first /api/me is refused. The tokens are not due, so the single refresh is caused by
  // the 401, and the resend then carries the new token.
  sim_->faults(fault({{"path", "/api/me"}, {"status", 401}, {"times", 1}}));
  EXPECT_EQ(Json::parse(account_info_text())["email"], email_);
  auto me = sim_->requests("/api/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(ServiceSim::header(me[0], "Authorization"), "Bearer " + old);
  EXPECT_EQ(ServiceSim::header(me[1], "Authorization"), "Bearer " + tokens().access_token);
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 1u);

  // A second 401 in a row is mapped like any other answer.
  sim_->reset();
  // Two refusals cover both the first send and its resend. The second one starts no further
  // refresh, and since the body "no" carries no error code, the message is built from the status.
  sim_->faults(fault({{"path", "/api/me"}, {"status", 401}, {"body", "no"}, {"times", 2}}));
  EXPECT_EQ(account_info_text(), "服务器返回 401 Unauthorized");
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 1u);
}

TEST_F(ApiService, RefusedRefreshEndsTheSession) {
  ASSERT_TRUE(sign_in());
  make_due();
  sim_->faults(
      fault({{"path", "/api/refresh"}, {"status", 401}, {"body", {{"code", "UNAUTHORIZED"}, {"error", "whatever"}}}}));
  // The service's own text "whatever" is replaced by the client's message. A refusal is final,
  // unlike a server error: the entry is deleted, and the next call reports "not signed in" instead
  // of "expired".
  EXPECT_EQ(account_info_text(), "UNAUTHORIZED|登录已过期，请重新登录");
  EXPECT_FALSE(cred_get(kSessionEntry));
  ASSERT_TRUE(slot_.session);  // stays, without tokens
  EXPECT_EQ(account_info_text(), "UNAUTHORIZED|未登录");
}

TEST_F(ApiService, ServerErrorsDuringADueRefreshKeepTheOldToken) {
  ASSERT_TRUE(sign_in());
  auto old = tokens();
  make_due();
  // A refresh ahead of time is optional as long as the old token still works, so a 500 or 429 must
  // not fail the call. The second round needs no make_due(), because a failed refresh leaves
  // issued_at as it was.
  for (Json rule : {Json{{"path", "/api/refresh"}, {"status", 500}, {"body", "<html>down</html>"}},
                    Json{{"path", "/api/refresh"}, {"status", 429}, {"retry_after", 3}}}) {
    sim_->reset();
    sim_->faults(fault(rule));
    EXPECT_EQ(Json::parse(account_info_text())["email"], email_) << rule;
    EXPECT_EQ(sim_->requests("/api/refresh").size(), 1u);
    EXPECT_EQ(ServiceSim::header(sim_->requests("/api/me")[0], "Authorization"), "Bearer " + old.access_token);
    EXPECT_EQ(tokens().refresh_token, old.refresh_token);
    // A pause left by the first rule would also hold up the refresh of the second one.
    EXPECT_FALSE(session().refresh_failed_at) << "no pause after " << rule;
  }
  // The 429 rule has no "times" and is still in force. Called directly, the refresh has no old
  // token to fall back on and returns the error, with the 3 seconds from retry_after in its text.
  auto direct = block_on(refresh_session(session(), old.access_token));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().page_text(), "TOO_MANY_REQUESTS|尝试太频繁，请 3 秒后再试");
}

TEST_F(ApiService, AnotherRefreshFailurePausesTheNextOne) {
  ASSERT_TRUE(sign_in());
  make_due();
  auto start = project_now();
  // One 400 only: the first refresh fails and records the time, the second waits out the pause
  // within the same call and then succeeds.
  sim_->faults(fault({{"path", "/api/refresh"}, {"status", 400}, {"body", {{"error", "坏请求"}}}, {"times", 1}}));
  auto first = block_on(refresh_session(session(), tokens().access_token));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().full_text(), "坏请求");
  ASSERT_TRUE(session().refresh_failed_at);
  ASSERT_TRUE(block_on(refresh_session(session(), tokens().access_token)));
  // Measured from before the first refresh, so this is a lower bound. At a scale of 0.05, 12
  // seconds take about 0.6 s of real time.
  EXPECT_GE(project_now() - start, std::chrono::seconds(12));
  EXPECT_FALSE(session().refresh_failed_at);
  EXPECT_EQ(sim_->requests("/api/refresh").size(), 2u);
}

TEST_F(ApiService, OversizedEntriesNeverReachTheStore) {
  ASSERT_TRUE(cred_set(kSessionEntry, "kept"));
  // One byte over the limit of 65536. The write must fail as a whole and leave the earlier value
  // readable; the last line shows that exactly 65536 still fits.
  auto r = cred_set(kSessionEntry, std::string(65537, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full_text().starts_with("写入系统凭据库失败")) << r.error().full_text();
  EXPECT_EQ(cred_get(kSessionEntry), "kept");
  EXPECT_TRUE(cred_set(kSessionEntry, std::string(65536, 'x')));
}

TEST_F(ApiService, SessionComesFromStateAndStore) {
  EXPECT_EQ(block_on(api_session(slot_)).error().page_text(), "UNAUTHORIZED|未登录");  // no server_url
  ASSERT_TRUE(update_state([&](State& s) { s.server_url = sim_->url; }));
  // One entry is no JSON at all, the other is JSON that lacks the remaining token fields. Both
  // count as not signed in, and reading them must not delete or rewrite them.
  for (const char* bad : {"not json", R"({"access_token":"a"})"}) {
    ASSERT_TRUE(cred_set(kSessionEntry, bad));
    EXPECT_EQ(block_on(api_session(slot_)).error().page_text(), "UNAUTHORIZED|未登录");
    EXPECT_EQ(cred_get(kSessionEntry), bad);  // left as it is
  }
  // The incomplete entry from the loop is still stored, yet the error is about the address: the
  // address is checked before the tokens are.
  ASSERT_TRUE(update_state([&](State& s) { s.server_url = "http://example.com"; }));
  EXPECT_EQ(block_on(api_session(slot_)).error().full_text(),
            "服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）");

  // Signing in through a second slot fills the state and the store but leaves slot_ empty, as
  // after a restart of the program. slot_ must then build its session from those two alone.
  ApiSessionSlot other;
  ASSERT_TRUE(block_on(account_login_core(other, sim_->url, email_, "pw", false)));
  auto session = block_on(api_session(slot_));
  ASSERT_TRUE(session) << session.error().full_text();
  EXPECT_EQ(slot_.session, *session);
  EXPECT_EQ(block_on(api_session(slot_)).value(), *session);  // the same one, from the slot
  EXPECT_NE(account_info_text().find(email_), std::string::npos);
}

TEST_F(ApiService, SignInGuardsTheAccountOfRecordedVms) {
  ASSERT_TRUE(update_state([&](State& s) {
    s.email = email_;
    s.vms.push_back(VmEntry{.id = "0a1b2c3d"});
  }));
  // The address starts with "u", so this differs from the recorded one only in case. The
  // comparison is exact, and it counts as another account.
  std::string upper = email_;
  upper[0] = 'U';
  for (const auto& other : {std::string("other@example.com"), upper}) {
    auto st = sign_in(other);
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().full_text(), "本机已有属于 " + email_ + " 的虚拟机，请先删除它们后再切换账号");
  }
  // The guard works on local state, before any password is sent.
  EXPECT_TRUE(sim_->requests("/api/login").empty());
  EXPECT_TRUE(sign_in());

  // With no owner recorded there is nothing to compare with, so any account may sign in. It
  // becomes the owner, and the VM entry stays.
  ASSERT_TRUE(update_state([&](State& s) { s.email.clear(); }));
  sim_->add_account("new@example.com", "pw");
  EXPECT_TRUE(sign_in("new@example.com"));
  EXPECT_EQ(load_state().email, "new@example.com");
  EXPECT_EQ(load_state().vms.size(), 1u);
}

TEST_F(ApiService, RegistrationThenSignIn) {
  ASSERT_TRUE(sign_in("fresh-" + email_, true));
  EXPECT_EQ(sim_->requests("/api/register").size(), 1u);
  EXPECT_EQ(load_state().email, "fresh-" + email_);

  ApiSessionSlot other;
  // SetUp already added this address, so registering it fails, and a failed sign-in must leave the
  // slot without a session.
  auto again = block_on(account_login_core(other, sim_->url, email_, "pw", true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().page_text(), "EMAIL_EXISTS|该邮箱已注册");
  EXPECT_FALSE(other.session);
}

TEST_F(ApiService, SignInReplacesTheSession) {
  ASSERT_TRUE(sign_in());
  auto first = slot_.session;
  auto first_tokens = tokens();
  ASSERT_TRUE(sign_in());
  EXPECT_NE(slot_.session, first);
  EXPECT_NE(tokens(), first_tokens);
  EXPECT_EQ(*cred_get(kSessionEntry), tokens_json(tokens()));
}

TEST_F(ApiService, SignOutForgetsEverythingButState) {
  ASSERT_TRUE(sign_in());
  auto token = tokens().access_token;
  auto state_before = load_state();
  block_on(sign_out(slot_));
  auto calls = sim_->requests("/api/logout");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ServiceSim::header(calls[0], "Authorization"), "Bearer " + token);
  EXPECT_FALSE(slot_.session);
  EXPECT_FALSE(cred_get(kSessionEntry));
  // The address and email stay in the state, so only the credentials are gone after signing out.
  EXPECT_EQ(load_state(), state_before);
  EXPECT_EQ(account_info_text(), "UNAUTHORIZED|未登录");

  // Signed out already: still resolves and deletes the entry.
  ASSERT_TRUE(cred_set(kSessionEntry, "leftover"));
  ASSERT_TRUE(update_state([](State& s) { s.server_url.clear(); }));
  block_on(sign_out(slot_));
  EXPECT_FALSE(cred_get(kSessionEntry));
}

// A refresh that is still under way when the user signs out must not write the
// entry "session" back afterwards.
TEST_F(ApiService, SignOutIsNotUndoneByARefreshInFlight) {
  ASSERT_TRUE(sign_in());
  make_due();
  // The service forgets nothing at sign-out here, so the refresh succeeds late.
  sim_->faults(
      {{{"path", "/api/refresh"}, {"delay", 1.0}}, {{"path", "/api/logout"}, {"status", 200}, {"body", "{}"}}});
  std::thread caller([&] { block_on(account_info(slot_)); });
  while (sim_->requests("/api/refresh").empty()) std::this_thread::yield();
  // The loop above has seen the refresh arrive at the service, so the sign-out really overlaps it;
  // starting earlier could let it win before there is anything to undo.
  block_on(sign_out(slot_));
  // The late answer is handled on this thread, so the entry can only be checked once it has ended.
  caller.join();
  EXPECT_FALSE(cred_get(kSessionEntry));
}

// The same for a sign-in: the replaced session's late refresh must not put the old
// tokens back into the entry that the new sign-in wrote.
TEST_F(ApiService, SignInIsNotUndoneByTheReplacedSessionsRefresh) {
  ASSERT_TRUE(sign_in());
  auto old_session = slot_.session;
  make_due();
  sim_->faults(fault({{"path", "/api/refresh"}, {"delay", 1.0}}));
  // The caller holds on to the session it started with. Its request must still succeed after that
  // session has been replaced in the slot.
  std::thread caller([&] { EXPECT_TRUE(block_on(account_info(slot_))); });
  while (sim_->requests("/api/refresh").empty()) std::this_thread::yield();
  ASSERT_TRUE(sign_in());
  caller.join();
  EXPECT_NE(slot_.session, old_session);
  EXPECT_EQ(*cred_get(kSessionEntry), tokens_json(tokens()));
}

TEST_F(ApiService, AReplacedSessionCannotDeleteTheNewEntry) {
  ASSERT_TRUE(sign_in());
  auto old_session = slot_.session;
  auto old_token = tokens().access_token;
  ASSERT_TRUE(sign_in());
  sim_->faults(fault(
      {{"path", "/api/refresh"}, {"status", 401}, {"body", {{"code", "INVALID_REFRESH_TOKEN"}, {"error", "x"}}}}));
  // A refused refresh normally deletes the stored entry, as in RefusedRefreshEndsTheSession. Here
  // the entry belongs to the newer session, so the old one may report the error but not touch it.
  auto refused = block_on(refresh_session(*old_session, old_token));
  EXPECT_EQ(refused.error().page_text(), "UNAUTHORIZED|登录已过期，请重新登录");
  EXPECT_EQ(*cred_get(kSessionEntry), tokens_json(tokens()));
}

TEST_F(ApiService, AccountCommands) {
  EXPECT_EQ(block_on(session_info(slot_))->dump(),
            R"({"logged_in":false,"email":"","server_url":"","app_version":"0.2.47","platform":"macos"})");
  // Adding the account again sets its devices and VM count. The two numbers differ, 2 devices and
  // 3 VMs, so a mix-up of the fields would be noticed.
  sim_->add_account(email_, "pw", {{"devices", {"abc123", "DEF456"}}, {"vm_count", 3}});
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(block_on(session_info(slot_))->dump(), R"({"logged_in":true,"email":")" + email_ + R"(","server_url":")" +
                                                       sim_->url + R"(","app_version":"0.2.47","platform":"macos"})");
  auto info = Json::parse(account_info_text());
  EXPECT_EQ(info["vm_count"], 3);
  EXPECT_EQ(info["device_count"], 2);

  auto wrong = block_on(change_password(slot_, "nope", "pw2"));
  EXPECT_EQ(wrong.error().page_text(), "BAD_CREDENTIALS|当前密码不正确");
  EXPECT_TRUE(block_on(change_password(slot_, "pw", "pw2")));
  EXPECT_EQ(sim_->requests("/api/password/change").back()["body"], R"({"current_password":"pw","new_password":"pw2"})");

  ASSERT_TRUE(update_state([](State& s) { s.vms.push_back(VmEntry{.id = "11112222", .device_id = "abc123"}); }));
  // Empty, with dashes, with a blank, and with letters beyond f. Upper-case hex such as DEF456 is
  // accepted below.
  for (const char* bad : {"", "0f8fad5b-d9cb", "ab cd", "xyz"})
    EXPECT_EQ(block_on(release_cloud_device(slot_, bad)).error().full_text(), "虚拟机 ID 不正确") << bad;
  // The id is well formed but belongs to a VM in the local state. Releasing it would free the
  // subscription's place while the VM still exists here, so it has to go through the VM list.
  EXPECT_EQ(block_on(release_cloud_device(slot_, "abc123")).error().full_text(),
            "这台虚拟机就在这台电脑上，请在虚拟机列表里删除它");
  EXPECT_TRUE(sim_->requests("/api/devices").empty());
  EXPECT_TRUE(block_on(release_cloud_device(slot_, "DEF456")));
  EXPECT_EQ(sim_->requests("/api/devices/DEF456")[0]["method"], "DELETE");
  auto last = log_snapshot(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].msg, "已解除不在本机的虚拟机 DEF456 对订阅的占用");
  // This id passes the local checks, so the error comes from the service, which knows no such
  // device.
  EXPECT_EQ(block_on(release_cloud_device(slot_, "fedcba")).error().page_text(), "NOT_FOUND|设备不存在");
}

TEST_F(ApiService, CredentialRequestsStayOnTheirOrigin) {
  auto elsewhere = "https://localhost:" + std::to_string(sim_->port) + "/api/login";
  sim_->faults(fault({{"path", "/api/login"}, {"redirect", elsewhere}, {"times", 1}}));
  auto st = sign_in();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().full_text().find("refused redirect to another origin"), std::string::npos)
      << st.error().full_text();
  EXPECT_EQ(sim_->requests("/api/login").size(), 1u);

  // A redirect on the same origin is followed.
  sim_->reset();
  sim_->faults(fault({{"path", "/api/login"}, {"redirect", "/api/login"}, {"times", 1}}));
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(sim_->requests("/api/login").size(), 2u);
}

TEST_F(ApiService, AuthorizationNeverCrossesOrigins) {
  ASSERT_TRUE(sign_in());
  auto elsewhere = "https://localhost:" + std::to_string(sim_->port) + "/api/me";
  sim_->faults(fault({{"path", "/api/me"}, {"redirect", elsewhere}, {"times", 1}}));
  // The result does not matter: the redirected request arrives without a token and may well be
  // refused.
  account_info_text();
  auto me = sim_->requests("/api/me");
  // Not exactly 2, because a 401 for the request without a token can lead to a refresh and a
  // resend. The Host check below makes sure that me[1] is the redirected one.
  ASSERT_GE(me.size(), 2u);
  EXPECT_TRUE(ServiceSim::header(me[0], "Authorization"));
  EXPECT_EQ(ServiceSim::header(me[1], "Host"), "localhost:" + std::to_string(sim_->port));
  EXPECT_FALSE(ServiceSim::header(me[1], "Authorization"));
}

TEST_F(ApiService, RequestsOfOneSessionReuseOneConnection) {
  ASSERT_TRUE(sign_in());
  // Sign-in starts the address-list refresh on a plain client of its own: let its
  // connection be made before counting.
  for (int i = 0; i < 200 && sim_->requests("/api/public/boot").empty(); ++i)
    block_on(sleep_for(std::chrono::seconds(1)));
  // ...and whatever else it connects for, on a slow machine: until the count holds.
  int before = sim_->connections();
  // Samples every half second and stops when two samples in a row agree, after 40 at the latest.
  for (int i = 0; i < 40; ++i) {
    block_on(sleep_for(std::chrono::milliseconds(500)));
    const int now = sim_->connections();
    if (now == before) break;
    before = now;
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(account_info_text().find("error"), std::string::npos);
  // The sign-in's connection is already in the count, so 20 calls in a row that add none must have
  // reused an open one.
  EXPECT_EQ(sim_->connections(), before);
}

// A service that takes the sign-out request but never answers: the request gives
// up after its own limit instead of waiting for an answer.
TEST_F(ApiService, SignOutDoesNotWaitForAHungService) {
  ASSERT_TRUE(sign_in());
  auto state_before = load_state();
  // The delay is twice the 60 seconds allowed below, so a sign-out that waited for the answer
  // could not pass. steady_clock measures real time, untouched by the test's time scale.
  sim_->faults(fault({{"path", "/api/logout"}, {"delay", 120.0}}));
  auto started = std::chrono::steady_clock::now();
  block_on(sign_out(slot_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(cred_get(kSessionEntry));
  EXPECT_EQ(load_state(), state_before);
}

}  // namespace
