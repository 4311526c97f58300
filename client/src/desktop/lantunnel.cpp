/*
 * Maps ports inside a VM to addresses that this machine can reach, and keeps the state of each
 * mapping for the page. The commands change the saved list and then call ensure_lan_tunnel;
 * run_lan_tunnel opens one SSH session after another, and run_lan_session brings the granted
 * forwards in line with the list on every pass. Connections from the VM arrive through the
 * session's opener, which looks the port up in Forwards and dials the target. The tasks learn of
 * changes only from the saved state, so a command must save before it calls ensure_lan_tunnel.
 */
#include "desktop/lantunnel.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "hostlink/hostx/vm_ssh.hpp"
#include "network/netprobe.hpp"
#include "service/api/device_reply.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kNotRunningPause = 10s;
constexpr Duration kSessionPause = 5s;
// Also bounds how fast a running session notices a changed list or a closed connection, since both
// are looked at once per pass.
constexpr Duration kPassPause = 3s;
constexpr Duration kProbeEvery = 60s;
constexpr Duration kTargetLimit = 5s;
constexpr Duration kFirstRetry = 3s;
constexpr Duration kLongestRetry = 300s;
constexpr std::size_t kMaxNameChars = 40;

// A type of its own for each record, since process_wide finds the shared object by its type.
struct LanStatusRecord : Guarded<LanStatusMap> {};
// The VM ids whose tunnel task runs.
struct LanTunnelRecord : Guarded<std::set<std::string, std::less<>>> {};

Error bad_target() {
  return Error(page_text("be.lan.bad_target", "内网地址要写成「地址:端口」，如 192.168.1.10:3306"));
}

// Refuses an empty text as well as signs and spaces, so the number parser only gets plain digits.
bool all_digits(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
}

// Checks label by label: at most 63 characters, only ASCII letters, digits and inner hyphens.
// Empty labels pass, which lets a fully qualified name with its final dot through, such as
// "db.lan.".
bool is_host_name(std::string_view host) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.size() > 63) return false;
    if (!label.empty() && (label.front() == '-' || label.back() == '-')) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Addresses with a zone, such as "fe80::1%en0", are refused before parsing. The copy into a string
// gives inet_pton the terminating zero that a view lacks.
bool is_ipv6(std::string_view host) {
  unsigned char buf[16];
  return host.find('%') == std::string_view::npos && ::inet_pton(AF_INET6, std::string(host).c_str(), buf) == 1;
}

// Holds the map's plain mutex for this one statement. A caller that still has a LockedLanStatus
// must not call it, as the mutex would be locked twice.
void set_lan_status(std::string_view vm, std::string_view service, std::string status, PageText why) {
  (*lock_lan_status())[lan_status_key(vm, service)] = LanState{std::move(status), std::move(why)};
}

std::string target_text(const LanService& s) { return format_host_port(s.host, s.port); }

PageText ok_text(const LanService& s) {
  return page_text("be.lan.ok", "虚拟机 127.0.0.1:{port} → {target}",
                   {{"port", s.vm_port}, {"target", target_text(s)}});
}

PageText unreachable_text(const LanService& s, const Error& e) {
  return page_text("be.lan.unreachable", "这台电脑连不上 {target}（{err}）",
                   {{"target", target_text(s)}, {"err", error_parts(e)}});
}

// A TCP connection to the service's target from here: its addresses in turn, all
// within 5 s.
Task<Result<asio::ip::tcp::socket>> try_target(LanService s) {
  auto addresses = co_await resolve_host(s.host, s.port);
  if (!addresses) co_return fail(std::move(addresses.error()));
  std::optional<Error> last;
  for (const auto& a : *addresses) {
    auto sock = co_await connect_default(a);
    if (sock) co_return std::move(*sock);
    last = std::move(sock.error());
  }
  // Reports the failure of the last address tried; the lookup error below is for a list without
  // addresses.
  if (last) co_return fail(std::move(*last));
  co_return fail("no address", ErrorKind::Lookup);
}

