// velto-dev subcommands of the service client.
//
// api-call runs one account command in-process, the way the dispatcher will, and
// prints {"result": …} or {"error": "TEXT"} as its last line.
#include <cstdio>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "api/account.hpp"
#include "dev_command.hpp"
#include "logbuf.hpp"
#include "util/errors.hpp"

namespace velto::dev {
namespace {

using nlohmann::json;
using Handler = std::function<Task<Result<nlohmann::ordered_json>>(SessionSlot&, const json&)>;

std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"login", [](SessionSlot& s, const json& a) {
         return login(s, text_arg(a, "server"), text_arg(a, "email"), text_arg(a, "password"));
       }},
      {"register", [](SessionSlot& s, const json& a) {
         return register_account(s, text_arg(a, "server"), text_arg(a, "email"), text_arg(a, "password"));
       }},
      {"logout", [](SessionSlot& s, const json&) { return logout(s); }},
      {"account_info", [](SessionSlot& s, const json&) { return account_info(s); }},
      {"session_info", [](SessionSlot& s, const json&) { return session_info(s); }},
      {"change_password", [](SessionSlot& s, const json& a) {
         return change_password(s, text_arg(a, "current"), text_arg(a, "new"));
       }},
      {"release_cloud_device", [](SessionSlot& s, const json& a) {
         return release_cloud_device(s, text_arg(a, "deviceId"));
       }},
  };
  return table;
}

int api_call_cmd(Args args) {
  if (args.empty() || args.size() > 2) return usage_error("api-call <command> ['<json args>']");
  auto it = handlers().find(args[0]);
  if (it == handlers().end()) {
    std::fprintf(stderr, "velto-dev: unknown account command '%s'\n", args[0].c_str());
    return 2;
  }
  json payload = args.size() == 2 ? json::parse(args[1], nullptr, false) : json::object();
  if (!payload.is_object()) return usage_error("api-call <command> ['<json args>']");
  set_log_sink([](const LogEntry& e) {
    std::printf("%s\n", json{{"event", "log"}, {"payload", e.to_json()}}.dump().c_str());
    std::fflush(stdout);
  });
  SessionSlot slot;
  auto result = block_on(it->second(slot, payload));
  set_log_sink(nullptr);
  if (!result) {
    std::printf("%s\n", json{{"error", command_error_text(std::move(result.error()))}}.dump().c_str());
    return 1;
  }
  std::printf("%s\n", nlohmann::ordered_json{{"result", *result}}.dump().c_str());
  return 0;
}

const DevRegistrar reg{{"api-call", "api-call <command> ['<json args>']  run an account command in-process", api_call_cmd}};

}  // namespace
}  // namespace velto::dev
