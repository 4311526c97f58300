#include "updates/autoupdate/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/app_state.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/hostcore/registry.hpp"
#include "platform/ui_assets.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kUpdatePrefix = "VELTO-update-";
constexpr std::size_t kMaxVersionLength = 64;

// What the script does last, and what it does when a step fails.
struct ModeLines {
  std::string_view final_line;
  std::string_view fail_action;
};

ModeLines mode_lines(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Foreground:
    case UpdateMode::Interactive:
      return {R"(open "$BUNDLE")", R"(open "$DMG")"};
    case UpdateMode::Background:
      return {R"(open -g "$BUNDLE" --args --after-update)", R"(open -g "$BUNDLE" --args --after-update)"};
    case UpdateMode::OnExit:
      return {":", ":"};
  }
  return {":", ":"};
}

bool silent_mode(UpdateMode mode) { return mode == UpdateMode::Background || mode == UpdateMode::OnExit; }

// Drops the pending entry again after an install that did not start.
void clear_pending_install() {
  auto record = read_update_status();
  if (!record.pending) return;
  record.pending.reset();
  write_update_status(record);
}

// Where the running program's bundle is, and whether the script may replace it.
struct Target {
  std::int64_t pid = 0;
  fs::path bundle;
  fs::path folder;
  bool writable = false;
};

Result<Target> find_target() {
  auto exe = platform::executable_path();
  if (!exe) return fail(Error::io(std::make_error_code(std::errc::no_such_file_or_directory), "找不到正在运行的程序"));
  Target t;
  t.pid = ::getpid();
  auto bundle = find_app_bundle(*exe);
  if (!bundle) return fail("找不到当前的 VELTO.app，请手动打开下载的安装包更新");
  t.bundle = *bundle;
  t.folder = bundle->parent_path();
  if (t.folder.empty() || t.folder == *bundle) return fail("找不到应用所在的文件夹");
  t.writable = folder_writable(t.folder);
  return t;
}

// The checks that come before anything is torn down: the file is still the one
// that was verified, and the bundle can be replaced (or, for an interactive
// install, the disk image is opened instead).
Task<Result<Target>> check_install(App& app, fs::path file, UpdateMode mode, std::string sha256) {
  auto digest = co_await sha256_file(file);
  if (!digest) co_return fail(std::move(digest.error()));
  if (!sha256_equal(*digest, sha256)) {
    std::error_code ec;
    fs::remove(file, ec);
    Error err("更新安装包校验失败（SHA-256 不一致），已删除，请重新下载");
    app_log("WARN", "update", err.full_text() + "：" + file.string());
    set_update_idle_phase(app);
    co_return fail(std::move(err));
  }
  auto target = co_await on_blocking(find_target);
  if (!target) co_return target;
  if (target->writable) co_return target;
  if (silent_mode(mode)) co_return fail("没有权限替换 " + target->folder.string());
  if (auto opened = open_path(fs::absolute(file).string()); !opened) co_return fail(std::move(opened.error()));
  co_return fail(
      code_error("OPENED_DMG", "没有权限自动替换应用，已为你打开安装包：把里面的 VELTO 拖进「应用程序」覆盖即可"));
}

// Starts the script in its own session, so that it outlives this process and no
// signal meant for the client's group reaches it halfway through a swap.
Status start_script(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {Arg("-c"), Arg(script)};
  spec.stdout_mode = Stdio::Null;
  spec.stderr_mode = Stdio::Null;
  spec.own_process_group = true;
  auto child = Child::spawn(std::move(spec));
  if (!child) return fail(update_start_error(std::move(child.error())));
  // The client exits long before the script ends.
  reap_in_background("updater script", std::move(*child));
  return {};
}

Task<Status> start_install(App& app, fs::path file, std::string version, UpdateMode mode, std::string sha256) {
  // The version is written into the status file and named to the user.
  if (auto named = update_dmg_path(version); !named) co_return fail(std::move(named.error()));
  auto target = co_await check_install(app, file, mode, std::move(sha256));
  if (!target) co_return fail(std::move(target.error()));
  co_await on_blocking([&] {
    auto record = read_update_status();
    record.pending = PendingUpdate{VELTO_CLIENT_VERSION, version, silent_mode(mode)};
    write_update_status(record);
    restore_system_proxy();
  });
  co_await stop_all_cores(app.state.cores);
  auto script = updater_script(target->pid, shell_quote(utf8_lossy(file.string())),
                               shell_quote(utf8_lossy(target->bundle.string())), mode);
  co_return start_script(script);
}

}  // namespace