Task<Result<asio::ip::tcp::socket>> connect_lan_target(const LanService& s) {
  // One limit covers the name lookup and all addresses together, so a slow first address leaves
  // less time for the others.
  auto sock = co_await timeout_connect(kTargetLimit, try_target(s));
  if (!sock && sock.error().kind() == ErrorKind::Timeout) co_return fail("超时", ErrorKind::Timeout);
  co_return sock;
}

// Connects only to learn the state: the socket is closed when this returns, and nothing is sent
// over it.
Task<void> probe_lan_target(std::string vm, LanService s) {
  auto sock = co_await connect_lan_target(s);
  if (sock)
    set_lan_status(vm, s.id, "ok", ok_text(s));
  else
    set_lan_status(vm, s.id, "unreachable", unreachable_text(s, sock.error()));
}

// One connection a program in the VM made to the service's port: the socket that
// the session bridges its channel with.
Task<Result<UniqueFd>> run_lan_forward(std::string vm, LanService s) {
  auto sock = co_await connect_lan_target(s);
  if (!sock) {
    set_lan_status(vm, s.id, "unreachable", unreachable_text(s, sock.error()));
    app_log("WARN", "lan",
            "内网服务「" + s.name + "」：这台电脑连不上 " + s.host + ":" + std::to_string(s.port) + "（" +
                sock.error().full_text() + "）");
    co_return fail(std::move(sock.error()));
  }
  set_lan_status(vm, s.id, "ok", ok_text(s));
  boost::system::error_code ec;
  // Takes the descriptor out of the asio socket, whose destructor would otherwise close it; from
  // here on the UniqueFd owns it.
  const int fd = sock->release(ec);
  if (ec) co_return fail(Error::io_errno(ec.value()));
  co_return UniqueFd(fd);
}

struct LanPlan {
  std::string machine;
  std::string password;
  std::vector<LanService> services;  // the enabled ones, in list order
  std::uint16_t ssh_port = 0;
};

// Gives nothing both for an unknown VM and for one without an enabled service, so callers treat a
// deleted VM like one with nothing to do. The password stays empty here; read_lan_plan fills it
// in.
std::optional<LanPlan> plan_of(const State& state, std::string_view id) {
  const VmEntry* vm = find_vm(state.vms, std::string(id));
  if (!vm) return std::nullopt;
  LanPlan plan{vm->machine, "", {}, vm->ssh_port};
  for (const auto& s : vm->lan)
    if (s.enabled) plan.services.push_back(s);
  if (plan.services.empty()) return std::nullopt;
  return plan;
}

Task<std::optional<LanPlan>> read_lan_plan(std::string id) {
  const State state = co_await on_blocking(load_state);
  auto plan = plan_of(state, id);
  // The password is looked up only when there is something to forward.
  if (plan) plan->password = co_await vm_login_password(state.email, id);
  co_return plan;
}

// The refusals of one service in a row. The record is dropped when the VM grants the forward, so a
// later refusal starts again at 3 s and is logged again.
struct LanRetry {
  std::string last_error;
  std::optional<Instant> retry_at;
  std::uint32_t failures = 0;
};

// What a tunnel task keeps across its sessions.
struct TunnelMemory {
  std::string last_session_error;
  std::map<std::string, LanRetry> retries;  // by service id
};

// The forwards the VM granted in one session, by VM port; shared with the session's
// opener, which runs on the session's thread.
struct Forwards {
  std::mutex mu;
  std::map<std::uint32_t, LanService> by_port;

  // Hands out a copy so that callers can await while going through it; the opener needs the same
  // mutex on another thread.
  std::vector<LanService> copy() {
    std::lock_guard lock(mu);
    std::vector<LanService> out;
    for (const auto& [port, s] : by_port) out.push_back(s);
    return out;
  }
};

