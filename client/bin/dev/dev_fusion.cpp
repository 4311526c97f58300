// velto-dev fusion: the fusion windows' Mac side without a window.
//
//   fusion viewer [--vm ID]
//       prepares the viewer package (ensure_viewer) and prints each progress text as
//       a "fusion-progress" event, then {"result": path of Xpra.app} or {"error": ...};
//       with --vm, that VM's shared folder and SSH session serve the download
//       through the VM when this machine cannot fetch the package.
//   fusion wrapper KEY [--icon PNG]
//       builds or reuses the wrapper application of KEY from the prepared viewer,
//       with the file PNG as the icon the VM would send (any bytes; they are taken
//       as the VM's answer would be); prints {"result": path of its program}.
#include <nlohmann/json.hpp>
#include <string>

#include "chat/vm_connect.hpp"
#include "desktop/fusion_viewer.hpp"
#include "desktop/fusion_wrapper.hpp"
#include "dev_command.hpp"
#include "platform/bridge.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kUsage = "fusion viewer [--vm ID] | fusion wrapper KEY [--icon PNG]";

int print_outcome(const Result<fs::path>& out) {
  print_line(out ? ojson{{"result", out->string()}}.dump() : ojson{{"error", out.error().full_text()}}.dump());
  return out ? 0 : 1;
}

void start_logging() {
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  set_log_sink([](const LogEntry& e) { print_line(platform::event_json_text("log", e.to_json())); });
}

int viewer(Args a) {
  std::string vm;
  if (a.size() == 2 && a[0] == "--vm") {
    vm = a[1];
  } else if (!a.empty()) {
    return usage_error(kUsage);
  }
  start_logging();
  auto progress = [vm](const std::string& msg) {
    app_log("INFO", "fusion", msg);
    print_line(platform::event_json_text("fusion-progress", {{"id", vm}, {"msg", msg}}));
  };
  auto out = block_on([&]() -> Task<Result<fs::path>> {
    std::string share;
    std::shared_ptr<VmSsh> session;
    if (!vm.empty()) {
      auto login = co_await vm_login_password(vm);
      if (!login) co_return fail(std::move(login.error()));
      share = login->share_dir;
      auto connected = co_await connect_vm(vm, login->ssh_port, login->password);
      if (!connected) co_return fail(std::move(connected.error()));
      session = std::move(*connected);
    }
    co_return co_await ensure_viewer(progress, session.get(), share);
  }());
  return print_outcome(out);
}

int wrapper(Args a) {
  if (a.empty() || (a.size() != 1 && !(a.size() == 3 && a[1] == "--icon"))) return usage_error(kUsage);
  start_logging();
  std::optional<std::string> icon;
  if (a.size() == 3) {
    auto bytes = read_file(a[2], 64u << 20, Links::Follow);
    if (!bytes) return print_outcome(fail(std::move(bytes.error())));
    icon = icon_from_answer(base64_encode(*bytes) + "\n");
  }
  const fs::path viewer = fusion_dir() / ("xpra-" + fusion_component().version) / "Xpra.app";
  return print_outcome(block_on(ensure_wrapper_app(a[0], viewer, std::move(icon))));
}

int fusion(Args a) {
  if (!a.empty() && a[0] == "viewer") return viewer(a.subspan(1));
  if (!a.empty() && a[0] == "wrapper") return wrapper(a.subspan(1));
  return usage_error(kUsage);
}

DevRegistrar reg{{"fusion", std::string(kUsage), fusion}};

}  // namespace
}  // namespace velto::dev
