#include "updates/autoupdate/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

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

// The release as the script will install it: a copy in a folder of the cache that
// only this user can write, made from the file opened once without following a
// link, and the digest of exactly the bytes copied. Whatever lies at the download's
// path afterwards, the script installs these bytes or nothing.
struct ReleaseCopy {
  fs::path folder;
  fs::path file;
  std::string sha256;
};

void remove_release_copy(const ReleaseCopy& copy) {
  std::error_code ec;
  fs::remove_all(copy.folder, ec);
}

// The cache folder opened without following a link: it must belong to this user,
// and write access of anyone else is taken away, so that nobody else can move the
// private folder made in it.
Result<UniqueFd> open_own_cache_folder(const fs::path& cache) {
  if (auto made = ensure_dir(cache); !made) return fail(std::move(made.error()));
  auto dir = UniqueFd::open(cache, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return fail(std::move(dir.error()).wrap("无法打开更新缓存文件夹 " + cache.string()));
  struct stat st{};
  if (::fstat(dir->get(), &st) != 0) return fail_errno(errno);
  if (st.st_uid != ::geteuid()) return fail("更新缓存文件夹不属于当前用户：" + cache.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(dir->get(), st.st_mode & 07755) != 0)
    return fail(Error::io_errno(errno).wrap("无法收回更新缓存文件夹的写权限"));
  return dir;
}

Result<ReleaseCopy> copy_release(const fs::path& file, std::string_view version) {
  auto src = open_regular(file, O_RDONLY);
  if (!src) return fail(std::move(src.error()));
  const fs::path cache = fs::absolute(data_dir() / "cache");
  auto dir = open_own_cache_folder(cache);
  if (!dir) return fail(std::move(dir.error()));
  // Named after the version, so that the cache cleanup keeps it with its download.
  const std::string image_name = std::string(kUpdatePrefix) + std::string(version) + ".dmg";
  std::string folder_name;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t salt = random_u64();
    folder_name = std::string(kUpdatePrefix) + std::string(version) + ".install-" +
                  hex_lower(reinterpret_cast<const unsigned char*>(&salt), sizeof salt);
    if (::mkdirat(dir->get(), folder_name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8) return fail(Error::io_errno(errno).wrap("无法创建安装用的文件夹"));
  }
  ReleaseCopy copy{cache / folder_name, cache / folder_name / image_name, {}};
  auto copied = [&]() -> Result<std::string> {
    UniqueFd folder(::openat(dir->get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return fail_errno(errno);
    UniqueFd out(
        ::openat(folder.get(), image_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail_errno(errno);
    Sha256 sha;
    std::vector<char> buf(std::size_t(1) << 20);
    for (std::uint64_t offset = 0;;) {
      auto n = read_at(src->get(), buf.data(), buf.size(), offset);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      if (auto added = sha.add(chunk); !added) return fail(std::move(added.error()));
      if (auto written = write_all(out.get(), chunk); !written) return fail(std::move(written.error()));
      offset += *n;
    }
    if (::fsync(out.get()) != 0 || ::fchmod(out.get(), 0400) != 0) return fail_errno(errno);
    if (auto closed = out.close(); !closed) return fail(std::move(closed.error()));
    return sha.finish();
  }();
  if (!copied) {
    remove_release_copy(copy);
    return fail(std::move(copied.error()).wrap("无法复制更新安装包"));
  }
  copy.sha256 = std::move(*copied);
  return copy;
}

// What an install goes ahead with: the bundle to replace and the checked copy.
struct Install {
  Target target;
  ReleaseCopy copy;
};

// The checks that come before anything is torn down: the copy holds the bytes that
// were verified, and the bundle can be replaced (or, for an interactive install,
// the checked copy is opened instead). The copy is removed again on every failure
// except the one that opened it for the user.
Task<Result<Install>> check_install(App& app, fs::path file, std::string version, UpdateMode mode, std::string sha256) {
  auto copy = co_await on_blocking([&] { return copy_release(file, version); });
  if (!copy) co_return fail(std::move(copy.error()));
  if (!sha256_equal(copy->sha256, sha256)) {
    co_await on_blocking([&] {
      remove_release_copy(*copy);
      std::error_code ec;
      fs::remove(file, ec);
    });
    Error err("更新安装包校验失败（SHA-256 不一致），已删除，请重新下载");
    app_log("WARN", "update", err.full_text() + "：" + file.string());
    set_update_idle_phase(app);
    co_return fail(std::move(err));
  }
  auto target = co_await on_blocking(find_target);
  if (target && target->writable) co_return Install{std::move(*target), std::move(*copy)};
  if (!target || silent_mode(mode)) {
    co_await on_blocking([&] { remove_release_copy(*copy); });
    if (!target) co_return fail(std::move(target.error()));
    co_return fail("没有权限替换 " + target->folder.string());
  }
  if (auto opened = open_path(copy->file.string()); !opened) {
    co_await on_blocking([&] { remove_release_copy(*copy); });
    co_return fail(std::move(opened.error()));
  }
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
  auto install = co_await check_install(app, file, version, mode, std::move(sha256));
  if (!install) co_return fail(std::move(install.error()));
  co_await on_blocking([&] {
    auto record = read_update_status();
    record.pending = PendingUpdate{VELTO_CLIENT_VERSION, version, silent_mode(mode)};
    write_update_status(record);
    restore_system_proxy();
  });
  co_await stop_all_cores(app.state.cores);
  auto script = updater_script(install->target.pid, shell_quote(utf8_lossy(install->copy.file.string())),
                               shell_quote(utf8_lossy(install->target.bundle.string())), mode, install->copy.sha256);
  auto started = start_script(script);
  if (!started) co_await on_blocking([&] { remove_release_copy(install->copy); });
  co_return started;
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
    // Folders are the private copies of earlier installs; a link is removed itself.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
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

std::string updater_script(std::int64_t pid, std::string_view dmg, std::string_view bundle, UpdateMode mode,
                           std::string_view sha256) {
  const auto [final_line, fail_action] = mode_lines(mode);
  const std::string tools(update_tool_dir());
  std::string s;
  s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.5; done\n";
  s += "DMG=" + std::string(dmg) + "; BUNDLE=" + std::string(bundle) + "\n";
  // The image is checked once more right before it is mounted. One that is not the
  // checked release is neither installed nor opened for the user: the old client
  // comes back as after any failed install.
  s += "[ -f \"$DMG\" ] && [ ! -L \"$DMG\" ] && SUM=$(" + tools +
       "shasum -a 256 < \"$DMG\" 2>/dev/null) && [ \"${SUM%% *}\" = " + std::string(sha256) + " ] || { " +
       std::string(final_line) + "; exit 1; }\n";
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
  s += "rm -f \"$DMG\"; rmdir \"${DMG%/*}\" 2>/dev/null\n";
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