void note_refusal(const std::string& vm, const LanService& s, const Error& e, LanRetry& r) {
  set_lan_status(
      vm, s.id, "denied",
      page_text("be.lan.denied",
                "虚拟机拒绝在 127.0.0.1:{port} 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本",
                {{"port", s.vm_port}}));
  // Counted before the delay is computed, so the first refusal waits 3 s and the second 6 s.
  ++r.failures;
  r.retry_at = project_now() + lan_retry_delay(r.failures);
  const std::string text = e.full_text();
  // The status and the retry time are already updated; only the log line is left out for a
  // repeated error.
  if (text == r.last_error) return;
  r.last_error = text;
  app_log("WARN", "lan",
          "内网服务「" + s.name + "」：虚拟机端口 " + std::to_string(s.vm_port) + " 转发失败：" + text +
              "（之后按 3 秒起翻倍、最长 5 分钟重试，同样的错误不再记）");
}

// One SSH session of the task: passes every 3 s until the plan is gone, every
// forward is refused and a retry is due (a fresh session asks for all of them), or
// the session breaks.
Task<Status> run_lan_session(std::string vm, const LanPlan& plan, TunnelMemory& memory) {
  auto forwards = std::make_shared<Forwards>();
  // The opener shares ownership of the map, so it may outlive this coroutine's frame.
  // run_lan_forward takes the service by value, so the connection does not depend on the map entry
  // once the lock is released.
  ForwardOpener opener = [vm, forwards](std::uint32_t port) -> std::optional<Task<Result<UniqueFd>>> {
    std::lock_guard lock(forwards->mu);
    auto it = forwards->by_port.find(port);
    if (it == forwards->by_port.end()) return std::nullopt;
    return run_lan_forward(vm, it->second);
  };
  auto opened = co_await open_forward_session(vm, plan.ssh_port, "vmuser", plan.password, std::move(opener));
  if (!opened) co_return fail(std::move(opened.error()));
  const std::shared_ptr<VmSsh> session = std::move(*opened);
  app_log("INFO", "lan", "内网服务：已连上虚拟机的 ssh");
  // Set back by a whole period so that the first pass already probes.
  Instant last_probe = project_now() - kProbeEvery;
  bool first = true;
  for (;;) {
    // Read afresh on each pass; the plan passed in only supplies the port and password for opening
    // the session.
    auto now_plan = co_await read_lan_plan(vm);
    if (!now_plan) {
      co_await session->disconnect();
      co_return Status{};
    }
    const Instant now = project_now();
    // With nothing granted, a due retry ends the session instead of asking in it. For a single
    // refused service: refusal, 3 s pass, disconnect, 5 s pause in run_lan_tunnel, then a new
    // session asks again. While another forward is granted, the session stays and the retry
    // happens in the loop below. The first pass is exempt, since it has not asked for anything yet
    // and a retry time from the previous session may be due.
    if (!first && forwards->copy().empty() && std::ranges::any_of(memory.retries, [&](const auto& r) {
          return r.second.retry_at && *r.second.retry_at <= now;
        })) {
      co_await session->disconnect();
      co_return Status{};
    }
    if (first) {
      // Clears only the times, so each service is asked for at once in the new session; the
      // failure counts stay and the delays keep growing across sessions.
      for (auto& [id, r] : memory.retries) r.retry_at.reset();
      first = false;
    }
    // Forgets services that were removed or disabled, so one that is enabled again does not wait
    // for an old retry time.
    std::erase_if(memory.retries, [&](const auto& r) {
      return std::ranges::none_of(now_plan->services, [&](const LanService& s) { return s.id == r.first; });
    });
    for (const auto& granted : forwards->copy()) {
      // Compares the whole service rather than its id, so an edited one is cancelled here and
      // asked for again further down in the same pass.
      if (std::ranges::find(now_plan->services, granted) != now_plan->services.end()) continue;
      {
        std::lock_guard lock(forwards->mu);
        // Taken out of the map before the cancel is awaited, so the opener already answers nothing
        // for this port in the meantime.
        forwards->by_port.erase(granted.vm_port);
      }
      co_await session->cancel_forward(granted.vm_port);
    }
    for (const auto& s : now_plan->services) {
      {
        std::lock_guard lock(forwards->mu);
        // The lock ends with this block because a request to the VM is awaited next; holding it
        // across that would block the opener's thread.
        if (forwards->by_port.contains(s.vm_port)) continue;
      }
      if (auto r = memory.retries.find(s.id);
          r != memory.retries.end() && r->second.retry_at && *r->second.retry_at > project_now())
        continue;
      auto granted = co_await session->request_forward(s.vm_port);
      if (!granted) {
        note_refusal(vm, s, granted.error(), memory.retries[s.id]);
        continue;
      }
      memory.retries.erase(s.id);
      {
        std::lock_guard lock(forwards->mu);
        forwards->by_port[s.vm_port] = s;
      }
      // Checks the target right after the grant, so the page shows a real result without waiting
      // for the next periodic probe.
      co_await probe_lan_target(vm, s);
      app_log("INFO", "lan",
              "内网服务「" + s.name + "」：虚拟机 127.0.0.1:" + std::to_string(s.vm_port) + " → " + s.host + ":" +
                  std::to_string(s.port));
    }
    if (project_now() - last_probe >= kProbeEvery) {
      last_probe = project_now();
      for (const auto& s : forwards->copy()) co_await probe_lan_target(vm, s);
    }
    co_await sleep_for(kPassPause);
    // Returned as an error, unlike the two normal endings above, so run_lan_tunnel sets the
    // services to waiting with this reason.
    if (session->closed()) co_return fail(page_text("be.lan.ssh_gone", "ssh 连接断开"));
  }
}

