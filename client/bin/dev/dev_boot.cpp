// velto-dev boot: the config-code decoder and one fail-over search.
//   boot decode TEXT|-    decodes the first config code in TEXT (standard input for
//                         "-") with the build's key; prints {"result": {v, seq, api,
//                         src}} with the cleaned lists, or {"error": CODE|message}.
//   boot failover BASE    one failover_base for BASE on the current session (the one
//                         state.json and the credential store give); prints
//                         {"result": new base or null}, or {"error": ...} without a session.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/headless.hpp"
#include "service/api/core.hpp"
#include "service/bootstrap.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage = "boot decode TEXT|- | failover BASE";

int print_json(const json& j, int status) {
  print_line(j.dump(-1, ' ', false, json::error_handler_t::replace));
  return status;
}

int decode(const std::string& arg) {
  std::string text = arg;
  if (arg == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  auto payload = decode_config_code(text, trusted_keys());
  if (!payload) return print_json({{"error", payload.error().page_text()}}, 1);
  return print_json(
      {{"result", {{"v", payload->v}, {"seq", payload->seq}, {"api", payload->api}, {"src", payload->src}}}}, 0);
}

int failover(const std::string& base) {
  platform::HeadlessHost host([](std::string_view, const json&) {});
  App app(host);
  return block_on([&]() -> Task<int> {
    auto session = co_await api_session(app.state.session);
    if (!session) co_return print_json({{"error", session.error().page_text()}}, 1);
    auto found = co_await failover_base(**session, base);
    co_return print_json({{"result", found ? json(*found) : json(nullptr)}}, 0);
  }());
}

int boot_cmd(Args a) {
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  if (a.size() == 2 && a[0] == "decode") return decode(a[1]);
  if (a.size() == 2 && a[0] == "failover") return failover(a[1]);
  return usage_error(kUsage);
}

DevRegistrar boot_reg{{"boot", std::string(kUsage), boot_cmd}};

}  // namespace
}  // namespace velto::dev