std::string_view update_mode_name(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Foreground:
      return "Foreground";
    case UpdateMode::Background:
      return "Background";
    case UpdateMode::OnExit:
      return "OnExit";
    case UpdateMode::Interactive:
      return "Interactive";
  }
  return "Foreground";
}

std::optional<UpdateMode> update_mode_from_number(std::uint64_t number) {
  if (number > 3) return std::nullopt;
  return static_cast<UpdateMode>(number);
}

bool is_release_version_text(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  return std::ranges::all_of(version, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-' || c == '_';
  });
}

Result<fs::path> update_dmg_path(std::string_view version) {
  if (!is_release_version_text(version)) return fail("客户端版本号不能用作文件名：" + utf8_lossy(version));
  return data_dir() / "cache" / (std::string(kUpdatePrefix) + std::string(version) + ".dmg");
}

void cleanup_update_cache(std::optional<std::string_view> keep) {
  const std::string kept = keep ? std::string(kUpdatePrefix) + std::string(*keep) + "." : std::string();
  std::error_code ec;
  for (fs::directory_iterator it(data_dir() / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = utf8_lossy(it->path().filename().string());
    if (!name.starts_with(kUpdatePrefix) || (keep && name.starts_with(kept))) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

std::optional<fs::path> find_app_bundle(const fs::path& path) {
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

bool folder_writable(const fs::path& folder) {
  auto probe = folder / (".velto-write-test-" + std::to_string(::getpid()));
  auto fd = UniqueFd::open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd && ::write(fd->get(), "x", 1) == 1 && fd->close();
  ::unlink(probe.c_str());
  return ok;
}

bool can_replace_app() {
  auto exe = platform::executable_path();
  if (!exe) return false;
  auto bundle = find_app_bundle(*exe);
  if (!bundle || bundle->parent_path().empty() || bundle->parent_path() == *bundle) return false;
  return folder_writable(bundle->parent_path());
}

std::string_view update_tool_dir() { return VELTO_UPDATE_TOOL_DIR; }

std::string updater_script(std::int64_t pid, std::string_view dmg, std::string_view bundle, UpdateMode mode) {
  const auto [final_line, fail_action] = mode_lines(mode);
  const std::string tools(update_tool_dir());
  std::string s;
  s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.5; done\n";
  s += "DMG=" + std::string(dmg) + "; BUNDLE=" + std::string(bundle) + "\n";
  s += "MNT=$(mktemp -d /tmp/velto-upd.XXXXXX)\n";
  s += "fail() { " + tools + "hdiutil detach \"$MNT\" -force >/dev/null 2>&1; " + std::string(fail_action) +
       "; exit 1; }\n";
  s += tools + "hdiutil attach -nobrowse -noautoopen -readonly -mountpoint \"$MNT\" \"$DMG\" >/dev/null 2>&1 || fail\n";
  s += "SRC=$(ls -d \"$MNT\"/*.app 2>/dev/null | head -n 1)\n";
  s += "[ -n \"$SRC\" ] || fail\n";
  s += "rm -rf \"$BUNDLE.new\" \"$BUNDLE.old\"\n";
  s += tools + "ditto \"$SRC\" \"$BUNDLE.new\" || fail\n";
  s += "mv \"$BUNDLE\" \"$BUNDLE.old\" || { rm -rf \"$BUNDLE.new\"; fail; }\n";
  s += "mv \"$BUNDLE.new\" \"$BUNDLE\" || { mv \"$BUNDLE.old\" \"$BUNDLE\"; fail; }\n";
  s += "rm -rf \"$BUNDLE.old\"\n";
  s += tools + "hdiutil detach \"$MNT\" -force >/dev/null 2>&1\n";
  s += "rmdir \"$MNT\" 2>/dev/null\n";
  s += std::string(final_line) + "\n";
  return s;
}

Task<Status> apply_update(App& app, fs::path file, std::string version, UpdateMode mode, std::string sha256) {
  if (process_flags().update_installing.exchange(true, std::memory_order_acq_rel)) co_return fail("已经在安装更新");
  auto started = co_await start_install(app, std::move(file), std::move(version), mode, std::move(sha256));
  if (!started) {
    co_await on_blocking(clear_pending_install);
    process_flags().update_installing.store(false, std::memory_order_release);
  }
  co_return started;
}

}  // namespace velto
