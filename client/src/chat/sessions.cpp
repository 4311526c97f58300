/*
 * Turns the page's session commands into calls to the chat agent in the VM, and the agent's JSON
 * lines into answers. Session ids are checked before they reach the agent, while free text, paths
 * and option objects are passed encoded. list_of returns the whole list of values, nothing_from
 * only success, and first_json the first value for commands that expect one. Starting and deleting
 * also work with the live attach and its resume point.
 */
#include "chat/sessions.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "chat/agent.hpp"
#include "chat/attach.hpp"
#include "hostlink/hostexec/context.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::array kXOps = {"branches", "branch_fork", "proj", "proj_set", "usage", "files", "agent_log"};

// The agent's JSON lines as the page's list.
json json_list(const std::string& output) {
  json list = json::array();
  for (auto& v : parse_json_lines(output)) list.push_back(json(v));
  return list;
}

Task<Result<json>> list_of(std::uint64_t secs, std::string vm, std::vector<std::string> args) {
  auto out = co_await chat_agent_call(secs, 0, std::move(vm), std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return json_list(*out);
}

Task<Result<json>> nothing_from(std::uint64_t secs, std::string vm, std::vector<std::string> args) {
  auto out = co_await chat_agent_call(secs, 0, std::move(vm), std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return json(nullptr);
}

// Later values are ignored; no value at all gives nullopt, which the callers turn into an error.
std::optional<json> first_json(const std::string& output) {
  auto values = parse_json_lines(output);
  if (values.empty()) return std::nullopt;
  return json(values.front());
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Checks the start options and completes them for a session in a folder of this
// machine: the folder must be there, and the agent gets it to mount and its name.
Status complete_start_options(nlohmann::json& opts) {
  // Options that are not an object go on unchanged; so do those without a host folder, apart from
  // the fork_from check.
  if (!opts.is_object()) return {};
  if (auto it = opts.find("host"); it != opts.end() && it->is_string() && !it->get<std::string>().empty()) {
    const std::string host = it->get<std::string>();
    std::error_code ec;
    if (!std::filesystem::is_directory(host, ec))
      return fail(page_text("be.chat.no_host_dir", "这台电脑上找不到文件夹 {dir}", {{"dir", host}}));
    std::filesystem::path p(host);
    // A trailing slash leaves the last part empty, so the parent's name is used: "/home/me/app"
    // and "/home/me/app/" both give "app". For "/" both are empty and the name is "/" itself.
    std::string name = path_text(p.filename());
    if (name.empty()) name = path_text(p.parent_path().filename());
    if (name.empty()) name = host;
    opts["sftp"] = host;
    opts["name"] = name;
  }
  if (auto it = opts.find("fork_from"); it != opts.end() && it->is_string())
    if (auto ok = valid_sid(it->get<std::string>()); !ok) return ok;
  return {};
}

}  // namespace

bool valid_leaf(std::string_view leaf) {
  // The leaf goes to the agent as it is, unlike the encoded arguments, so it is limited to 1 to 80
  // ASCII letters, digits and hyphens.
  if (leaf.empty() || leaf.size() > 80) return false;
  for (char c : leaf)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Task<Result<json>> chat_start_command(App& app, const CommandArgs& args) {
  auto emit = chat_ev_emitter(app);
  const std::string vm = args.text("id");
  const std::string sid = args.text("sid");
  // One inner task gathers the ways a start can fail, so the log line and the error answer below
  // are written once. It captures locals by reference, which holds because it is awaited while
  // they are alive.
  auto started = [&]() -> Task<Status> {
    if (auto ok = valid_sid(sid); !ok) co_return ok;
    nlohmann::json opts = args.value("opts");
    if (auto ok = complete_start_options(opts); !ok) co_return ok;
    const Instant began = project_now();
    auto out = co_await run_chat_agent(AgentCall{30, 0, vm, {"start", sid, "-"}, encode_agent_arg(opts)});
    if (!out) co_return fail(std::move(out.error()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(project_now() - began).count();
    app_log("INFO", "chat", "会话启动：" + std::string(trim_space(*out)) + "，" + std::to_string(ms) + " 毫秒");
    // Only a start that succeeded is attached; run_chat_attach then begins at the resume point
    // kept for this sid, if there is one.
    co_return co_await run_chat_attach(emit, vm, sid);
  };
  auto r = co_await started();
  if (!r) {
    app_log("WARN", "chat", "会话启动失败：" + r.error().full_text());
    co_return fail(std::move(r.error()));
  }
  co_return json(nullptr);
}

Task<Result<json>> chat_stop_command(App&, const CommandArgs& args) {
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  co_return co_await nothing_from(20, args.text("id"), {"stop", sid});
}

Task<Result<json>> chat_delete_command(App&, const CommandArgs& args) {
  const std::string vm = args.text("id");
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  // The attach is closed before the agent is asked to delete the session. The resume point is
  // forgotten only once that has worked: after a failure the session can still be attached where
  // reading stopped.
  co_await close_chat_attach(vm, sid);
  auto out = co_await chat_agent_call(20, 0, vm, {"delete", sid});
  if (!out) co_return fail(std::move(out.error()));
  forget_resume_point(vm, sid);
  app_log("INFO", "chat", "删除了一个会话");
  co_return json(nullptr);
}

Task<Result<json>> chat_meta_command(App&, const CommandArgs& args) {
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  co_return co_await nothing_from(15, args.text("id"),
                                  {"meta", sid, encode_agent_arg(nlohmann::json(args.value("meta")))});
}

Task<Result<json>> chat_search_command(App&, const CommandArgs& args) {
  co_return co_await list_of(30, args.text("id"), {"search", encode_agent_arg(args.text("q"))});
}

Task<Result<json>> chat_x_command(App&, const CommandArgs& args) {
  const std::string op = args.text("op");
  // op becomes an argument of the agent's x command, so only names in kXOps get through.
  if (std::ranges::find(kXOps, op) == kXOps.end()) co_return fail(page_text("be.chat.bad_op", "不认识的操作"));
  const nlohmann::json arg = nlohmann::json(args.value("arg"));
  const std::uint64_t secs = op == "usage" || op == "proj_set" ? 90 : 30;
  auto out = co_await run_chat_agent(AgentCall{secs, 0, args.text("id"), {"x", op, "-"}, encode_agent_arg(arg)});
  if (!out) co_return fail(std::move(out.error()));
  // Only the operation's name is logged, not the settings: {"op": "rename"} logs "rename", and an
  // argument without a string op logs an empty name.
  if (op == "proj_set") {
    std::string what;
    if (arg.is_object())
      if (auto it = arg.find("op"); it != arg.end() && it->is_string()) what = it->get<std::string>();
    app_log("INFO", "chat", "改了项目设置（" + what + "）");
  }
  co_return json_list(*out);
}

Task<Result<json>> chat_history_command(App&, const CommandArgs& args) {
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  // n defaults to 0. With n 50 and leaf "m-1" the call is history, sid, 50, m-1; without a leaf
  // the last part is left off.
  std::vector<std::string> call{"history", sid, std::to_string(args.opt_u32("n").value_or(0))};
  if (auto leaf = args.opt_text("leaf")) {
    if (!valid_leaf(*leaf)) co_return fail(page_text("be.chat.bad_leaf", "消息编号不对"));
    call.push_back(*leaf);
  }
  co_return co_await list_of(30, args.text("id"), std::move(call));
}

Task<Result<json>> chat_list_command(App&, const CommandArgs& args) {
  co_return co_await list_of(30, args.text("id"), {"list"});
}

Task<Result<json>> chat_status_command(App&, const CommandArgs& args) {
  const std::string vm = args.text("id");
  auto out = co_await chat_agent_call(15, 0, vm, {"status"});
  if (!out) co_return fail(std::move(out.error()));
  auto status = first_json(*out);
  if (!status) co_return fail(page_text("be.chat.no_status", "虚拟机里的对话组件没有回应"));
  const State state = load_state();
  // Adds what this computer knows about the VM to the agent's answer. For a VM not in the saved
  // state, or a status that is not an object, the answer goes through unchanged.
  if (const VmEntry* entry = find_vm(state.vms, vm); entry && status->is_object()) {
    (*status)["hostx_on"] = entry->hostx.enabled;
    (*status)["hostx_dir"] = entry->hostx.dir;
    (*status)["home"] = home_dir();
  }
  co_return std::move(*status);
}

Task<Result<json>> chat_dirs_command(App&, const CommandArgs& args) {
  auto out = co_await chat_agent_call(15, 0, args.text("id"), {"dirs", encode_agent_arg(args.text("path"))});
  if (!out) co_return fail(std::move(out.error()));
  auto dirs = first_json(*out);
  if (!dirs) co_return fail(page_text("be.chat.no_answer", "没有回应"));
  co_return std::move(*dirs);
}

Task<Result<json>> chat_revert_command(App&, const CommandArgs& args) {
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  // The path is encoded because, unlike sid, no check here limits what it may hold.
  auto out = co_await chat_agent_call(20, 0, args.text("id"), {"revert", sid, encode_agent_arg(args.text("path"))});
  if (!out) co_return fail(std::move(out.error()));
  app_log("INFO", "chat", "撤销了一个文件的改动");
  co_return json(nullptr);
}

}  // namespace velto
