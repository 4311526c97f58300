/*
 * Builds the manager tool's guest property commands, parses what they print, and runs the
 * handshake that hands a configuration to the agent. Flagged and plain writes share set_args, so
 * secret marking happens in one place; the enumerate readers share one parser for both line forms.
 * In the handshake, push_config sets the ready mark last and wait_config_taken watches for its
 * removal through an AgentWatch. clear_start_state has to come before push_config, because it
 * unsets that same mark and a missing mark reads as a configuration taken.
 */
#include "vm/corvane/guest_props.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// A new key that carries a secret must be added here, or value_arg passes its value as an ordinary
// argument.
constexpr std::array<std::string_view, 3> kSecretKeys = {prop::kNetUuid, prop::kNetSsKey, prop::kNetSshPass};

Arg value_arg(const std::string& key, std::string value) { return Arg(std::move(value), is_secret_config_key(key)); }

// The key is copied into the list because value_arg still reads it afterwards. Key
// "/velto/net/port", value "443" and flags "TRANSIENT" end as "/velto/net/port 443 --flags
// TRANSIENT"; empty flags leave out the last two arguments.
std::vector<Arg> set_args(std::string vm, std::string key, std::string value, std::string_view flags) {
  std::vector<Arg> args = {"guestproperty", "set", std::move(vm), key, value_arg(key, std::move(value))};
  if (!flags.empty()) {
    args.emplace_back("--flags");
    args.emplace_back(std::string(flags));
  }
  return args;
}

// Not a coroutine itself: the flags are copied into the argument list before this returns, so the
// view need not outlive the call.
Task<Status> set_with_flags(std::string tool, std::string vm, std::string key, std::string value,
                            std::string_view flags) {
  return run_manager_tool_for_effect(std::move(tool), set_args(std::move(vm), std::move(key), std::move(value), flags));
}

}  // namespace

bool is_secret_config_key(std::string_view key) { return std::ranges::find(kSecretKeys, key) != kSecretKeys.end(); }

Task<Status> set_guest_prop(std::string tool, std::string vm, std::string key, std::string value) {
  return set_with_flags(std::move(tool), std::move(vm), std::move(key), std::move(value), "");
}

Task<Status> set_transient_prop(std::string tool, std::string vm, std::string key, std::string value) {
  return set_with_flags(std::move(tool), std::move(vm), std::move(key), std::move(value), "TRANSIENT");
}

Task<Status> set_readonly_prop(std::string tool, std::string vm, std::string key, std::string value) {
  return set_with_flags(std::move(tool), std::move(vm), std::move(key), std::move(value), "RDONLYGUEST");
}

Task<Status> unset_guest_prop(std::string tool, std::string vm, std::string key) {
  return run_manager_tool_for_effect(std::move(tool), {"guestproperty", "unset", std::move(vm), std::move(key)});
}

Task<Status> delete_guest_prop(std::string tool, std::string vm, std::string key) {
  return run_manager_tool_for_effect(std::move(tool), {"guestproperty", "delete", std::move(vm), std::move(key)});
}

namespace {

// The fields are views into the tool's output and are valid only as long as that text; the reader
// copies them into strings.
struct PropLine {
  std::string_view name;
  std::string_view value;
  std::string_view flags;
};

// "Name: <name>, value: <value>[, timestamp: <t>[, flags: <f>]]".
std::optional<PropLine> named_line(std::string_view line) {
  constexpr std::string_view kName = "Name: ", kValue = ", value: ", kTime = ", timestamp: ", kFlags = ", flags: ";
  if (!line.starts_with(kName)) return std::nullopt;
  // The first marker ends the name, so a value that contains ", value: " itself stays whole.
  auto value_at = line.find(kValue);
  if (value_at == std::string_view::npos) return std::nullopt;
  auto name = line.substr(kName.size(), value_at - kName.size());
  auto rest = line.substr(value_at + kValue.size());
  // The last marker counts, because a value may contain the same text: "a, timestamp: b,
  // timestamp: 17, flags: TRANSIENT" gives the value "a, timestamp: b" and the flags "TRANSIENT".
  // With no timestamp the whole rest is the value.
  auto time_at = rest.rfind(kTime);
  if (time_at == std::string_view::npos) return PropLine{name, rest, {}};
  auto after = rest.substr(time_at);
  // Searched only behind the timestamp, so ", flags: " inside a value is not mistaken for the
  // flags.
  auto flags_at = after.find(kFlags);
  return PropLine{name, rest.substr(0, time_at),
                  flags_at == std::string_view::npos ? std::string_view{} : after.substr(flags_at + kFlags.size())};
}

// "<name> = '<value>' @ <time>[, <flags>]": the value between the quote after "=" and
// the last quote of the line; a name with no such value is "".
std::optional<PropLine> aligned_line(std::string_view line) {
  // Property names in this form begin with a slash; this keeps headings and messages of the tool
  // out of the result.
  if (!line.starts_with('/')) return std::nullopt;
  auto blank = std::ranges::find_if(line, [](char c) { return c == ' ' || c == '\t'; });
  if (blank == line.end()) return std::nullopt;
  auto name = line.substr(0, std::size_t(blank - line.begin()));
  auto rest = trim_space(line.substr(name.size()));
  if (!rest.starts_with('=')) return PropLine{name, {}, {}};
  rest = trim_space(rest.substr(1));
  if (!rest.starts_with('\'')) return PropLine{name, {}, {}};
  rest.remove_prefix(1);
  // Searching from the end keeps apostrophes in the value: 'can't connect' @ 17, TRANSIENT gives
  // "can't connect" and "TRANSIENT".
  auto close = rest.rfind('\'');
  if (close == std::string_view::npos) return PropLine{name, {}, {}};
  auto tail = rest.substr(close + 1);
  auto comma = tail.find(',');
  return PropLine{name, rest.substr(0, close),
                  comma == std::string_view::npos ? std::string_view{} : trim_space(tail.substr(comma + 1))};
}

}  // namespace

