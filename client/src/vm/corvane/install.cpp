/*
 * Finds a working manager tool, or installs the hypervisor from a disk image and then looks for
 * the tool again. ensure_hypervisor picks the source: the image shipped with the client if its
 * digest matches, otherwise the release in the service's manifest, which install_downloaded
 * verifies and fetches. Both paths meet in install_and_find, which hands the image to
 * install_hypervisor_package for hashing, mounting, the signer check, the install and the unmount.
 * Failures travel up as Result values and stop the later steps, except the unmount and folder
 * removal, which also follow a failed install. The operation guard is taken in
 * install_corvane_command, not in the functions below it.
 */
#include "vm/corvane/install.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "platform/ui_assets.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kOwnPackageMessage = "正在安装运行环境（请在弹出的窗口中输入这台 Mac 的登录密码）…";
constexpr std::string_view kDownloadedPackageMessage = "正在安装 Corvane（请在弹出的窗口中输入这台 Mac 的登录密码）…";
// Spliced between double quotes into the AppleScript in install_from_mount, so a double quote or
// backslash in this text would need escaping there.
constexpr std::string_view kAdminPrompt = "VELTO 需要安装 Corvane 来运行虚拟机。";

// A Result<ToolRun> with a value only means that the process ran. A non-zero exit is still a
// value, so callers test the Result first and then status.
struct ToolRun {
  ExitStatus status;
  std::string out, err;  // decoded, invalid UTF-8 replaced
};

Task<Result<ToolRun>> run_tool(std::string program, std::vector<Arg> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  auto run = co_await run_process(std::move(spec));
  if (!run) co_return fail(std::move(run.error()));
  co_return ToolRun{run->status, utf8_lossy(run->out), utf8_lossy(run->err)};
}

// A fresh folder only this process knows the name of, so nothing else can have put
// a package there before the image is attached.
Result<std::filesystem::path> make_mount_point() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::io(ec));
  // mkdtemp creates the folder, open to its owner only, and writes the chosen name over the six X
  // characters in place. That is why it needs a writable string, and why pattern is the real path
  // afterwards.
  std::string pattern = (base / "velto-dmg-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return fail(Error::io_errno(errno).wrap(page_text("be.corv.mount_dir", "无法创建安装包的挂载目录")));
  return std::filesystem::path(pattern);
}

// The steps between attach and detach: the package inside, its signer, the
// administrator's install.
Task<Status> install_from_mount(const std::filesystem::path& mount, const std::string& signer) {
  auto pkg = mount / "Corvane.pkg";
  std::error_code ec;
  // With an error code, exists returns false on an error instead of throwing, so a package that
  // can't be looked up is reported like a missing one.
  if (!std::filesystem::exists(pkg, ec))
    co_return fail(page_text("be.corv.no_pkg", "Corvane 安装包里没有找到 Corvane.pkg"));
  auto check = co_await run_tool("pkgutil", {"--check-signature", pkg.string()});
  if (!check) co_return fail(std::move(check.error()));
  // The signer is matched as a substring of pkgutil's output. An empty signer has to be refused
  // explicitly, because find("") returns 0 and would accept a package signed by anybody.
  if (!check->status.success() || signer.empty() || check->out.find(signer) == std::string::npos)
    co_return fail(page_text("be.corv.bad_signer", "Corvane 安装包的开发者签名不对，已拒绝安装"));
  // Each "-e" adds one line of script. The package path travels as an argument and goes through
  // "quoted form of", so spaces or quotes in it reach the administrator's shell as one word
  // instead of being read as script or shell syntax.
  auto admin = co_await run_tool(
      "osascript", {"-e", "on run argv", "-e",
                    "do shell script \"/usr/sbin/installer -pkg \" & quoted form of (item 1 of argv) & \" -target /\" "
                    "with prompt \"" +
                        std::string(kAdminPrompt) + "\" with administrator privileges",
                    "-e", "end run", pkg.string()});
  if (!admin) co_return fail(std::move(admin.error()));
  if (admin->status.success()) co_return Status{};
  // osascript reports a dismissed authorization as error -128 on its error output. It gets its own
  // message, so that a user's choice isn't shown as a failed install.
  if (admin->err.find("-128") != std::string::npos)
    co_return fail(page_text("be.corv.admin_cancelled", "你取消了管理员授权，Corvane 未安装"));
  co_return fail(page_text("be.corv.failed", "Corvane 安装失败：{err}", {{"err", trim_space(admin->err)}}));
}

