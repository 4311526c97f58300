/*
 * Serves one page call from name to reply. invoke_handler looks the name up in a static table,
 * then either runs the handler on the spot through run_immediate or moves the message into a
 * detached run_task. Both take the payload through take_args, which tests it against the row's
 * argument list and builds the CommandArgs the handler reads. Results, argument errors and escaped
 * exceptions all end in answer(), the one place that touches the reply. The table rows live for
 * the whole program, and the tasks and argument objects rely on that.
 */
#include "shell/commands.hpp"

#include <limits>

#include "chat/attach.hpp"
#include "chat/host_files.hpp"
#include "chat/sessions.hpp"
#include "chat/watch.hpp"
#include "desktop/fusion_launch.hpp"
#include "desktop/lantunnel.hpp"
#include "hostlink/hostx/settings.hpp"
#include "hostproxy/conflict.hpp"
#include "hostproxy/hostproxy.hpp"
#include "hostproxy/rules.hpp"
#include "hostproxy/speedtest.hpp"
#include "network/conncheck.hpp"
#include "network/hostcore/routes.hpp"
#include "network/netwatch.hpp"
#include "service/api/account.hpp"
#include "service/api/announcements.hpp"
#include "service/api/feishu.hpp"
#include "service/api/store.hpp"
#include "service/bootstrap.hpp"
#include "service/diag.hpp"
#include "shell/diag_report.hpp"
#include "shell/lib/chat_tray.hpp"
#include "shell/lib/fonts.hpp"
#include "shell/lib/shell_commands.hpp"
#include "updates/autoupdate/check.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/errors.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/install.hpp"
#include "vm/corvane/resources.hpp"
#include "vm/corvane/start.hpp"
#include "vm/corvane/teardown.hpp"
#include "vm/corvane/upgrade.hpp"
#include "vm/corvane/vm_list.hpp"
#include "vm/corvane/vm_prefs.hpp"
#include "vm/precheck.hpp"
#include "vm/sharefolder.hpp"

