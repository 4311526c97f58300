// The channel to the agent inside a VM: Corvane guest properties, read and written
// by one CorvManage run each, and watched with the tool's wait verb. The client
// writes the network configuration under /velto/net/, control flags under /velto/ctl/
// and host facts under /velto/host/; the agent answers under /velto/status/. Every
// key the two sides use is named in `prop` below and nowhere else.
//
// The VM is addressed by its machine name. Readers that only inform turn a failed
// run into "unset"; writers pass the runner's error on. The device credential, the
// VM user's password and the core key travel as secret arguments (the tool takes
// values on its command line), so no log line or error text shows them.
//
// Stateless apart from an AgentWatch's last read; any number of calls may run at
// once. Serialising the writes of one VM is the caller's business (the one-operation
// guard).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/manager_tool.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

namespace prop {

// Client to agent: the network configuration, all written TRANSIENT, in the order of
// the configuration list.
inline constexpr std::string_view kNetProtocol = "/velto/net/protocol";
inline constexpr std::string_view kNetHost = "/velto/net/host";
inline constexpr std::string_view kNetPort = "/velto/net/port";
inline constexpr std::string_view kNetUuid = "/velto/net/uuid";
inline constexpr std::string_view kNetFlow = "/velto/net/flow";
inline constexpr std::string_view kNetSni = "/velto/net/sni";
inline constexpr std::string_view kNetPublicKey = "/velto/net/public_key";
inline constexpr std::string_view kNetShortId = "/velto/net/short_id";
inline constexpr std::string_view kNetFingerprint = "/velto/net/fingerprint";
inline constexpr std::string_view kNetKillSwitch = "/velto/net/kill_switch";
inline constexpr std::string_view kNetTimezone = "/velto/net/timezone";
inline constexpr std::string_view kNetLocale = "/velto/net/locale";
inline constexpr std::string_view kNetDns = "/velto/net/dns";
inline constexpr std::string_view kNetProfileSeed = "/velto/net/profile_seed";
inline constexpr std::string_view kNetWallpaperUrl = "/velto/net/wallpaper_url";
inline constexpr std::string_view kNetSsoUrl = "/velto/net/sso_url";
inline constexpr std::string_view kNetRoot = "/velto/net/root";
inline constexpr std::string_view kNetExitCountry = "/velto/net/exit_country";
inline constexpr std::string_view kNetNoticeTitle = "/velto/net/notice_title";
inline constexpr std::string_view kNetNoticeBody = "/velto/net/notice_body";
inline constexpr std::string_view kNetSshPass = "/velto/net/ssh_pass";
inline constexpr std::string_view kNetSsoGate = "/velto/net/sso_gate";
inline constexpr std::string_view kNetSsMethod = "/velto/net/ss_method";
inline constexpr std::string_view kNetSsKey = "/velto/net/ss_key";
inline constexpr std::string_view kNetReady = "/velto/net/ready";

// The end-to-end keys that the host-core form replaces or leaves out.
inline constexpr std::array<std::string_view, 9> kEndToEndOnly = {
    kNetProtocol, kNetHost, kNetPort, kNetUuid, kNetFlow, kNetSni, kNetPublicKey, kNetShortId, kNetFingerprint};

// Client to agent: host facts (plain) and controls (TRANSIENT).
inline constexpr std::string_view kHostScreen = "/velto/host/screen";
inline constexpr std::string_view kHostDisplay = "/velto/host/display";
inline constexpr std::string_view kHostPlatform = "/velto/host/platform";
inline constexpr std::string_view kCtlShutdown = kShutdownRequestProp;
inline constexpr std::string_view kCtlSsoDone = "/velto/ctl/sso_done";

// Agent to client: the names under /velto/status/ (get_status_prop of the manager
// tool takes these).
inline constexpr std::string_view kStatusPrefix = kStatusPropPrefix;
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kCaps = "caps";
inline constexpr std::string_view kVpn = "vpn";
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kLastError = "last_error";
inline constexpr std::string_view kTiming = "timing";
inline constexpr std::string_view kSsoAuto = "sso_auto";
inline constexpr std::string_view kSsoGate = "sso_gate";
inline constexpr std::string_view kDataDisk = "data_disk";
inline constexpr std::string_view kExitIp = "exit_ip";
inline constexpr std::string_view kHostname = "hostname";
inline constexpr std::string_view kImageVersion = "image_version";

// What a start removes before the VM runs.
inline constexpr std::array<std::string_view, 10> kClearedBeforeStart = {"/velto/status/agent",
                                                                         "/velto/status/vpn",
                                                                         "/velto/status/exit_ip",
                                                                         "/velto/status/last_error",
                                                                         "/velto/status/stage",
                                                                         "/velto/status/timing",
                                                                         "/velto/status/caps",
                                                                         kNetReady,
                                                                         kCtlShutdown,
                                                                         kCtlSsoDone};

// The hypervisor's time-sync settings (RDONLYGUEST).
inline constexpr std::string_view kTimeSyncPrefix = "/Corvane/GuestAdd/CorvService/";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTimeSync = {{
    {"--timesync-interval", "10000"},
    {"--timesync-set-threshold", "2000"},
    {"--timesync-set-start", "1"},
    {"--timesync-set-on-restore", "1"},
}};

}  // namespace prop

// The configuration list: (key, value) pairs written in list order.
using ConfigList = std::vector<std::pair<std::string, std::string>>;

