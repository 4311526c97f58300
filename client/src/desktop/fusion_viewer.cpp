/*
 * Puts a patched, freshly signed Xpra.app under the data folder and hands out its path.
 * ensure_viewer leads: a matching marker file ends the work at once; otherwise the package is
 * fetched, unpacked, patched, signed and only then marked. Fetching tries the mirror and the
 * maker's address from this machine first, then the VM's network by way of the shared folder, and
 * every route ends in a file named after its SHA-256. The unpack and install folders have fixed
 * names and are emptied at the start, so only one run may be under way at a time.
 */
#include "desktop/fusion_viewer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <system_error>
#include <vector>

#include "chat/vm_connect.hpp"
#include "desktop/fusion_exec.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "util/checked_download.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Names the install folder (xpra-6.5.5) and the log entry. It is not part of the marker; the
// digest and the revision are.
constexpr const char* kVersion = "6.5.5";
constexpr const char* kDownloadDir = ".velto-dl";
constexpr std::uint64_t kMiB = 1 << 20;
// Counts the levels whose entries are looked at: with 7, an Xpra.app up to seven names below the
// root is found, one at the eighth is not.
constexpr int kAppSearchDepth = 7;
constexpr Duration kVmDownloadLimit = 3600s;
constexpr Duration kProgressEvery = 5s;

// Entries are applied in table order and each reads its file anew, so a later entry for the same
// file works on the earlier one's result. The two for opengl/backing.py belong together: the first
// passes the context, the second makes draw_border accept it.
struct Patch {
  const char* file;  // below the viewer's xpra package folder
  int count;         // how often the old text must occur
  const char* old_text;
  const char* new_text;
};

// What the viewer needs changed in the maker's build: TIFF images and a missing text
// on the clipboard, minimised windows restored on activation, undecorated windows
// resizable, this machine's name instead of the display's, each wrapper's own Dock
// icon kept, no border on override-redirect windows and borders drawn in device
// pixels.
// clang-format off
const Patch kPatches[] = {
    {"platform/darwin/ctypes_clipboard.py", 1,
     R"__(        types = filter_targets(self.pasteboard.types())
        if target == "image/png" and NSPasteboardTypePNG in types:)__",
     R"__(        types = tuple(self.pasteboard.types())  # velto: filter_targets drops NSTIFFPboardType
        if target == "image/png" and NSPasteboardTypePNG not in types and NSTIFFPboardType in types:
            # velto: convert with AppKit, PIL can't read some TIFF flavours
            from AppKit import NSBitmapImageRep, NSBitmapImageFileTypePNG
            rep = NSBitmapImageRep.imageRepWithData_(self.pasteboard.dataForType_(NSTIFFPboardType))
            return bytes(rep.representationUsingType_properties_(NSBitmapImageFileTypePNG, {})) if rep else None
        if target == "image/png" and NSPasteboardTypePNG in types:)__"},
    {"platform/darwin/ctypes_clipboard.py", 1,
     R"__(        return str(text)
)__",
     R"__(        return str(text) if text is not None else ""  # velto
)__"},
    {"platform/darwin/events.py", 1,
     R"__(        self.call_handlers("deiconify")
        return True
)__",
     R"__(        self.call_handlers("deiconify")
        return True

    def applicationDidBecomeActive_(self, notification) -> None:
        # velto: Cmd+Tab to an app whose windows are all minimized does not restore them, only the Dock does
        wins = NSApplication.sharedApplication().windows()
        shown = any(w.isVisible() and not w.isMiniaturized() and w.level() == 0 for w in wins)
        if not shown and any(w.isMiniaturized() for w in wins):
            self.call_handlers("deiconify")
)__"},
    {"platform/darwin/gui.py", 1,
     R"__(def add_window_hooks(window) -> None:
)__",
     R"__(def add_window_hooks(window) -> None:
    # velto: undecorated windows (Claude draws its own title bar) are borderless NSWindows that cannot be resized from the edges
    try:
        if not window.get_decorated() and not window.is_OR():
            nsview = get_nsview(window)
            if nsview:
                import objc
                nswin = objc.objc_object(c_void_p=nsview).window()
                if nswin:
                    nswin.setStyleMask_(nswin.styleMask() | Quartz.NSResizableWindowMask)
    except Exception:
        log("velto: cannot make window resizable", exc_info=True)
)__"},
    {"gtk/info.py", 2,
     R"__(screen.make_display_name())__",
     R"__(__import__("socket").gethostname())__"},
    {"gtk/info.py", 1,
     R"__("name": display.get_name(),)__",
     R"__("name": __import__("socket").gethostname(),)__"},
    {"platform/darwin/tray.py", 3,
     R"__(self.macapp.set_dock_icon_pixbuf()__",
     R"__((lambda *a: None)()__"},
    {"platform/darwin/gui.py", 1,
     R"__(osxapp.set_dock_icon_pixbuf(icon))__",
     R"__(pass  # velto: keep the bundle icon in the Dock)__"},
    {"client/subsystem/window/manager.py", 1,
     R"__(border = self.get_border())__",
     R"__(border = None if override_redirect else self.get_border()  # velto)__"},
    {"opengl/backing.py", 1,
     R"__(            self.draw_border(border)
)__",
     R"__(            self.draw_border(border, context)
)__"},
    {"opengl/backing.py", 1,
     R"__(    def draw_border(self, border) -> None:
)__",
     R"__(    def draw_border(self, border, context) -> None:
        # velto: the stock version sizes the border in logical pixels, so on Retina it only covers the lower-left quarter
        from OpenGL.GL import glEnable, glDisable, glScissor, glClearColor, glClear, GL_SCISSOR_TEST, GL_COLOR_BUFFER_BIT
        scale = context.get_scale_factor()
        vw, vh = round(self.render_size[0] * scale), round(self.render_size[1] * scale)
        size = max(1, round(border.size * scale))
        glEnable(GL_SCISSOR_TEST)
        glClearColor(border.red, border.green, border.blue, 1.0)
        for x, y, w, h in ((0, 0, vw, size), (0, vh - size, vw, size), (0, 0, size, vh), (vw - size, 0, size, vh)):
            glScissor(x, y, w, h)
            glClear(GL_COLOR_BUFFER_BIT)
        glDisable(GL_SCISSOR_TEST)

    def _draw_border_stock(self, border) -> None:
)__"},
};
// clang-format on