GuestProps read_enumerated_guest_props(std::string_view output) {
  GuestProps props;
  for (auto raw : split_lines(output)) {
    auto line = trim_space(raw);
    // The two forms cannot both match, since one begins with "Name: " and the other with a slash.
    auto prop = named_line(line);
    if (!prop) prop = aligned_line(line);
    if (prop)
      props.insert_or_assign(std::string(prop->name), GuestProp{std::string(prop->value), std::string(prop->flags)});
  }
  return props;
}

StatusProps read_enumerated_props(std::string_view output) {
  StatusProps values;
  // The map is a temporary that lives until the loop ends, so its values can be moved out.
  for (auto& [name, prop] : read_enumerated_guest_props(output)) values.emplace(name, std::move(prop.value));
  return values;
}

// The flag has to equal a whole word: "RDONLY" does not match "RDONLYGUEST".
bool holds_prop(const GuestProps& props, std::string_view key, std::string_view value, std::string_view flag) {
  auto it = props.find(key);
  if (it == props.end() || it->second.value != value) return false;
  for (auto word : split_words(it->second.flags, ","))
    if (word == flag) return true;
  return false;
}

Task<StatusProps> enumerate_status_props(std::string tool, std::string vm) {
  auto out = co_await run_manager_tool(std::move(tool), {"guestproperty", "enumerate", std::move(vm), "--patterns",
                                                         std::string(prop::kStatusPrefix) + "*"});
  if (!out) co_return StatusProps{};
  co_return read_enumerated_props(*out);
}

// Keeps a failed run apart from a VM that has no properties, which enumerate_status_props does
// not.
Task<std::optional<GuestProps>> read_guest_props(std::string tool, std::string vm) {
  auto out = co_await run_manager_tool(std::move(tool), {"guestproperty", "enumerate", std::move(vm)});
  if (!out) co_return std::nullopt;
  co_return read_enumerated_guest_props(*out);
}

std::string status_value(const StatusProps& props, std::string_view key) {
  auto it = props.find(std::string(prop::kStatusPrefix) + std::string(key));
  return it == props.end() ? std::string() : it->second;
}

