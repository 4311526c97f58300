/*
 * Creates a virtual machine from a template, records it, reports the outcome and clears away what
 * interrupted creations left behind. create_vm_command holds the operation guard around
 * create_steps, which checks name, quota and environment, prepares hypervisor and template, notes
 * the creation, clones, and has finish_machine equip and record the machine before it is started.
 * The saved note with its process number links this to sweep_unfinished_creations: find_leftovers
 * compares notes, recorded VMs and registered machines, and remove_leftover acts on the result.
 * Failures end as texts whose leading code or wording decides the diagnostics event.
 */
#include "vm/corvane/create.hpp"

#include <unistd.h>

#include <algorithm>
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
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "vm/corvane/install.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/start.hpp"
#include "vm/corvane/template.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

// Longest plan or subscription id, in characters, kept from the command's arguments.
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
  // Counts the bytes that start a character: "名称" has six bytes, four of them continuation bytes,
  // so it counts as 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The code before "|" when the text starts with one (1 to 32 of A-Z and "_").
std::optional<std::string_view> leading_code(std::string_view text) {
  // In "RUN_LIMIT|..." the bar is at 9 and the code is RUN_LIMIT. A message that merely contains a
  // bar later on fails the length or the letter test.
  auto bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > 32) return std::nullopt;
  auto code = text.substr(0, bar);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  return code;
}

// Draws 32 random bits and prints them as eight zero-padded digits: bytes 00 0A BC 01 give
// "000abc01". The fixed width matters, because created_machine_id accepts exactly eight digits.
std::string new_vm_id() {
  std::array<unsigned char, 4> b{};
  random_bytes(b);
  const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  char text[9];
  std::snprintf(text, sizeof text, "%08x", n);
  return text;
}

// An absent argument becomes an empty id, not an error.
std::string id_arg(const std::optional<std::string>& value) { return value ? take_chars(*value, kMaxIdArgChars) : ""; }

// What create_steps gathers on its way and hands to the clone, the note and finish_machine. The id
// and the machine name belong together: find_leftovers lets a noted machine be removed only when
// its name carries the noted id.
struct NewMachine {
  std::string tool, id, machine, name, plan_id, subscription_id, image_version;
};

// Meant for use inside an update_state callback, where it can be combined with other changes to
// the same State. An id without a note changes nothing.
void forget_creation(State& s, std::string_view id) {
  std::erase_if(s.creating, [&](const Creating& c) { return c.id == id; });
}

// Notes the VM before its machine exists, so that a creation killed halfway leaves
// a record that the next start finds (sweep_unfinished_creations).
Status note_creation(const NewMachine& m) {
  // The process number lets a later sweep tell a creation still under way from one whose process
  // has died.
  auto saved =
      update_state([&](State& s) { s.creating.push_back(Creating{m.id, m.machine, std::uint32_t(::getpid())}); });
  if (!saved) return fail(std::move(saved.error()));
  return {};
}

// After a creation that took its machine back. A failed write leaves the note to
// the next start, which finds its process gone and the machine too.
void drop_creation_note(std::string_view id) {
  (void)update_state([&](State& s) { forget_creation(s, id); });
}

// Steps after the clone until the VM is recorded; any failure removes the machine
// and its data disk again, so the hypervisor and state.json are as before.
Task<Status> finish_machine(const NewMachine& m) {
  // The path follows from the id alone, so the cleanup below can name the disk even when a step
  // failed before creating it.
  const auto disk = data_disk_path(m.id);
  // This lambda is a coroutine that reaches its captures through the closure object; `steps` must
  // therefore stay a named local until the co_await below has finished.
  auto steps = [&]() -> Task<Status> {
    auto share = co_await ensure_shared_folder(m.tool, m.machine, m.name);
    if (!share) co_return fail(std::move(share.error()));
    if (auto st = co_await create_data_disk(m.tool, disk, kDataDiskMib); !st) co_return st;
    if (auto st = co_await attach_data_disk(m.tool, m.machine, disk); !st) co_return st;
    // Taken once the data disk is attached, and before the VM is recorded or started.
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
    // One update adds the VM, selects it and drops the note, so the saved state does not show the
    // machine as both recorded and unfinished.
    auto saved = update_state([&](State& s) {
      s.vms.push_back(entry);
      s.selected = m.id;
      forget_creation(s, m.id);
    });
    if (!saved) co_return fail(std::move(saved.error()));
    co_return Status{};
  };
  auto done = co_await steps();
  if (done) co_return done;
  // The machine goes first, as the disk may still be attached to it. The outcome of both removals
  // is not looked at: the caller gets the error that stopped the creation.
  co_await unregister_vm(m.tool, m.machine);
  co_await close_medium(m.tool, disk);
  co_return done;
}

