/*
 * Turns the page's host-exec requests into saved settings, a chosen folder or a terminal window. A
 * settings change is checked, saved in one state update and only then handed to the link task.
 * Opening a terminal writes a one-use shell script, gives it to the platform's opener and leaves a
 * background task polling for the file that script creates at its end. Script and watcher share no
 * memory: the two files in the launch folder are their only signals. File and state work for both
 * goes through on_blocking.
 */
#include "hostlink/hostx/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "app/app_state.hpp"
#include "hostlink/hostcli.hpp"
#include "hostlink/hostx/link.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "hostlink/hostx/status.hpp"
#include "platform/host_tools.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Shared by the watch, which gives up after 60 s, and the prune, which deletes from 61 s on. If
// the prune came first, the watch would take the missing launcher for one that ran and poll on up
// to kTerminalMost.
constexpr auto kLauncherKeep = std::chrono::seconds(60);
constexpr auto kTerminalLook = std::chrono::seconds(1);
constexpr auto kTerminalMost = std::chrono::hours(24);
constexpr std::string_view kCloseTip = "按任意键关闭窗口…";

// Follows symbolic links, so a link to a folder counts; a path that cannot be looked up does not.
bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string folder_text(const std::string& dir) { return dir.empty() ? "（家目录）" : dir; }

std::string command_text(const std::string& cmd) { return cmd.empty() ? "claude" : cmd; }

PageText no_folder_text(const std::string& folder) {
  return page_text("be.hx.no_folder", "这台电脑上没有这个文件夹：{dir}", {{"dir", folder}});
}

// Without `cmd` or `cli` the saved launch command or names stay as they are; the switch and the
// folder are set on each successful call.
Result<json> set_hostx(const std::string& id, bool enabled, const std::string& dir_arg,
                       const std::optional<std::string>& cmd, const std::optional<std::string>& cli) {
  // Done before update_state, so the disk lookup is not made under the state lock.
  auto folder = check_host_dir(dir_arg);
  if (!folder) return fail(std::move(folder.error()));
  bool names_changed = false;
  auto saved = update_state([&](State& s) -> Status {
    if (cli) {
      auto names = parse_host_command_names(*cli);
      if (!names) return fail(std::move(names.error()));
      if (*names != s.hostx_cli) {
        app_log("INFO", "hostx", "宿主命令名改为：" + (names->empty() ? std::string("claude cc") : *names));
        s.hostx_cli = *names;
        names_changed = true;
      }
    }
    // Points into `s.vms`, so it must not be used outside this callback.
    VmEntry* vm = find_vm(s.vms, id);
    if (!vm) return fail(vm_not_found());
    // Compared before the fields are assigned below; after that no change would show in the log.
    if (enabled != vm->hostx.enabled || *folder != vm->hostx.dir)
      app_log("INFO", "hostx",
              "「" + vm->name + "」本机执行：" + (enabled ? "开" : "关") + "，项目目录 " + folder_text(*folder));
    if (cmd) {
      std::string value(trim_space(*cmd));
      if (value.find_first_of("\r\n") != std::string::npos)
        return fail(page_text("be.hx.one_line", "启动命令只能写一行"));
      // The default is kept as the empty text, which the set-up script writes out as "claude"
      // again.
      if (value == "claude") value.clear();
      if (value != vm->hostx.cmd)
        app_log("INFO", "hostx", "「" + vm->name + "」虚拟机里的启动命令改为：" + command_text(value));
      vm->hostx.cmd = std::move(value);
    }
    vm->hostx.enabled = enabled;
    vm->hostx.dir = *folder;
    return {};
  });
  if (!saved) return fail(std::move(saved.error()));
  if (names_changed || enabled) install_host_commands();
  // Needed when switching off too: the task is what removes the link from the VM. It comes after
  // the save because the task goes by the saved settings.
  start_hostx_link(id);
  return json(nullptr);
}

// Deletes launchers of earlier calls that Terminal has not run within a minute.
void prune_launchers(const fs::path& dir) {
  // With an error code a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code e;
    // An entry whose time cannot be read is left alone. The age test covers `.done` files as well,
    // so those no watch picked up go the same way.
    const auto age = now - entry.last_write_time(e);
    if (!e && age >= kLauncherKeep + std::chrono::seconds(1)) fs::remove(entry.path(), e);
  }
}

struct Launch {
  std::string launcher;
  std::string done;  // the file the launcher leaves when its terminal ends
};

