/*
 * Brings the host side of the network back for VMs that kept running, and takes it down at
 * sign-out. restore_after_login clears leftovers, then walks the saved VMs one after another,
 * starting each VM's entrance forwarder before its core, because the core needs the forwarder's
 * port. The saved ports are asked for again, and a port that had to change is logged and written
 * back to the state. The host proxy service resumes in a task of its own beside that walk.
 */
#include "vm/restore.hpp"

#include "app/app_state.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/forward.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/core_records.hpp"
#include "network/hostcore/registry.hpp"
#include "platform/ui_assets.hpp"
#include "service/api/core.hpp"
#include "service/keys.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/device.hpp"

namespace velto {

namespace {

std::string moved_port_text(std::uint16_t saved, std::uint16_t now, std::string_view what) {
  return std::string(what) + "原来的端口 " + std::to_string(saved) + " 被占用，换成了 " + std::to_string(now) +
         "：这台虚拟机需要点「重新连接」才能连上";
}

// Texts that do not parse are dropped, so the result may be shorter than the input or empty;
// callers test for empty before they start a forwarder.
std::vector<Upstream> parsed_upstreams(const std::vector<std::string>& texts) {
  std::vector<Upstream> out;
  for (const auto& text : texts)
    if (auto up = parse_host_port_tag(text)) out.push_back(std::move(*up));
  return out;
}

ForwarderConfig forwarder_options(bool relay) { return ForwarderConfig{.no_local_proxy = relay}; }

// The VM's core as the start pipeline left it, from what state.json kept; the core's
// own port stays the saved one when it can still be bound.
Task<Status> restore_core(App& app, const std::string& id) {
  auto state = co_await on_blocking([] { return load_state(); });
  auto entry = clone_vm_entry(find_vm(state.vms, id));
  // A core_port of 0 means there is no core to bring back, which counts as success.
  if (!entry || entry->core_port == 0) co_return Status{};

  // The core is given the forwarder's actual port as entry_port, so the forwarder must be running
  // by now. This also ends the attempt when restore_vm could not start it.
  auto main = co_await forwarder_status(app.state.forwarders, id);
  if (!main.running) co_return fail("入口转发器没有恢复");
  auto credential = co_await on_blocking([&] { return cred_get(credential_entry(state.email, id)); });
  if (!credential) co_return fail("找不到设备凭证");
  auto core = co_await find_builtin_core(platform::resource_dir());
  if (!core) co_return fail("没有可用的内置内核");

  // One device credential serves twice: as it is for uuid, and through host_core_credential for
  // the password.
  CoreSpec spec{.password = host_core_credential(*credential),
                .uuid = *credential,
                .flow = entry->gw_flow,
                .server_name = entry->gw_sni,
                .public_key = entry->gw_pbk,
                .short_id = entry->gw_sid,
                .fingerprint = entry->gw_fp,
                .port = entry->core_port,
                .entry_port = main.port,
                .legacy_aead = entry->core_aead};

  // The alternative route is optional and needs both an upstream and a key. Its forwarder is
  // registered under the id plus "#alt", apart from the entrance forwarder, which uses the bare
  // id.
  auto alt = parsed_upstreams(entry->alt_upstreams);
  if (!alt.empty() && !entry->alt_key.empty()) {
    auto port =
        co_await start_forwarder(app.state.forwarders, id + "#alt", std::move(alt), forwarder_options(false), 0);
    if (!port) co_return fail(std::move(port.error()));
    spec.alt = CoreAlt{*port, entry->alt_key};
  }
  // The relay needs its address, its stored secret and a user; if one is missing, the core starts
  // without a relay. A relay forwarder that cannot start, however, fails the whole core restore.
  auto relay = parse_host_port_tag(entry->relay_upstream);
  auto secret = co_await on_blocking([&] { return cred_get(relay_entry(state.email, id)); });
  if (relay && secret && !entry->relay_user.empty()) {
    auto port = co_await start_forwarder(app.state.forwarders, id + "#relay", {*relay}, forwarder_options(true), 0);
    if (!port) co_return fail(std::move(port.error()));
    spec.relay = CoreRelay{entry->relay_user, *port, *secret};
  }

  auto port = co_await ensure_core(app.state.cores, id, *core, std::move(spec));
  if (!port) co_return fail(std::move(port.error()));
  // Pinned before the ports are compared, so the saved route choice holds whether or not the port
  // moved.
  co_await pin_core_route(app.state.cores, id, parse_route_kind(entry->route_pref));
  if (*port == entry->core_port) {
    app_log("INFO", "core", "已为仍在运行的虚拟机恢复内核");
    co_return Status{};
  }
  app_log("WARN", "core", moved_port_text(entry->core_port, *port, "内核"));
  // The VM is looked up again inside the update, since it may have gone from the state since the
  // load above. Saving the new port lets the next restore ask for that one.
  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) {
      if (VmEntry* e = find_vm(s.vms, id)) e->core_port = *port;
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));
  co_return Status{};
}