// Goes from cheap refusals to costly work: name and quota are settled before the hypervisor and
// the template are touched, and the note is saved before the clone. Failures up to the note have
// no new machine to take back.
Task<Result<json>> create_steps(App& app, const CommandArgs& args) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  State state = load_state();
  NewMachine m;
  if (auto wanted = args.opt_text("name")) {
    auto name = validate_vm_name(state.vms, std::nullopt, *wanted);
    // Wrapped in BAD_NAME, one of kQuietCodes, so that a mistyped name makes no diagnostics event.
    if (!name) co_return fail(code_error("BAD_NAME", name.error().message_text()));
    m.name = std::move(*name);
  } else {
    m.name = default_vm_name(state.vms);
  }
  m.plan_id = id_arg(args.opt_text("planId"));
  m.subscription_id = id_arg(args.opt_text("subscriptionId"));

  emit_progress(app, "precheck", std::nullopt, "正在检查购买数量…");
  auto me = co_await fetch_me(**session);
  if (!me) co_return fail(std::move(me.error()));
  // Equal counts already refuse: with 2 bought and 2 made there is none left for this creation.
  if (me->device_count >= me->vm_count)
    co_return fail(code_error("NO_QUOTA", page_text("be.create.no_quota", "已购买 {bought} 台，已创建 {made} 台",
                                                    {{"bought", me->vm_count}, {"made", me->device_count}})));

  emit_progress(app, "precheck", std::nullopt, "正在检测运行环境…");
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  auto report = co_await run_prechecks();
  if (!report) co_return fail(std::move(report.error()));
  if (!report->can_install) {
    std::optional<PageText> lines;
    // Folds the lines pairwise from the left, so A, B, C become "A；B" and then "A；B；C". Each
    // partial result goes as a page text into the next one.
    for (const auto& line : failing_check_lines(report->checks))
      lines = lines
                  ? page_text("be.create.and", "{a}；{b}", {{"a", page_text_json(*lines)}, {"b", page_text_json(line)}})
                  : line;
    co_return fail(code_error(
        "PRECHECK", page_text("be.create.precheck", "环境不满足要求 —— {lines}", {{"lines", page_text_json(*lines)}})));
  }

  auto tool = co_await ensure_hypervisor(app, *session, args.flag("allowCorvaneInstall"));
  if (!tool) co_return fail(std::move(tool.error()));
  m.tool = *tool;
  if (auto st = co_await import_template(app, *session, m.tool, *info, state); !st)
    co_return fail(std::move(st.error()));
  m.image_version = state.image_version;
  // Counted before the clone, so that a refusal for too many running VMs leaves no new machine.
  if (co_await count_running_vms(m.tool, state) >= kMaxRunningVms)
    co_return fail(code_error("RUN_LIMIT", run_limit_text(kMaxRunningVms)));

  m.id = new_vm_id();
  // Keep the prefix in step with created_machine_id; with another one the sweep would no longer
  // recognise these machines.
  m.machine = "VELTO-" + m.id;
  emit_progress(app, "import", std::nullopt, "正在创建虚拟机…");
  // Nothing is cloned unless the note was saved.
  if (auto noted = note_creation(m); !noted) co_return fail(std::move(noted.error()));
  if (auto st = co_await clone_template(m.tool, std::string(kTemplateMachine), m.machine); !st) {
    drop_creation_note(m.id);
    co_return fail(std::move(st.error()));
  }
  if (auto st = co_await finish_machine(m); !st) {
    // finish_machine has tried to remove the machine by now. If that failed, losing the note does
    // not hide it: find_leftovers also reports a machine with a created name that neither a VM nor
    // a note mentions.
    drop_creation_note(m.id);
    co_return fail(std::move(st.error()));
  }
  app_log("INFO", "vm", "已创建「" + m.name + "」");

  start_hostx_link(m.id);
  // The VM is recorded by now, so a failed start returns an error but nothing is taken back here.
  if (auto up = co_await start_connect_vm(app, *session, m.tool, m.id); !up) co_return fail(std::move(up.error()));
  emit_progress(app, "done", 100.0, "全部完成");
  co_return json(m.id);
}

