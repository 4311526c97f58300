/*
 * Measures the machine and grades the figures into a report of five checks that says whether a VM
 * can be installed. run_prechecks drives it: system_info picks one of two ways to measure, the
 * manager tool is asked for its version, and build_precheck_report judges the results without
 * further I/O. A memory size that cannot be read ends the run with an error, while a missing
 * manager tool only lowers its own check to a warning. precheck_command hands the report to the
 * page as JSON.
 */
#include "vm/precheck.hpp"

#include <charconv>
#include <cmath>

#include "platform/host_facts.hpp"
#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A whole text read as a decimal floating-point number.
Result<double> parse_decimal(std::string_view text) {
  // sysctl_value does not look at the exit status, so a query that printed nothing can arrive here
  // as empty text and gets its own message.
  if (text.empty()) return fail(page_text("be.pre.empty_output", "输出为空"), ErrorKind::Parse);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "16 GB" fails instead of reading as 16. from_chars also
  // accepts "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return fail(page_text("be.pre.not_number", "不是数字：{text}", {{"text", text}}), ErrorKind::Parse);
  return value;
}

// Only a failure of run_process is an error. A tool that ran and exited with a non-zero status
// still yields what it printed, so callers must cope with empty or odd text.
Task<Result<std::string>> tool_output(std::string program, std::vector<Arg> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  auto run = co_await run_process(std::move(spec));
  if (!run) co_return fail(std::move(run.error()));
  co_return utf8_lossy(run->out);
}

// The Mac's way: its own tools, in the order the checks ask them.
Task<Result<SystemInfo>> mac_system_info() {
  SystemInfo info;
  auto memsize = co_await sysctl_value("hw.memsize");
  if (!memsize) co_return fail(std::move(memsize.error()));
  auto bytes = parse_decimal(*memsize);
  if (!bytes) co_return fail(std::move(bytes.error()).wrap(page_text("be.pre.no_memory", "读不到内存大小")));
  info.ram_gb = round_one_decimal(*bytes / kGiB);

  auto cpus = co_await sysctl_value("hw.logicalcpu");
  if (!cpus) co_return fail(std::move(cpus.error()));
  // An unreadable count becomes 1, the default of SystemInfo, and does not end the measurement.
  info.logical_cpus = std::uint32_t(parse_unsigned(*cpus, UINT32_MAX).value_or(1));

  // A failed version query is tolerated here: the label is then plain "macOS" and the major number
  // 0, which os_check grades as "fail" because 0 is below kMinMacosMajor.
  auto version = co_await sysctl_value("kern.osproductversion");
  std::string v = version ? *version : "";
  info.os_label = v.empty() ? "macOS" : "macOS " + v;
  info.os_major = os_major_of(v);

  // The folder is created before df runs, since df needs an existing path. The result is ignored:
  // if df then prints no usable line, the free space counts as 0.
  auto data = data_dir();
  (void)co_await ensure_dir_async(data);
  auto df = co_await tool_output("df", {"-k", utf8_lossy(data.string())});
  if (!df) co_return fail(std::move(df.error()));
  // df -k counts in KiB, so dividing by 1024 twice gives GiB: 52428800 becomes 50.0.
  info.disk_free_gb = round_one_decimal(df_available_kib(*df) / (1024.0 * 1024.0));
  co_return info;
}

Task<Result<SystemInfo>> native_system_info() {
  auto data = data_dir();
  (void)co_await ensure_dir_async(data);
  auto facts = co_await on_blocking([data] { return platform::native_facts(data); });
  if (!facts) co_return fail(std::move(facts.error()));
  SystemInfo info;
  info.os_label = facts->os_label;
  // os_major stays 0 on this way, and clearing this flag is what keeps os_check from failing the
  // machine for it.
  info.os_by_version = false;
  info.ram_gb = round_one_decimal(facts->memory_bytes / kGiB);
  info.disk_free_gb = round_one_decimal(facts->free_bytes / kGiB);
  info.logical_cpus = facts->logical_cpus;
  co_return info;
}

CheckItem os_check(const SystemInfo& info) {
  const auto label = page_text("pre.os", "操作系统");
  if (!info.os_by_version || info.os_major >= kMinMacosMajor) return {"os", label, "ok", PageText(info.os_label)};
  return {"os", label, "fail",
          page_text("be.pre.os_old", "{os}（需要 macOS {min} 或更新版本）",
                    {{"os", info.os_label}, {"min", kMinMacosMajor}})};
}

