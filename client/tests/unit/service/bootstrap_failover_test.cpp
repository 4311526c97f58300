// Fail-over against the service stand-in (sim/service) and loopback ports where
// nothing listens: the gate's early answers, the pause after an empty search, the
// failed base in another spelling, and a switch that is saved and refreshes the list.
// Time runs 20 times faster, so the 60-second pause lasts 3 s.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/api/core.hpp"
#include "service/bootstrap.hpp"
#include "service_sim.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

using namespace velto;
using namespace velto::test;

namespace {

const bool kFastClock = (::setenv("VELTO_TEST_TIME_SCALE", "0.05", 1), true);

// An https base on a loopback port that nothing listens on.
std::string dead_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

bool log_has(const std::string& text) {
  for (const auto& e : log_snapshot(500))
    if (e.msg.find(text) != std::string::npos) return true;
  return false;
}

class Failover : public ServiceSuite {
 protected:
  void SetUp() override { sim_->reset(); }

  std::size_t probes() { return sim_->requests("/healthz").size(); }

  TempDir data_;
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  std::string dead_ = dead_base();
  ScopedEnv bases_{"VELTO_TEST_API_BASES", dead_ + " " + sim_->url};
  ScopedEnv sources_{"VELTO_TEST_BOOT_SOURCES", sim_->url + "/boot/boot.txt"};
};

TEST_F(Failover, ASearchThatFoundNothingPausesTheNextOnesForSixtySeconds) {
  sim_->faults(nlohmann::json::array({{{"path", "/healthz"}, {"status", 503}}}));
  ApiSession session(api_client_default(), dead_);
  EXPECT_FALSE(block_on(failover_base(session, dead_)));
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(sim_->requests("/boot/boot.txt").size(), 1u);
  EXPECT_TRUE(log_has("后台 " + dead_ + " 连不上，也没找到别的能连上的地址（试过 1 个地址、1 个来源）"));
  EXPECT_TRUE(
      log_has("来源 " + sim_->url + "/boot/boot.txt 取不到：" + sim_->url + "/boot/boot.txt 返回 404 Not Found"));

  auto ended = project_now();
  EXPECT_FALSE(block_on(failover_base(session, dead_)));
  EXPECT_EQ(probes(), 1u);  // answered at once, nothing probed or fetched
  EXPECT_EQ(sim_->requests("/boot/boot.txt").size(), 1u);

  block_on(sleep_for(std::chrono::seconds(60) - (project_now() - ended)));
  EXPECT_FALSE(block_on(failover_base(session, dead_)));
  EXPECT_EQ(probes(), 2u);
}

TEST_F(Failover, AnotherCallerHasSwitchedAlready) {
  ApiSession session(api_client_default(), sim_->url);
  EXPECT_EQ(block_on(failover_base(session, dead_)), sim_->url);
  EXPECT_EQ(probes(), 0u);
  EXPECT_TRUE(sim_->requests("/boot").empty());
}

TEST_F(Failover, TheFailedBaseInAnotherSpellingIsNotProbedAgain) {
  ScopedEnv bases("VELTO_TEST_API_BASES", "HTTPS://127.0.0.1:" + std::to_string(sim_->port) + "/ " + dead_);
  ApiSession session(api_client_default(), sim_->url);
  EXPECT_FALSE(block_on(failover_base(session, sim_->url)));
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(sim_->requests("/boot/boot.txt").size(), 1u);
}

TEST_F(Failover, ASwitchIsSavedForTheSlotsSessionAndRefreshesTheList) {
  ASSERT_TRUE(save_state(State{.server_url = dead_, .email = "a@b.c"}));
  ApiSession session(api_client_default(), dead_ + "/");
  session.persist = true;
  EXPECT_EQ(block_on(failover_base(session, dead_ + "/")), sim_->url);
  EXPECT_EQ(session.current_base(), sim_->url);
  EXPECT_EQ(load_state().server_url, sim_->url);
  EXPECT_TRUE(log_has("后台 " + dead_ + " 连不上，换到 " + sim_->url));
  EXPECT_TRUE(sim_->requests("/boot/boot.txt").empty());

  // The refresh runs on its own; give it a few seconds to ask the new base.
  for (int i = 0; i < 100 && sim_->requests("/api/public/boot").empty(); ++i)
    block_on(sleep_for(std::chrono::seconds(1)));
  EXPECT_EQ(sim_->requests("/api/public/boot").size(), 1u);
}

}  // namespace
