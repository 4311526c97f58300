// A VM's device credential in the credential store (an in-memory one here), the two
// secrets derived from it, the mapping of registration errors, and the progress
// reports of long operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "platform/headless.hpp"
#include "platform/keychain.hpp"
#include "service/keys.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "vm/corvane/device.hpp"

using namespace velto;

namespace {

// Switches the keychain to the in-memory store while the namespace-scope constant is initialised,
// so that no test reaches the system's own. The credential tests create entries through ensure(),
// then read the store directly to compare what was returned with what was kept. The store lasts as
// long as the process, so these tests use different e-mails to keep their entries apart.
// Derivations and error mapping are checked on fixed inputs, and progress reports through a host
// callback that records events.
const bool kMemoryStore = (use_memory_keychain(), true);

// Blocks until the coroutine ends. A failure is recorded without stopping the test, and the caller
// goes on with an empty string, which its own checks then meet.
std::string ensure(const std::string& email, const std::string& id, bool renew = false) {
  auto cred = block_on(ensure_device_credential(email, id, renew));
  EXPECT_TRUE(cred) << cred.error().full_text();
  return cred.value_or("");
}

TEST(DeviceCredential, KeptWhenValidReplacedOtherwise) {
  const std::string email = "keep@x", entry = credential_entry(email, "0000abcd");
  auto made = ensure(email, "0000abcd");
  EXPECT_TRUE(is_uuid_v4(made));
  EXPECT_EQ(cred_get(entry), made);
  // Without renew, a second call must hand back the stored value; a fresh one would give the VM a
  // different credential.
  EXPECT_EQ(ensure(email, "0000abcd"), made);

  // Also a valid version 4 UUID (third group starts with 4, fourth with B), so it must come back
  // letter for letter, not lower-cased or replaced.
  const std::string upper = "0F8A5B1E-3C2D-4E6F-BA7B-1C2D3E4F5A6B";
  ASSERT_TRUE(cred_set(entry, upper));
  EXPECT_EQ(ensure(email, "0000abcd"), upper);

  // The first value fails on its version digit (3 instead of 4), the second on its variant digit
  // (7, outside 8 to b). Empty and free text are replaced too.
  for (std::string bad :
       {"0f8a5b1e-3c2d-3e6f-9a7b-1c2d3e4f5a6b", "0f8a5b1e-3c2d-4e6f-7a7b-1c2d3e4f5a6b", "", "not a credential"}) {
    ASSERT_TRUE(cred_set(entry, bad));
    auto fresh = ensure(email, "0000abcd");
    EXPECT_NE(fresh, bad);
    EXPECT_TRUE(is_uuid_v4(fresh));
    EXPECT_EQ(cred_get(entry), fresh);
  }

  // The loop's last pass left a valid credential here, so a change can come from renew alone.
  auto before = *cred_get(entry);
  auto renewed = ensure(email, "0000abcd", true);
  EXPECT_NE(renewed, before);
  EXPECT_EQ(cred_get(entry), renewed);
}

TEST(DeviceCredential, OneEntryPerAccountAndVm) {
  auto a = ensure("a@x", "0000abcd");
  auto b = ensure("a@x", "0000abce");
  auto c = ensure("c@x", "0000abcd");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // The keys are spelled out instead of built with credential_entry, which pins the stored format:
  // a changed format would no longer find credentials saved earlier.
  EXPECT_EQ(cred_get("credential:a@x:0000abcd"), a);
  EXPECT_EQ(cred_get("credential:a@x:0000abce"), b);
  EXPECT_EQ(cred_get("credential:c@x:0000abcd"), c);
}

TEST(DeviceCredential, NeverInTheLog) {
  auto cred = ensure("log@x", "0000abcd");
  app_log("INFO", "device",
          "credential " + cred + " password " + derive_vm_password(cred) + " key " + host_core_credential(cred));
  // Takes the newest log entry, so nothing may log between app_log and this line.
  auto line = log_snapshot(1).at(0).msg;
  EXPECT_EQ(line.find(cred), std::string::npos) << line;
  EXPECT_EQ(line.find(derive_vm_password(cred)), std::string::npos) << line;
  EXPECT_EQ(line.find(host_core_credential(cred)), std::string::npos) << line;
}

TEST(Derivations, StablePerCredentialAndDistinct) {
  const std::string cred = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b";
  auto pw = derive_vm_password(cred);
  ASSERT_EQ(pw.size(), 16u);
  EXPECT_EQ(derive_vm_password(cred), pw);
  // Differs from cred in its first digit alone.
  EXPECT_NE(derive_vm_password("1f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"), pw);
  for (char c : pw) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << pw;

  auto key = host_core_credential(cred);
  ASSERT_EQ(key.size(), 24u);
  // 16 bytes make six base64 groups, 24 characters; the last group holds a single byte, hence two
  // padding signs.
  EXPECT_TRUE(key.ends_with("=="));
  auto raw = base64_decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16u);
  // Surrounding blanks and upper-case letters do not change the core key; they do
  // change the password, which is derived from the credential as stored.
  EXPECT_EQ(host_core_credential("  0F8A5B1E-3C2D-4E6F-9A7B-1C2D3E4F5A6B\n"), key);
  EXPECT_NE(derive_vm_password("0F8A5B1E-3C2D-4E6F-9A7B-1C2D3E4F5A6B"), pw);
}