Result<Launch> write_launcher(const std::string& id, const std::string& dir_arg) {
  const State state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) return fail(vm_not_found());
  auto checked = check_host_dir(dir_arg);
  if (!checked) return fail(std::move(checked.error()));
  std::string folder = *checked;
  // The empty text means the home folder; without a usable HOME the launcher gets ".", the current
  // folder.
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    folder = home && *home ? home : ".";
  }
  app_log("INFO", "hostx", "「" + vm->name + "」用 Claude Code 打开 " + folder);
  ensure_host_commands();
  // check_host_dir returns early for the empty text, so a folder taken from HOME is first tested
  // here.
  if (!is_directory(folder)) return fail(no_folder_text(folder));
  const fs::path script = host_command_path(host_command_names().front());
  std::error_code ec;
  if (!fs::exists(script, ec)) return fail(page_text("be.hx.no_command", "宿主命令 velto-claude 没装好（看日志）"));

  const fs::path dir = hostx_dir() / "launch";
  (void)ensure_dir(dir);
  prune_launchers(dir);
  // Each process has its own range of a thousand: pid 4321 with a random 57 gives 4321057, and pid
  // 4322 starts at 4322000.
  const std::uint64_t number = std::uint64_t(::getpid()) * 1000 + random_u64() % 1000;
  // The script deletes this file as its first step, which is how the watch knows that it ran.
  const fs::path launcher = dir / ("claude-" + std::to_string(number) + ".command");
  // This path sits inside the single quotes of the EXIT trap, so its own quotes are escaped once
  // more. The signal traps exit with 128 plus the signal number (HUP 1 gives 129), which makes
  // bash run the EXIT trap and leave the file then too.
  const fs::path done = dir / ("claude-" + std::to_string(number) + ".done");
  // The session says how it ended (and whether the assistant is signed in); the
  // window then stays until a key, and its end, however it comes, leaves `done`.
  const std::string text = "#!/bin/bash\nrm -f " + shell_quote(launcher.string()) + "\ntrap ': > " +
                           replace_all(shell_quote(done.string()), "'", "'\\''") +
                           "' EXIT\ntrap 'exit 129' HUP\ntrap 'exit 130' INT\ntrap 'exit 143' TERM\ncd " +
                           shell_quote(folder) + " || exit 1\nclear\n" + shell_quote(script.string()) + " --vm " +
                           shell_quote(vm->name) + " --velto-terminal\nprintf '\\n%s' " + shell_quote(kCloseTip) +
                           "\n[ -t 0 ] && read -r -s -n 1 _\nexit 0\n";
  if (auto w = write_file_atomic(launcher, text); !w) return fail(std::move(w.error()));
  // The launcher is run as a program, so it needs the execute bit before its path goes to the
  // opener.
  if (::chmod(launcher.c_str(), 0755) != 0) return fail(Error::io_errno(errno));
  return Launch{launcher.string(), done.string()};
}

// Owns the child until it ends, so that its exit is collected and no zombie process stays behind.
Task<void> reap(Child child) { co_await child.wait(); }

// Tells the page when the terminal of `vm` has ended (the sign-in may have changed):
// its launcher leaves `done` then. A launcher still there after the prune's minute
// never ran, and the watch ends.
Task<void> watch_terminal(App& app, std::string vm, std::string launcher, std::string done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::error_code ec;
    // Looked for before the time limits, so an end that is already there is still reported once a
    // limit has passed.
    if (fs::exists(done, ec)) {
      fs::remove(done, ec);
      emit_event(app, "hostx-terminal-end", json{{"id", vm}});
      co_return;
    }
    const auto age = std::chrono::steady_clock::now() - start;
    // A launcher that is gone has started, so its session may last up to 24 hours; past that the
    // watch ends without an event.
    if (age > kTerminalMost || (age > kLauncherKeep && fs::exists(launcher, ec))) co_return;
    co_await sleep_for(kTerminalLook);
  }
}

}  // namespace

// Blanks go first, then quotes: ` "/Users/a/p/" ` becomes `/Users/a/p`. Blanks inside the quotes
// stay.
Result<std::string> check_host_dir(std::string_view text) {
  std::string_view t = trim_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return std::string();
  if (t.front() != '/') return fail(page_text("be.hx.full_path", "项目目录要写完整路径（比如 /Users/你/project）"));
  const std::string folder(t);
  if (!is_directory(folder)) return fail(no_folder_text(folder));
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  // The root loses its only "/" in the loop above and must get it back, since the empty text would
  // mean the home folder.
  return t.empty() ? std::string("/") : std::string(t);
}

Task<Result<json>> hostx_set_command(App&, const CommandArgs& args) {
  co_return co_await on_blocking([id = args.text("id"), enabled = args.flag("enabled"), dir = args.text("dir"),
                                  cmd = args.opt_text("cmd"),
                                  cli = args.opt_text("cli")] { return set_hostx(id, enabled, dir, cmd, cli); });
}

Task<Result<json>> hostx_pick_dir_command(App&, const CommandArgs& args) {
  auto out = co_await run_process(platform::folder_chooser(args.text("prompt")));
  if (!out) {
    const Error& e = out.error();
    co_return fail(Error(e.system_code() ? e.system_code().message() : e.full_text()));
  }
  // A chooser that ends without success counts as no choice: the page gets null, not an error.
  if (!out->status.success()) co_return json(nullptr);
  const std::string text = utf8_lossy(out->out);
  std::string chosen(trim_space(text));
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  co_return json(chosen.empty() ? std::string("/") : chosen);
}

Task<Result<json>> hostx_open_terminal_command(App& app, const CommandArgs& args) {
  auto launch =
      co_await on_blocking([id = args.text("id"), dir = args.text("dir")] { return write_launcher(id, dir); });
  if (!launch) co_return fail(std::move(launch.error()));
  auto opener = platform::terminal_opener(launch->launcher);
  // An opener not to be waited for may run as long as its window, so a separate task collects it
  // and the page gets its answer at once.
  if (!opener.wait) {
    auto child = Child::spawn(std::move(opener.spec));
    if (!child) co_return fail(std::move(child.error()).wrap(page_text("be.hx.terminal", "打开「终端」")));
    spawn_task("terminal", reap(std::move(*child)), AtExit::Outlive);
  } else if (auto out = co_await run_process(std::move(opener.spec)); !out) {
    co_return fail(std::move(out.error()).wrap(page_text("be.hx.terminal", "打开「终端」")));
  }
  // Starts only once the opener has been run; after a failure the launcher stays until a later
  // call prunes it.
  spawn_task("terminal end", watch_terminal(app, args.text("id"), launch->launcher, launch->done));
  co_return json(nullptr);
}

}  // namespace velto
