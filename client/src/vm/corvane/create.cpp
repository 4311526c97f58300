#include "vm/corvane/create.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "hostlink/hostx/link.hpp"
#include "service/api/account.hpp"
#include "service/api/core.hpp"
#include "updates/image_delta/delta_download.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "vm/corvane/install.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/start.hpp"
#include "vm/corvane/template.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

constexpr std::size_t kMaxIdArgChars = 64;

// Codes of failures the user caused or expects; they make no diagnostics event.
constexpr std::array<std::string_view, 10> kQuietCodes = {
    "NO_QUOTA",   "BAD_NAME",    "NO_IMAGE",      "CANCELLED",    "RUN_LIMIT",
    "VPN_FAILED", "VPN_TIMEOUT", "AGENT_TIMEOUT", "NEED_CORVANE", "GATEWAY_UNREACHABLE"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// C0 controls, DEL and the C1 controls (U+0080-U+009F, encoded C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The code before "|" when the text starts with one (1 to 32 of A-Z and "_").
std::optional<std::string_view> leading_code(std::string_view text) {
  auto bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > 32) return std::nullopt;
  auto code = text.substr(0, bar);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  return code;
}

std::string new_vm_id() {
  std::array<unsigned char, 4> b{};
  random_bytes(b);
  const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  char text[9];
  std::snprintf(text, sizeof text, "%08x", n);
  return text;
}

std::string id_arg(const std::optional<std::string>& value) { return value ? take_chars(*value, kMaxIdArgChars) : ""; }

struct NewMachine {
  std::string tool, id, machine, name, plan_id, subscription_id, image_version;
};

// Steps after the clone until the VM is recorded; any failure removes the machine
// and its data disk again, so the hypervisor and state.json are as before.
Task<Status> finish_machine(const NewMachine& m) {
  const auto disk = data_disk_path(m.id);
  auto steps = [&]() -> Task<Status> {
    auto share = co_await ensure_shared_folder(m.tool, m.machine, m.name);
    if (!share) co_return fail(std::move(share.error()));
    if (auto st = co_await create_data_disk(m.tool, disk, kDataDiskMib); !st) co_return st;
    if (auto st = co_await attach_data_disk(m.tool, m.machine, disk); !st) co_return st;
    if (auto st = co_await take_snapshot(m.tool, m.machine, std::string(kFactorySnapshot)); !st) co_return st;
    VmEntry entry;
    entry.id = m.id;
    entry.name = m.name;
    entry.machine = m.machine;
    entry.plan_id = m.plan_id;
    entry.subscription_id = m.subscription_id;
    entry.share_dir = *share;
    entry.image_version = m.image_version;
    entry.data_disk = disk.string();
    auto saved = update_state([&](State& s) {
      s.vms.push_back(entry);
      s.selected = m.id;
    });
    if (!saved) co_return fail(std::move(saved.error()));
    co_return Status{};
  };
  auto done = co_await steps();
  if (done) co_return done;
  co_await unregister_vm(m.tool, m.machine);
  co_await close_medium(m.tool, disk);
  co_return done;
}

Task<Result<json>> create_steps(App& app, const CommandArgs& args) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  State state = load_state();
  NewMachine m;
  if (auto wanted = args.opt_text("name")) {
    auto name = validate_vm_name(state.vms, std::nullopt, *wanted);
    if (!name) co_return fail(code_error("BAD_NAME", name.error().message()));
    m.name = std::move(*name);
  } else {
    m.name = default_vm_name(state.vms);
  }
  m.plan_id = id_arg(args.opt_text("planId"));
  m.subscription_id = id_arg(args.opt_text("subscriptionId"));

  emit_progress(app, "precheck", std::nullopt, "正在检查购买数量…");
  auto me = co_await fetch_me(**session);
  if (!me) co_return fail(std::move(me.error()));
  if (me->device_count >= me->vm_count)
    co_return fail(code_error_owned("NO_QUOTA", "已购买 " + std::to_string(me->vm_count) + " 台，已创建 " +
                                                    std::to_string(me->device_count) + " 台"));

  emit_progress(app, "precheck", std::nullopt, "正在检测运行环境…");
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  auto report = co_await run_prechecks();
  if (!report) co_return fail(std::move(report.error()));
  if (!report->can_install) {
    std::string lines;
    for (const auto& line : failing_check_lines(report->checks)) lines += (lines.empty() ? "" : "；") + line;
    co_return fail(code_error_owned("PRECHECK", "环境不满足要求 —— " + lines));
  }

  auto tool = co_await ensure_hypervisor(app, *session, args.flag("allowCorvaneInstall"));
  if (!tool) co_return fail(std::move(tool.error()));
  m.tool = *tool;
  if (auto st = co_await import_template(app, *session, m.tool, *info, state); !st)
    co_return fail(std::move(st.error()));
  m.image_version = state.image_version;
  if (co_await count_running_vms(m.tool, state) >= kMaxRunningVms)
    co_return fail(code_error_owned("RUN_LIMIT", "最多同时运行 " + std::to_string(kMaxRunningVms) + " 台"));

  m.id = new_vm_id();
  m.machine = "VELTO-" + m.id;
  emit_progress(app, "import", std::nullopt, "正在创建虚拟机…");
  if (auto st = co_await clone_template(m.tool, std::string(kTemplateMachine), m.machine); !st)
    co_return fail(std::move(st.error()));
  if (auto st = co_await finish_machine(m); !st) co_return fail(std::move(st.error()));
  app_log("INFO", "vm", "已创建「" + m.name + "」");

  start_hostx_link(m.id);
  if (auto up = co_await start_connect_vm(app, *session, m.tool, m.id); !up) co_return fail(std::move(up.error()));
  emit_progress(app, "done", 100.0, "全部完成");
  co_return json(m.id);
}

