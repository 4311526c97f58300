// velto-dev subcommands of the hypervisor installation:
//   corvane-install-package IMAGE SHA256 SIGNER
//                           runs install_hypervisor_package on the disk image IMAGE,
//                           which must have the digest SHA256, with SIGNER as the
//                           expected signer; prints {"result": null} or {"error": ...}.
//   corvane-ensure RESOURCES SHA256
//                           runs ensure_hypervisor (installing allowed) with RESOURCES
//                           as the bundle's resource folder and SHA256 as the digest of
//                           its own package; prints the progress events, then
//                           {"result": tool path} or {"error": ...}.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/bridge.hpp"
#include "platform/headless.hpp"
#include "service/api/core.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "vm/corvane/install.hpp"

namespace velto::dev {
namespace {

using ojson = nlohmann::ordered_json;

int print_outcome(const Status& st, const ojson& result) {
  print_line((st ? ojson{{"result", result}} : ojson{{"error", st.error().page_text()}}).dump());
  return st ? 0 : 1;
}

void print_event(std::string_view event, const nlohmann::json& payload) {
  print_line(platform::event_json_text(event, payload));
}

int install_package_cmd(Args a) {
  if (a.size() != 3) return usage_error("corvane-install-package IMAGE SHA256 SIGNER");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  auto st = block_on(install_hypervisor_package(a[0], a[1], a[2]));
  return print_outcome(st, nullptr);
}

int ensure_cmd(Args a) {
  if (a.size() != 2) return usage_error("corvane-ensure RESOURCES SHA256");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  platform::HeadlessHost host(print_event);
  App app(host);
  auto settings = installer_settings();
  settings.resource_dir = fs::path(a[0]);
  settings.package_sha256 = a[1];
  auto tool = block_on([&]() -> Task<Result<std::string>> {
    auto session = co_await api_session(app.state.session);
    if (!session) co_return fail(std::move(session.error()));
    co_return co_await ensure_hypervisor(app, *session, true, settings);
  }());
  if (!tool) return print_outcome(fail(std::move(tool.error())), nullptr);
  return print_outcome({}, *tool);
}

DevRegistrar install_package_reg{
    {"corvane-install-package", "corvane-install-package IMAGE SHA256 SIGNER", install_package_cmd}};
DevRegistrar ensure_reg{{"corvane-ensure", "corvane-ensure RESOURCES SHA256", ensure_cmd}};

}  // namespace
}  // namespace velto::dev