std::string mb_text(std::uint64_t bytes) { return std::to_string(bytes / kMiB); }

// vm_download_command puts the digest into shell text inside double quotes without further
// quoting, and it serves as a file name too. With only these 64 characters it holds nothing the
// shell or a path would interpret.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Changing either half makes an installed viewer count as outdated. An edit to kPatches therefore
// needs a higher kViewerRevision: with "<sha256>:3" on disk and 3 still expected, the old patches
// would stay in use.
std::string marker_text(const FusionComponent& c) { return c.sha256 + ":" + std::to_string(kViewerRevision); }

// Errors are dropped on purpose: what could not be removed either does no harm or makes the step
// after it fail with an error of its own.
void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status ensure_dir_or_io(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

// A tool of the Mac run to its end; "<what>：<standard error>" when it fails.
Task<Status> run_tool(std::string program, std::vector<Arg> args, std::string failure, bool cause_on_start) {
  // Two failures are told apart: the tool could not be run at all, or it ran and ended badly. Only
  // the second has standard error to show; for the first, cause_on_start decides whether the
  // caller's text is put around the error.
  ProcessSpec spec{.program = std::move(program), .args = std::move(args)};
  auto out = co_await run_process(std::move(spec));
  if (!out) {
    if (cause_on_start) co_return fail(std::move(out.error()).wrap(failure));
    co_return fail(std::move(out.error()));
  }
  if (!out->status.success()) co_return fail(failure + "：" + std::string(trim_space(out->err)));
  co_return Status{};
}

// <data>/fusion/.velto-dl/<sha256> when it holds the package already.
Result<bool> cached_package_ok(const fs::path& target, const FusionComponent& c) {
  // False means "fetch it": the file is absent, cannot be opened or has the wrong size or digest.
  // An error is returned only when hashing itself fails, and that ends the attempt.
  auto fd = open_regular(target, O_RDONLY);
  if (!fd) return false;
  struct stat st{};
  // The size goes first because it costs nothing, while the digest has to read the whole package.
  if (::fstat(fd->get(), &st) != 0 || std::uint64_t(st.st_size) != c.size) return false;
  Sha256 sha;
  if (auto added = sha.add_file_range(fd->get(), 0, c.size); !added) return fail(std::move(added.error()));
  auto digest = sha.finish();
  if (!digest) return fail(std::move(digest.error()));
  return *digest == c.sha256;
}

// One attempt on this machine: the verified package at `target`, or why not.
Task<Status> download_on_mac(const std::string& url, const FusionComponent& c, const fs::path& folder,
                             const FusionProgress& progress) {
  if (auto made = co_await ensure_dir_async(folder); !made)
    co_return fail(std::move(made.error()).wrap("建不了 " + folder.string()));
  const fs::path target = folder / c.sha256;
  // Hashing the package would hold up the other tasks, so it runs on a blocking thread. Capturing
  // by reference works because this coroutine stays suspended until the lambda is done.
  auto cached = co_await on_blocking([&] { return cached_package_ok(target, c); });
  if (!cached) co_return fail(std::move(cached.error()));
  if (*cached) co_return Status{};
  auto dir = co_await on_blocking([&] { return UniqueFd::open(folder, O_RDONLY | O_DIRECTORY); });
  if (!dir) co_return fail(std::move(dir.error()));
  // Only borrowed: `dir` must stay open until download_checked has finished, which the co_await at
  // the end ensures.
  const int dir_fd = dir->get();
  // The process id keeps two running clients from writing into the same partial file.
  const std::string part_name = c.sha256 + "." + std::to_string(::getpid()) + ".part";
  auto make_part = [dir_fd, part_name]() -> Result<std::pair<UniqueFd, std::string>> {
    // O_TRUNC empties a partial file left under the same name, so old bytes never end up behind
    // new ones; O_NOFOLLOW makes a link in that place an error.
    const int fd = ::openat(dir_fd, part_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::io_errno(errno));
    return std::pair(UniqueFd(fd), part_name);
  };
  auto report = [progress](std::uint64_t done, std::uint64_t total) {
    // mb_text rounds down to whole MiB: 5,500,000 bytes show as 5.
    progress("正在下载融合模式组件：" + mb_text(done) + " / " + mb_text(total) + " MB");
  };
  co_return co_await download_checked(CheckedFile{url, c.sha256, c.size, true}, dir_fd, std::move(make_part),
                                      std::move(report));
}

// The shared folder's download folder, opened without following a link: the VM
// can put anything in its place.
Result<UniqueFd> open_share_download_dir(const std::string& share_dir) {
  // O_NOFOLLOW covers only the last part of a path. Hence two steps: the share is opened first,
  // then the download folder by its bare name relative to that descriptor.
  auto share = UniqueFd::open(share_dir, O_RDONLY | O_DIRECTORY);
  if (!share) return fail(std::move(share.error()));
  const int fd = ::openat(share->get(), kDownloadDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::io_errno(errno));
  return UniqueFd(fd);
}

void remove_vm_download(const std::string& share_dir, const std::string& name) {
  // Works relative to the opened folder, so the path is not looked up again. Without flags
  // unlinkat removes a file or the link itself but no directory; the result is ignored, as this is
  // only tidying.
  if (auto dir = open_share_download_dir(share_dir)) ::unlinkat(dir->get(), name.c_str(), 0);
}

// Copies `length` bytes of the open file `from` to `copy`, hashing exactly the
// bytes copied; their digest.
Result<std::string> copy_and_hash(int from, std::uint64_t length, const fs::path& copy) {
  auto out = create_fresh(copy, O_WRONLY);
  if (!out) return fail(std::move(out.error()));
  Sha256 sha;
  std::string buf(1 << 20, '\0');
  // Bounded by `length`, not by the end of the file, so a file that grows meanwhile adds nothing.
  // For 2.5 MiB and full reads the pieces are 1, 1 and 0.5 MiB; a short read just advances `at` by
  // less.
  for (std::uint64_t at = 0; at < length;) {
    auto got = read_at(from, buf.data(), std::min<std::uint64_t>(buf.size(), length - at), at);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;  // shorter than its size said: the digest tells
    const std::string_view piece(buf.data(), *got);
    if (auto added = sha.add(piece); !added) return fail(std::move(added.error()));
    if (auto w = write_all(out->get(), piece); !w) return fail(std::move(w.error()));
    at += *got;
  }
  // Closed before the digest is handed out, because some write errors show up only at close and
  // the copy must then count as failed.
  if (auto closed = out->close(); !closed) return fail(std::move(closed.error()));
  return sha.finish();
}

// Follows curl's progress bar in the VM's output: its percentage at most every 5 s.
class VmProgressLines {
 public:
  // The clock starts at construction, so the first percentage comes 5 s into the download at the
  // earliest.
  explicit VmProgressLines(const FusionProgress& progress) : progress_(progress), last_(project_now()) {}
  void feed(std::string_view bytes) {
    cutter_.feed(bytes, [this](std::string_view line) {
      const Instant now = project_now();
      // Lines inside the interval are dropped, not kept for later: the next one after it carries a
      // newer percentage anyway.
      if (now - last_ < kProgressEvery) return;
      const auto words = split_words(line);
      // Other output of the command, such as curl's error messages, does not end in a percentage.
      // It is passed over without restarting the interval, since last_ moves only with a report.
      if (words.empty() || !words.back().ends_with('%')) return;
      progress_("正在用虚拟机的网络下载：" + std::string(words.back()));
      last_ = now;
    });
  }

 private:
  // A reference, so the callback must outlive this object; in download_in_vm it belongs to the
  // caller that awaits the download.
  const FusionProgress& progress_;
  Instant last_;
  LineCutter cutter_;
};

// Fetches the package with the VM's network into its shared folder and takes it
// from there once it checked out.
Task<Result<fs::path>> download_in_vm(const FusionComponent& c, const std::string& share_dir, VmSsh& session,
                                      const FusionProgress& progress) {
  progress("这台电脑下载不了，改用虚拟机的网络下载（约 " + mb_text(c.size) + " MB）…");
  const std::string name = c.sha256 + ".vm";
  const std::string command = vm_download_command(c);
  VmProgressLines lines(progress);
  auto ran = co_await run_vm_command(session, command, std::nullopt, kVmDownloadLimit,
                                     [&lines](std::string_view piece) { lines.feed(piece); });
  if (!ran) co_return fail(std::move(ran.error()));
  // The script's last command is the mv of the finished file, so a non-zero code also covers the
  // case that both addresses failed.
  if (ran->code != 0) {
    co_await on_blocking([&] { remove_vm_download(share_dir, name); });
    co_return fail("下载融合模式组件失败：" + tail_lines(ran->output, 2));
  }
  const fs::path folder = fusion_dir() / kDownloadDir;
  if (auto made = co_await ensure_dir_async(folder); !made) co_return fail(std::move(made.error()));
  auto checked = co_await on_blocking([&] {
    // The check leaves its own copy in the client's folder, so the VM's file can go right
    // afterwards, whatever the outcome. The order matters: removed first, there would be nothing
    // to check.
    auto st = check_vm_download_digest(share_dir, c, folder / c.sha256);
    remove_vm_download(share_dir, name);
    return st;
  });
  if (!checked) co_return fail(std::move(checked.error()));
  co_return folder / c.sha256;
}

}  // namespace

