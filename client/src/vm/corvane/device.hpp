// A VM as a device of the online service: its device credential in the credential
// store and its registration (which answers with the device id and the network
// configuration). The two secrets derived from the credential at every use are with
// the credential store (service/keys.hpp).
//
// The credential lives only in the entry "credential:<e-mail>:<id>". It is
// registered with the log's secret list as soon as the client holds it, so no log
// line or error text shows it.
//
// Thread-safe: the store calls run on the blocking pool, the registration through
// the session's request core.
#pragma once

#include <string>
#include <string_view>

#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"
#include "service/keys.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The stored credential when it is a version-4 UUID and `renew` is false; otherwise a
// new one, written to the store first (the store's error when that fails).
Task<Result<std::string>> ensure_device_credential(std::string email, std::string vm_id, bool renew);

// POST /api/devices with {"credential", "name": label[, "plan_id"][, "subscription_id"]}
// (keys sorted; the ids only when not empty). The service's error text, or the reply.
Task<Result<DeviceReply>> register_device(ApiSession& session, std::string label, std::string credential,
                                          std::string plan_id, std::string subscription_id);

// NO_QUOTA, UNAUTHORIZED, NO_EXIT_IP, SUBSCRIPTION_EXPIRED and CLIENT_TOO_OLD pass
// unchanged; every other failure becomes "DEVICE|<text>".
Result<DeviceReply> device_result(Result<DeviceReply> result);

// True for the failures after which a new credential is worth one more try: the
// service no longer accepts it (INVALID_CREDENTIAL) or another device holds it (CONFLICT).
bool credential_refused(const Error& e);

// The registration of a start: the stored credential, and when the service refuses
// it, a WARN "「<name>」的设备凭证不可用，已重新生成", a new credential and one more try.
// The last failure goes through device_result.
struct DeviceRegistration {
  std::string credential;
  DeviceReply reply;
};
Task<Result<DeviceRegistration>> register_vm_device(ApiSession& session, std::string email, std::string vm_id,
                                                    std::string name, std::string plan_id, std::string subscription_id);

}  // namespace velto
