/*
 * Keeps a link into each VM that has host execution switched on. start_hostx_link() spawns at most
 * one run_hostx_link() task per VM id; the task reads the settings anew each round, runs
 * setup_hostx_in_vm() while the feature is on, and tears the VM's configuration down once it is
 * off. A setup opens an SSH session, has the VM listen on a forwarded port, installs keys and
 * configuration by script, and then stays in a watch loop for as long as the link is good. The set
 * of running ids, under its mutex, settles races between a task that ends and a new start.
 */
#include "hostlink/hostx/link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "hostlink/hostcli.hpp"
#include "hostlink/hostexec/link_key.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "hostlink/hostx/status.hpp"
#include "hostlink/hostx/vm_key.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kNotReadyPause = 10s;
constexpr Duration kRoundPause = 5s;
constexpr Duration kWatchEvery = 3s;
// How long after the link first finds its VM running a failure, until the link was
// once ready, still counts as part of getting linked (the VM's SSH server starting,
// its password arriving with the network configuration) and is logged without a
// warning.
constexpr Duration kSettleTime = 300s;
constexpr std::uint16_t kFirstForwardPort = 22022;
constexpr std::uint16_t kLastForwardPort = 22031;

PageText not_running_text() { return page_text("be.hx.not_running", "虚拟机没在运行"); }

// The ids whose link task is alive. An id is inserted before its task is spawned and erased by the
// task itself as it ends.
struct RunningLinks {
  std::mutex mu;
  std::set<std::string> ids;
};

RunningLinks& running_links() { return process_wide<RunningLinks>(); }

bool vm_reachable(const LinkTarget& t, bool running) { return running && t.ssh_port != 0 && !t.password.empty(); }

Status remove_tree_nofollow_at(int parent, const std::string& name);

// Removes every entry of the open folder `dir`, then nothing else: the caller
// removes the folder itself.
Status empty_folder(int dir) {
  // fdopendir() takes over the descriptor it is given and closedir() closes it, so it gets a
  // duplicate; `dir` must stay open for the removals below.
  const int fd = ::dup(dir);
  if (fd < 0) return fail_errno(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return fail_errno(errno);
  }
  // The names are collected first, so that the folder does not change while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  Status first;
  for (const auto& n : names) {
    // A failure does not stop the rest from being removed; the first one is what gets reported.
    if (auto st = remove_tree_nofollow_at(dir, n); !st && first) first = st;
  }
  return first;
}

// Removes `name` in the open folder `parent`: a non-folder (a link included) is
// unlinked; a folder is opened without following links, emptied and removed.
Status remove_tree_nofollow_at(int parent, const std::string& name) {
  // Trying unlink first settles files and links without opening them; an entry that is already
  // gone counts as removed.
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  if (errno == ENOENT) return {};
  // Unlinking a folder fails with EISDIR on Linux and with EPERM on other systems such as macOS.
  // EPERM can also mean a plain refusal; the open below tells the two apart.
  if (errno != EISDIR && errno != EPERM) return fail_errno(errno);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link (or a file) since the unlink: remove whatever is there now.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return fail_errno(errno);
  }
  UniqueFd dir(fd);
  auto st = empty_folder(dir.get());
  // If something inside could not be removed, this normally fails as well, and its error is the
  // one returned; `st` matters when the folder itself did go.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno(errno);
  return st;
}

}  // namespace

