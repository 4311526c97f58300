// velto-dev subcommands of the service client.
//
// api-call runs one account command in-process, the way the dispatcher will, and
// prints {"result": …} or {"error": "TEXT"} as its last line. cred reads, writes
// and deletes one entry of the credential store through cred_get/cred_set/cred_delete.
#include <cstdio>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "api/account.hpp"
#include "dev_command.hpp"
#include "keys.hpp"
#include "logbuf.hpp"
#include "util/errors.hpp"

namespace velto::dev {
namespace {

using nlohmann::json;
using Handler = std::function<Task<Result<nlohmann::ordered_json>>(ApiSessionSlot&, const json&)>;

std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"login", [](ApiSessionSlot& s, const json& a) {
         return login(s, text_arg(a, "server"), text_arg(a, "email"), text_arg(a, "password"));
       }},
      {"register", [](ApiSessionSlot& s, const json& a) {
         return register_account(s, text_arg(a, "server"), text_arg(a, "email"), text_arg(a, "password"));
       }},
      {"logout", [](ApiSessionSlot& s, const json&) { return logout(s); }},
      {"account_info", [](ApiSessionSlot& s, const json&) { return account_info(s); }},
      {"session_info", [](ApiSessionSlot& s, const json&) { return session_info(s); }},
      {"change_password", [](ApiSessionSlot& s, const json& a) {
         return change_password(s, text_arg(a, "current"), text_arg(a, "new"));
       }},
      {"release_cloud_device", [](ApiSessionSlot& s, const json& a) {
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
  ApiSessionSlot slot;
  auto result = block_on(it->second(slot, payload));
  set_log_sink(nullptr);
  if (!result) {
    std::printf("%s\n", json{{"error", command_error_text(std::move(result.error()))}}.dump().c_str());
    return 1;
  }
  std::printf("%s\n", nlohmann::ordered_json{{"result", *result}}.dump().c_str());
  return 0;
}

// Prints {"value": text or null} / {"ok": true} / {"error": text}.
int cred_cmd(Args args) {
  const std::string usage = "cred get <name> | cred set <name> <text> | cred delete <name>";
  if (args.size() == 2 && args[0] == "get") {
    auto v = cred_get(args[1]);
    std::printf("%s\n", json{{"value", v ? json(*v) : json(nullptr)}}.dump().c_str());
    return 0;
  }
  if (args.size() == 3 && args[0] == "set") {
    auto st = cred_set(args[1], args[2]);
    std::printf("%s\n", (st ? json{{"ok", true}} : json{{"error", command_error_text(std::move(st.error()))}}).dump().c_str());
    return st ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "delete") {
    cred_delete(args[1]);
    std::printf("%s\n", json{{"ok", true}}.dump().c_str());
    return 0;
  }
  return usage_error(usage);
}

const DevRegistrar cred_reg{{"cred", "cred get <name> | set <name> <text> | delete <name>  the credential store", cred_cmd}};

const DevRegistrar reg{{"api-call", "api-call <command> ['<json args>']  run an account command in-process", api_call_cmd}};

}  // namespace
}  // namespace velto::dev