// Installs a package and looks for the tool again.
Task<Result<std::string>> install_and_find(std::filesystem::path image, std::string sha256, std::string signer) {
  if (auto st = co_await install_hypervisor_package(std::move(image), std::move(sha256), std::move(signer)); !st)
    co_return fail(std::move(st.error()));
  // A successful installer exit is not enough: the caller needs the tool's path, so the install
  // counts only once the tool is found.
  if (auto tool = find_manager_tool()) co_return *tool;
  co_return fail(page_text("be.corv.not_found_after", "Corvane 安装后仍未检测到，可能需要重启电脑后重试"));
}

// The client's own package, when it is there with the built-in digest.
Task<std::optional<std::filesystem::path>> usable_own_package(const InstallerSettings& settings) {
  if (!settings.resource_dir) co_return std::nullopt;
  auto path = own_package_path(*settings.resource_dir, settings.shipped_version);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) co_return std::nullopt;
  // A missing, unreadable or different package yields nothing instead of an error, which sends
  // ensure_hypervisor to the download. The same mismatch in install_hypervisor_package is final.
  auto digest = co_await sha256_file(path);
  if (!digest || !sha256_equal(*digest, settings.package_sha256)) co_return std::nullopt;
  co_return path;
}

Task<Result<std::string>> install_downloaded(App& app, ApiSession& session, const std::string& signer) {
  emit_progress(app, "velto", 0.0, "正在获取 Corvane 安装包…");
  auto manifest = co_await fetch_manifest(session);
  if (!manifest) co_return fail(std::move(manifest.error()));
  if (!manifest->corvane)
    co_return fail(page_text("be.corv.no_download", "服务端未提供 Corvane 安装包，请先手动安装 Corvane 后重试"));
  const Asset& asset = *manifest->corvane;
  // Checked before the asset's version becomes part of a file name and before its address is used,
  // so a rejected release causes no download.
  if (auto signed_ok = verify_release_signature("corvane", asset); !signed_ok)
    co_return fail(std::move(signed_ok.error()));
  auto file = data_dir() / "cache" / ("Corvane-" + asset.version + ".dmg");
  auto digest = co_await download_file(
      asset.url, file, asset.sha256, asset.size,
      [&app](std::uint64_t done, std::uint64_t total) { emit_install_progress(app, done, total); },
      [] { return false; });
  if (!digest) co_return fail(std::move(digest.error()));
  emit_progress(app, "velto", std::nullopt, kDownloadedPackageMessage);
  auto tool = co_await install_and_find(file, asset.sha256, signer);
  // A failed install keeps the package for the next attempt.
  if (tool) {
    // The error code is ignored: a leftover file in the cache must not turn a finished install
    // into a failure.
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  co_return tool;
}

}  // namespace

InstallerSettings installer_settings() {
  return InstallerSettings{.resource_dir = platform::resource_dir(),
                           .shipped_version = VELTO_CORVANE_VERSION,
                           .package_sha256 = VELTO_CORVANE_PKG_SHA256,
                           .signer = VELTO_CORVANE_SIGNER};
}

std::string corvane_download_page() { return VELTO_CORVANE_DOWNLOAD_PAGE; }

std::filesystem::path own_package_path(const std::filesystem::path& resource_dir, std::string_view version) {
  return resource_dir / "corv" / ("Corvane-" + std::string(version) + "-macOSArm64.dmg");
}