namespace velto {

namespace {

// take_args treats an absent key and an explicit null alike for these types. A new optional type
// must be added here, or the default branch makes it a required one.
bool is_optional(ArgType t) {
  switch (t) {
    case ArgType::OptText:
    case ArgType::OptBool:
    case ArgType::OptU32:
    case ArgType::OptCount:
    case ArgType::OptJson:
      return true;
    default:
      return false;
  }
}

// The tail of a mismatch message. An optional type shares the text of its required twin, since
// take_args drops a null before the value is checked. With no default branch, the final return
// covers values that name no enumerator.
std::string_view expected_text(ArgType t) {
  switch (t) {
    case ArgType::Text:
    case ArgType::OptText:
      return "a string";
    case ArgType::Bool:
    case ArgType::OptBool:
      return "a boolean";
    case ArgType::U32:
    case ArgType::OptU32:
      return "an integer from 0 to 4294967295";
    case ArgType::U16:
      return "an integer from 0 to 65535";
    case ArgType::OptCount:
      return "a non-negative integer";
    case ArgType::Json:
    case ArgType::OptJson:
      return "any JSON value";
    case ArgType::Pairs:
      return "a sequence of [string, string] pairs";
  }
  return "a value";
}

// How a JSON reader names what it found: "integer `-1`", "string \"x\"", "map", ...
std::string found_text(const json& v) {
  // The JSON library keeps negative and non-negative integers as two types: a parsed -1 is
  // number_integer and a parsed 5 is number_unsigned. Both must read as "integer" here.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // The string is quoted in full, so a message can carry what the page sent; answer() masks
      // the registered secrets in it before the page gets it back.
      return "string " + platform::to_json_text(v);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The unsigned test has to come first: is_number_integer() is true for unsigned values too, and
// reading one above the int64 range as signed would turn it negative. A float fails even when it
// is whole, so 3.0 is not accepted as 3.
bool is_integer_at_most(const json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
  if (!v.is_number_integer()) return false;
  // Only signed storage is left here. The parser uses it for negative numbers, but a value built
  // in code from a signed integer may be non-negative, so the sign is still tested before the
  // cast.
  auto n = v.get<std::int64_t>();
  return n >= 0 && static_cast<std::uint64_t>(n) <= max;
}

// The reader's description of why `v` is not of type `t`, or empty when it is.
std::string check_value(const json& v, ArgType t) {
  // For -1 given to a U16 argument this makes "invalid value: integer `-1`, expected an integer
  // from 0 to 65535".
  auto mismatch = [&](std::string_view kind) {
    return std::string(kind) + ": " + found_text(v) + ", expected " + std::string(expected_text(t));
  };
  switch (t) {
    case ArgType::Text:
    case ArgType::OptText:
      return v.is_string() ? "" : mismatch("invalid type");
    case ArgType::Bool:
    case ArgType::OptBool:
      return v.is_boolean() ? "" : mismatch("invalid type");
    case ArgType::U32:
    case ArgType::OptU32:
    case ArgType::U16:
    case ArgType::OptCount: {
      // U32 and OptU32 share the last limit. For OptCount the limit is the whole unsigned range,
      // so only a negative number or a non-integer can fail.
      std::uint64_t max = t == ArgType::U16        ? 0xFFFF
                          : t == ArgType::OptCount ? std::numeric_limits<std::uint64_t>::max()
                                                   : 0xFFFFFFFF;
      if (is_integer_at_most(v, max)) return "";
      // The wording separates range from kind: 70000 for a U16 is an "invalid value", while 1.5 or
      // "7" is an "invalid type".
      return mismatch(v.is_number_integer() ? "invalid value" : "invalid type");
    }
    case ArgType::Json:
    case ArgType::OptJson:
      // In practice only a required Json argument can fail here, as a null OptJson is skipped
      // earlier. So `meta: null` rejects chat_meta, while `body: null` in feishu_api counts as not
      // given.
      return v.is_null() ? mismatch("invalid type") : "";
    case ArgType::Pairs: {
      // An empty array passes. Otherwise the first bad element decides the message, which doesn't
      // say where it stood: [["a","b"],["c"]] gives "invalid length 1, expected an array of 2
      // strings".
      if (!v.is_array()) return mismatch("invalid type");
      for (const auto& e : v) {
        if (!e.is_array()) return "invalid type: " + found_text(e) + ", expected an array of 2 strings";
        if (e.size() != 2) return "invalid length " + std::to_string(e.size()) + ", expected an array of 2 strings";
        for (const auto& s : e)
          if (!s.is_string()) return "invalid type: " + found_text(s) + ", expected a string";
      }
      return "";
    }
  }
  return "";
}

// Reached for required arguments only; an optional one that is absent has been skipped by then.
Error missing_key(std::string_view command, std::string_view key) {
  return Error("command " + std::string(command) + " is missing required argument `" + std::string(key) + "`");
}

Error invalid_arg(std::string_view command, std::string_view key, const std::string& why) {
  return Error("invalid argument `" + std::string(key) + "` of command " + std::string(command) + ": " + why);
}

// A payload that is not JSON arrives as RawBytes. Its too_deep flag tells a text nested beyond
// kMaxJsonDepth from a call that really sent bytes, so the page learns which of the two it was.
Error raw_payload(std::string_view command, const platform::RawBytes& raw) {
  if (raw.too_deep)
    return Error("command " + std::string(command) + " takes arguments nested at most " +
                 std::to_string(kMaxJsonDepth) + " levels deep");
  return Error("command " + std::string(command) + " expects JSON arguments, not raw bytes");
}

// The page learns only which command failed; what the exception said goes to report_panic instead.
Error internal_error(std::string_view command) {
  return Error(page_text("be.internal", "程序内部错误（panic）：命令 {cmd}", {{"cmd", command}}));
}

// An error may quote what a peer sent back, a password echoed by the service for
// one: the secrets the log hides are hidden from the page too.
void answer(platform::Reply& reply, Result<json> result) {
  // Both forms of the error are masked: the plain text directly, and the translatable one by
  // handing mask_secrets to error_i18n. A successful result is passed on unchanged, so masking
  // must not be expected for values a handler returns.
  if (result)
    reply.resolve(*result);
  else
    reply.reject(mask_secrets(result.error().page_text()), error_i18n(result.error(), mask_secrets));
}

// `msg` is taken by value, so the payload and the reply live in the coroutine until the answer is
// sent, long after the dispatcher has returned. `cmd` may be a reference because it points into
// the static table; `app` must outlive the task. Each path through the function answers once.
Task<void> run_task(App& app, const Command& cmd, TaskHandler handler, platform::InvokeMessage msg) {
  auto args = take_args(cmd.name, cmd.args, msg.payload);
  if (!args) {
    answer(msg.reply, fail(std::move(args.error())));
    co_return;
  }
  std::exception_ptr ep;
  Result<json> result = json(nullptr);
  try {
    result = co_await handler(app, *args);
  } catch (...) {
    // The exception is only kept here. `result` still holds its initial null at this point, so
    // `ep` must be tested before `result` is used, or a handler that threw would be answered as a
    // success with null.
    ep = std::current_exception();
  }
  if (ep) {
    report_panic("command " + std::string(cmd.name), ep);
    answer(msg.reply, fail(internal_error(cmd.name)));
    co_return;
  }
  answer(msg.reply, std::move(result));
}

// Returns the result and leaves the answering to invoke_handler. The payload can stay a reference
// because the handler is done before this returns. It runs on the caller's thread, so a handler
// that waits here holds up the host's main thread.
Result<json> run_immediate(App& app, const Command& cmd, ImmediateHandler handler, const platform::Payload& payload) {
  auto args = take_args(cmd.name, cmd.args, payload);
  if (!args) return fail(std::move(args.error()));
  try {
    return handler(app, *args);
  } catch (...) {
    report_panic("command " + std::string(cmd.name), std::current_exception());
    return fail(internal_error(cmd.name));
  }
}

}  // namespace

// Builds a fresh object with just the keys of the row, so extra keys sent by the page never reach
// the handler. JSON that is not an object has no keys to find: the first required argument is then
// reported missing, while a row without required arguments accepts it.
Result<CommandArgs> take_args(std::string_view command, std::span<const ArgSpec> spec,
                              const platform::Payload& payload) {
  const auto* p = std::get_if<json>(&payload);
  // This comes before the row is looked at, so a command without arguments rejects raw bytes as
  // well.
  if (!p) return fail(raw_payload(command, std::get<platform::RawBytes>(payload)));
  json values = json::object();
  for (const auto& a : spec) {
    const json* v = nullptr;
    if (p->is_object())
      if (auto it = p->find(a.key); it != p->end()) v = &*it;
    // Must precede the two checks below: an absent optional key would be reported missing, and a
    // null one would fail as "invalid type: null". Such a key is left out of `values`: hp_set with
    // {"mode": null, "cli": true} hands on {"cli": true}.
    if (is_optional(a.type) && (!v || v->is_null())) continue;
    if (!v) return fail(missing_key(command, a.key));
    if (auto why = check_value(*v, a.type); !why.empty()) return fail(invalid_arg(command, a.key, why));
    values[std::string(a.key)] = *v;
  }
  return CommandArgs(command, spec, std::move(values));
}

namespace {

// Shared by not_available_text and not_built, so the text a caller compares with and the rejection
// the page gets cannot drift apart.
Error not_available(std::string_view command) {
  return code_error("NOT_AVAILABLE", page_text("be.not_available", "{cmd}：这项功能还没有做好（not available yet）",
                                               {{"cmd", command}}));
}

}  // namespace

std::string not_available_text(std::string_view command) { return not_available(command).page_text(); }

// The name is taken from the arguments, not from a parameter, so one function can stand in any
// number of rows.
Task<Result<json>> not_built(App&, const CommandArgs& args) { co_return fail(not_available(args.command())); }

// Built on the first call and never changed or freed afterwards; find_command's pointers,
// run_task's `cmd` and the argument specs handed to CommandArgs depend on this. In a row, the keys
// must be spelled as the page sends them and as the handler asks for them, and their order is the
// order of checking. The handler's signature alone decides whether a command is immediate or a
// task: Command::handler holds either kind, and nothing else in the row tells them apart.
std::span<const Command> command_table() {
  using enum ArgType;
  static const std::vector<Command> rows = {
      // 1: application shell
      {"builtin_tips", {}, 1, builtin_tips_command},
      {"cancel_task", {}, 1, cancel_task_command},
      {"close_action", {}, 1, close_action_command},
      {"diag_enabled", {}, 1, diag_enabled_command},
      {"export_diagnostics", {}, 1, export_diagnostics_command},
      {"get_logs", {{"limit", OptCount}}, 1, get_logs_command},
      {"hide_to_tray", {}, 1, hide_to_tray_command},
      {"install_id", {}, 1, install_id_command},
      {"quit_app", {}, 1, quit_app_command},
      {"set_close_action", {{"action", Text}}, 1, set_close_action_command},
      {"set_diag_enabled", {{"on", Bool}}, 1, set_diag_enabled_command},
      {"show_main_window", {}, 1, show_main_window_command},
      {"system_fonts", {}, 1, system_fonts_command},
      // 2: service client
      {"account_info", {}, 2, account_info_command},
      {"apply_boot_code", {{"code", Text}}, 2, apply_boot_code_command},
      {"billing", {}, 2, billing_command},
      {"change_password", {{"current", Text}, {"new", Text}}, 2, change_password_command},
      {"client_announcements", {}, 2, client_announcements_command},
      {"client_tips", {}, 2, client_tips_command},
      {"cloud_devices", {}, 2, cloud_devices_command},
      {"create_order", {{"planId", OptText}, {"quantity", U32}, {"subscriptionId", OptText}}, 2, create_order_command},
      {"feishu_api", {{"method", Text}, {"path", Text}, {"body", OptJson}}, 2, feishu_api_command},
      {"feishu_host", {}, 2, feishu_host_command},
      {"feishu_scan", {{"url", Text}, {"redirect", Text}, {"title", Text}}, 2, feishu_scan_command},
      {"feishu_scan_close", {}, 2, feishu_scan_close_command},
      {"login", {{"server", Text}, {"email", Text}, {"password", Text}}, 2, login_command},
      {"logout", {}, 2, logout_command},
      {"open_link", {{"url", Text}}, 2, open_link_command},
      {"order_status", {{"orderId", Text}}, 2, order_status_command},
      {"plans", {}, 2, plans_command},
      {"register", {{"server", Text}, {"email", Text}, {"password", Text}}, 2, register_command},
      {"release_cloud_device", {{"deviceId", Text}}, 2, release_cloud_device_command},
      {"reopen_pay_page", {{"url", Text}}, 2, reopen_pay_page_command},
      {"session_info", {}, 2, session_info_command},
      {"subscriptions", {}, 2, subscriptions_command},
      // 3: downloads and updates
      {"check_client_update", {}, 3, check_client_update_command},
      {"client_update_status", {}, 3, client_update_status_command},
      {"image_status", {}, 3, image_status_command},
      {"install_client_update", {}, 3, install_client_update_command},
      {"use_local_image", {}, 3, use_local_image_command},
      // 4: VM network gateway
      {"airport_switch", {{"id", Text}}, 4, airport_switch_command},
      {"check_connection", {{"id", Text}}, 4, check_connection_command},
      {"dismiss_unstable", {{"id", Text}}, 4, dismiss_unstable_command},
      {"set_net_route", {{"id", Text}, {"route", Text}}, 4, set_net_route_command},
      {"vm_full_latency", {{"id", Text}}, 4, vm_full_latency_command},
      {"vm_gateway_exit_latency", {{"id", Text}}, 4, vm_gateway_exit_latency_command},
      {"vm_latency", {{"id", Text}}, 4, vm_latency_command},
      // 5: VM manager
      {"create_vm",
       {{"name", OptText}, {"planId", OptText}, {"subscriptionId", OptText}, {"allowCorvaneInstall", Bool}},
       5,
       create_vm_command},
      {"default_vm_name", {{"lang", OptText}}, 5, default_vm_name_command},
      {"delete_vm", {{"id", Text}}, 5, delete_vm_command},
      {"display_prefs", {{"id", Text}}, 5, display_prefs_command},
      {"install_corvane", {}, 5, install_corvane_command},
      {"list_vms", {}, 5, list_vms_command},
      {"open_corvane_download", {}, 5, open_corvane_download_command},
      {"open_image_dir", {}, 5, open_image_dir_command},
      {"precheck", {}, 5, precheck_command},
      {"reconnect_vm", {{"id", Text}}, 5, reconnect_vm_command},
      {"rename_vm", {{"id", Text}, {"name", Text}}, 5, rename_vm_command},
      {"reset_display_prefs", {{"id", Text}}, 5, reset_display_prefs_command},
      {"reset_vm", {{"id", Text}}, 5, reset_vm_command},
      {"select_vm", {{"id", Text}}, 5, select_vm_command},
      {"set_display_prefs", {{"id", Text}, {"vmZoom", U16}, {"fusionZoom", U16}}, 5, set_display_prefs_command},
      {"set_vm_resources", {{"id", Text}, {"cpus", U32}, {"memMb", U32}}, 5, set_vm_resources_command},
      {"start_vm", {{"id", Text}}, 5, start_vm_command},
      {"stop_vm", {{"id", Text}}, 5, stop_vm_command},
      {"upgrade_vm", {{"id", Text}}, 5, upgrade_vm_command},
      {"vm_resources", {{"id", Text}}, 5, vm_resources_command},
      // 6: host link
      {"hostx_open_terminal", {{"id", Text}, {"dir", Text}}, 6, hostx_open_terminal_command},
      {"hostx_pick_dir", {{"prompt", Text}}, 6, hostx_pick_dir_command},
      {"hostx_set",
       {{"id", Text}, {"enabled", Bool}, {"dir", Text}, {"cmd", OptText}, {"cli", OptText}},
       6,
       hostx_set_command},
      // 7: host proxy
      {"hp_check", {}, 7, hp_check_command},
      {"hp_enable", {{"on", Bool}}, 7, hp_enable_command},
      {"hp_retake", {}, 7, hp_retake_command},
      {"hp_rules", {{"rules", Pairs}, {"noBuiltin", Bool}}, 7, hp_rules_command},
      {"hp_set",
       {{"mode", OptText}, {"pick", OptText}, {"cli", OptBool}, {"introDone", OptBool}, {"take", OptText}},
       7,
       hp_set_command},
      {"hp_status", {{"refresh", Bool}}, 7, hp_status_command},
      {"hp_test", {}, 7, hp_test_command},
      // 8: chat bridge
      {"chat_attach", {{"id", Text}, {"sid", Text}}, 8, chat_attach_command},
      {"chat_badge", {{"n", U32}, {"items", Pairs}}, 8, chat_badge_command},
      {"chat_delete", {{"id", Text}, {"sid", Text}}, 8, chat_delete_command},
      {"chat_detach", {{"id", Text}, {"sid", Text}}, 8, chat_detach_command},
      {"chat_dirs", {{"id", Text}, {"path", Text}}, 8, chat_dirs_command},
      {"chat_export", {{"name", Text}, {"text", Text}}, 8, chat_export_command},
      {"chat_files", {{"dir", Text}}, 8, chat_files_command},
      {"chat_history", {{"id", Text}, {"sid", Text}, {"n", OptU32}, {"leaf", OptText}}, 8, chat_history_command},
      {"chat_list", {{"id", Text}}, 8, chat_list_command},
      {"chat_meta", {{"id", Text}, {"sid", Text}, {"meta", Json}}, 8, chat_meta_command},
      {"chat_notify", {{"title", Text}, {"body", Text}, {"sound", OptBool}}, 8, chat_notify_command},
      {"chat_open_file", {{"dir", Text}, {"path", Text}, {"line", OptU32}}, 8, chat_open_file_command},
      {"chat_pick_dir", {{"title", Text}, {"start", OptText}}, 8, chat_pick_dir_command},
      {"chat_read_file", {{"path", Text}}, 8, chat_read_file_command},
      {"chat_reset", {{"id", Text}, {"sid", Text}}, 8, chat_reset_command},
      {"chat_revert", {{"id", Text}, {"sid", Text}, {"path", Text}}, 8, chat_revert_command},
      {"chat_search", {{"id", Text}, {"q", Text}}, 8, chat_search_command},
      {"chat_send", {{"id", Text}, {"sid", Text}, {"line", Text}}, 8, chat_send_command},
      {"chat_start", {{"id", Text}, {"sid", Text}, {"opts", Json}}, 8, chat_start_command},
      {"chat_status", {{"id", Text}}, 8, chat_status_command},
      {"chat_stop", {{"id", Text}, {"sid", Text}}, 8, chat_stop_command},
      {"chat_watch", {{"id", Text}}, 8, chat_watch_command},
      {"chat_x", {{"id", Text}, {"op", Text}, {"arg", Json}}, 8, chat_x_command},
      // 9: desktop integration
      {"fusion_launch", {{"id", Text}, {"which", Text}}, 9, fusion_launch_command},
      {"lan_add", {{"id", Text}, {"name", Text}, {"target", Text}, {"vmPort", U16}}, 9, lan_add_command},
      {"lan_remove", {{"id", Text}, {"svc", Text}}, 9, lan_remove_command},
      {"lan_set_enabled", {{"id", Text}, {"svc", Text}, {"enabled", Bool}}, 9, lan_set_enabled_command},
      {"open_share_dir", {{"id", Text}}, 9, open_share_dir_command},
      {"pick_share_dir", {{"id", Text}, {"title", Text}}, 9, pick_share_dir_command},
      {"set_share_dir", {{"id", Text}, {"path", Text}, {"moveFiles", Bool}}, 9, set_share_dir_command},
      {"share_check", {{"id", Text}, {"path", Text}}, 9, share_check_command},
  };
  return rows;
}

// A linear, case-sensitive search. If two rows had the same name, the first would hide the second.
// The pointer stays valid for the life of the program.
const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// The lookup comes before anything touches `msg`, which lets the host still deal with a name that
// is not in the table. True means the call was taken on, not that it succeeded: errors travel
// through the reply, and a task may answer later.
bool invoke_handler(App& app, platform::InvokeMessage& msg) {
  const auto* cmd = find_command(msg.name);
  if (!cmd) return false;
  if (const auto* now = std::get_if<ImmediateHandler>(&cmd->handler)) {
    answer(msg.reply, run_immediate(app, *cmd, *now, msg.payload));
  } else {
    // The message moves into the task together with its reply, so `msg` must not be read after
    // this line. The task's name is an own string.
    spawn_task(std::string(cmd->name), run_task(app, *cmd, std::get<TaskHandler>(cmd->handler), std::move(msg)));
  }
  return true;
}

}  // namespace velto