// Returns no error: failures are logged here, so one VM's trouble does not keep the next from
// being restored.
Task<void> restore_vm(App& app, const VmEntry& vm, std::vector<Upstream> upstreams) {
  auto port = co_await start_forwarder(app.state.forwarders, vm.id, std::move(upstreams), forwarder_options(false),
                                       vm.fwd_port);
  if (!port) {
    app_log("ERROR", "forward", "恢复入口转发器失败：" + port.error().full_text());
  } else if (*port == vm.fwd_port) {
    app_log("INFO", "forward", "已为仍在运行的虚拟机恢复入口转发器");
  } else {
    app_log("WARN", "forward", moved_port_text(vm.fwd_port, *port, "入口转发器"));
    co_await on_blocking([&] {
      (void)update_state([&](State& s) {
        if (VmEntry* e = find_vm(s.vms, vm.id)) e->fwd_port = *port;
      });
    });
  }
  if (auto st = co_await restore_core(app, vm.id); !st)
    app_log("ERROR", "core", "恢复内核失败（这台虚拟机需要点「重新连接」）：" + st.error().page_text());
}

}  // namespace

Task<void> restore_after_login(App& app) {
  co_await sweep_unfinished_creations(app);
  auto session = co_await api_session(app.state.session);
  if (!session) {
    app_log("INFO", "forward", "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）");
    co_return;
  }
  // Must come before the restore_vm calls below, which start new cores: a leftover core could
  // still hold the port that restore_core wants back.
  co_await on_blocking([] { end_leftover_cores(); });
  // Spawned rather than awaited, so the VMs below do not wait for the proxy service.
  if (co_await on_blocking([] { return load_hostproxy_settings().on; }))
    spawn_task("proxy_resume_task", proxy_resume_task(app));

  auto tool = find_manager_tool();
  if (!tool) co_return;
  auto running = co_await list_machines(*tool);
  // A failed listing counts as an empty one, so no VM is restored.
  std::vector<std::string> machines = running ? std::move(*running) : std::vector<std::string>{};

  auto state = co_await on_blocking([] { return load_state(); });
  for (const auto& vm : state.vms) {
    if (!vm.fwd_ready || vm.fwd_port == 0 || std::ranges::find(machines, vm.machine) == machines.end()) continue;
    auto upstreams = parsed_upstreams(vm.fwd_upstreams);
    if (upstreams.empty()) continue;
    co_await restore_vm(app, vm, std::move(upstreams));
  }
}

Task<void> proxy_resume_task(App& app) {
  auto resources = platform::resource_dir();
  // The session is fetched again because this task runs on its own and a sign-out may have come
  // first. Without a session only the event at the end is sent.
  if (auto session = co_await api_session(app.state.session)) {
    auto tun = co_await on_blocking([] {
      bool was_tun = false;
      // The global mode asks for the administrator password: never unasked.
      update_hostproxy_settings([&](HostProxySettings& s) {
        was_tun = s.take == "tun";
        // Saved as off, so the next restore does not start this task again for the same setting.
        if (was_tun) s.on = false;
        return was_tun;
      });
      return was_tun;
    });
    if (tun) {
      set_proxy_status_text(app.state.host_proxy, "HP_TUN_RESUME");
    } else if (auto st = co_await enable_proxy_service(app, **session, resources); !st) {
      app_log("WARN", "proxy", "恢复代理服务失败：" + st.error().page_text());
    }
  }
  emit_app_event(app, "hp-changed");
}

Task<void> end_network_path(App& app) {
  // Users of a port stop before the port's owner: the cores go before the forwarders they connect
  // through.
  co_await stop_proxy_service(app, false);
  co_await stop_all_cores(app.state.cores);
  co_await stop_all_forwarders(app.state.forwarders);
  app_log("INFO", "auth", "已退出登录，所有入口转发器和内核已停止（运行中的虚拟机已断网）");
}

}  // namespace velto
