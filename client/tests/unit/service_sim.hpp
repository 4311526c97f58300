// The online service stand-in (sim/service) for unit tests: started as a child
// process on a loopback port, steered through its /_sim/ control endpoints.
//
// Start it once per suite; it sets VELTO_TEST_CA_FILE so that every HttpClient made
// afterwards trusts its throw-away CA. Single-threaded test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain.hpp"
#include "test_support.hpp"
#include "util/http.hpp"
#include "util/process.hpp"

namespace velto::test {

class ServiceSim {
 public:
  explicit ServiceSim(const std::filesystem::path& folder) {
    const char* sim = std::getenv("VELTO_SIM_DIR");
    ProcessSpec spec;
    spec.program = "python3";
    spec.args = {std::string(sim ? sim : "sim") + "/service/service.py", "--dir", (folder / "service-sim").string()};
    spec.stderr_mode = Stdio::Inherit;
    auto child = Child::spawn(std::move(spec));
    if (!child) throw std::runtime_error(child.error().full_text());
    child_.emplace(std::move(*child));
    auto line = block_on(read_line(*child_->stdout_pipe()));
    auto ready = nlohmann::json::parse(line);
    port = ready["port"].get<int>();
    ca = ready["ca"].get<std::string>();
    url = "https://127.0.0.1:" + std::to_string(port);
    ::setenv("VELTO_TEST_CA_FILE", ca.c_str(), 1);
    HttpClientConfig cfg;
    cfg.ca_file = ca;
    control_ = HttpClient(cfg);
  }

  ~ServiceSim() {
    if (child_) block_on(child_->terminate());
  }

  // Ends the stand-in now (the service becomes unreachable).
  void stop() {
    if (child_) block_on(child_->terminate());
    child_.reset();
  }

  nlohmann::json control(const std::string& path, std::optional<nlohmann::json> body = std::nullopt) {
    HttpRequest req;
    req.url = url + "/_sim/" + path;
    if (body) {
      req.method = "POST";
      req.body = body->dump();
    }
    auto resp = block_on(control_.send(req));
    if (!resp || resp->status != 200) ADD_FAILURE() << "stand-in control " << path << " failed";
    return resp ? nlohmann::json::parse(resp->body, nullptr, false) : nlohmann::json();
  }

  // Replaces the fault rules (keys: method, path, status, body, headers,
  // retry_after, delay, redirect, redirect_status, drop, times).
  void faults(nlohmann::json rules) { control("faults", nlohmann::json{{"rules", std::move(rules)}}); }
  void config(nlohmann::json values) { control("config", std::move(values)); }
  void add_account(const std::string& email, const std::string& password,
                   nlohmann::json extra = nlohmann::json::object()) {
    extra["email"] = email;
    extra["password"] = password;
    control("accounts", extra);
  }
  void reset() {
    faults(nlohmann::json::array());
    config({{"token_ttl", 3600}, {"refresh_ttl", 3600}, {"issued_at", true}});
    control("log/clear", nlohmann::json::object());
  }

  // Logged requests whose path starts with `prefix`, oldest first.
  std::vector<nlohmann::json> requests(const std::string& prefix = "") {
    std::vector<nlohmann::json> out;
    for (auto& r : control("log")["requests"])
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
  }
  int connections() { return control("log")["connections"].get<int>(); }

  static std::optional<std::string> header(const nlohmann::json& record, std::string_view name) {
    for (const auto& h : record["headers"]) {
      auto k = h[0].get<std::string>();
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return h[1].get<std::string>();
    }
    return std::nullopt;
  }

  std::string url;
  std::string ca;
  int port = 0;

 private:
  static Task<std::string> read_line(Child::Pipe& pipe) {
    std::string line;
    co_await asio::async_read_until(pipe, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    co_return line.substr(0, line.find('\n'));
  }

  std::optional<Child> child_;
  HttpClient control_;
};

// A suite whose tests share one stand-in and the in-memory credential store.
class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_memory_keychain();
    folder_ = new TempDir;
    sim_ = new ServiceSim(folder_->path());
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete folder_;
  }

  static inline TempDir* folder_ = nullptr;
  static inline ServiceSim* sim_ = nullptr;
};

}  // namespace velto::test