FusionComponent fusion_component() {
  FusionComponent c;
  c.version = kVersion;
  c.url = build_setting("VELTO_TEST_FUSION_VIEWER_URL", VELTO_FUSION_VIEWER_URL);
  c.sha256 = build_setting("VELTO_TEST_FUSION_VIEWER_SHA256", VELTO_FUSION_VIEWER_SHA256);
  const std::string size = build_setting("VELTO_TEST_FUSION_VIEWER_SIZE", VELTO_FUSION_VIEWER_SIZE);
  // Text that does not start with a number gives 0, which ensure_viewer refuses just like a
  // malformed digest.
  c.size = std::strtoull(size.c_str(), nullptr, 10);
  return c;
}

bool mac_viewer_wanted() {
#ifdef __APPLE__
  return true;
#else
  // Elsewhere only the exact value "1" switches the Mac path on.
  return build_setting("VELTO_TEST_MAC_VIEWER", "") == "1";
#endif
}

fs::path fusion_dir() { return data_dir() / "fusion"; }

// The mirror comes first, the given address second, and fusion_download tries them in that order.
// The mirror's base gets the last path segment appended as it is: "a/b/x.pkg" adds "x.pkg", so the
// base has to bring its own closing slash. Without any slash in the address nothing is added.
std::array<std::string, 2> fusion_base_url(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
  return {build_setting("VELTO_TEST_FUSION_MIRROR_BASE", VELTO_FUSION_MIRROR_BASE) + std::string(last),
          std::string(url)};
}

