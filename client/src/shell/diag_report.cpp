/*
 * Gathers a plain-text report on the client and its VMs and saves it as a time-stamped file. The
 * text is built in one pass from the saved state, the manager tool's answers for each VM, the
 * prechecks and the latest log entries. A failed tool call, VM log or precheck run costs only its
 * own part, which shows "-" or is left out. The export command fails when the folder or the file
 * cannot be written.
 */
#include "shell/diag_report.hpp"

#include <fcntl.h>

#include <algorithm>

#include "service/api/core.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/precheck.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Turns each pair of backslashes into one, in a single pass from the left: the second of a pair is
// skipped and never starts a new pair. Three in a row give two, and a lone one stays.
std::string undouble_backslashes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

// The VM log of the settings file that `showvminfo --machinereadable` names.
std::optional<fs::path> vm_log_path(std::string_view info) {
  for (auto line : split_lines(info)) {
    // The first such line decides. The 8 characters cut off are `CfgFile=`; a value of
    // "/vms/a/a.cfg" leads to /vms/a/Logs/Corv.log. A bare file name has no folder to look in and
    // gives nothing.
    if (!line.starts_with("CfgFile=")) continue;
    fs::path cfg = undouble_backslashes(unquote(line.substr(8)));
    if (!cfg.has_parent_path()) return std::nullopt;
    return cfg.parent_path() / "Logs" / "Corv.log";
  }
  return std::nullopt;
}

// The parameters are copies, since the coroutine outlives a caller's temporary while it waits.
// Every failure on the way ends as "-", so one VM cannot stop the report.
Task<std::string> vm_engine(std::string tool, std::string machine) {
  auto info = co_await run_manager_tool(tool, {"showvminfo", machine, "--machinereadable"});
  if (!info) co_return "-";
  auto log = vm_log_path(*info);
  if (!log) co_return "-";
  try {
    // Scanning the log is blocking file work, so it leaves the runtime thread. Capturing `log` by
    // reference holds because this coroutine keeps it alive until the scan is over.
    co_return co_await on_blocking([&] { return log_engine(*log); });
  } catch (...) {
    co_return "-";  // the log could not be read
  }
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// The lowest rank wins wherever it stands in the log: one with both the VT-x line (1) and "falling
// back to native" (0) reads as "native". "unknown" means the log was read without finding a
// marker, "-" that it could not be read.
std::string log_engine(const fs::path& log) {
  // Ranked markers: the best rank found names the engine.
  static constexpr std::pair<std::string_view, int> kMarkers[] = {{"ENGINE: native partition ready", 0},
                                                                  {"ENGINE: slow interpreter mode", 0},
                                                                  {"ENGINE: falling back to native", 0},
                                                                  {"ENGINE: hardware assist VT-x", 1},
                                                                  {"ENGINE: hardware assist AMD-V", 2}};
  // Indexed by rank, so the order must match kMarkers; 3 is the starting value of `best`.
  static constexpr std::string_view kEngines[] = {"native", "VT-x", "AMD-V", "unknown"};
  std::size_t longest = 0;
  for (const auto& [marker, rank] : kMarkers) longest = std::max(longest, marker.size());

  auto f = open_regular(log, O_RDONLY, 0, Links::Follow);
  if (!f) return "-";
  std::vector<char> block(1 << 20);
  std::string window;  // the tail of the previous read, so a marker across two reads is found
  int best = 3;
  // Rank 0 cannot be beaten, so the scan stops there without reading the rest.
  for (std::uint64_t offset = 0; best > 0;) {
    auto n = read_at(f->get(), block.data(), block.size(), offset);
    if (!n) return "-";
    if (*n == 0) break;
    offset += *n;
    window.append(block.data(), *n);
    for (const auto& [marker, rank] : kMarkers)
      if (rank < best && window.find(marker) != std::string::npos) best = rank;
    // Keeps longest - 1 bytes, the most of a marker that can lie before a cut. The longest marker
    // has 30 characters, so 29 bytes stay; the min() keeps a shorter window whole instead of
    // letting the subtraction wrap.
    window.erase(0, window.size() - std::min(window.size(), longest - 1));
  }
  return std::string(kEngines[best]);
}

Task<std::string> diagnostics_report_text() {
  const State st = load_state();
  std::string r;
  auto line = [&r](std::string_view text) {
    r += text;
    r += '\n';
  };
  line("VELTO 诊断信息  " + local_time_text("%Y-%m-%d %H:%M:%S"));
  line("程序版本 " + std::string(kClientVersion) + "  系统版本 " + or_dash(st.image_version));
  line("账号 " + st.email + "  服务器 " + st.server_url);
  line("安装 ID " + install_id_value());
  if (auto tool = find_manager_tool(); !tool) {
    line("未检测到 Corvane");
  } else {
    auto version = co_await manager_tool_version(*tool);
    line("Corvane " + (version ? *version : std::string()));
    auto running = co_await list_machines(*tool);
    for (const auto& vm : st.vms) {
      // When the list of running machines cannot be had, each VM shows as not running, and its
      // guest properties are not asked for.
      const bool on = running && std::ranges::find(*running, vm.machine) != running->end();
      line("虚拟机 " + vm.name + "（" + vm.machine + "）" + (on ? "运行中" : "未运行") + "  引擎 " +
           co_await vm_engine(*tool, vm.machine));
      line("    虚拟机 ID " + or_dash(vm.device_id) + "  创建时选的订阅 " + or_dash(vm.subscription_id));
      if (!on) continue;
      std::string status = "   ";
      for (const char* key : {"agent", "vpn", "stage", "last_error", "leak_check", "image_version", "timing"}) {
        auto value = co_await get_guest_property(*tool, vm.machine, std::string("/velto/status/") + key);
        status += std::string(" ") + key + "=" + or_dash(value.value_or(""));
      }
      line(status);
    }
  }
  if (auto checks = co_await run_prechecks())
    for (const auto& c : checks->checks) line("[" + c.level + "] " + c.label.text + " " + c.detail.text);
  line("");
  line("—— 运行日志（最近 500 条）——");
  // The heading above names the same 500; change both together.
  for (const auto& e : log_snapshot(500)) line(log_line_text(e.ts, e));
  co_return r;
}

// The text is complete before the folder is made, so the file name carries the time of saving,
// which can be later than the time in the report's first line. The page gets the file's path, even
// if showing the file in Finder fails.
Task<Result<json>> export_diagnostics_command(App&, const CommandArgs&) {
  const std::string text = co_await diagnostics_report_text();
  const fs::path folder = data_dir() / "diagnostics";
  if (auto st = co_await ensure_dir_async(folder); !st) co_return fail(std::move(st.error()));
  const fs::path file = folder / ("velto-diag-" + local_time_text("%Y%m%d-%H%M%S") + ".txt");
  Status written;
  try {
    written = co_await on_blocking([&] { return write_file_atomic(file, text); });
  } catch (...) {
    // Covers an exception from the blocking call; an ordinary write error comes back in `written`
    // and keeps its own text.
    co_return fail("background task failed");
  }
  if (!written) co_return fail(std::move(written.error()));
  (void)reveal_in_finder(file);
  co_return json(file.string());
}

}  // namespace velto
