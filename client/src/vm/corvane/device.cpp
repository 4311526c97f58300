/*
 * Gives a VM an identity at the online service by pairing a stored credential with a device
 * registration. register_vm_device drives the rest: it gets the credential, posts it, and on a
 * refusal replaces it and posts once more. The entry name is built from the e-mail and the VM id,
 * so a VM keeps its credential between starts and a renewal lands in the same entry.
 */
#include "vm/corvane/device.hpp"

#include "service/keys.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto {

Task<Result<std::string>> ensure_device_credential(std::string email, std::string vm_id, bool renew) {
  auto entry = credential_entry(email, vm_id);
  if (!renew) {
    // A failed read and a malformed value both fall through to a new credential, so only a failed
    // write reaches the caller as an error.
    auto stored = co_await on_blocking([&] { return cred_get(entry); });
    if (stored && is_uuid_v4(*stored)) {
      register_secret(*stored);
      co_return std::move(*stored);
    }
  }
  auto fresh = new_uuid_v4();
  register_secret(fresh);
  // Stored before it is returned: a credential the store could not keep must not be registered,
  // since the next start could not present it again.
  if (auto set = co_await on_blocking([&] { return cred_set(entry, fresh); }); !set)
    co_return fail(std::move(set.error()));
  co_return fresh;
}

Task<Result<DeviceReply>> register_device(ApiSession& session, std::string label, std::string credential,
                                          std::string plan_id, std::string subscription_id) {
  // ordered_json keeps insertion order, so the sorted keys depend on the order of these
  // assignments.
  nlohmann::ordered_json body;
  body["credential"] = std::move(credential);
  body["name"] = std::move(label);
  if (!plan_id.empty()) body["plan_id"] = std::move(plan_id);
  if (!subscription_id.empty()) body["subscription_id"] = std::move(subscription_id);
  ApiRequest req{.method = "POST", .path = "/api/devices", .body = std::move(body), .credentials_in_body = true};
  co_return co_await api_typed<DeviceReply>(session, std::move(req), read_device_reply);
}

Result<DeviceReply> device_result(Result<DeviceReply> result) {
  if (!result) return fail(device_step_error(std::move(result.error())));
  return result;
}

bool credential_refused(const Error& e) { return e.code() == "INVALID_CREDENTIAL" || e.code() == "CONFLICT"; }

Task<Result<DeviceRegistration>> register_vm_device(ApiSession& session, std::string email, std::string vm_id,
                                                    std::string name, std::string plan_id,
                                                    std::string subscription_id) {
  auto label = "Mac / " + name;
  auto credential = co_await ensure_device_credential(email, vm_id, false);
  if (!credential) co_return fail(std::move(credential.error()));
  auto reply = co_await register_device(session, label, *credential, plan_id, subscription_id);
  // Tested on the raw error, because device_result would put both codes behind "DEVICE|". Other
  // failures, such as a lost connection, keep the stored credential.
  if (!reply && credential_refused(reply.error())) {
    app_log("WARN", "device", "「" + name + "」的设备凭证不可用，已重新生成");
    credential = co_await ensure_device_credential(email, vm_id, true);
    if (!credential) co_return fail(std::move(credential.error()));
    // A second refusal is final for this start, but the new credential stays in the store for the
    // next one.
    reply = co_await register_device(session, label, *credential, plan_id, subscription_id);
  }
  auto result = device_result(std::move(reply));
  if (!result) co_return fail(std::move(result.error()));
  co_return DeviceRegistration{std::move(*credential), std::move(*result)};
}

}  // namespace velto
