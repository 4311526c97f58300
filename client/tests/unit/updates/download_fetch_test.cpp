// fetch_manifest and get_manifest against the service stand-in: the request they
// send, the two-minute cache of get_manifest, and what failures do to it.
#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "service/api/account.hpp"
#include "service/api/core.hpp"
#include "service_sim.hpp"
#include "test_support.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "util/clock.hpp"

using namespace velto;
using namespace velto::test;
using Json = nlohmann::json;

namespace {

// Waits in these tests run 100 times faster (read once, before the first wait).
const bool kFastClock = (::setenv("VELTO_TEST_TIME_SCALE", "0.01", 1), true);

Json manifest_with(const std::string& version) {
  return {{"client", {{"version", version}, {"url", "https://downloads.invalid/c.dmg"}, {"sha256", "ab"}}}};
}

class ManifestService : public ServiceSuite {
 protected:
  void SetUp() override {
    sim_->reset();
    sim_->add_account("m@example.com", "pw");
    sim_->config({{"manifest_text", nullptr}});
    ASSERT_TRUE(block_on(account_login_core(slot_, sim_->url, "m@example.com", "pw", false)));
    sim_->control("log/clear", Json::object());
  }
  ApiSession& session() { return *slot_.session; }
  std::size_t manifest_requests() { return sim_->requests("/api/manifest").size(); }
  static std::string version_of(const Result<Manifest>& m) {
    return !m ? m.error().page_text() : m->client ? m->client->version : "none";
  }

  TempDir data_;
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  ApiSessionSlot slot_;
};

TEST_F(ManifestService, FetchAlwaysAsksAndGetReusesItsAnswer) {
  sim_->config({{"manifest", manifest_with("1.0.0")}});
  EXPECT_EQ(version_of(block_on(fetch_manifest(session()))), "1.0.0");
  auto log = sim_->requests("/api/manifest");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/manifest?arch=arm64&platform=macos");
  EXPECT_EQ(log[0]["method"], "GET");

  EXPECT_EQ(version_of(block_on(get_manifest(session()))), "1.0.0");
  sim_->config({{"manifest", manifest_with("2.0.0")}});
  EXPECT_EQ(version_of(block_on(get_manifest(session()))), "1.0.0");  // cached
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(version_of(block_on(fetch_manifest(session()))), "2.0.0");  // never cached
  EXPECT_EQ(version_of(block_on(get_manifest(session()))), "1.0.0");
  EXPECT_EQ(manifest_requests(), 3u);

  // Once the answer is two minutes old, a failed request gives its error, never the
  // stale answer, and the next call asks again.
  block_on(sleep_for(std::chrono::seconds(120)));
  sim_->faults(Json::array({{{"path", "/api/manifest"}, {"status", 500}, {"times", 1}}}));
  auto failed = block_on(get_manifest(session()));
  EXPECT_FALSE(failed);
  EXPECT_EQ(version_of(block_on(get_manifest(session()))), "2.0.0");
  EXPECT_EQ(manifest_requests(), 5u);

  // A reply that is no manifest is cached all the same and fails until it is old.
  block_on(sleep_for(std::chrono::seconds(120)));
  sim_->config({{"manifest", Json{{"client", {{"url", "u"}}}}}});
  EXPECT_FALSE(block_on(get_manifest(session())));
  sim_->config({{"manifest", manifest_with("3.0.0")}});
  EXPECT_FALSE(block_on(get_manifest(session())));
  EXPECT_EQ(manifest_requests(), 6u);
}

TEST_F(ManifestService, FetchReportsSignedOutAndBadReplies) {
  sim_->config({{"manifest_text", R"({"client": null, "client": null})"}});
  EXPECT_FALSE(block_on(fetch_manifest(session())));
  sim_->config({{"manifest_text", "not json"}});
  EXPECT_FALSE(block_on(fetch_manifest(session())));

  auto anonymous = new_api_client(sim_->url);
  ASSERT_TRUE(anonymous);
  auto r = block_on(fetch_manifest(**anonymous));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().page_text(), "UNAUTHORIZED|未登录");
}

}  // namespace
