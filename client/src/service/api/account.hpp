// The account's way in and out and what the page shows about it: sign-in,
// registration, sign-out, the account and session information, password change and
// the release of a purchased VM slot held by a VM that is not on this computer.
//
// Each command runs as its own task and takes no operation guard; the session slot's
// lock is the only serialisation (held for the slot update alone). state.json is
// read fresh by every command. fetch_me and delete_device serve other areas too.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "service/api/core.hpp"
#include "util/handler.hpp"

namespace velto {

struct Capabilities {
  bool auto_renew = true;
};

// The service's view of the account (GET /api/me).
struct Me {
  std::int64_t user_id = 0;
  std::string email;
  std::uint32_t vm_count = 0;      // VMs bought
  std::uint32_t device_count = 0;  // VMs created
  Capabilities capabilities;
};

// Reads an object, or the five values as an array in key order.
Result<Me> read_me(std::string_view body);
nlohmann::ordered_json me_json(const Me& me);

Task<Result<Me>> fetch_me(ApiSession& session);
Task<Status> delete_device(ApiSession& session, std::string_view device_id);

// Signs in (after registering when `registering`) against the typed server and
// makes the new session current: tokens in the store, e-mail and base address in
// state.json, the session in the slot.
Task<Status> account_login_core(ApiSessionSlot& slot, std::string_view server, std::string_view email,
                                std::string_view password, bool registering);

// Tells the service (best effort, at most 5 s), closes the session so that no refresh
// in flight writes the entry again, empties the slot and deletes the entry "session".
// state.json is left as it is. Never fails.
Task<void> sign_out(ApiSessionSlot& slot);

// The page's values of the account commands.
Task<Result<nlohmann::ordered_json>> account_info(ApiSessionSlot& slot);
Task<Result<nlohmann::ordered_json>> session_info(ApiSessionSlot& slot);
Task<Status> change_password(ApiSessionSlot& slot, std::string current, std::string next);
Task<Status> release_cloud_device(ApiSessionSlot& slot, std::string device_id);

// The IPC commands, bound to their rows in commands.cpp.
Task<Result<json>> login_command(App& app, const CommandArgs& args);
Task<Result<json>> register_command(App& app, const CommandArgs& args);
Task<Result<json>> logout_command(App& app, const CommandArgs& args);
Task<Result<json>> account_info_command(App& app, const CommandArgs& args);
Task<Result<json>> session_info_command(App& app, const CommandArgs& args);
Task<Result<json>> change_password_command(App& app, const CommandArgs& args);
Task<Result<json>> release_cloud_device_command(App& app, const CommandArgs& args);

}  // namespace velto
