/*
 * Opens one application of a running VM in a viewer window on this machine. The command runs a
 * single coroutine that checks the VM, connects over SSH, deploys the helper script, installs the
 * application if needed, prepares the viewer, starts the session in the VM and then the local
 * viewer, and polls the viewer's log. Each step uses what the one before it produced, and the
 * first hard error ends the launch. The SSH session belongs to the launch until it is moved into
 * the viewer session. The text parsers in the second half turn script output and stored settings
 * into values the launch can use.
 */
#include "desktop/fusion_launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "app/app_state.hpp"
#include "chat/vm_connect.hpp"
#include "desktop/fusion_exec.hpp"
#include "desktop/fusion_wrapper.hpp"
#include "hostlink/hostx/vm_ssh.hpp"
#include "platform/screen.hpp"
#include "platform/ui_assets.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/state.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::array<FusionApp, 2> kFusionApps{{
    {"terminal", 0, "终端", ""},
    {"claude", 1, "Claude Desktop", "claude-desktop"},
}};

// Leaves out I, O, l, o, 0 and 1, which are easy to confuse. All characters are letters or digits,
// so the password needs no quoting and cannot contain the newline that ends it on the script's
// input.
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t kPasswordLength = 32;
constexpr std::string_view kDeployedScript = "$HOME/.velto/fusion/velto-fusion";
constexpr Duration kDeployLimit = 20s;
constexpr Duration kCheckLimit = 20s;
constexpr Duration kInstallLimit = 2400s;
// How much of a failed install's output the log keeps: enough to see the package manager's reason.
constexpr std::size_t kInstallLogLines = 10;
constexpr Duration kEnsureLimit = 60s;
constexpr Duration kWindowWait = 40s;
constexpr Duration kWindowLook = 300ms;
constexpr std::uint64_t kScriptMaxBytes = 4u << 20;

// Its own type, so that process_wide yields one mutex for this purpose, shared by all launches.
struct ViewerLock {
  AsyncMutex mu;
};

void fusion_progress(App& app, const std::string& id, const std::string& text) {
  app_log("INFO", "fusion", text);
  json payload = json::object();
  payload["id"] = id;
  payload["msg"] = text;
  emit_event(app, "fusion-progress", payload);
}

Task<Result<std::string>> fusion_script() {
  auto dir = platform::resource_dir();
  if (!dir) co_return fail(page_text("be.chat.no_resources", "找不到客户端的资源目录"));
  co_return co_await read_file_async(*dir / "scripts" / "fusion" / "velto-fusion", kScriptMaxBytes);
}

// Puts this client's script into the VM; the path later commands call it by: the
// deployed copy, or the system's when the deployment failed.
Task<std::string> deploy_fusion_script(VmSsh& session) {
  auto script = co_await fusion_script();
  if (!script) {
    app_log("WARN", "fusion", "融合脚本没能写进虚拟机：" + script.error().full_text() + "，改用系统里的");
    co_return "velto-fusion";
  }
  // The first 16 hex digits of the script's hash identify its content; any change to the script
  // gives a new tag and so a new copy in the VM.
  const std::string tag = sha256_hex(*script).substr(0, 16);
  // When the copy is executable and its .sha file holds this tag, the input is still read to the
  // end with cat, so the sender's write does not fail. Otherwise the script goes to a .tmp file
  // that mv puts in place as a whole. The .sha file is written last: a run cut short before that
  // leaves no matching tag, and the next launch copies again.
  const std::string line = "f=" + std::string(kDeployedScript) +
                           "; if [ -x \"$f\" ] && [ \"$(cat \"$f.sha\" 2>/dev/null)\" = " + tag +
                           " ]; then cat >/dev/null; echo same; else mkdir -p \"${f%/*}\" && chmod 700 \"${f%/*}\" && "
                           "cat > \"$f.tmp\" && chmod 755 \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\" && echo " +
                           tag + " > \"$f.sha\" && echo installed; fi";
  auto r = co_await run_vm_command(session, line, std::move(*script), kDeployLimit);
  if (!r) {
    app_log("WARN", "fusion", "融合脚本没能写进虚拟机：" + r.error().full_text() + "，改用系统里的");
    co_return "velto-fusion";
  }
  if (r->code != 0) {
    app_log(
        "WARN", "fusion",
        "融合脚本没能写进虚拟机（" + std::to_string(r->code) + "）：" + tail_lines(r->output, 2) + "，改用系统里的");
    co_return "velto-fusion";
  }
  if (r->output.find("installed") != std::string::npos)
    app_log("INFO", "fusion", "融合脚本已更新到虚拟机（" + tag + "）");
  // The path is returned with $HOME unexpanded; the VM's shell expands it in each later command
  // line, so it must not be put in single quotes there.
  co_return std::string(kDeployedScript);
}