// Fills in all services under one lock, so a reader never sees only part of them changed.
void set_all(const std::string& vm, const LanPlan& plan, const std::string& status, const PageText& why) {
  auto locked = lock_lan_status();
  for (const auto& s : plan.services) (*locked)[lan_status_key(vm, s.id)] = LanState{status, why};
}

// A session's failure after "连不上虚拟机的 ssh：", which a failed connection already
// begins with.
PageText session_why(const Error& e) {
  if (e.full_text().starts_with("连不上虚拟机的 ssh："))
    return page_text("be.lan.failed", "{err}", {{"err", error_parts(e)}});
  return page_text("be.ssh.unreachable", "连不上虚拟机的 ssh：{err}", {{"err", error_parts(e)}});
}

Task<void> run_lan_tunnel(std::string vm) {
  TunnelMemory memory;
  for (;;) {
    // Read again before each session, so a new password, port or list takes effect on the next
    // attempt.
    auto plan = co_await read_lan_plan(vm);
    if (!plan) {
      // Ending: decided under the lock that ensure_lan_tunnel inserts under, so a
      // service enabled meanwhile is either seen here or starts a new task.
      auto tunnels = process_wide<LanTunnelRecord>().lock();
      // Looping on releases the lock and keeps the id in the set, so this same task serves the
      // newly enabled service.
      if (plan_of(load_state(), vm)) continue;
      tunnels->erase(vm);
      // Taken while the tunnel set is still locked. Code that needs both must keep this order, or
      // two threads could wait for each other.
      auto statuses = lock_lan_status();
      // The slash keeps VMs apart whose ids begin alike: "vm1/" does not match "vm10/abc".
      const std::string prefix = vm + "/";
      std::erase_if(*statuses, [&](const auto& e) { return e.first.starts_with(prefix); });
      co_return;
    }
    const bool running = co_await hostx_vm_running(plan->machine);
    // A missing port or password counts as not running: no connection is attempted, and the state
    // is looked at again after 10 s.
    if (!running || plan->ssh_port == 0 || plan->password.empty()) {
      set_all(vm, *plan, "waiting", page_text("be.lan.not_running", "虚拟机没在运行"));
      co_await sleep_for(kNotRunningPause);
      continue;
    }
    auto ended = co_await run_lan_session(vm, *plan, memory);
    if (!ended) {
      const std::string text = ended.error().full_text();
      set_all(vm, *plan, "waiting", session_why(ended.error()));
      // The same failure is logged once, however often it repeats; only a session that ends
      // without an error clears the text.
      if (text != memory.last_session_error) {
        app_log("WARN", "lan", "内网服务的 ssh 连接：" + text);
        memory.last_session_error = text;
      }
    } else {
      memory.last_session_error.clear();
    }
    co_await sleep_for(kSessionPause);
  }
}