// For "a, bc" and the word "bc", the first item is "a", the second " bc", which matches once
// trimmed. An empty list still yields one empty item, so only an empty word would match it.
bool caps_name(std::string_view caps, std::string_view word) {
  std::size_t start = 0;
  while (true) {
    auto comma = caps.find(',', start);
    // Without a further comma the count is a huge number, which substr cuts to the end of the
    // text.
    if (trim_space(caps.substr(start, comma - start)) == word) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

Task<bool> read_vm_caps(std::string tool, std::string vm, std::string_view word) {
  co_return caps_name(co_await get_status_prop(std::move(tool), std::move(vm), prop::kCaps), word);
}

Task<SsoFlags> read_sso_flags(std::string tool, std::string vm) {
  SsoFlags flags;
  flags.automatic = co_await get_status_prop(tool, vm, prop::kSsoAuto) == "1";
  // Asked only when it can matter, which saves a tool run; the first call copies the tool and VM
  // names because this one may need them.
  if (flags.automatic) flags.gate = co_await get_status_prop(std::move(tool), std::move(vm), prop::kSsoGate) == "1";
  co_return flags;
}

Task<void> write_host_platform(std::string tool, std::string vm) {
  auto set = co_await set_guest_prop(std::move(tool), std::move(vm), std::string(prop::kHostPlatform), "macos");
  if (!set) app_log("WARN", "vm", "告诉虚拟机主机平台失败（按键映射可能不生效）：" + set.error().full_text());
}

Task<void> write_time_sync(std::string tool, std::string vm, const std::optional<GuestProps>& known) {
  std::vector<std::vector<Arg>> runs;
  // Grows in step with the runs, so that result i can be logged under its setting's name even when
  // some settings were skipped.
  std::vector<std::string_view> names;
  for (const auto& [name, value] : prop::kTimeSync) {
    auto key = std::string(prop::kTimeSyncPrefix) + std::string(name);
    // The right value without the read-only flag is written again, and with no known properties
    // all the settings are.
    if (known && holds_prop(*known, key, value, "RDONLYGUEST")) continue;
    runs.push_back(set_args(vm, key, std::string(value), "RDONLYGUEST"));
    names.push_back(name);
  }
  auto done = co_await run_manager_tool_in_order(std::move(tool), std::move(runs));
  for (std::size_t i = 0; i < done.size(); ++i)
    if (!done[i])
      app_log("WARN", "vm", "设置虚拟机时间同步（" + std::string(names[i]) + "）失败：" + done[i].error().full_text());
}

// Status left from an earlier run would otherwise be read as this run's, and an old ready mark
// would let the agent take a configuration that is only partly written.
Task<void> clear_start_state(std::string tool, std::string vm) {
  std::vector<std::vector<Arg>> runs;
  for (auto key : prop::kClearedBeforeStart) runs.push_back({"guestproperty", "unset", vm, std::string(key)});
  (void)co_await run_manager_tool_in_order(std::move(tool), std::move(runs));
}

Task<Status> push_config(std::string tool, std::string vm, const ConfigList& list) {
  // A key given twice is written once, with its last value, as writing both would
  // leave it.
  std::vector<std::vector<Arg>> runs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& key = list[i].first;
    // For a=1, b=2, a=3 the first pair is dropped and the writes are b=2, then a=3: a repeated key
    // takes the place of its last pair.
    bool later = std::any_of(list.begin() + std::ptrdiff_t(i) + 1, list.end(),
                             [&](const auto& pair) { return pair.first == key; });
    if (!later) runs.push_back(set_args(vm, key, list[i].second, "TRANSIENT"));
  }
  // The ready mark is the last run, and only a complete configuration gets it: the
  // agent takes whatever it finds once the mark is there.
  runs.push_back(set_args(vm, std::string(prop::kNetReady), "1", "TRANSIENT"));
  // Stop is what keeps the ready mark from being written after a failed pair.
  for (auto& done : co_await run_manager_tool_in_order(std::move(tool), std::move(runs), AfterFailure::Stop))
    if (!done) co_return done;
  co_return Status{};
}

Task<void> wait_prop_change(std::string tool, std::string vm, std::string patterns, Duration limit) {
  // The tool's wait ends at the first change, so the floor poll_pause puts under a
  // scaled limit delays nothing the caller waits for.
  const Instant began = std::chrono::steady_clock::now();
  // Converting to whole milliseconds can round down to 0, so at least 1 is passed.
  auto ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(poll_pause(limit)).count());
  auto out = co_await run_manager_tool(
      std::move(tool), {"guestproperty", "wait", std::move(vm), std::move(patterns), "--timeout", std::to_string(ms)});
  // A change is a line on standard output; a time-out says so on standard error.
  if (out && !trim_space(*out).empty()) co_return;
  // The time the run took counts towards the limit: if the tool fails after 20 ms of an unscaled
  // 500 ms, about 480 ms are left to sleep.
  co_await sleep_between_runs(limit, std::chrono::steady_clock::now() - began);
}

namespace {

// Used for both the wait and the read, so whatever ends the wait is also in the values read next.
// The mark is listed because its removal is the agent's answer.
constexpr std::string_view kWatchedProps = "/velto/net/ready|/velto/status/*";

}  // namespace

// Runs nothing: until the first read() every status is "" and the ready mark seems absent.
AgentWatch::AgentWatch(std::string tool, std::string vm) : tool_(std::move(tool)), vm_(std::move(vm)) {}

Task<void> AgentWatch::read() {
  auto out =
      co_await run_manager_tool(tool_, {"guestproperty", "enumerate", vm_, "--patterns", std::string(kWatchedProps)});
  // Replaced as a whole, so a key the agent has removed does not linger from the read before.
  props_ = out ? read_enumerated_props(*out) : StatusProps{};
}

Task<void> AgentWatch::next(Duration limit) {
  co_await wait_prop_change(tool_, vm_, std::string(kWatchedProps), limit);
  co_await read();
}

std::string AgentWatch::status(std::string_view key) const { return status_value(props_, key); }

// Only the presence of the key counts, not its value.
bool AgentWatch::ready_mark() const { return props_.contains(prop::kNetReady); }

Task<Result<bool>> wait_config_taken(AgentWatch& watch) {
  const auto deadline = project_now() + 30s;
  // Needed before the loop: a watch not yet read shows no ready mark, which would pass for a
  // configuration already taken.
  co_await watch.read();
  while (true) {
    if (process_flags().cancel_requested.load(std::memory_order_acquire)) co_return fail(cancelled_error());
    // Checked before the deadline, so a mark that vanished in the last read still counts as
    // success when the time is up.
    if (!watch.ready_mark()) co_return true;
    auto left = deadline - project_now();
    if (left <= Duration::zero()) co_return false;
    // The last wait is cut to the time left: with 200 ms to go it lasts 200 ms, not 500. A cancel
    // request is noticed once the current wait and read are over.
    co_await watch.next(std::min<Duration>(500ms, left));
  }
}

}  // namespace velto