// Takes the first executable match in PATH order. Empty entries are skipped, so the current
// directory is not searched through them.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // No colon left means the last entry has just been tried; substr with npos had taken the whole
    // rest.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// "6.5.5" → 6; 0 when the text starts with no number.
int leading_number(std::string_view text) {
  int major = 0;
  // On text without a leading number from_chars leaves major untouched, which gives the 0.
  std::from_chars(text.data(), text.data() + text.size(), major);
  return major;
}

// "xpra v3.1.3" → 3; 0 when the text names no version.
int viewer_major_version(std::string_view version_output) {
  const auto v = version_output.find(" v");
  return v == std::string_view::npos ? 0 : leading_number(version_output.substr(v + 2));
}

Error ensure_failed(std::string_view title, const std::string& output) {
  return Error(page_text("be.fx.ensure_failed", "虚拟机里没能打开{title}：{lines}",
                         {{"title", title}, {"lines", tail_lines(output, 3)}}));
}

// Runs the steps after the app's key is known; errors end the launch.
Task<Result<std::string>> fusion_launch_impl(App& app, std::string id, std::string which) {
  const FusionApp* fa = find_fusion_app(which);
  if (!fa) co_return fail(page_text("be.fx.unknown_app", "不认识的软件：{which}", {{"which", which}}));
  const std::string title(fa->title);

  auto vm = co_await vm_login_password(id);
  if (!vm) co_return fail(std::move(vm.error()));
  // Checked before the port and password, so that a stopped VM gets its own message and not the
  // one about a failed connection.
  if (!co_await hostx_vm_running(vm->machine))
    co_return fail(page_text("be.fx.not_running", "虚拟机没在运行，请先启动虚拟机"));
  if (vm->ssh_port == 0 || vm->password.empty())
    co_return fail(page_text("be.fx.no_ssh", "还连不上这台虚拟机，可能还没开好机或系统版本太旧，请稍后再试"));

  fusion_progress(app, id, "正在连接虚拟机，准备打开" + title + "…");
  auto session = co_await connect_vm(id, vm->ssh_port, vm->password);
  if (!session) co_return fail(std::move(session.error()));

  const std::string script = co_await deploy_fusion_script(**session);
  // A missing script or a failing check becomes the line nofusion=1. Both cases are then found in
  // the parsed map, which is why the exit code is not looked at.
  auto checked = co_await run_vm_command(
      **session, "command -v " + script + " >/dev/null 2>&1 && " + script + " check || echo nofusion=1", std::nullopt,
      kCheckLimit);
  if (!checked) co_return fail(std::move(checked.error()));
  const CheckMap check = parse_check_map(checked->output);
  const auto xpra = check.find("xpra");
  // An xpra entry with an empty value counts the same as a missing one.
  if (check.empty() || check.contains("nofusion") || xpra == check.end() || xpra->second.empty())
    co_return fail(page_text("be.fx.no_fusion", "这台虚拟机的系统还不支持融合模式，请先「更新系统」"));

  const auto installed = check.find(fa->key);
  // The script reports each application under its key, and an empty value means it is not
  // installed. An application without a package name ends the launch here.
  if (installed == check.end() || installed->second.empty()) {
    if (fa->package.empty())
      co_return fail(page_text("be.fx.not_installable", "{title} 没有安装，也不能自动安装", {{"title", title}}));
    fusion_progress(app, id, "第一次用要先在虚拟机里安装 " + title + "…");
    LineCutter cutter;
    // Starting ten seconds in the past lets the first line through at once.
    Instant last = project_now() - 10s;
    auto on_output = [&](std::string_view bytes) {
      cutter.feed(bytes, [&](std::string_view line) {
        const Instant now = project_now();
        // The cast drops fractions, so 2.9 seconds counts as 2 and the line is skipped; lines
        // shown are at least 3 seconds apart. Skipped lines are still in the output kept for the
        // log.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - last).count() <= 2) return;
        last = now;
        fusion_progress(app, id, "正在安装 " + title + "：" + take_chars(line, 80));
      });
    };
    // The callback refers to cutter, last, app, id and title by reference. That holds because the
    // command is awaited right here, while they all still live in this coroutine.
    auto r = co_await run_vm_command(**session,
                                     "sudo -n /usr/local/bin/apt install -y " + std::string(fa->package) + " 2>&1",
                                     std::nullopt, kInstallLimit, on_output);
    if (!r) co_return fail(std::move(r.error()));
    if (r->code != 0) {
      // The package manager's words are for the log: the page says what happened in its own language.
      app_log("WARN", "fusion",
              "在虚拟机里安装 " + std::string(fa->package) + " 失败（退出码 " + std::to_string(r->code) + "）：" +
                  tail_lines(r->output, kInstallLogLines));
      co_return fail(page_text("be.fx.install_failed", "没能在虚拟机里装好 {title}，原因写在日志里，请稍后再试",
                               {{"title", title}}));
    }
    app_log("INFO", "fusion", "已在虚拟机里装好 " + std::string(fa->package));
  }

  // The viewer's preparation: one at a time in the whole client.
  Result<FusionViewer> viewer = fail(Error(std::string()));
  {
    // Held for this block alone: another launch waits while a viewer is being prepared, but not
    // while this one opens its session.
    auto lock = co_await process_wide<ViewerLock>().mu.lock();
    auto progress = [&app, &id](const std::string& text) { fusion_progress(app, id, text); };
    viewer = co_await ensure_fusion_viewer(progress, session->get(), vm->share_dir);
  }
  if (!viewer) co_return fail(std::move(viewer.error()));

  fusion_progress(app, id, "正在打开" + title + "…");
  auto screen = co_await on_blocking([] { return platform::measure_main_screen(); });
  const std::uint32_t scale = fusion_scale(screen ? std::optional<double>(screen->scale) : std::nullopt);
  const State state = load_state();
  const VmEntry* entry = find_vm(state.vms, id);
  // A VM no longer in the state passes 0, which fusion_size turns into 1.
  const float size = fusion_size(entry ? entry->display.fusion_zoom : 0);
  const bool zoom = check_opts_has(check, "zoom");
  // The zoom is applied on one side only, or it would count twice. At 150 a script with the zoom
  // option gets 1.5 and the viewer 1; without it the script gets 1 and the viewer scales by 1.5.
  const float vm_size = zoom ? size : 1.0f;
  const float viewer_zoom = zoom ? 1.0f : size;
  std::string note;
  if (!check_opts_has(check, "frame")) {
    app_log("WARN", "fusion", "Mac 上要用系统的窗口边框，但虚拟机的系统还不支持（要先更新系统）");
    note = "（窗口边框要先「更新系统」才能换成系统的）";
  }

  // Made anew for each launch, and sent below as the command's input. In the command line it would
  // also end up in run_vm_command's timeout message, which quotes the command.
  const std::string password = make_session_password();
  auto ensured = co_await run_vm_command(**session,
                                         script + " ensure " + std::string(fa->key) + " " + std::to_string(scale) +
                                             " " + fusion_size_text(vm_size) + " system",
                                         password + "\n", kEnsureLimit);
  if (!ensured) co_return fail(std::move(ensured.error()));
  if (ensured->code == 12)
    co_return fail(page_text("be.fx.claude_open",
                             "Claude Desktop 已经在虚拟机桌面里开着了，请先在虚拟机里退出它（同一时间只能开一个）"));
  // A port printed by a run that ended with an error is ignored.
  const auto port = ensured->code == 0 ? parse_port_line(ensured->output) : std::nullopt;
  if (!port) co_return fail(ensure_failed(title, ensured->output));
  const bool windows_flag = has_windows_line(ensured->output);

  // Set only when the Mac's viewer package is used. In that case program is still empty, and the
  // wrapper made here must fill it before the viewer starts.
  if (!viewer->app.empty()) {
    auto icon = co_await fetch_app_icon(**session, script, std::string(fa->key));
    auto wrapper = co_await ensure_wrapper_app(std::string(fa->key), viewer->app, std::move(icon));
    if (!wrapper) co_return fail(std::move(wrapper.error()));
    viewer->program = wrapper->string();
  }

  // Moves the SSH session out, so nothing below may use it. From here the tunnel of the viewer
  // session keeps the connection alive.
  auto started =
      co_await start_viewer_session(ViewerSessionParams{std::move(*session), *port, *viewer, id, std::string(fa->key),
                                                        title, vm->name, password, scale, size, viewer_zoom});
  if (!started) co_return fail(std::move(started.error()));

  const Instant begun = project_now();
  for (;;) {
    // Running out of time is a success with a different text: the viewer goes on running and its
    // window may still come.
    if (project_now() - begun >= kWindowWait) co_return title + "还在打开，窗口出来要再等一会儿" + note;
    // Looked at before the log, so a viewer that has already ended is reported as failed even if
    // its log mentions a window.
    if (auto exit_text = started->exit->take()) {
      auto log = co_await read_file_async(started->log_file, kVmCommandOutputKept);
      const std::string lines = log ? tail_lines(utf8_lossy(*log), 3) : std::string();
      app_log("WARN", "fusion", "融合模式窗口没出来就退出了（" + *exit_text + "）：" + lines);
      co_return fail(page_text("be.fx.window_failed", "{title}的窗口没能打开：{lines}",
                               {{"title", title}, {"lines", lines.empty() ? *exit_text : lines}}));
    }
    auto log = co_await read_file_async(started->log_file, kVmCommandOutputKept);
    if (log && viewer_log_shows_window(utf8_lossy(*log), windows_flag)) co_return title + "已经打开" + note;
    co_await sleep_for(kWindowLook);
  }
}

}  // namespace

