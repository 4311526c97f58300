// A VM as a device of the online service: its device credential in the credential
// store, its registration (which answers with the device id and the network
// configuration), and the two secrets derived from the credential at every use: the
// VM user's login password and the key the VM shares with its host-side core.
//
// The credential lives only in the entry "credential:<e-mail>:<id>"; the derived
// secrets are never stored. Each value is registered with the log's secret list as
// soon as the client holds it, so no log line or error text shows it. The fixed
// texts and the alphabet of the derivations are build settings.
//
// Thread-safe: the store calls run on the blocking pool, the registration through
// the session's request core; the derivations are pure.
#pragma once

#include <string>
#include <string_view>

#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"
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

// 16 characters: SHA-256 over the password text and the credential, the first 16
// digest bytes each taken modulo 31 into the alphabet.
std::string derive_vm_password(std::string_view credential);

// 24 characters of padded Base64: the first 16 bytes of SHA-256 over the core text
// and the credential trimmed and with A-Z lowered.
std::string host_core_credential(std::string_view credential);

}  // namespace velto
