// Failure diagnostics: small anonymous failure records (Event) queued in
// <data>/diag/queue.jsonl and sent to the service in one gzip body; the daily
// counters that become one "daily" event per day; the on/off switch; the sentence
// for an agent's failure code; and the exported support report.
//
// The producers (connection check, network watcher, VM creation, the start/connect
// pipeline) build an Event with new_diag_event, hand it to record_diag_event, and
// then await upload_diag_queue with the session. Every read-modify-write of the
// files "off", "queue.jsonl", "daily.json" and "paused" runs under diag_lock(), a
// plain process-wide mutex that is never held across a wait or a request. Every
// file error of the queue and the counters is ignored: reporting is best effort and
// never fails its caller. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/core.hpp"
#include "util/handler.hpp"
#include "util/page_text.hpp"

namespace velto {

std::mutex& diag_lock();

// True unless an entry named "off" exists in the diagnostics folder (also true when
// its status cannot be read).
bool diag_enabled();

// One diagnostics record. Maps are ordered by key bytes. Two events are equal when
// all their fields are: the upload removes what it sent by equality.
struct Event {
  std::int64_t t = 0;
  std::string kind, code, agent_err, stage, app, os, arch, image, engine;
  std::uint32_t cpus = 0;
  std::string tun;
  bool bypass = false;
  std::uint64_t fwd_failed = 0;
  std::map<std::string, std::uint64_t> fwd_errors;
  std::string gw_kind, proxy_app, sys_proxy;
  bool fake_ip = false;
  std::vector<std::uint16_t> proxy_ports;
  std::map<std::string, std::string> hops;
  std::string stuck;
  std::map<std::string, std::uint64_t> fwd_path;
  std::string seg;
  std::uint64_t secs = 0;
  std::map<std::string, std::int64_t> timing;

  bool operator==(const Event&) const = default;
};

// A new event of now with the client's facts (app version, "macos", "arm64") and
// every other field empty. Callers check diag_enabled() first.
Event new_diag_event(std::string kind, std::string code);

// The event in queue order, the optional keys left out when empty.
json diag_event_json(const Event& e);
// One queue line read back: the six required keys, each key at most once with its
// type and range, unknown keys ignored; nothing for anything else.
std::optional<Event> parse_diag_event(std::string_view line);

// Appends the event to the queue, then prunes. Drops it when reporting is off.
void record_diag_event(Event e);

// The queue steps, for callers that already hold diag_lock().
std::vector<Event> load_diag_queue();
// Drops events older than 7 days, then the oldest beyond 50, then the oldest while
// the lines exceed 64 KiB and more than one is left.
std::vector<Event> prune_diag_queue(std::vector<Event> queue, std::int64_t now);
Status save_diag_queue(const std::vector<Event>& queue);

// Sends the first 20 queued events to the service (POST /api/diag, gzip body) unless
// reporting is off or the service paused uploads less than a day ago. Removes what
// was sent on success; a reply {"enabled": false} pauses uploads for a day and
// empties the queue. Failures are logged at DEBUG and leave the queue as it was.
Task<void> upload_diag_queue(ApiSessionPtr session);

// True when the content of "paused" (a decimal Unix time, white space around it
// allowed) lies less than a day before `now`; garbage never pauses.
bool diag_upload_paused(std::string_view paused_text, std::int64_t now);

// The gzip form of the upload body: no optional header fields, mtime 0, OS 255,
// deflate level 6.
std::string gzip_diag_body(std::string_view text);

// ASCII letters, digits and " _.()-" only, at most 32 of them, trimmed.
std::string sanitize_diag_text(std::string_view text);

enum class DailyCount { ok, fail, drops, up };

// Counts one of today's connections, failures, drops or 15 s of up time in
// daily.json. True when this call queued the previous day's "daily" event (the
// callers counting ok and up then upload); false otherwise and when reporting is off.
bool record_daily(DailyCount count);

// The sentence for the agent's failure text (a code, optionally ":" and details);
// no words for an empty text.
PageText vpn_error_text(std::string_view s);

// IPC commands answered at once. Switching off fails with the I/O error when the
// marker cannot be written, and then changes and logs nothing.
Result<json> diag_enabled_command(App& app, const CommandArgs& args);
Result<json> set_diag_enabled_command(App& app, const CommandArgs& args);

}  // namespace velto