// The pointer refers to the constant table and stays valid for the whole run.
const FusionApp* find_fusion_app(std::string_view which) {
  for (const auto& a : kFusionApps)
    if (a.key == which) return &a;
  return nullptr;
}

CheckMap parse_check_map(std::string_view output) {
  CheckMap map;
  for (auto line : split_lines(output)) {
    // Splits at the first equals sign, so a value may hold more of them: "a=b=c" gives key "a" and
    // value "b=c". Lines without one are skipped.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    map.insert_or_assign(std::string(trim_space(line.substr(0, eq))), std::string(trim_space(line.substr(eq + 1))));
  }
  return map;
}

bool check_opts_has(const CheckMap& check, std::string_view word) {
  const auto it = check.find("opts");
  if (it == check.end()) return false;
  std::string_view rest = it->second;
  for (;;) {
    const auto comma = rest.find(',');
    // Whole items are compared, not substrings: with "zoom, frame" the word "frame" matches after
    // trimming, while "fram" does not.
    if (trim_space(rest.substr(0, comma)) == word) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// Decimal digits after at most one '+', as an unsigned value that fits in T.
template <class T>
std::optional<T> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Signs, spaces and empty text are refused here, which leaves overflow for from_chars to report:
  // "70000" does not fit in 16 bits and gives nothing.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint16_t> parse_port_line(std::string_view output) {
  const auto lines = split_lines(output);
  // Searched from the end, since the script may print other lines first. The last port line
  // settles it: if its value is unusable, no earlier line is tried.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto line = trim_space(*it);
    if (line.size() < 5) continue;
    if (!line.starts_with("port=")) continue;
    const auto port = parse_count<std::uint16_t>(line.substr(5));
    if (!port || *port < 1024) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

bool has_windows_line(std::string_view output) {
  return std::ranges::any_of(split_lines(output), [](std::string_view l) { return trim_space(l) == "windows=1"; });
}

std::string fusion_size_text(float size) {
  char buf[64];
  // Two decimals are always printed, so a point is present and stripping zeros cannot eat into the
  // whole part: 1.50 becomes "1.5", and 1.00 becomes "1." and then "1".
  std::snprintf(buf, sizeof buf, "%.2f", double(size));
  std::string s = buf;
  while (s.ends_with('0')) s.pop_back();
  while (s.ends_with('.')) s.pop_back();
  return s;
}

std::uint32_t fusion_scale(std::optional<double> factor) {
  // NaN and infinity are caught first, because converting NaN to an integer is undefined.
  if (!factor || !std::isfinite(*factor)) return 1;
  // For example 1.5 gives 2, 2.4 gives 2, 0.4 is raised to 1 and 4 is lowered to 3.
  return std::uint32_t(std::clamp(std::round(*factor), 1.0, 3.0));
}

float fusion_size(std::uint16_t fusion_zoom) {
  for (std::uint16_t step : {75, 100, 125, 150, 175, 200})
    if (fusion_zoom == step) return float(step) / 100.0f;
  return 1.0f;
}

bool viewer_log_shows_window(std::string_view log, bool windows_flag) {
  for (auto line : split_lines(log)) {
    const auto at = line.find("running, ");
    if (at == std::string_view::npos) continue;
    const auto after = line.substr(at + 9);
    if (after.size() < 7) continue;
    const std::string_view ending = after.size() > 7 ? " windows" : " window";
    if (!after.ends_with(ending)) continue;
    const auto count = parse_count<std::uint32_t>(trim_space(after.substr(0, after.size() - ending.size())));
    if (count && *count > 0) return true;
  }
  return windows_flag && log.find("Attached to") != std::string_view::npos;
}

std::string make_session_password() {
  std::array<unsigned char, kPasswordLength> bytes{};
  random_bytes(bytes);
  std::string out;
  // The remainder by the alphabet's 56 characters maps each random byte to one of them, so 32
  // bytes give 32 characters.
  for (unsigned char b : bytes) out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
  return out;
}

Task<Result<FusionViewer>> ensure_fusion_viewer(FusionProgress progress, VmSsh* session, std::string share_dir) {
  // The two branches fill different fields: this one sets app and leaves program empty for the
  // launch to fill, the other sets program and leaves app empty.
  if (mac_viewer_wanted()) {
    auto app = co_await ensure_viewer(std::move(progress), session, std::move(share_dir));
    if (!app) co_return fail(std::move(app.error()));
    co_return FusionViewer{std::string(), leading_number(fusion_component().version), app->string()};
  }
  auto program = find_on_path("xpra");
  if (!program) co_return fail(page_text("be.fx.no_xpra", "这台电脑没有装 xpra，打不开融合模式窗口"));
  ProcessSpec spec;
  spec.program = *program;
  spec.args = {"--version"};
  auto r = co_await run_process(std::move(spec));
  // A failed version query is not an error. The major version is then 0, which viewer_attach_args
  // treats like a current viewer. Both streams are searched for the version text.
  const int major = r ? viewer_major_version(r->out + r->err) : 0;
  co_return FusionViewer{*program, major, {}};
}

Task<Result<json>> fusion_launch_command(App& app, const CommandArgs& args) {
  auto r = co_await fusion_launch_impl(app, args.text("id"), args.text("which"));
  if (!r) {
    // Every failure of the launch passes through here, so the steps need not log the error they
    // return.
    app_log("WARN", "fusion", "融合模式打开失败：" + r.error().full_text());
    co_return fail(std::move(r.error()));
  }
  co_return json(*r);
}

}  // namespace velto