// Reduces the message to a class word from classify_error and, when it names one, the installer's
// exit number; the message itself is not put into the event.
Event failure_event(std::string code, const std::string& text, std::string stage, std::uint64_t secs) {
  Event e = new_diag_event("start_fail", std::move(code));
  e.agent_err = classify_error(text);
  e.stage = std::move(stage);
  e.secs = secs;
  if (auto exit = installer_exit_number(text)) e.timing["exit"] = *exit;
  return e;
}

}  // namespace

// Returns the trimmed name, which is the form to store. `leave_out` is the id of a VM whose own
// name does not count as taken. Length is counted in characters after trimming, so blanks at the
// ends cost nothing, while a tab inside the name is refused.
Result<std::string> validate_vm_name(const std::vector<VmEntry>& vms, std::optional<std::string_view> leave_out,
                                     std::string_view name) {
  const std::string trimmed(trim_space(name));
  const std::size_t n = char_count(trimmed);
  if (n == 0) return fail(page_text("be.name.empty", "名称不能为空"));
  if (n > kMaxVmNameChars) return fail(page_text("be.name.long", "名称最长 {n} 个字", {{"n", kMaxVmNameChars}}));
  if (has_control(trimmed)) return fail(page_text("be.name.control", "名称里不能有控制字符"));
  // Only ASCII case is folded: "Work" and "work" clash, other letters must match byte for byte.
  const std::string lower = ascii_lower(trimmed);
  for (const auto& vm : vms)
    if ((!leave_out || vm.id != *leave_out) && ascii_lower(vm.name) == lower)
      return fail(page_text("be.name.taken", "已有同名的虚拟机"));
  return trimmed;
}

// The first match wins, so specific causes stand before general ones: "connection reset" gives
// reset and "connection refused" gives refused, though both contain the "connection" that means
// network further down. An unrecognised text gives an empty class.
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

std::vector<PageText> failing_check_lines(const std::vector<CheckItem>& checks) {
  std::vector<PageText> lines;
  for (const auto& c : checks)
    if (c.level == "fail")
      lines.push_back(page_text("be.create.check_line", "{label}：{detail}",
                                {{"label", page_text_json(c.label)}, {"detail", page_text_json(c.detail)}}));
  return lines;
}

// Drops every character but a-z and "-", and stops at 24: "Import_2" becomes "mport".
// create_failure_code compares its stage names with this filtered form.
std::string diag_stage(std::string_view step) {
  std::string out;
  for (char c : step) {
    if (out.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || c == '-') out += c;
  }
  return out;
}

// A code at the start of the text decides alone: "PRECHECK|..." gives PRECHECK, and
// "RUN_LIMIT|..." gives nothing, which means no event. Without one, the code is worked out from
// the wording and the stage, and CREATE_FAILED is the last resort.
std::optional<std::string> create_failure_code(std::string_view text, std::string_view stage) {
  if (auto code = leading_code(text)) {
    for (auto quiet : kQuietCodes)
      if (*code == quiet) return std::nullopt;
    return std::string(*code);
  }
  const std::string lower = ascii_lower(text);
  // Stands before the stage tests: a full disk during the image stage would otherwise count as
  // IMAGE_DOWNLOAD.
  if (contains(text, "磁盘空间不足")) return "NO_DISK";
  if (contains(text, "CorvManage") && contains_any(text, {"No such file", "cannot execute", "找不到"}))
    return "CORV_BROKEN";
  if (stage == "image")
    return contains(text, "SHA-256") || contains(lower, "sha256") || contains(text, "校验") ? "IMAGE_HASH"
                                                                                            : "IMAGE_DOWNLOAD";
  // Has to precede the "velto" stage test, or a declined authorisation would be counted as a
  // failed install.
  if (contains(text, "取消了管理员授权")) return "CORV_CANCELLED";
  if (stage == "velto") return "CORV_INSTALL";
  if (stage == "import") return "IMPORT_FAILED";
  return "CREATE_FAILED";
}