// Runs `change` on the VM's entry inside update_state, so a check and the edit that relies on it
// see the same list. Reports an unknown VM itself; on success the page gets null.
Result<json> change_services(const std::string& id, const std::function<Status(VmEntry&)>& change) {
  auto saved = update_state([&](State& s) -> Status {
    VmEntry* vm = find_vm(s.vms, id);
    if (!vm) return fail(vm_not_found());
    return change(*vm);
  });
  if (!saved) return fail(std::move(saved.error()));
  return json(nullptr);
}

Error no_service() { return Error(page_text("be.lan.no_service", "找不到这个内网服务")); }

}  // namespace

PageText lan_waiting_text() { return page_text("be.lan.waiting", "等虚拟机启动、连上它的 ssh"); }

LockedLanStatus lock_lan_status() { return process_wide<LanStatusRecord>().lock(); }

std::string lan_status_key(std::string_view vm_id, std::string_view service_id) {
  return std::string(vm_id) + "/" + std::string(service_id);
}

Result<LanTarget> parse_lan_target(std::string_view target) {
  std::string_view host, port;
  if (target.starts_with("[")) {
    // For "[::1]:3306" the mark is found at 4, which gives the host "::1" and the port "3306".
    const std::size_t end = target.find("]:");
    if (end == std::string_view::npos) return fail(bad_target());
    host = target.substr(1, end - 1);
    port = target.substr(end + 2);
    if (!is_ipv6(host)) return fail(bad_target());
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1:80" leaves
    // ":1:80" as the port, which is not all digits.
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) return fail(bad_target());
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (host.empty() || host.size() > 253) return fail(bad_target());
    const bool numeric = std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (numeric ? !is_dotted_ipv4(host) : !is_host_name(host)) return fail(bad_target());
  }
  if (!all_digits(port)) return fail(bad_target());
  const auto number = parse_unsigned(port, 65535);
  if (!number || *number == 0) return fail(bad_target());
  return LanTarget{std::string(host), std::uint16_t(*number)};
}

Result<LanService> new_lan_service(const VmEntry& vm, std::string_view name, std::string_view target,
                                   std::uint16_t vm_port) {
  const std::string_view trimmed_name = trim_space(name);
  auto parsed = parse_lan_target(trim_space(target));
  if (!parsed) return fail(std::move(parsed.error()));
  const std::uint16_t port = vm_port == 0 ? parsed->port : vm_port;
  if (port < kMinLanVmPort)
    return fail(page_text("be.lan.low_port", "虚拟机里的端口要在 {min}–65535 之间（{port} 需要管理员权限才能监听）",
                          {{"min", kMinLanVmPort}, {"port", port}}));
  if (vm.lan.size() >= kMaxLanServices)
    return fail(page_text("be.lan.too_many", "每台虚拟机最多 {n} 个内网服务", {{"n", kMaxLanServices}}));
  // Disabled services count as well, so enabling one later cannot collide with a port given away
  // in the meantime.
  for (const auto& s : vm.lan)
    if (s.vm_port == port)
      return fail(
          page_text("be.lan.port_taken", "虚拟机端口 {port} 已经给了「{name}」", {{"port", port}, {"name", s.name}}));
  if (has_control(trimmed_name)) return fail(page_text("be.name.control", "名称里不能有控制字符"));
  LanService s;
  s.name = trimmed_name.empty() ? parsed->host + ":" + std::to_string(parsed->port)
                                : take_chars(trimmed_name, kMaxNameChars);
  const std::string uuid = new_uuid_v4();
  // The id is the first 12 hex digits of the UUID without its hyphens: "1b9d6bcd-bbfd-…" becomes
  // "1b9d6bcdbbfd".
  for (char c : uuid)
    if (c != '-' && s.id.size() < 12) s.id.push_back(c);
  s.host = std::move(parsed->host);
  s.port = parsed->port;
  s.vm_port = port;
  s.enabled = true;
  return s;
}