// Tests only that something has this name, without following a link; any error counts as absent.
// Whether the application is complete is for the marker to say.
std::optional<fs::path> find_viewer_app(const fs::path& dir) {
  const fs::path app = dir / "Xpra.app";
  std::error_code ec;
  if (fs::symlink_status(app, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  return app;
}

// Goes level by level, so the match nearest the root wins. Folders that cannot be read are
// skipped, and an empty result means no match within the depth.
std::optional<fs::path> find_app_in_tree(const fs::path& root) {
  std::vector<fs::path> level{root};
  for (int round = 0; round < kAppSearchDepth && !level.empty(); ++round) {
    std::vector<fs::path> next;
    for (const auto& folder : level) {
      std::error_code ec;
      fs::directory_iterator it(folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "Xpra.app") return it->path();
        std::error_code type_ec;
        // The link's own type is asked for, so linked folders are not entered and a link back up
        // the tree cannot lead the search in circles.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) next.push_back(it->path());
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Needs a freshly unpacked application: on one already patched, the first entry finds its old text
// 0 times instead of once and fails. A failure midway leaves the earlier files changed, which is
// why ensure_viewer writes its marker only after success.
Status patch_viewer(const fs::path& app) {
  const fs::path lib = app / "Contents" / "Resources" / "lib";
  std::error_code ec;
  fs::directory_iterator it(lib, ec), end;
  if (ec) return fail(Error::io(ec));
  std::optional<fs::path> base;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dir_ec;
    // Takes the first folder such as python3.12 that really holds an xpra folder; the name alone
    // is not enough.
    if (name.size() >= 7 && name.starts_with("python3") && fs::is_directory(it->path() / "xpra", dir_ec)) {
      base = it->path() / "xpra";
      break;
    }
  }
  if (!base) return fail("找不到 xpra 的程序文件");
  for (const Patch& p : kPatches) {
    const fs::path file = *base / p.file;
    auto text = read_file(file, kOwnFileMaxBytes, Links::Follow);
    if (!text) return fail(std::move(text.error()).wrap(std::string("读不了 ") + p.file));
    const std::string_view old_text = p.old_text;
    int found = 0;
    std::string patched;
    std::size_t at = 0;
    // The search goes on behind each hit in the original text, never in the replacement, because
    // some new texts contain their old one. With an old text of 5 characters at 10 and 30, the
    // kept pieces are 0–10, 15–30 and 35 to the end.
    for (std::size_t hit; (hit = text->find(old_text, at)) != std::string::npos; at = hit + old_text.size()) {
      ++found;
      patched.append(*text, at, hit - at).append(p.new_text);
    }
    patched.append(*text, at);
    // Compared before writing, so a file with too few or too many hits stays as it was. A
    // different count means the package's source is not the one these patches were written for.
    if (found != p.count)
      return fail("融合模式组件版本不对：" + std::string(p.file) + " 里要改的地方找到 " + std::to_string(found) +
                  " 处，应该是 " + std::to_string(p.count) + " 处");
    if (auto written = write_file_atomic(file, patched); !written) return fail(std::move(written.error()));
    // The interpreter would otherwise keep running the stale compiled copies.
    const std::string stem = file.stem().string() + ".";
    std::error_code cache_ec;
    for (fs::directory_iterator c(file.parent_path() / "__pycache__", cache_ec), e; !cache_ec && c != e;
         c.increment(cache_ec)) {
      // The dot in the stem limits this to the module's own copies: for gui.py, "gui." matches
      // gui.cpython-312.pyc but not guide.cpython-312.pyc. Without a __pycache__ folder the loop
      // does not run.
      if (c->path().filename().string().starts_with(stem)) remove_all_quietly(c->path());
    }
  }
  return {};
}

Task<Status> sign_wrapper_app(fs::path app) {
  // "-s -" makes an ad-hoc signature, which needs no certificate. --force replaces the signature
  // already there, which no longer fits once files inside have changed; --deep includes nested
  // code.
  co_return co_await run_tool("codesign", {"--force", "--deep", "-s", "-", app.string()}, "签名失败", false);
}

// `c` and `progress` are references and must live until the task ends. `session` may be null and
// `share_dir` empty; either one rules out the way through the VM.
Task<Result<fs::path>> fusion_download(const FusionComponent& c, std::string share_dir, VmSsh* session,
                                       const FusionProgress& progress) {
  progress("第一次用要下载融合模式组件（约 " + mb_text(c.size) + " MB）…");
  const fs::path folder = fusion_dir() / kDownloadDir;
  for (const auto& url : fusion_base_url(c.url)) {
    auto got = co_await download_on_mac(url, c, folder, progress);
    // A failed address is only logged, as the next may still work; the caller sees just the last
    // route's error.
    if (got) co_return folder / c.sha256;
    app_log("WARN", "fusion", "这台电脑从 " + url + " 下载融合模式组件没成功：" + got.error().full_text());
  }
  if (share_dir.empty() || !session) co_return fail("融合模式组件下载失败，这台虚拟机也没有共享文件夹可以中转");
  co_return co_await download_in_vm(c, share_dir, *session, progress);
}

std::string vm_download_command(const FusionComponent& c) {
  const auto urls = fusion_base_url(c.url);
  // Opens a double quote that every use closes itself: adding .part and a quote gives
  // "$d/<sha256>.vm.part", a quote alone gives the finished name.
  const std::string file = std::string("\"$d/") + c.sha256 + ".vm";
  // A failing curl before && does not trigger set -e, so the loop moves on to the second address.
  // If both fail, the partial file is gone and the final mv fails, which gives the non-zero exit
  // code. Because of that mv, the .vm name appears only after curl has succeeded; -f makes an HTTP
  // error count as a failure instead of saving its page.
  return std::string("set -e; d=\"$HOME/Shared/") + kDownloadDir + "\"; mkdir -p \"$d\"; rm -f " + file +
         ".part\"; for u in " + shell_quote(urls[0]) + " " + shell_quote(urls[1]) +
         "; do curl -fL --retry 3 --connect-timeout 20 --progress-bar -o " + file + ".part\" \"$u\" && break; rm -f " +
         file + ".part\"; done; mv -f " + file + ".part\" " + file + "\"";
}

Status check_vm_download_digest(const std::string& share_dir, const FusionComponent& c, const fs::path& target) {
  auto dir = open_share_download_dir(share_dir);
  if (!dir) return fail(std::move(dir.error()));
  const std::string name = c.sha256 + ".vm";
  // Without O_NONBLOCK, opening a named pipe put there would wait for a writer; this way the open
  // returns and the file type check refuses it.
  const int raw = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail(Error::io_errno(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io_errno(errno));
  const Error mismatch("虚拟机下载的融合模式组件校验不符");
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != c.size) return fail(mismatch);
  // The copy is made from the descriptor just checked and hashed as it is made, so
  // neither a file swapped in under the name nor one rewritten meanwhile is kept.
  const fs::path copy = target.string() + "." + std::to_string(::getpid()) + ".copy";
  auto digest = copy_and_hash(fd.get(), c.size, copy);
  std::error_code ec;
  // A failed copy and a wrong digest both remove the copy, but the caller gets the real error for
  // the first and the mismatch for the second.
  if (!digest || *digest != c.sha256) {
    fs::remove(copy, ec);
    return digest ? fail(mismatch) : fail(std::move(digest.error()));
  }
  // The copy lies beside the target, so this is a rename within one folder: the target name never
  // shows a half-written package.
  fs::rename(copy, target, ec);
  if (ec) {
    // Kept before the clean-up, because the next remove overwrites `ec`.
    const Error why = Error::io(ec);
    fs::remove(copy, ec);
    return fail(why);
  }
  return {};
}

Task<Result<fs::path>> ensure_viewer(FusionProgress progress, VmSsh* session, std::string share_dir) {
  const FusionComponent c = fusion_component();
  const fs::path fusion = fusion_dir();
  const fs::path viewer = fusion / ("xpra-" + c.version);
  const fs::path marker = viewer / ".velto-ok";
  const std::string expected = marker_text(c);
  // Comes even before the marker check, so a build without a usable digest and size does not take
  // an installed viewer either.
  if (!is_lower_hex64(c.sha256) || c.size == 0) co_return fail("这个版本没有带融合模式组件的校验值，没法下载");

  // Marker and application must both be there; an unreadable marker simply leads to a new
  // installation.
  if (auto text = read_file(marker); text && trim_space(*text) == expected) {
    if (auto app = find_viewer_app(viewer)) co_return *app;
  }

  auto package = co_await fusion_download(c, std::move(share_dir), session, progress);
  if (!package) co_return fail(std::move(package.error()));

  progress("正在解压融合模式组件…");
  // Only after the package is at hand, so a failed download leaves the installed files alone. The
  // marker lies in this folder and goes with it: if a later step fails, the next run starts over
  // but finds the package already downloaded.
  remove_all_quietly(viewer);
  const fs::path unpack = fusion / "xpra-unpack";
  remove_all_quietly(unpack);
  if (auto made = ensure_dir_or_io(unpack); !made) co_return fail(std::move(made.error()));
  // pkgutil creates its target folder itself and refuses one that exists, hence a name inside the
  // emptied folder.
  const fs::path expanded = unpack / "x";
  if (auto ok =
          co_await run_tool("pkgutil", {"--expand-full", package->string(), expanded.string()}, "解开安装包失败", true);
      !ok)
    co_return fail(std::move(ok.error()));
  const auto found = find_app_in_tree(expanded);
  if (!found) co_return fail("安装包里找不到 Xpra.app");
  if (auto made = ensure_dir_or_io(viewer); !made) co_return fail(std::move(made.error()));
  std::error_code ec;
  fs::rename(*found, viewer / "Xpra.app", ec);
  if (ec) co_return fail(Error::io(ec).wrap("放不进数据目录"));
  remove_all_quietly(unpack);

  progress("正在设置融合模式组件…");
  // Patching has to come before signing, as a file changed afterwards would no longer match the
  // signature.
  if (auto ok = patch_viewer(viewer / "Xpra.app"); !ok) co_return fail(std::move(ok.error()));
  if (auto ok = co_await sign_wrapper_app(viewer / "Xpra.app"); !ok) co_return fail(std::move(ok.error()));
  const auto app = find_viewer_app(viewer);
  if (!app) co_return fail("融合模式组件解压后找不到主程序");
  // The last step that can fail. From here on the next call returns early, so nothing the viewer
  // needs may be done after it.
  if (auto written = write_file_atomic(marker, expected); !written) co_return fail(std::move(written.error()));

  // Kept until now so that a failure while unpacking, patching or signing does not cost another
  // download.
  remove_all_quietly(*package);
  std::error_code list_ec;
  for (fs::directory_iterator it(fusion, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
    const std::string name = it->path().filename().string();
    // Clears the folders of other versions, such as xpra-6.4, and a leftover xpra-unpack, but
    // spares the one just installed. Done last, so another version's folder stays until its
    // replacement is complete.
    if (name.size() > 4 && name.starts_with("xpra-") && it->path() != viewer) remove_all_quietly(it->path());
  }
  remove_all_quietly(fusion / "apps");
  app_log("INFO", "fusion", "融合模式组件已就绪：xpra " + c.version);
  co_return *app;
}

}  // namespace velto