// Tries each marker at its first place in the text and returns the number right behind it: "错误码
// 12" gives 12. A marker with an unusable number is passed over in favour of the next one.
std::optional<std::int64_t> installer_exit_number(std::string_view text) {
  for (std::string_view marker : {std::string_view("安装程序返回 "), std::string_view("错误码 ")}) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) continue;
    auto rest = text.substr(at + marker.size());
    auto len = rest.find_first_not_of("0123456789-");
    auto run = rest.substr(0, len);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), n);
    // Refuses an empty run, a number too large for 64 bits and a run such as "12-3", where parsing
    // stops before the end.
    if (run.empty() || ec != std::errc() || end != run.data() + run.size()) continue;
    // Negative numbers parse but are dropped here, like those above the limit.
    if (n >= 0 && n <= 3600000) return n;
  }
  return std::nullopt;
}

void record_create_event(App& app, Event event) {
  auto& counters = image_download_progress();
  // create_vm_command sets the counters to 0 at its start, so a zero total means that no download
  // size was registered and the event carries no sizes.
  const std::uint64_t total = counters.total.load();
  if (total != 0) {
    // Shifting by 20 gives whole MiB, rounded down: 1,500,000 bytes count as 1.
    event.timing["dl_mb"] = std::int64_t(counters.done.load() >> 20);
    event.timing["total_mb"] = std::int64_t(total >> 20);
  }
  record_diag_event(std::move(event));
  upload_diag_task(app);
}

void upload_diag_task(App& app) {
  // `app` is a parameter and not a capture: the lambda object is gone after this statement, while
  // a coroutine keeps its parameters in its own frame. The App must outlive the task.
  spawn_task("diag-upload", [](App& app) -> Task<void> {
    auto session = co_await api_session(app.state.session);
    if (session) co_await upload_diag_queue(*session);
  }(app));
}

// `permit` is held until the coroutine ends, so it covers the whole creation and the recording of
// its outcome. A call that cannot get it returns the error at once, without log line or event.
Task<Result<json>> create_vm_command(App& app, const CommandArgs& args) {
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  // Step and counters are cleared only under the guard, so a refused call cannot wipe those of a
  // running operation. A step left from earlier would give an early failure the wrong stage.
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
    // The stage is the step that was current when the creation failed; it picks the code and goes
    // into the event.
    std::string stage = diag_stage(lock_task_state()->step);
    if (auto code = create_failure_code(text, stage))
      record_create_event(app, failure_event(std::move(*code), text, std::move(stage), secs));
  }
  co_return result;
}

// ---- Leftovers of creations that did not finish ----

