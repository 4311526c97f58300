// velto-dev subcommands of the service client: cred reads, writes and deletes one
// entry of the credential store through cred_get/cred_set/cred_delete.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dev_command.hpp"
#include "service/keys.hpp"

namespace velto::dev {
namespace {

using nlohmann::json;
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
    std::printf("%s\n", (st ? json{{"ok", true}} : json{{"error", st.error().page_text()}}).dump().c_str());
    return st ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "delete") {
    cred_delete(args[1]);
    std::printf("%s\n", json{{"ok", true}}.dump().c_str());
    return 0;
  }
  return usage_error(usage);
}

const DevRegistrar cred_reg{
    {"cred", "cred get <name> | set <name> <text> | delete <name>  the credential store", cred_cmd}};

}  // namespace
}  // namespace velto::dev