Status remove_tree_nofollow(const std::string& parent, const std::string& name) {
  auto dir = UniqueFd::open(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(std::move(dir.error()));
  return remove_tree_nofollow_at(dir->get(), name);
}

// Does not return when the link is ready but stays until it ends. An error means that a step
// failed or the connection was lost; success means that the settings changed or could no longer be
// read, and the caller's next round acts on that.
Task<Status> setup_hostx_in_vm(std::string id, LinkTarget target) {
  // Both key pairs are made anew for each setup. The VM gets the client's private half and the
  // public line of the host key; the handler gets the client's public half to check against.
  auto host_key = generate_link_key();
  if (!host_key) co_return fail(err_link_key(std::move(host_key.error())));
  auto client_key = generate_link_key();
  if (!client_key) co_return fail(err_link_key(std::move(client_key.error())));
  auto client_pub = link_public_key(*client_key);
  if (!client_pub) co_return fail(err_link_key(std::move(client_pub.error())));
  const std::string host_folder = utf8_lossy(target.dir.empty() ? home_dir() : target.dir);

  auto handler = std::make_shared<LinkHandler>();
  handler->ctx.cwd = host_folder;
  handler->ctx.vm_name = VmLogName::of_vm(target.id, target.name);
  handler->ctx.share_dir = target.share_dir;
  handler->ctx.client_key = std::make_shared<const LinkKey>(std::move(*client_pub));
  auto config = std::make_shared<HostExecServerConfig>();
  config->host_key = std::move(*host_key);
  handler->config = config;
  const auto active = handler->ctx.active;

  if (!target.share_dir.empty()) {
    // Done before the session opens, so that nothing arriving over the new link can be removed
    // with the old content. A failure here does not stop the link.
    co_await on_blocking([dir = target.share_dir] { (void)remove_tree_nofollow(dir, ".velto-dl"); });
  }

  auto session = co_await open_link_session(target, handler);
  if (!session) co_return fail(std::move(session.error()));
  VmSsh& ssh = **session;

  std::uint16_t port = 0;
  for (std::uint16_t p = kFirstForwardPort; p <= kLastForwardPort; ++p) {
    // Set before the VM is asked to listen, so that the handler already knows the port if a
    // connection comes in at once.
    handler->bound_port->set(p);
    if (co_await ssh.listen_forward(p)) {
      // The first port that the VM accepts wins: if 22022 and 22023 are refused and 22024 is
      // granted, the configuration below is written for 22024.
      port = p;
      break;
    }
  }
  if (port == 0) {
    co_await ssh.disconnect();
    co_return fail(page_text("be.hx.no_forward",
                             "虚拟机拒绝监听 {first}–{last} 端口（端口都被占用，或虚拟机系统还没更新到允许转发的版本）",
                             {{"first", kFirstForwardPort}, {"last", kLastForwardPort}}));
  }

  std::string cli_names;
  // Capturing a local by reference is fine here, as this coroutine stays suspended until the job
  // is done. The names end up joined as "a / b".
  auto login_key = co_await on_blocking([&cli_names] {
    ensure_host_commands();
    for (const auto& name : host_command_names()) cli_names += (cli_names.empty() ? "" : " / ") + name;
    return ensure_link_key();
  });
  // Not fatal: the setup goes on with login_key_line left unset.
  if (!login_key) app_log("WARN", "hostx", "宿主命令 velto-claude 的密钥生成失败：" + login_key.error().full_text());

  auto identity = link_identity_text(*client_key);
  if (!identity) co_return fail(err_link_key(std::move(identity.error())));
  auto host_line = link_host_key_text(config->host_key);
  if (!host_line) co_return fail(err_link_key(std::move(host_line.error())));

  const std::string mount_name = link_mount_name(host_folder);
  SetupScriptValues v;
  v.ssh_config = link_ssh_config(port);
  v.identity = std::string(identity->view());
  // Must name the port just granted and the host key made above, or ssh in the VM would refuse the
  // connection when it checks the key.
  v.known_hosts = "[127.0.0.1]:" + std::to_string(port) + " " + *host_line + "\n";
  v.command = target.cmd;
  v.cli_names = std::move(cli_names);
  if (login_key) v.login_key_line = *login_key;
  // Both texts are sent along, because whether the mount works is known only when the script has
  // run in the VM.
  v.doc_plain = hostx_instruction_block(host_folder, "");
  v.doc_mounted = hostx_instruction_block(host_folder, link_mount_note(mount_name));
  // Without a configured folder the home folder serves as the working directory but is not
  // mounted.
  v.mount = !target.dir.empty();
  v.host_folder = host_folder;
  v.mount_name = mount_name;
  auto pieces = link_scripts_dir();
  if (!pieces) co_return fail(std::move(pieces.error()));
  auto script = build_setup_script(*pieces, v);
  // Before the check of `script`, so that this copy of the private key is wiped on failure too.
  OPENSSL_cleanse(v.identity.data(), v.identity.size());
  if (!script) co_return fail(std::move(script.error()));
  // The script holds the identity: the operation wipes it when done.
  auto ran = co_await run_vm_script(ssh, std::move(*script));
  if (!ran) co_return fail(std::move(ran.error()));
  if (ran->exit_status != 0)
    co_return fail(page_text("be.hx.setup_failed", "在虚拟机里写入配置失败（退出码 {code}）：{out}",
                             {{"code", ran->exit_status}, {"out", trim_space(ran->output)}}));
  const SetupOutput out = read_setup_output(ran->output);
  // A failed mount costs only the mount: the link is still reported ready.
  if (out.mount_failure) app_log("WARN", "hostx", target.name + "：项目目录没有挂进虚拟机：" + *out.mount_failure);
  std::string ready =
      target.name + "：本机执行已就绪：虚拟机 127.0.0.1:" + std::to_string(port) + "，工作目录 " + host_folder;
  if (!out.mount.empty()) ready += "，挂载到 " + out.mount;
  app_log("INFO", "hostx", ready);
  co_await on_blocking([&] { set_hostx_ready(id, port, out.mount, active); });

  for (;;) {
    // The link lives as long as `session` does, so this loop also keeps it open. A changed setting
    // is noticed at the next check, about 3 seconds later at most plus the time of the lookup.
    co_await sleep_for(kWatchEvery);
    if (ssh.closed()) co_return fail(page_text("be.hx.ssh_gone", "和虚拟机的 ssh 连接断开了"));
    auto now = co_await hostx_vm_password(id);
    // Only these three settings restart the link. A new folder, for example, ends it here with
    // success, and the next round sets it up again with the new value.
    if (!now || now->enabled != target.enabled || now->dir != target.dir || now->cmd != target.cmd) {
      co_await ssh.disconnect();
      co_return Status{};
    }
  }
}

Task<Status> teardown_hostx_in_vm(LinkTarget target) {
  auto pieces = link_scripts_dir();
  if (!pieces) co_return fail(std::move(pieces.error()));
  auto script = link_script_piece(*pieces, "teardown.sh");
  if (!script) co_return fail(std::move(script.error()));
  // No handler is passed: this session runs one script and serves nothing back to the VM.
  auto session = co_await open_link_session(target, nullptr);
  if (!session) co_return fail(std::move(session.error()));
  auto ran = co_await run_vm_script(**session, std::move(*script));
  if (!ran) co_return fail(std::move(ran.error()));
  co_await (*session)->disconnect();
  if (ran->exit_status != 0)
    co_return fail("退出码 " + std::to_string(ran->exit_status) + "：" + std::string(trim_space(ran->output)));
  co_return Status{};
}

// Each round ends in one of three ways: the VM is not reachable and is polled again after 10
// seconds, a setup has ended and is repeated after 5, or the feature is off and the task cleans up
// and ends.
Task<void> run_hostx_link(std::string id) {
  // The failure last logged as a warning, and the one last noted while getting linked.
  std::string last_logged, last_noted;
  // When this task found the VM running, since it last found it not running; whether
  // the link has been ready since.
  std::optional<Instant> up_since;
  bool linked = false;
  bool down_noted = false;
  for (;;) {
    auto target = co_await hostx_vm_password(id);
    if (target && target->enabled) {
      const bool running = co_await hostx_vm_running(target->machine);
      if (!vm_reachable(*target, running)) {
        // Forgetting the time gives the next boot a full settling period of its own.
        up_since.reset();
        linked = false;
        down_noted = false;
        set_hostx_not_ready(id, "waiting", not_running_text());
        co_await on_blocking([] { write_vms_txt(); });
        co_await sleep_for(kNotReadyPause);
        continue;
      }
      if (!up_since) up_since = project_now();
      // Read before the setup, which may last for hours, so that a stop asked for in the meantime
      // can be told from a link that failed by itself.
      const std::uint64_t stops_before = vm_stops_asked(target->machine);
      auto st = co_await setup_hostx_in_vm(id, *target);
      if (!st && co_await hostx_vm_going_down(target->machine, stops_before)) {
        // A stop or a reset: the link ends with the VM, as it should.
        set_hostx_not_ready(id, "waiting", not_running_text());
        co_await on_blocking([] { write_vms_txt(); });
        if (!down_noted) app_log("INFO", "hostx", target->name + "：虚拟机关机了，本机执行随之断开");
        // Further rounds while the VM is still going down stay silent; the flag is cleared once
        // the VM is found not running.
        down_noted = true;
      } else if (!st) {
        const std::string text = st.error().full_text();
        // Must come before set_hostx_not_ready() replaces the status: "ok" here shows that this
        // link had been ready before it broke.
        if (auto was = hostx_status(id); was && was->state == "ok") linked = true;
        set_hostx_not_ready(id, "error", page_text("be.hx.failed", "{err}", {{"err", error_parts(st.error())}}));
        co_await on_blocking([] { write_vms_txt(); });
        // A link never ready that fails 20 seconds after the VM was found running is noted as
        // INFO; after 400 seconds, or once it had been ready, it is a WARN. The same text is not
        // logged twice in a row at either level.
        if (!linked && project_now() - *up_since < kSettleTime) {
          if (text != last_noted) app_log("INFO", "hostx", target->name + "：本机执行还没连上，稍后重试：" + text);
          last_noted = text;
        } else if (text != last_logged) {
          app_log("WARN", "hostx", target->name + "：本机执行：" + text);
          last_logged = text;
        }
      } else {
        linked = true;
        // A later failure is news again, even with the same text as before.
        last_logged.clear();
        last_noted.clear();
      }
      co_await sleep_for(kRoundPause);
      continue;
    }
    // Reached when the feature is off or the target cannot be read. The teardown is tried once,
    // and only in a VM that can be reached; its failure is logged and the task still ends.
    if (target && vm_reachable(*target, co_await hostx_vm_running(target->machine))) {
      auto st = co_await teardown_hostx_in_vm(*target);
      if (st)
        app_log("INFO", "hostx", target->name + "：本机执行已关闭，虚拟机里的配置已删除");
      else
        app_log(
            "WARN", "hostx",
            target->name + "：本机执行已关闭，但没能删掉虚拟机里的配置（下次关机后即失效）：" + st.error().full_text());
    }
    // Ending: decided under the lock that start_hostx_link inserts under, so a start
    // that finds the id still here can rely on this task to see its setting.
    {
      std::unique_lock lock(running_links().mu);
      const State state = load_state();
      const VmEntry* vm = find_vm(state.vms, id);
      // Switched on again during the teardown: go round once more. The id has stayed in the set,
      // so a start made meanwhile spawned no second task. Leaving the block releases the lock
      // before the loop awaits.
      if (vm && vm->hostx.enabled) continue;
      // From here a new start inserts the id again and spawns a task of its own.
      running_links().ids.erase(id);
      remove_hostx_status(id);
    }
    co_await on_blocking([] { write_vms_txt(); });
    co_return;
  }
}

void start_hostx_link(const std::string& id) {
  const State state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) return;
  // A VM that is switched off but still has a status gets a task too, as that is what removes its
  // configuration; with neither there is nothing to do.
  if (!vm->hostx.enabled && !has_hostx_status(id)) return;
  {
    std::lock_guard lock(running_links().mu);
    // A task is already there and will see the saved setting by itself, so the setting must be
    // saved before this function is called.
    if (!running_links().ids.insert(id).second) return;
  }
  spawn_task("hostx link", run_hostx_link(id));
}

Task<void> start_host_links() {
  // File work goes to the blocking pool. The host commands are put in place before the first link
  // starts.
  const State state = co_await on_blocking([] {
    write_vms_txt();
    ensure_host_commands();
    return load_state();
  });
  for (const auto& vm : state.vms)
    if (vm.hostx.enabled) start_hostx_link(vm.id);
}

}  // namespace velto
