/*
 * Lets the page pick, check, change and open the folder a VM shares with the host, and moves the
 * old folder's entries to the new one. share_check only reports, while change_share_dir repeats
 * the same checks under the operation guard, remaps the share in the hypervisor, saves the new
 * path and moves files last. Paths are compared by share_path_key, so different spellings of one
 * folder match. Copying works from open directory descriptors and refuses links instead of
 * following them.
 */
#include "vm/sharefolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "app/app_state.hpp"
#include "hostlink/hostx/link.hpp"
#include "platform/host_tools.hpp"
#include "platform/main_thread.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClipboardDir = ".clipboard";
constexpr std::string_view kProbePrefix = ".velto-write-test-";

constexpr std::array<std::string_view, 17> kSystemFolders = {
    "/System", "/Library", "/Applications", "/usr",  "/bin", "/sbin", "/etc",  "/private", "/var",
    "/dev",    "/opt",     "/cores",        "/proc", "/sys", "/boot", "/root", "/tmp"};

// Empty when HOME is not set; callers then leave out the rules that depend on the home folder.
std::string home() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// These are the client's own entries, the clipboard folder and probe files left behind, so they
// are neither counted nor moved as the user's files.
bool skipped_name(std::string_view name) { return name == kClipboardDir || name.starts_with(kProbePrefix); }