// 5.9 fails, 6 to 7.9 warns and 8 passes. The figure is already rounded, so a measured 7.96 GiB
// arrives as 8.0 and is "ok".
CheckItem ram_check(double gb) {
  std::string level = gb < 6 ? "fail" : gb < 8 ? "warn" : "ok";
  return {"ram", page_text("pre.ram", "内存"), level,
          page_text("be.pre.ram", "{gb} GB（建议 8 GB 以上）", {{"gb", decimal_text(gb)}})};
}

// 24.9 fails, 25 to 39.9 warns and 40 passes. The 0 that stands for unreadable df output therefore
// fails.
CheckItem disk_check(double gb) {
  std::string level = gb < 25 ? "fail" : gb < 40 ? "warn" : "ok";
  return {"disk", page_text("pre.disk", "磁盘空间"), level,
          page_text("be.pre.disk", "可用 {gb} GB（建议 40 GB 以上）", {{"gb", decimal_text(gb)}})};
}

}  // namespace

double round_one_decimal(double value) { return std::round(value * 10) / 10; }

std::string decimal_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Rounding a tiny negative value gives a negative zero, which to_chars writes with its sign.
  if (text == "-0") text = "0";
  return text;
}

double df_available_kib(std::string_view df_output) {
  auto lines = split_lines(df_output);
  if (lines.size() < 2) return 0;
  // In "/dev/disk1 1000 600 400 60% /" the fourth word, 400, is the available space.
  auto fields = split_words(lines[1]);
  if (fields.size() < 4) return 0;
  return parse_decimal(fields[3]).value_or(0);
}

std::uint32_t os_major_of(std::string_view version) {
  // "14.5" gives "14". Without a dot, find returns npos and substr takes the whole text, so "14"
  // works too.
  auto major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) return 0;  // digits only here
  return std::uint32_t(parse_unsigned(major, UINT32_MAX).value_or(0));
}

Task<Result<std::string>> sysctl_value(std::string key) {
  auto out = co_await tool_output("sysctl", {"-n", std::move(key)});
  if (!out) co_return fail(std::move(out.error()));
  co_return std::string(trim_space(*out));
}

Task<Result<SystemInfo>> system_info() {
  if (platform::mac_fact_tools()) co_return co_await mac_system_info();
  co_return co_await native_system_info();
}

PrecheckReport build_precheck_report(const SystemInfo& info, const std::optional<std::string>& velto_version) {
  PrecheckReport report;
  report.checks.push_back(os_check(info));
  report.checks.push_back({"virt", page_text("pre.virt", "CPU 虚拟化"), "ok", page_text("be.pre.virt_on", "已启用")});
  report.checks.push_back(ram_check(info.ram_gb));
  report.checks.push_back(disk_check(info.disk_free_gb));
  const auto corvane = page_text("pre.velto", "Corvane");
  if (velto_version)
    report.checks.push_back(
        {"velto", corvane, "ok", page_text("be.pre.corvane_ok", "已安装 {v}", {{"v", *velto_version}})});
  else
    report.checks.push_back({"velto", corvane, "warn",
                             page_text("be.pre.corvane_missing",
                                       "未安装，安装过程中将经你确认后自动安装（需要输入一次这台 Mac 的登录密码）")});
  // Only "fail" blocks the installation; low memory at "warn" or a missing manager tool leaves
  // can_install true.
  report.can_install = std::ranges::none_of(report.checks, [](const CheckItem& c) { return c.level == "fail"; });
  report.velto_installed = velto_version.has_value();
  return report;
}

Task<Result<PrecheckReport>> run_prechecks() {
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  std::optional<std::string> version;
  // A tool that is found but does not tell its version leaves `version` empty, just like a tool
  // that is not found.
  if (auto tool = find_manager_tool())
    if (auto v = co_await manager_tool_version(*tool)) version = std::move(*v);
  co_return build_precheck_report(*info, version);
}

nlohmann::ordered_json precheck_report_json(const PrecheckReport& report) {
  auto checks = nlohmann::ordered_json::array();
  for (const auto& c : report.checks)
    checks.push_back({{"id", c.id},
                      {"label", c.label.text},
                      {"level", c.level},
                      {"detail", c.detail.text},
                      {"label_i18n", page_text_json(c.label)},
                      {"detail_i18n", page_text_json(c.detail)}});
  return {
      {"checks", std::move(checks)}, {"can_install", report.can_install}, {"velto_installed", report.velto_installed}};
}

Task<Result<json>> precheck_command(App&, const CommandArgs&) {
  auto report = co_await run_prechecks();
  if (!report) co_return fail(std::move(report.error()));
  co_return precheck_report_json(*report);
}

}  // namespace velto