// The mapping itself is device_step_error's (errors_test); the result keeps a reply.
TEST(RegistrationErrors, ResultMapsOnlyFailures) {
  EXPECT_EQ(device_result(fail(code_error("NO_QUOTA", "没有名额"))).error().page_text(), "NO_QUOTA|没有名额");
  EXPECT_EQ(device_result(fail(code_error("CONFLICT", "x"))).error().page_text(), "DEVICE|CONFLICT|x");
  auto ok = device_result(DeviceReply{.device_id = "dev-1"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->device_id, "dev-1");
  EXPECT_TRUE(credential_refused(code_error("CONFLICT", "x")));
  EXPECT_TRUE(credential_refused(code_error("INVALID_CREDENTIAL", "x")));
  // The refusal goes by the error's code: plain text that merely starts with CONFLICT does not
  // count.
  EXPECT_FALSE(credential_refused(Error("CONFLICT|x")));
  EXPECT_FALSE(credential_refused(code_error("NO_QUOTA", "x")));
}

// ---- progress ----

struct Recorder {
  // Guards events, which the host callback appends to and the test reads.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

TEST(Progress, PayloadsAndTaskState) {
  // Declared before the host, so it outlives the callback that holds a reference to it.
  Recorder rec;
  platform::HeadlessHost host([&](std::string_view event, const json& payload) {
    std::lock_guard lk(rec.mu);
    rec.events.emplace_back(std::string(event), payload);
  });
  App app(host);
  emit_progress(app, "image", std::nullopt, "准备下载");
  // NaN and infinity have no JSON form; both must arrive as null, like a missing percentage.
  emit_progress(app, "image", std::nan(""), "a");
  emit_progress(app, "image", std::numeric_limits<double>::infinity(), "b");
  emit_progress(app, "done", 100, "完成");
  EXPECT_EQ(lock_task_state()->step, "done");
  emit_stage(app, "vpn", "net_config", "网络配置没有生效，正在重试…");
  emit_stage(app, "vpn", "net_config", "again");
  // A stage report leaves the task's step alone: it is still "done", not "vpn".
  EXPECT_EQ(lock_task_state()->step, "done");

  // Taken after the last emit, because the callback locks the same non-recursive mutex.
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.events.size(), 6u);
  for (const auto& [name, _] : rec.events) EXPECT_EQ(name, "progress");
  EXPECT_EQ(rec.events[0].second.dump(), R"({"msg":"准备下载","pct":null,"step":"image"})");
  EXPECT_TRUE(rec.events[1].second["pct"].is_null());
  EXPECT_TRUE(rec.events[2].second["pct"].is_null());
  EXPECT_EQ(rec.events[3].second.dump(), R"({"msg":"完成","pct":100.0,"step":"done"})");
  EXPECT_EQ(rec.events[4].second.dump(),
            R"({"msg":"网络配置没有生效，正在重试…","pct":null,"step":"vpn","sub":"net_config"})");
  EXPECT_EQ(log_snapshot(1).at(0).msg, "again");
  EXPECT_EQ(log_snapshot(1).at(0).tag, "task");
}

}  // namespace