// The top-level names of a folder, without "." and ".."; nothing when unreadable.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Creates, writes and removes a probe file of a name nobody else uses; a link or
// file planted under it is never followed or written.
Status probe_write(const fs::path& folder) {
  const fs::path probe = folder / (std::string(kProbePrefix) + std::to_string(::getpid()) + "-" +
                                   std::to_string(random_u64() % 1'000'000'000));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io_errno(errno));
  UniqueFd file(fd);
  const bool written = ::write(fd, "ok", 2) == 2;
  // errno is kept here because the close and the unlink that follow may overwrite it.
  const int err = errno;
  file.reset();
  ::unlink(probe.c_str());
  // A short write is a failure that need not set errno, so EIO stands in when it is 0.
  if (!written) return fail(Error::io_errno(err == 0 ? EIO : err));
  return {};
}

// A folder on a device other than its parent's: a disk, or a mount of one.
bool is_mount_point(const fs::path& canonical) {
  struct stat self{}, parent{};
  // A folder that cannot be examined counts as not being a mount point. The root is its own parent
  // and gives false here, so check_share_path tests "/" separately.
  if (::stat(canonical.c_str(), &self) != 0 || ::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Declared ahead because copy_folder and copy_at call each other.
Status copy_at(int sdir, const std::string& sname, int ddir, const std::string& dname);

// Creates the destination folder and copies each entry into it through copy_at. An existing
// destination makes mkdirat fail, so two folders are never merged. The first entry that fails ends
// the copy and leaves what was already copied for the caller to deal with.
Status copy_folder(int sdir, const std::string& sname, int ddir, const std::string& dname) {
  if (::mkdirat(ddir, dname.c_str(), 0777) != 0) return fail(Error::io_errno(errno));
  const int sfd = ::openat(sdir, sname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return fail(Error::io_errno(errno));
  UniqueFd src(sfd);
  // Opened without following links, so a link put in place of the new folder since mkdirat makes
  // this fail instead of leading the copy elsewhere.
  const int dfd = ::openat(ddir, dname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(Error::io_errno(errno));
  UniqueFd dst(dfd);
  // closedir also closes the descriptor given to fdopendir. The listing therefore gets a
  // duplicate, and sfd stays open for the copy_at calls below.
  const int listed = ::dup(sfd);
  if (listed < 0) return fail(Error::io_errno(errno));
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return fail(Error::io_errno(errno));
  }
  // All names are collected before the first copy, so the directory stream is closed before the
  // recursion goes deeper. Each nesting level then holds two descriptors, not three.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names)
    if (auto st = copy_at(sfd, n, dfd, n); !st) return st;
  return {};
}

Status copy_file(int sdir, const std::string& sname, int ddir, const std::string& dname) {
  // Without blocking: what was a regular file a moment ago may be a FIFO now.
  const int in = ::openat(sdir, sname.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(Error::io_errno(errno));
  UniqueFd src(in);
  struct stat st{};
  if (::fstat(in, &st) != 0) return fail(Error::io_errno(errno));
  // Tested on the open descriptor, so it judges the very file that will be read, not the one
  // copy_at looked at earlier by name.
  if (!S_ISREG(st.st_mode)) return fail("不是普通文件");
  // Only the permission bits carry over, narrowed by the umask: set-user-ID, set-group-ID and
  // sticky bits are dropped. O_EXCL makes an existing destination an error instead of overwriting
  // it.
  const int out =
      ::openat(ddir, dname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return fail(Error::io_errno(errno));
  UniqueFd dst(out);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io_errno(errno));
    if (n == 0) break;
    // One write may take fewer bytes than asked. With 65536 bytes read and 40000 written, the next
    // round writes the remaining 25536 from where the last one stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(Error::io_errno(w < 0 ? errno : EIO));
      done += w;
    }
  }
  // move_share_files deletes the original after a successful copy, so an error that only shows
  // when the data is flushed must be reported before that.
  if (::fsync(out) != 0) return fail(Error::io_errno(errno));
  return {};
}

// Chooses by the type of the entry itself. A link is refused, not followed or recreated, and so
// are FIFOs, sockets and devices. Since copy_folder passes failures up, one such entry anywhere in
// a tree fails the copy of the whole tree.
Status copy_at(int sdir, const std::string& sname, int ddir, const std::string& dname) {
  struct stat st{};
  if (::fstatat(sdir, sname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::io_errno(errno));
  if (S_ISLNK(st.st_mode)) return fail("symlink");
  if (S_ISDIR(st.st_mode)) return copy_folder(sdir, sname, ddir, dname);
  if (S_ISREG(st.st_mode)) return copy_file(sdir, sname, ddir, dname);
  return fail("不是普通文件");
}

UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Removes the entry `name` of `folder`, a folder tree or a file, never through a link.
void remove_entry(const fs::path& folder, const std::string& name) {
  (void)remove_tree_nofollow(folder.string(), name);
}

// The trimmed request, or the VM's default folder, created.
Result<fs::path> ensure_share_folder(const std::vector<VmEntry>& vms, const VmEntry& vm, std::string_view requested) {
  const std::string_view trimmed = trim_space(requested);
  // A folder the caller names is not created here; if it is missing, check_share_path reports it.
  // Only the default folder below is made.
  if (!trimmed.empty()) return fs::path(std::string(trimmed));
  std::vector<std::string> in_use;
  for (const auto& other : vms)
    if (other.id != vm.id && !other.share_dir.empty()) in_use.push_back(other.share_dir);
  const fs::path dir = default_share_dir(vm.name, in_use, false);
  if (auto made = ensure_dir(dir); !made)
    return fail(std::move(made.error())
                    .wrap(page_text("be.share.create_failed", "创建共享文件夹失败：{path}", {{"path", dir.string()}})));
  return dir;
}

// Gives notices, not refusals: a folder listed here can still be shared.
json share_warnings(const fs::path& folder) {
  const std::string key = share_path_key(folder);
  json warnings = json::array();
  if (const std::string h = home(); !h.empty()) {
    // The three folders share one notice, so the loop stops at the first match and the notice
    // appears once at most.
    for (const char* sub : {"Desktop", "Documents", "Downloads"})
      if (path_within(key, share_path_key(fs::path(h) / sub))) {
        warnings.push_back("mac_privacy");
        break;
      }
  }
  if ((key.size() > 8 && key.starts_with("/Volumes/")) || key.starts_with("/media/") || key.starts_with("/run/media/"))
    warnings.push_back("mac_volume");
  return warnings;
}

// Runs the checks without changing the VM's setting. It can still touch the disk: an empty path
// creates the default folder, and check_share_path writes its probe file.
Result<json> share_check(const std::string& id, const std::string& path) {
  const State state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) return fail(vm_not_found());
  auto folder = ensure_share_folder(state.vms, *vm, path);
  if (!folder) return fail(std::move(folder.error()));
  if (auto ok = check_share_path(state.vms, *vm, *folder); !ok) return fail(std::move(ok.error()));
  nlohmann::ordered_json out;
  out["path"] = folder->string();
  out["old_files"] = vm->share_dir.empty() ? 0 : count_share_entries(vm->share_dir);
  out["new_files"] = count_share_entries(*folder);
  out["warnings"] = share_warnings(*folder);
  return json(out);
}

json move_json(const MoveResult& r) {
  nlohmann::ordered_json out;
  out["moved"] = r.moved;
  out["conflicts"] = r.conflicts;
  out["failed"] = r.failed;
  return json(out);
}

// The order matters. All checks come before the first change, the hypervisor is remapped before
// the state is saved, and files move only when both name the new folder.
Task<Result<json>> change_share_dir(std::string id, std::string path, bool move_files) {
  auto tool = find_manager_tool();
  if (!tool) co_return fail(no_corvane_text());
  const State state = co_await on_blocking(load_state);
  const VmEntry* found = find_vm(state.vms, id);
  if (!found) co_return fail(vm_not_found());
  const VmEntry vm = *found;
  auto run_state = co_await vm_state(*tool, vm.machine);
  // A state that cannot be read is treated like a running VM, so the mapping is changed only when
  // the VM is known to be off.
  if (!run_state || (*run_state != "poweroff" && *run_state != "aborted"))
    co_return fail(page_text("be.share.running", "请先关机，再修改共享文件夹"));
  // The captured references stay valid because this coroutine waits here, with its locals alive,
  // until the blocking work is done.
  auto checked = co_await on_blocking([&state, &vm, &path]() -> Result<fs::path> {
    auto folder = ensure_share_folder(state.vms, vm, path);
    if (!folder) return folder;
    if (auto ok = check_share_path(state.vms, vm, *folder); !ok) return fail(std::move(ok.error()));
    return folder;
  });
  if (!checked) co_return fail(std::move(checked.error()));
  const std::string fresh = checked->string();
  const std::string old = vm.share_dir;

  auto info = co_await machine_info(*tool, vm.machine);
  if (!info) co_return fail(std::move(info.error()));
  const auto names = read_shared_folder_names(*info);
  // What the hypervisor maps now, which a failed add puts back.
  std::optional<std::string> mapped;
  if (std::ranges::find(names, kShareName) != names.end()) {
    // When the machine info does not tell the mapped path, the saved folder stands in for it.
    mapped = shared_folder_host_path(*info, kShareName).value_or(old);
    // Old and new mapping use the same share name, so the old one has to go before the new one is
    // added.
    if (auto removed = co_await run_manager_tool_for_effect(
            *tool, {"sharedfolder", "remove", vm.machine, "--name", std::string(kShareName)});
        !removed)
      co_return fail(std::move(removed.error()));
  }
  if (auto added =
          co_await add_shared_folder(*tool, vm.machine, std::string(kShareName), fresh, std::string(kShareMountPoint));
      !added) {
    // Puts the former mapping back as far as possible; the original error is returned either way.
    // The state has not been touched yet and still names the old folder.
    if (mapped && !mapped->empty())
      (void)co_await add_shared_folder(*tool, vm.machine, std::string(kShareName), *mapped,
                                       std::string(kShareMountPoint));
    co_return fail(
        std::move(added.error()).wrap(page_text("be.share.change_failed", "修改共享文件夹失败，还是原来的位置")));
  }
  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) -> Status {
      VmEntry* entry = find_vm(s.vms, id);
      if (!entry) return fail(vm_not_found());
      entry->share_dir = fresh;
      return {};
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));
  app_log("INFO", "vm", "「" + vm.name + "」共享文件夹改为：" + fresh + "（原来是 " + old + "）");
  MoveResult moved;
  // Entries that could not be moved are listed in the result and do not make the command fail,
  // since the new folder is already in force by now.
  if (move_files && !old.empty()) {
    moved = co_await on_blocking([old, fresh] { return move_share_files(old, fresh); });
    app_log("INFO", "vm",
            "搬文件：" + std::to_string(moved.moved) + " 项搬过去，" + std::to_string(moved.conflicts.size()) +
                " 项同名没搬，" + std::to_string(moved.failed.size()) + " 项出错");
  }
  co_return move_json(moved);
}

// The main window's id, asked on the shell's thread, where windows live; none
// without a window.
Task<std::optional<std::uint64_t>> main_window_id(App& app) {
  co_return co_await platform::ask_main_thread(app.host, [&app]() -> std::optional<std::uint64_t> {
    if (platform::Window* w = app.host.window("main")) return w->native_id();
    return std::nullopt;
  });
}

}  // namespace

std::string share_path_key(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // canonical resolves links and ".." but needs an existing path; otherwise the text is used as
  // given. On a Mac "/tmp/" becomes "/private/tmp", while a missing "/Users/a/x/" only loses its
  // last slash.
  fs::path canonical = fs::canonical(path, ec);
  std::string key = ec ? path.string() : canonical.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The first rule broken decides the message. The write probe comes last, so nothing is written
// into a folder that another rule refuses.
Status check_share_path(const std::vector<VmEntry>& vms, const VmEntry& vm, const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text.front() != '/') return fail(page_text("be.share.full_path", "请选择一个完整的文件夹路径"));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::io_errno(errno).wrap(
        page_text("be.share.not_found", "找不到这个文件夹：{path}", {{"path", utf8_lossy(text)}})));
  if (!S_ISDIR(st.st_mode)) return fail(page_text("be.share.not_folder", "选的不是文件夹"));
  const std::string key = share_path_key(path);
  const fs::path canonical(key);
  // "/Volumes/Disk" is refused because its parent is "/Volumes", while "/Volumes/Disk/share"
  // passes this test unless it is a mount point itself.
  if (key == "/" || key.ends_with(":") || canonical.parent_path() == "/Volumes" || is_mount_point(canonical))
    return fail(page_text("be.share.whole_disk", "不能直接共享整个磁盘，请在里面新建一个文件夹再选"));
  const std::string h = home();
  // Asks whether the home folder lies in the chosen one. With the home /Users/a, choosing /Users
  // is refused and /Users/a/work goes on to the next rules.
  if (!h.empty() && path_within(share_path_key(h), key))
    return fail(page_text("be.share.home", "不能共享整个用户目录（或它的上级），请选一个专门的文件夹"));
  std::vector<std::string> system(kSystemFolders.begin(), kSystemFolders.end());
  if (!h.empty()) {
    system.push_back((fs::path(h) / "Library").string());
    system.push_back((fs::path(h) / ".Trash").string());
  }
  // A system folder that holds the user's home folder (root's home under /var, a home
  // under /tmp) is not one for what lies in that home: the client makes the default
  // shared folder there itself.
  const std::string home_key = h.empty() ? std::string() : share_path_key(h);
  for (const auto& folder : system) {
    const std::string folder_key = share_path_key(folder);
    if (!path_within(key, folder_key)) continue;
    // With the home /private/var/root, a folder in that home is let through although it lies under
    // /private. ~/Library gains nothing from this, because the home does not lie inside it.
    if (!home_key.empty() && path_within(home_key, folder_key) && path_within(key, home_key)) continue;
    return fail(page_text("be.share.system", "这是系统目录，不能共享：{dir}", {{"dir", folder}}));
  }
  std::vector<fs::path> own = {data_dir()};
  if (auto vms_folder = vms_dir()) own.push_back(*vms_folder);
  if (!h.empty()) own.push_back(fs::path(h) / "Corvane VMs");
  for (const auto& folder : own) {
    const std::string k = share_path_key(folder);
    // Tested both ways: a shared folder inside the client's data would expose it to the guest, and
    // so would one that contains it.
    if (path_within(key, k) || path_within(k, key))
      return fail(page_text("be.share.own", "这是 VELTO 存放数据和虚拟机的位置，不能共享"));
  }
  for (const auto& other : vms) {
    // The VM's own folder is left to the block below, which has its own messages for the same
    // place and for nesting.
    if (other.id == vm.id || other.share_dir.empty()) continue;
    const std::string k = share_path_key(other.share_dir);
    if (path_within(key, k) || path_within(k, key))
      return fail(page_text("be.share.overlap", "这个位置和另一台虚拟机的共享文件夹重叠了，请换一个"));
  }
  // A VM without a folder yet has nothing to compare with.
  if (!vm.share_dir.empty()) {
    const std::string cur = share_path_key(vm.share_dir);
    if (key == cur) return fail(page_text("be.share.same", "这就是现在的共享文件夹"));
    // The move takes the old folder's top-level entries one by one, and a new folder inside the
    // old one would lie within one of them.
    if (path_within(key, cur) || path_within(cur, key))
      return fail(page_text("be.share.nested", "新文件夹不能在现在的共享文件夹里面，也不能是它的上级"));
  }
  if (auto probed = probe_write(path); !probed)
    return fail(std::move(probed.error())
                    .wrap(page_text("be.share.read_only", "这个文件夹写不进去（只读或没有权限），请换一个")));
  return {};
}

