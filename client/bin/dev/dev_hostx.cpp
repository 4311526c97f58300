// velto-dev hostx: the host-exec links without a window.
//
//   hostx link [ID...]   does the start-up's link work (vms.txt, the host side, a link
//                        task for every VM with host exec on, or for the given VMs),
//                        prints each change of the link status registry as a JSON
//                        line, and reads lines from standard input until its end:
//                        "start ID" starts a VM's link, "call NAME JSON" runs an IPC
//                        command (its answer is printed as velto-dev call prints it).
//   hostx forget ID      forgets the VM's pinned SSH host key.
//
// Log entries go to standard error.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "hostlink/hostcli.hpp"
#include "hostlink/hostx/host_keys.hpp"
#include "hostlink/hostx/link.hpp"
#include "hostlink/hostx/status.hpp"
#include "hostlink/hostx/vm_key.hpp"
#include "platform/headless.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage =
    "hostx link [ID...]   keep the VMs' host-exec links, printing each status change as a JSON line; reads "
    "\"start ID\" and \"call NAME JSON\" lines until the end of input | hostx forget ID   forget the VM's pinned SSH "
    "host key";

std::string status_line(const std::string& id, const std::optional<HostxStatus>& s) {
  nlohmann::ordered_json j{{"id", id}};
  if (!s) {
    j["removed"] = true;
  } else {
    j["state"] = s->state;
    j["text"] = s->text.text;
    j["mount"] = s->mount;
    j["port"] = s->port;
    j["active"] = s->active ? s->active->load() : 0;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int link(Args ids) {
  platform::HeadlessHost host([](std::string_view event, const json& payload) {
    if (event != "log") print_line(platform::event_json_text(event, payload));
  });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink(
      [](const LogEntry& e) { std::fprintf(stderr, "%s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());
  set_hostx_status_observer(
      [](const std::string& id, const std::optional<HostxStatus>& s) { print_line(status_line(id, s)); });

  if (ids.empty()) {
    block_on(start_host_links());
  } else {
    write_vms_txt();
    ensure_host_commands();
    for (const auto& id : ids) start_hostx_link(id);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("start ")) {
      start_hostx_link(line.substr(6));
    } else if (line.starts_with("call ")) {
      const std::string rest = line.substr(5);
      const auto blank = rest.find(' ');
      print_line(answer_line(dispatch_call(*app, host, rest.substr(0, blank),
                                           blank == std::string::npos ? "{}" : rest.substr(blank + 1))));
    } else if (!line.empty()) {
      std::fprintf(stderr, "velto-dev hostx: unknown line: %s\n", line.c_str());
    }
  }
  set_log_sink(nullptr);
  std::fflush(nullptr);
  std::_Exit(0);
}

int hostx(Args a) {
  if (a.size() >= 1 && a[0] == "link") return link(a.subspan(1));
  if (a.size() == 2 && a[0] == "forget") {
    forget_vm_host_key(a[1]);
    return 0;
  }
  return usage_error(kUsage);
}

DevRegistrar reg{{"hostx", std::string(kUsage), hostx}};

}  // namespace
}  // namespace velto::dev