Duration lan_retry_delay(std::uint32_t failures) {
  // Zero failures count like one. Seven give 3 s × 64 = 192 s; eight would give 384 s and are cut
  // to 300 s. Stopping at 16 doublings keeps the shift and the product far from overflow.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min<Duration>(kFirstRetry * (std::int64_t(1) << doublings), kLongestRetry);
}

// Reads the state file, so the callers here run it on the blocking pool.
void ensure_lan_tunnel(const std::string& id) {
  if (!plan_of(load_state(), id)) return;
  // An id already in the set means that a task is running and will read the saved change itself.
  // The lock is released before the spawn.
  if (!process_wide<LanTunnelRecord>().lock()->insert(id).second) return;
  spawn_task("lan tunnel", run_lan_tunnel(id));
}

Task<void> start_lan_tunnels() {
  const State state = co_await on_blocking(load_state);
  // One VM after another, each check reading the state again, so a VM removed since the list was
  // read gets no task.
  for (const auto& vm : state.vms) co_await on_blocking([id = vm.id] { ensure_lan_tunnel(id); });
}

Task<Result<json>> lan_add_command(App&, const CommandArgs& args) {
  const std::string id = args.text("id");
  auto added =
      co_await on_blocking([id, name = args.text("name"), target = args.text("target"), vm_port = args.u16("vmPort")] {
        // The service is built from the entry being updated, so two additions at once cannot both
        // take the same port or pass the limit.
        return change_services(id, [&](VmEntry& vm) -> Status {
          auto s = new_lan_service(vm, name, target, vm_port);
          if (!s) return fail(std::move(s.error()));
          app_log("INFO", "lan",
                  "添加内网服务「" + s->name + "」：虚拟机 127.0.0.1:" + std::to_string(s->vm_port) + " → " + s->host +
                      ":" + std::to_string(s->port));
          vm.lan.push_back(std::move(*s));
          return {};
        });
      });
  if (!added) co_return fail(std::move(added.error()));
  co_await on_blocking([id] { ensure_lan_tunnel(id); });
  co_return json(nullptr);
}

// Needs no call to the tunnel: a running task cancels the forward on its next pass and ends if
// this was the last enabled service.
Task<Result<json>> lan_remove_command(App&, const CommandArgs& args) {
  co_return co_await on_blocking([id = args.text("id"), svc = args.text("svc")] {
    return change_services(id, [&](VmEntry& vm) -> Status {
      if (std::erase_if(vm.lan, [&](const LanService& s) { return s.id == svc; }) == 0) return fail(no_service());
      return {};
    });
  });
}

Task<Result<json>> lan_set_enabled_command(App&, const CommandArgs& args) {
  const std::string id = args.text("id");
  auto changed = co_await on_blocking([id, svc = args.text("svc"), enabled = args.flag("enabled")] {
    return change_services(id, [&](VmEntry& vm) -> Status {
      auto it = std::ranges::find(vm.lan, svc, &LanService::id);
      if (it == vm.lan.end()) return fail(no_service());
      it->enabled = enabled;
      return {};
    });
  });
  if (!changed) co_return fail(std::move(changed.error()));
  // Also called after disabling, where it starts nothing new unless another service is enabled and
  // no task runs.
  co_await on_blocking([id] { ensure_lan_tunnel(id); });
  co_return json(nullptr);
}

}  // namespace velto
