// The account's way in and out and what the page shows about it: sign-in,
// registration, sign-out, the account and session information, password change and
// the release of a purchased VM slot held by a VM that is not on this computer.
//
// Each command runs as its own task and takes no operation guard; the session slot's
// lock is the only serialisation (held for the slot update alone). state.json is
// read fresh by every command. fetch_me and delete_device serve other areas too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/core.hpp"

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

// The commands. Results are the values the page gets; errors carry the rejection text.
Task<Result<nlohmann::ordered_json>> login(ApiSessionSlot& slot, std::string server, std::string email, std::string password);
Task<Result<nlohmann::ordered_json>> register_account(ApiSessionSlot& slot, std::string server, std::string email,
                                              std::string password);
Task<Result<nlohmann::ordered_json>> logout(ApiSessionSlot& slot);
Task<Result<nlohmann::ordered_json>> account_info(ApiSessionSlot& slot);
Task<Result<nlohmann::ordered_json>> session_info(ApiSessionSlot& slot);
Task<Result<nlohmann::ordered_json>> change_password(ApiSessionSlot& slot, std::string current, std::string next);
Task<Result<nlohmann::ordered_json>> release_cloud_device(ApiSessionSlot& slot, std::string device_id);

}  // namespace velto