Task<Result<std::string>> ensure_hypervisor(App& app, ApiSessionPtr session, bool allow_install,
                                            InstallerSettings settings) {
  if (auto tool = find_manager_tool()) {
    auto version = co_await manager_tool_version(*tool);
    // A tool that answers ends the search here. So does a broken one when installing is not
    // allowed, and then its path is returned without an error. Past this line version holds an
    // error, which the log line below relies on.
    if (version || !allow_install) co_return *tool;
    app_log("INFO", "task", "Corvane 不能用，重新安装：" + version.error().full_text());
  } else if (!allow_install) {
    co_return fail(code_error("NEED_CORVANE", page_text("be.corv.needed", "需要先安装 Corvane")));
  }
  // The shipped package is tried first and needs no session. Once it is chosen its outcome is
  // final: a failed or cancelled install returns its error and does not go on to the download.
  if (auto own = co_await usable_own_package(settings)) {
    app_log("INFO", "task", "使用客户端自带的 Corvane 安装程序");
    emit_progress(app, "velto", std::nullopt, kOwnPackageMessage);
    co_return co_await install_and_find(*own, settings.package_sha256, settings.signer);
  }
  co_return co_await install_downloaded(app, *session, settings.signer);
}

Task<Result<std::string>> ensure_hypervisor(App& app, ApiSessionPtr session, bool allow_install) {
  co_return co_await ensure_hypervisor(app, std::move(session), allow_install, installer_settings());
}

Task<Status> install_hypervisor_package(std::filesystem::path image, std::string expected_sha256, std::string signer) {
  // Checked again here, not only when it was downloaded: the file sat in a folder the
  // user can write to, and what gets attached is what runs as administrator.
  auto digest = co_await sha256_file(image);
  if (!digest) co_return fail(std::move(digest.error()));
  if (!sha256_equal(*digest, expected_sha256))
    co_return fail(page_text("be.corv.bad_digest", "Corvane 安装包校验失败（SHA-256 不一致），已拒绝安装"));
  auto mount = make_mount_point();
  if (!mount) co_return fail(std::move(mount.error()));
  // Naming the mount point means hdiutil's output need not be parsed to find the volume. The other
  // options attach it read-only and keep it from showing or opening in Finder.
  auto attach = co_await run_tool(
      "hdiutil", {"attach", "-nobrowse", "-noautoopen", "-readonly", "-mountpoint", mount->string(), image.string()});
  std::error_code ec;
  if (!attach || !attach->status.success()) {
    std::filesystem::remove(*mount, ec);
    if (!attach) co_return fail(std::move(attach.error()));
    co_return fail(page_text("be.corv.dmg", "打不开 Corvane 安装包（dmg）：{err}", {{"err", trim_space(attach->err)}}));
  }
  // The outcome is kept rather than returned at once, so the image is detached after a refused
  // signer or a cancelled prompt too.
  auto outcome = co_await install_from_mount(*mount, signer);
  co_await run_tool("hdiutil", {"detach", "-force", mount->string()});
  // Must follow the detach, because the folder is in use as a mount point until then. remove
  // deletes only an empty folder, so if the detach failed it does not go into the volume's
  // contents.
  std::filesystem::remove(*mount, ec);
  co_return outcome;
}

void emit_install_progress(App& app, std::uint64_t done, std::uint64_t total) {
  // The division is done in double, since integer division would stay at 0 until the end: 50 of
  // 200 bytes gives 25.0, shown as "25%". An unknown total of 0 counts as 0 percent.
  const double pct = total == 0 ? 0.0 : double(done) / double(total) * 100.0;
  const std::string shown = std::isfinite(pct) ? fixed_decimals(pct, 0) : "0";
  emit_event(app, "progress", progress_payload("velto", std::nullopt, pct, "下载 Corvane " + shown + "%"));
}

Task<Result<json>> install_corvane_command(App& app, const CommandArgs&) {
  // Held in the coroutine until it returns, so it covers the download and the wait at the password
  // prompt as well.
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  auto session = co_await api_session(app.state.session);
  // A missing session is folded into the same Result as a failed install, so both are logged and
  // returned in one place below.
  Result<std::string> tool =
      session ? co_await ensure_hypervisor(app, *session, true) : fail(std::move(session.error()));
  if (!tool) {
    app_log("ERROR", "create", tool.error().page_text());
    co_return fail(std::move(tool.error()));
  }
  co_return json(nullptr);
}

Task<Result<json>> open_corvane_download_command(App&, const CommandArgs&) {
  if (auto opened = open_path(corvane_download_page()); !opened) co_return fail(std::move(opened.error()));
  co_return json(nullptr);
}

}  // namespace velto