Event failure_event(std::string code, const std::string& text, std::string stage, std::uint64_t secs) {
  Event e = new_diag_event("start_fail", std::move(code));
  e.agent_err = classify_error(text);
  e.stage = std::move(stage);
  e.secs = secs;
  if (auto exit = installer_exit_number(text)) e.timing["exit"] = *exit;
  return e;
}

}  // namespace

Result<std::string> validate_vm_name(const std::vector<VmEntry>& vms, std::optional<std::string_view> leave_out,
                                     std::string_view name) {
  const std::string trimmed(trim_space(name));
  const std::size_t n = char_count(trimmed);
  if (n == 0) return fail("名称不能为空");
  if (n > kMaxVmNameChars) return fail("名称最长 " + std::to_string(kMaxVmNameChars) + " 个字");
  if (has_control(trimmed)) return fail("名称里不能有控制字符");
  const std::string lower = ascii_lower(trimmed);
  for (const auto& vm : vms)
    if ((!leave_out || vm.id != *leave_out) && ascii_lower(vm.name) == lower) return fail("已有同名的虚拟机");
  return trimmed;
}

std::string classify_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, {"timed out", "timeout"}) || contains(text, "超时")) return "timeout";
  if (contains_any(lower, {"reset", "broken pipe", "connection closed", "eof"})) return "reset";
  if (contains_any(lower, {"dns", "resolve", "lookup"})) return "dns";
  if (contains_any(lower, {"certificate", "tls", "ssl"})) return "tls";
  if (contains(lower, "refused")) return "refused";
  if (contains_any(lower, {"unreachable", "no route", "network is down"})) return "unreachable";
  if (contains(text, "下载中断") || contains(lower, "error sending request") || contains(lower, "connection"))
    return "network";
  if (contains(lower, "no space") || contains(text, "空间不足")) return "nospace";
  return "";
}

std::vector<std::string> failing_check_lines(const std::vector<CheckItem>& checks) {
  std::vector<std::string> lines;
  for (const auto& c : checks)
    if (c.level == "fail") lines.push_back(c.label + "：" + c.detail);
  return lines;
}

std::string diag_stage(std::string_view step) {
  std::string out;
  for (char c : step) {
    if (out.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || c == '-') out += c;
  }
  return out;
}

std::optional<std::string> create_failure_code(std::string_view text, std::string_view stage) {
  if (auto code = leading_code(text)) {
    for (auto quiet : kQuietCodes)
      if (*code == quiet) return std::nullopt;
    return std::string(*code);
  }
  const std::string lower = ascii_lower(text);
  if (contains(text, "磁盘空间不足")) return "NO_DISK";
  if (contains(text, "CorvManage") && contains_any(text, {"No such file", "cannot execute", "找不到"}))
    return "CORV_BROKEN";
  if (stage == "image")
    return contains(text, "SHA-256") || contains(lower, "sha256") || contains(text, "校验") ? "IMAGE_HASH"
                                                                                            : "IMAGE_DOWNLOAD";
  if (contains(text, "取消了管理员授权")) return "CORV_CANCELLED";
  if (stage == "velto") return "CORV_INSTALL";
  if (stage == "import") return "IMPORT_FAILED";
  return "CREATE_FAILED";
}

std::optional<std::int64_t> installer_exit_number(std::string_view text) {
  for (std::string_view marker : {std::string_view("安装程序返回 "), std::string_view("错误码 ")}) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = text.substr(at + marker.size());
    auto len = rest.find_first_not_of("0123456789-");
    auto run = rest.substr(0, len);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
    if (run.empty() || ec != std::errc() || end != run.data() + run.size()) continue;
    if (n >= 0 && n <= 3600000) return n;
  }
  return std::nullopt;
}

void record_create_event(App& app, Event event) {
  auto& counters = image_download_progress();
  const std::uint64_t total = counters.total.load();
  if (total != 0) {
    event.timing["dl_mb"] = std::int64_t(counters.done.load() >> 20);
    event.timing["total_mb"] = std::int64_t(total >> 20);
  }
  record_diag_event(std::move(event));
  upload_diag_task(app);
}

void upload_diag_task(App& app) {
  spawn_task("diag-upload", [](App& app) -> Task<void> {
    auto session = co_await api_session(app.state.session);
    if (session) co_await upload_diag_queue(*session);
  }(app));
}

Task<Result<json>> create_vm_command(App& app, const CommandArgs& args) {
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  lock_task_state()->step.clear();
  image_download_progress().done = 0;
  image_download_progress().total = 0;
  const auto started = std::chrono::steady_clock::now();

  auto result = co_await create_steps(app, args);
  const auto secs = std::uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  if (result) {
    if (diag_enabled()) {
      Event ok = new_diag_event("create_ok", "CREATE_OK");
      ok.secs = secs;
      record_create_event(app, std::move(ok));
    }
    co_return result;
  }
  const std::string text = result.error().page_text();
  app_log("ERROR", "create", text);
  if (diag_enabled()) {
    std::string stage = diag_stage(lock_task_state()->step);
    if (auto code = create_failure_code(text, stage))
      record_create_event(app, failure_event(std::move(*code), text, std::move(stage), secs));
  }
  co_return result;
}

}  // namespace velto