// Counts top-level entries only, so a subfolder with a hundred files counts as 1. An unreadable or
// missing folder gives 0, the same as an empty one.
std::size_t count_share_entries(const fs::path& folder) {
  auto names = folder_names(folder);
  if (!names) return 0;
  return std::size_t(std::ranges::count_if(*names, [](const std::string& n) { return !skipped_name(utf8_lossy(n)); }));
}

// Copies one file or folder tree to a name that must not exist yet. Both parent folders must
// exist, and neither path may end in a slash, since filename() would then be empty.
Status copy_tree(const fs::path& src, const fs::path& dst) {
  const UniqueFd sdir = open_folder(src.parent_path());
  if (sdir.get() < 0) return fail(Error::io_errno(errno));
  const UniqueFd ddir = open_folder(dst.parent_path());
  if (ddir.get() < 0) return fail(Error::io_errno(errno));
  return copy_at(sdir.get(), src.filename().string(), ddir.get(), dst.filename().string());
}

// Sorts each top-level entry, apart from the skipped names, into exactly one of moved, conflicts
// and failed. Existing entries at the destination keep their place, and the source stays where it
// is on a conflict. An unreadable source folder gives an empty result.
MoveResult move_share_files(const fs::path& from, const fs::path& to) {
  MoveResult r;
  auto names = folder_names(from);
  if (!names) return r;
  for (const auto& name : *names) {
    const std::string shown = utf8_lossy(name);
    if (skipped_name(shown)) continue;
    const fs::path src = from / name, dst = to / name;
    struct stat st{};
    // lstat looks at the entry itself, so even a link that points nowhere counts as a name already
    // taken.
    if (::lstat(dst.c_str(), &st) == 0) {
      r.conflicts.push_back(shown);
      continue;
    }
    // Never over an entry that appeared meanwhile.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      ++r.moved;
      continue;
    }
    // The name was free at the lstat above but taken by the time of the rename, so it is a
    // conflict like the earlier one.
    if (errno == EEXIST) {
      r.conflicts.push_back(shown);
      continue;
    }
    // A rename cannot cross from one volume to another, so any other rename error leads to a copy.
    // The original is removed only after the copy has succeeded.
    if (!copy_tree(src, dst)) {
      remove_entry(to, name);
      r.failed.push_back(shown);
      continue;
    }
    // When the copy succeeded but the original could not be removed completely, the entry is
    // listed as failed, with a note that the copy exists.
    if (remove_tree_nofollow(from.string(), name))
      ++r.moved;
    else
      r.failed.push_back(shown + "（已复制，旧的没删掉）");
  }
  // The clipboard folder goes only when no user entry is left beside it. The old shared folder
  // itself stays.
  if (count_share_entries(from) == 0) remove_entry(from, std::string(kClipboardDir));
  return r;
}