namespace {

// "VELTO-" followed by 8 lower-case hex digits: the machine name a creation gives.
std::optional<std::string> created_machine_id(std::string_view machine) {
  constexpr std::string_view kPrefix = "VELTO-";
  // Exactly 14 characters: "VELTO-0a1b2c3d" gives "0a1b2c3d", while upper-case digits or a longer
  // name give nothing.
  if (!machine.starts_with(kPrefix) || machine.size() != kPrefix.size() + 8) return std::nullopt;
  auto id = machine.substr(kPrefix.size());
  if (!std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(id);
}

std::vector<Leftover> leftovers_now(const std::vector<std::string>& machines) {
  auto load = load_state_report();
  std::error_code ec;
  // A missing file counts as not read even when loading reports no problem; an empty VM list would
  // otherwise make each created machine look unowned.
  const bool read = !load.problem && fs::is_regular_file(state_path(), ec);
  return find_leftovers(load.state, read, machines, [](std::uint32_t pid) { return process_running(pid); });
}

// Takes one leftover away: the machine with the files that are its own, and the
// VM's data disk. A medium in the data-disk slot that is not this VM's data disk is
// taken out first, so that the removal leaves it alone. False when something could
// not be removed; the log says what.
Task<bool> remove_leftover(const std::string& tool, const Leftover& l) {
  const auto disk = data_disk_path(l.id);
  if (l.registered) {
    // A creation never starts its machine before the VM is recorded: one that runs
    // is somebody's, whatever its name says.
    auto run = co_await vm_state(tool, l.machine);
    if (run && *run != "poweroff" && *run != "aborted") {
      app_log("WARN", "vm", "虚拟机 " + l.machine + " 没有记录，但它不是关机状态（" + *run + "），不清理");
      co_return false;
    }
    // What is cleared depends on two answers: if the machine's state or its medium cannot be read,
    // `cleared` holds that error and the machine stays. An empty slot or the VM's own disk needs
    // no detaching.
    auto slot = co_await attached_medium(tool, l.machine);
    Status cleared;
    if (!run)
      cleared = fail(std::move(run.error()));
    else if (!slot)
      cleared = fail(std::move(slot.error()));
    else if (*slot && fs::path(**slot) != fs::absolute(disk))
      cleared = co_await detach_medium(tool, l.machine);
    // Runs only after a needed detach has succeeded, since removing the machine could otherwise
    // take a foreign medium with it.
    if (cleared) cleared = co_await unregister_vm(tool, l.machine);
    if (!cleared) {
      app_log("ERROR", "vm", "没能清理没有创建完的虚拟机 " + l.machine + "：" + cleared.error().page_text());
      co_return false;
    }
  }
  (void)co_await close_medium(tool, disk);
  const std::string what = l.registered ? "已清理没有创建完的虚拟机 " : "已清理没有创建完的虚拟机的记录 ";
  app_log("WARN", "vm", what + l.machine + (l.noted ? "（创建它的进程已经不在了）" : "（state.json 里没有它的记录）"));
  co_return true;
}

}  // namespace

// Makes two passes: first the notes of creations whose process is gone, then registered machines
// that neither a VM nor a note mentions. `running` is passed in, so the decision itself touches
// neither processes nor files.
std::vector<Leftover> find_leftovers(const State& state, bool state_read, const std::vector<std::string>& machines,
                                     const std::function<bool(std::uint32_t)>& running) {
  auto known = [&](std::string_view id, std::string_view machine) {
    return std::ranges::any_of(state.vms, [&](const VmEntry& vm) { return vm.id == id || vm.machine == machine; });
  };
  auto listed = [&](std::string_view machine) { return std::ranges::find(machines, machine) != machines.end(); };
  std::vector<Leftover> out;
  for (const auto& c : state.creating) {
    // A live process may still be working on its machine, so its note is left as it is.
    if (running(c.pid)) continue;
    // When the name does not carry the id, or a recorded VM already has that id or machine, the
    // entry gets `remove` false: the sweep then drops the note and leaves the machine alone.
    const bool ours = created_machine_id(c.machine) == c.id && !known(c.id, c.machine);
    out.push_back(Leftover{c.id, c.machine, ours && listed(c.machine), true, ours});
  }
  // Without the file's own word on which VMs exist (missing, unreadable, set
  // aside), no machine counts as unowned.
  if (!state_read) return out;
  for (const auto& machine : machines) {
    auto id = created_machine_id(machine);
    // Machines named in a note are left to the first pass, which includes those it skipped because
    // their creator still runs.
    if (!id || known(*id, machine) ||
        std::ranges::any_of(state.creating, [&](const Creating& c) { return c.id == *id || c.machine == machine; }))
      continue;
    out.push_back(Leftover{*id, machine, true, false, true});
  }
  return out;
}

// Gives up quietly when the manager tool is not found, the machines cannot be listed or the guard
// is taken; the notes then stay for another sweep.
Task<void> sweep_unfinished_creations(App& app) {
  auto tool = find_manager_tool();
  if (!tool) co_return;
  auto machines = co_await registered_machines(*tool);
  if (!machines) co_return;
  // A first look without the guard, so that the usual case of no leftovers does not block other
  // operations.
  if ((co_await on_blocking([&] { return leftovers_now(*machines); })).empty()) co_return;
  // Under the guard no creation of this process is under way, and the lists are
  // read again: what was found may have changed meanwhile.
  auto permit = take_operation_guard(app);
  if (!permit) co_return;
  machines = co_await registered_machines(*tool);
  if (!machines) co_return;
  auto leftovers = co_await on_blocking([&] { return leftovers_now(*machines); });
  std::vector<std::string> done;
  for (const auto& l : leftovers) {
    // Only the note is stale here; no machine or disk is touched.
    if (!l.remove) {
      done.push_back(l.id);
      continue;
    }
    // A note goes only after its machine was removed, so a failed removal is tried again by a
    // later sweep. Leftovers found by name alone have no note to drop.
    if (co_await remove_leftover(*tool, l) && l.noted) done.push_back(l.id);
  }
  if (done.empty()) co_return;
  co_await on_blocking([&] {
    (void)update_state([&](State& s) {
      for (const auto& id : done) forget_creation(s, id);
    });
  });
}

}  // namespace velto