// The keys whose values are secrets: the device credential, the VM user's password
// and the core key.
bool is_secret_config_key(std::string_view key);

// The write forms. Each is one CorvManage run; the value is a secret argument for
// the keys above.
Task<Status> set_guest_prop(std::string tool, std::string vm, std::string key, std::string value);
Task<Status> set_transient_prop(std::string tool, std::string vm, std::string key, std::string value);
Task<Status> set_readonly_prop(std::string tool, std::string vm, std::string key, std::string value);
// "unset" (stale state before a start) and "delete" (a host fact).
Task<Status> unset_guest_prop(std::string tool, std::string vm, std::string key);
Task<Status> delete_guest_prop(std::string tool, std::string vm, std::string key);

// The agent's status properties, name to value, read by one enumerate run
// (--patterns /velto/status/*); a failed run gives none.
using StatusProps = std::map<std::string, std::string, std::less<>>;
Task<StatusProps> enumerate_status_props(std::string tool, std::string vm);
// A property as the enumerate run shows it: its value and its flags ("" for none,
// else the tool's comma-separated words).
struct GuestProp {
  std::string value;
  std::string flags;
};
using GuestProps = std::map<std::string, GuestProp, std::less<>>;
// Every guest property of the VM in one run; nothing when the run failed.
Task<std::optional<GuestProps>> read_guest_props(std::string tool, std::string vm);
// The reader of the enumerate output, which comes in two line forms, each trimmed:
//   Name: <name>, value: <value>, timestamp: <t>, flags: <f>
//   <name>   = '<value>' @ <time>[, <flags>]
// Other lines are skipped; a later line of the same name wins.
GuestProps read_enumerated_guest_props(std::string_view output);
// The same, values only.
StatusProps read_enumerated_props(std::string_view output);
// Whether the property holds `value` with `flag` among its flags.
bool holds_prop(const GuestProps& props, std::string_view key, std::string_view value, std::string_view flag);
// The value of /velto/status/<key>, or "".
std::string status_value(const StatusProps& props, std::string_view key);

// Whether /velto/status/caps names `word`: items split at ",", each trimmed, compared
// exactly. An unset or unreadable value names nothing.
Task<bool> read_vm_caps(std::string tool, std::string vm, std::string_view word);
bool caps_name(std::string_view caps, std::string_view word);

// The agent's SSO answers: `automatic` when /velto/status/sso_auto is "1" (its browser
// completes the login), and only then `gate` when /velto/status/sso_gate is "1" (it
// can hold the gate).
struct SsoFlags {
  bool automatic = false;
  bool gate = false;
};
Task<SsoFlags> read_sso_flags(std::string tool, std::string vm);

// The host fact written before each start: /velto/host/platform = "macos" (a failure
// is a WARN and nothing more).
Task<void> write_host_platform(std::string tool, std::string vm);
// The hypervisor's four time-sync settings, RDONLYGUEST, one after another in table
// order; each failure a WARN. A setting that `known` shows in place already (value
// and flag) is not written again.
Task<void> write_time_sync(std::string tool, std::string vm, const std::optional<GuestProps>& known = std::nullopt);
// Removes what an earlier run of the VM left behind (kClearedBeforeStart), one after
// another in that order, ignoring every result.
Task<void> clear_start_state(std::string tool, std::string vm);

// Writes every pair TRANSIENT, one after another in list order (a key given twice:
// once, with its last value), then /velto/net/ready = "1". A failed write ends it
// with the runner's error: nothing after it is written, the ready mark least of all.
Task<Status> push_config(std::string tool, std::string vm, const ConfigList& list);

// Waits up to `limit` for a property of the VM that matches `patterns` ("|" between
// patterns) to change, by one run of the tool's wait verb (only a change made after
// the run began ends it early), and says nothing about what changed: the caller reads
// afresh. When the tool refuses the verb or reports no change, the rest of the limit
// is slept, so a caller never reads more often than once per limit. Under a time
// scale the limit lasts poll_pause(limit) of real time (util/clock.hpp).
Task<void> wait_prop_change(std::string tool, std::string vm, std::string patterns, Duration limit);

// What a start watches of its VM's agent: the status keys and the ready mark, read
// together in one enumerate run. next() waits for the agent's next write (at most
// `limit`, the poll interval of the wait at hand) and reads again, so a poll ends as
// soon as the agent writes instead of after a fixed sleep; a write made while no wait
// listened is read at the latest when the limit ends. Used by one task at a time.
class AgentWatch {
 public:
  AgentWatch(std::string tool, std::string vm);
  // Reads the watched keys (one run); a failed run reads as all unset.
  Task<void> read();
  // wait_prop_change for up to `limit`, then read().
  Task<void> next(Duration limit);
  // /velto/status/<key>, "" when unset.
  std::string status(std::string_view key) const;
  // Whether /velto/net/ready is still set.
  bool ready_mark() const;

 private:
  std::string tool_;
  std::string vm_;
  StatusProps props_;
};

// Waits up to 30 s, reading every 0.5 s at the latest, for the agent to remove
// /velto/net/ready: true when it has (a failed read counts as removed), false when it
// is still there. The cancel flag ends the wait with "CANCELLED|已取消". The watch
// holds the agent's status as the last read saw it.
Task<Result<bool>> wait_config_taken(AgentWatch& watch);

}  // namespace velto