Task<Result<json>> share_check_command(App&, const CommandArgs& args) {
  co_return co_await on_blocking([id = args.text("id"), path = args.text("path")] { return share_check(id, path); });
}

Task<Result<json>> set_share_dir_command(App& app, const CommandArgs& args) {
  // The permit lives until this coroutine ends, so no other operation that takes the guard runs
  // during the remapping and the move of the files.
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  auto done = co_await change_share_dir(args.text("id"), args.text("path"), args.flag("moveFiles"));
  if (!done) app_log("WARN", "vm", "修改共享文件夹失败：" + done.error().full_text());
  co_return done;
}

Task<Result<json>> pick_share_dir_command(App& app, const CommandArgs& args) {
  const State state = co_await on_blocking(load_state);
  std::string start;
  if (const VmEntry* vm = find_vm(state.vms, args.text("id")); vm && !vm->share_dir.empty()) {
    const fs::path parent = fs::path(vm->share_dir).parent_path();
    struct stat st{};
    // The chooser opens at the parent of the current shared folder. If that parent is gone or
    // there is no folder yet, `start` stays empty.
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) start = parent.string();
  }
  auto out = co_await run_process(platform::folder_chooser(args.text("title"), start, co_await main_window_id(app)));
  if (!out) co_return fail(std::move(out.error()));
  // A chooser that ends without success, as after a cancel, is answered with null and not with an
  // error; an empty choice below is treated alike.
  if (!out->status.success()) co_return json(nullptr);
  const std::string text = utf8_lossy(out->out);
  std::string chosen(trim_space(text));
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  if (chosen.empty()) co_return json(nullptr);
  co_return json(chosen);
}

Task<Result<json>> open_share_dir_command(App&, const CommandArgs& args) {
  const State state = co_await on_blocking(load_state);
  const VmEntry* vm = find_vm(state.vms, args.text("id"));
  if (!vm) co_return fail(vm_not_found());
  if (vm->share_dir.empty())
    co_return fail(page_text("be.share.none", "这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上"));
  // The folder may have been deleted since it was set, so it is made again before it is shown.
  if (auto made = co_await ensure_dir_async(vm->share_dir); !made) co_return fail(std::move(made.error()));
  if (auto opened = show_folder(vm->share_dir); !opened) co_return fail(std::move(opened.error()));
  co_return json(nullptr);
}

}  // namespace velto
