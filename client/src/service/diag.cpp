/*
 * Turns failure events into JSON lines on disk and sends them to the service in batches. The queue
 * has no copy in memory: each change reads the whole file into a vector, edits it and writes it
 * back, so the lock must span all those steps. An upload takes its batch under the lock, releases
 * the lock for the request, then locks again, reloads the queue and subtracts the batch by
 * equality. That subtraction relies on event_to() and read_member() carrying every field there and
 * back unchanged, so a new Event field needs both. Daily counters live in a file of their own and
 * enter the same queue when the day changes.
 */
#include "service/diag.hpp"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/process_wide.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kTag = "diag";
// In seconds, like Event::t: 604,800 is 7 days, and kPause below is one day.
constexpr std::int64_t kMaxAge = 604'800;
constexpr std::size_t kMaxEvents = 50;
constexpr std::size_t kMaxQueueBytes = 65'536;
// One upload call sends one batch, so a full queue of 50 takes three successful calls: 20, 20 and
// 10.
constexpr std::size_t kBatch = 20;
constexpr std::int64_t kPause = 86'400;
constexpr auto kUploadTimeout = std::chrono::seconds(8);

// A type of its own for process_wide, so that this mutex is told apart from any other std::mutex
// kept that way.
struct DiagLock {
  std::mutex mu;
};

fs::path queue_path() { return diag_dir() / "queue.jsonl"; }
fs::path paused_path() { return diag_dir() / "paused"; }
fs::path daily_path() { return diag_dir() / "daily.json"; }

// The event as a JSON object of type J: ordered_json keeps the queue's key order,
// nlohmann::json sorts the keys for the upload body.
template <class J>
J event_to(const Event& e) {
  J j = J::object();
  j["t"] = e.t;
  j["kind"] = e.kind;
  j["code"] = e.code;
  j["agent_err"] = e.agent_err;
  j["stage"] = e.stage;
  j["app"] = e.app;
  j["os"] = e.os;
  j["arch"] = e.arch;
  j["image"] = e.image;
  j["engine"] = e.engine;
  j["cpus"] = e.cpus;
  j["tun"] = e.tun;
  j["bypass"] = e.bypass;
  j["fwd_failed"] = e.fwd_failed;
  // A key left out here reads back as the field's default, which is the value that made it be left
  // out. The reloaded event therefore still equals the one that was sent, as removal after an
  // upload needs.
  if (!e.fwd_errors.empty()) j["fwd_errors"] = e.fwd_errors;
  if (!e.gw_kind.empty()) j["gw_kind"] = e.gw_kind;
  if (!e.proxy_app.empty()) j["proxy_app"] = e.proxy_app;
  if (!e.sys_proxy.empty()) j["sys_proxy"] = e.sys_proxy;
  if (e.fake_ip) j["fake_ip"] = true;
  if (!e.proxy_ports.empty()) j["proxy_ports"] = e.proxy_ports;
  if (!e.hops.empty()) j["hops"] = e.hops;
  if (!e.stuck.empty()) j["stuck"] = e.stuck;
  if (!e.fwd_path.empty()) j["fwd_path"] = e.fwd_path;
  if (!e.seg.empty()) j["seg"] = e.seg;
  j["secs"] = e.secs;
  // Set even when there are no timings, so that the member is an empty object and not absent.
  j["timing"] = J::object();
  for (const auto& [k, v] : e.timing) j["timing"][k] = v;
  return j;
}

// The event's queue line without its line feed; nothing when a text in it is not
// valid UTF-8 and so cannot be written as JSON.
std::optional<std::string> event_line(const Event& e) {
  try {
    // dump() in its default strict mode throws on invalid UTF-8; the catch turns that into "no
    // line" for the callers that measure or write the queue.
    return diag_event_json(e).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Readers of one member; false when it is there with the wrong type or range.
bool read_text(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

template <class T>
bool read_unsigned(const nlohmann::json& v, T& out) {
  // The limit follows the target type, so the cast below cannot lose bits: for a 16-bit port
  // 65,535 passes, while 65,536 is refused instead of wrapping to 0.
  auto n = json_unsigned(v, std::numeric_limits<T>::max());
  if (!n) return false;
  out = T(*n);
  return true;
}

bool read_signed(const nlohmann::json& v, std::int64_t& out) {
  auto n = json_signed(v);
  if (!n) return false;
  out = *n;
  return true;
}

template <class T, class Read>
bool read_map(const nlohmann::json& v, std::map<std::string, T>& out, Read read) {
  if (!v.is_object()) return false;
  // out[k] creates the entry before its value is checked, so a failure leaves `out` partly filled.
  // parse_diag_event() then discards the whole event.
  for (const auto& [k, item] : v.items())
    if (!read(item, out[k])) return false;
  return true;
}

bool read_ports(const nlohmann::json& v, std::vector<std::uint16_t>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    std::uint16_t port = 0;
    if (!read_unsigned(item, port)) return false;
    // Order and duplicates are kept, since both count when two events are compared.
    out.push_back(port);
  }
  return true;
}

bool read_member(const std::string& key, const nlohmann::json& v, Event& e) {
  // Maps a key to the Event field it fills, so all plain text members share one reader. A new text
  // field needs a row here; without it the key would fall through to the end and be ignored on
  // reading.
  static const std::map<std::string_view, std::string Event::*> texts = {{"kind", &Event::kind},
                                                                         {"code", &Event::code},
                                                                         {"agent_err", &Event::agent_err},
                                                                         {"stage", &Event::stage},
                                                                         {"app", &Event::app},
                                                                         {"os", &Event::os},
                                                                         {"arch", &Event::arch},
                                                                         {"image", &Event::image},
                                                                         {"engine", &Event::engine},
                                                                         {"tun", &Event::tun},
                                                                         {"gw_kind", &Event::gw_kind},
                                                                         {"proxy_app", &Event::proxy_app},
                                                                         {"sys_proxy", &Event::sys_proxy},
                                                                         {"stuck", &Event::stuck},
                                                                         {"seg", &Event::seg}};
  if (auto it = texts.find(key); it != texts.end()) return read_text(v, e.*(it->second));
  if (key == "t") return read_signed(v, e.t);
  if (key == "cpus") return read_unsigned(v, e.cpus);
  if (key == "bypass") return read_bool(v, e.bypass);
  if (key == "fake_ip") return read_bool(v, e.fake_ip);
  if (key == "fwd_failed") return read_unsigned(v, e.fwd_failed);
  if (key == "secs") return read_unsigned(v, e.secs);
  if (key == "fwd_errors") return read_map(v, e.fwd_errors, read_unsigned<std::uint64_t>);
  if (key == "fwd_path") return read_map(v, e.fwd_path, read_unsigned<std::uint64_t>);
  if (key == "hops") return read_map(v, e.hops, read_text);
  if (key == "timing") return read_map(v, e.timing, read_signed);
  if (key == "proxy_ports") return read_ports(v, e.proxy_ports);
  return true;  // unknown members are ignored
}

// A queue save's outcome: `records` new events lost when the disk was full; the
// first save that works afterwards logs how many were lost.
void note_queue_save(const Status& saved, std::uint64_t records) {
  struct LostEvents {
    FullDiskLosses losses;
  };
  if (auto lost = process_wide<LostEvents>().losses.note(saved, records))
    app_log("WARN", "diag", "磁盘空间不足，有 " + std::to_string(lost) + " 条诊断记录没能保存");
}

// Appends to the queue, then prunes and saves it; the caller holds diag_lock(). An
// event that a full disk kept out is counted, and told once a save works again.
void queue_event_locked(Event e) {
  auto queue = load_diag_queue();
  queue.push_back(std::move(e));
  // Pruning comes after the append, so the new event counts towards the limits and older ones make
  // room for it. The 1 is the event that is lost if this save meets a full disk.
  note_queue_save(save_diag_queue(prune_diag_queue(std::move(queue), now_unix_secs())), 1);
}

// A signed decimal with an optional sign, nothing else.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  // from_chars() accepts a leading minus but no plus, so the plus is removed by hand. The second
  // test refuses "+-5", which would otherwise be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", where from_chars() stops after the 12
  // without an error; a number beyond 64 bits is refused through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The first min(20, count) events of the pruned queue, which reaches the disk too.
std::vector<Event> take_batch() {
  std::lock_guard lk(diag_lock());
  auto queue = prune_diag_queue(load_diag_queue(), now_unix_secs());
  // 0 because this save adds no new event; if it works, it can still report losses counted
  // earlier.
  note_queue_save(save_diag_queue(queue), 0);
  // The min keeps resize() from padding a short queue with empty events. Only the returned copy is
  // cut; the file keeps the whole queue until the service has answered.
  queue.resize(std::min(kBatch, queue.size()));
  return queue;
}

// The request and its answer; the error text when it failed.
Task<Result<nlohmann::json>> send_batch(ApiSession& session, std::string body) {
  // Holds `body` by reference, which is sound because the parameter lives in this coroutine's
  // frame until the awaited call is done.
  const BuildApiRequest build = [&body](const std::string& base, const std::string& token) {
    HttpRequest req = build_api_request(base, ApiRequest{.method = "POST", .path = "/api/diag"}, &token);
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Content-Encoding", "gzip");
    // Copied, not moved, so that every call of `build` gives a complete request.
    req.body = body;
    req.timeout = kUploadTimeout;
    return req;
  };
  auto resp = co_await api_send_authorised(session, build, false);
  if (!resp) co_return fail(std::move(resp.error()));
  co_return api_reply_json(std::move(*resp));
}

// The counters of one local day, as daily.json holds them.
struct Daily {
  std::string day;
  std::int64_t ok = 0, fail = 0, drops = 0, up_sec = 0;
};

// The stored record; the empty one when the file is missing or not exactly valid.
Daily load_daily() {
  auto text = read_file(daily_path());
  if (!text) return {};
  auto j = parse_json_unique_keys(*text);
  if (!j || !j->is_object()) return {};
  Daily d;
  // contains() must come first, because operator[] does not report a missing key. Any missing or
  // mistyped member makes the whole record empty, so counters are never half restored.
  auto number = [&](const char* key, std::int64_t& out) { return j->contains(key) && read_signed((*j)[key], out); };
  if (!j->contains("day") || !read_text((*j)["day"], d.day) || !number("ok", d.ok) || !number("fail", d.fail) ||
      !number("drops", d.drops) || !number("up_sec", d.up_sec))
    return {};
  return d;
}

void save_daily(const Daily& d) {
  // The keys must match those load_daily() demands, or the next call would start again from zero.
  json j{{"day", d.day}, {"ok", d.ok}, {"fail", d.fail}, {"drops", d.drops}, {"up_sec", d.up_sec}};
  (void)ensure_dir(diag_dir());
  (void)write_file_atomic(daily_path(), j.dump(-1, ' ', false, json::error_handler_t::replace));
}

Event daily_event(const Daily& d) {
  constexpr std::int64_t kMaxCount = 3'600'000, kMaxMinutes = 1'440;
  Event e = new_diag_event("daily", "DAILY");
  // Up time is sent in whole minutes, rounded down: 1,000 s becomes 16. The clamps keep negative
  // or absurd values from the file out of the event, and 1,440 is the number of minutes in a day.
  e.timing = {{"ok", std::clamp(d.ok, std::int64_t{0}, kMaxCount)},
              {"fail", std::clamp(d.fail, std::int64_t{0}, kMaxCount)},
              {"drops", std::clamp(d.drops, std::int64_t{0}, kMaxCount)},
              {"up_min", std::clamp(d.up_sec / 60, std::int64_t{0}, kMaxMinutes)}};
  return e;
}

// `v` + `n`, held at the largest value rather than overflowing on a doctored file.
void add_saturating(std::int64_t& v, std::int64_t n) {
  // Needs `n` >= 0, or the subtraction itself would overflow. With `v` 5 below the maximum and `n`
  // 15, the test holds and the result is the maximum.
  v = v > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max() : v + n;
}

// Every pair of backslashes made one, left to right.
}  // namespace

std::mutex& diag_lock() { return process_wide<DiagLock>().mu; }

bool diag_enabled() {
  std::error_code ec;
  // Looks at the entry itself and does not follow links, so even a dangling link named "off"
  // switches reporting off.
  auto st = fs::symlink_status(diag_dir() / "off", ec);
  if (ec) return true;
  return !fs::exists(st);
}

Event new_diag_event(std::string kind, std::string code) {
  Event e;
  e.t = now_unix_secs();
  e.kind = std::move(kind);
  e.code = std::move(code);
  e.app = std::string(kClientVersion);
  e.os = "macos";
  e.arch = "arm64";
  return e;
}

json diag_event_json(const Event& e) { return event_to<json>(e); }

std::optional<Event> parse_diag_event(std::string_view line) {
  auto j = parse_json_unique_keys(line);
  if (!j || !j->is_object()) return std::nullopt;
  // Checked before reading, because afterwards a missing key could not be told from one that held
  // the default value.
  for (const char* key : {"t", "kind", "code", "app", "os", "arch"})
    if (!j->contains(key)) return std::nullopt;
  Event e;
  for (const auto& [key, value] : j->items())
    if (!read_member(key, value, e)) return std::nullopt;
  return e;
}

std::vector<Event> load_diag_queue() {
  std::vector<Event> queue;
  auto text = read_file(queue_path());
  // Invalid UTF-8 anywhere makes the whole file count as empty, and the next save replaces it. A
  // line that is valid text but no valid event costs only itself, in the loop below.
  if (!text || utf8_lossy(*text) != *text) return queue;
  for (auto line : split_lines(*text))
    if (auto e = parse_diag_event(line)) queue.push_back(std::move(*e));
  return queue;
}

std::vector<Event> prune_diag_queue(std::vector<Event> queue, std::int64_t now) {
  // An event exactly 7 days old stays: with `now` at 1,000,000 the cutoff is 395,200, so 395,200
  // is kept and 395,199 goes.
  std::erase_if(queue, [&](const Event& e) { return e.t < now - kMaxAge; });
  // New events are appended, so the front holds the oldest; the size test keeps the iterator
  // arithmetic inside the vector.
  if (queue.size() > kMaxEvents) queue.erase(queue.begin(), queue.end() - kMaxEvents);
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const auto& e : queue) {
    auto line = event_line(e);
    // The 1 is the line feed that save_diag_queue() adds. An event that cannot be written counts
    // 0, as it takes no room in the file.
    sizes.push_back(line ? line->size() + 1 : 0);
    total += sizes.back();
  }
  // Counts first and erases once. Three lines of 30,000 bytes make 90,000, so one is dropped and
  // 60,000 fits. The newest event stays even when it alone exceeds the limit.
  std::size_t drop = 0;
  while (queue.size() - drop > 1 && total > kMaxQueueBytes) total -= sizes[drop++];
  queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(drop));
  return queue;
}

Status save_diag_queue(const std::vector<Event>& queue) {
  std::error_code ec;
  // An empty queue is stored as no file at all, and a failed removal is not reported.
  if (queue.empty()) {
    fs::remove(queue_path(), ec);
    return {};
  }
  if (auto made = ensure_dir(diag_dir()); !made) return made;
  std::string text;
  for (const auto& e : queue)
    if (auto line = event_line(e)) text += *line + "\n";
  return write_file_atomic(queue_path(), text);
}

void record_diag_event(Event e) {
  if (!diag_enabled()) return;
  // The mutex is not recursive: code that already holds it must call queue_event_locked(), as
  // calling this function would lock up.
  std::lock_guard lk(diag_lock());
  queue_event_locked(std::move(e));
}

std::string gzip_diag_body(std::string_view text) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  gz_header header{};
  header.time = 0;
  header.os = 255;
  // Must come after deflateInit2() and before deflateBound(), whose result takes the header into
  // account.
  deflateSetHeader(&zs, &header);
  // With room for the worst case, the single deflate() call with Z_FINISH below can finish the
  // stream without a loop.
  std::string out(deflateBound(&zs, uLong(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Empty means failure: even an empty input gives a gzip header and trailer.
  return rc == Z_STREAM_END ? out : std::string();
}

bool diag_upload_paused(std::string_view paused_text, std::int64_t now) {
  // Widened to 128 bits so that an extreme number in the file cannot overflow the subtraction. A
  // difference of 86,399 s still pauses, 86,400 no longer does.
  auto at = parse_signed(trim_space(paused_text));
  return at && __int128(now) - *at < kPause;
}

Task<void> upload_diag_queue(ApiSessionPtr session) {
  if (!diag_enabled()) co_return;
  if (auto paused = read_file(paused_path()); paused && diag_upload_paused(*paused, now_unix_secs())) co_return;
  // take_batch() holds the lock only while it runs, so events can be recorded during the request
  // below.
  auto batch = take_batch();
  if (batch.empty()) co_return;

  nlohmann::json body = nlohmann::json::object();
  body["events"] = nlohmann::json::array();
  for (const auto& e : batch) body["events"].push_back(event_to<nlohmann::json>(e));
  body["install"] = install_id_value();
  auto reply = co_await send_batch(*session,
                                   gzip_diag_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!reply) {
    app_log("DEBUG", kTag, "诊断上报失败，稍后再试：" + reply.error().full_text());
    co_return;
  }
  std::lock_guard lk(diag_lock());
  // Only the boolean false pauses; find() gives end() for a reply that is no object.
  if (auto enabled = reply->find("enabled"); enabled != reply->end() && *enabled == nlohmann::json(false)) {
    (void)ensure_dir(diag_dir());
    (void)write_file_atomic(paused_path(), std::to_string(now_unix_secs()));
    std::error_code ec;
    // Removes the whole file, including events that were queued while the request was under way.
    fs::remove(queue_path(), ec);
    co_return;
  }
  // Read again, not reused from before the request, because writing back the old state would lose
  // events recorded in the meantime.
  auto queue = load_diag_queue();
  std::erase_if(queue, [&](const Event& e) { return std::ranges::find(batch, e) != batch.end(); });
  note_queue_save(save_diag_queue(queue), 0);
}

std::string sanitize_diag_text(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // The limit applies before trimming, so spaces at the ends use up part of the 32 and the
    // result can be shorter.
    if (kept.size() == 32) break;
    // Written as ASCII ranges, so it depends on no locale, and each byte of a non-ASCII character
    // fails the test: "Proxy（v2）" becomes "Proxyv2".
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || std::string_view(" _.()-").contains(c)) kept += c;
  }
  return std::string(trim_space(kept));
}

bool record_daily(DailyCount count) {
  if (!diag_enabled()) return false;
  const std::string today = local_time_text("%Y-%m-%d");
  std::lock_guard lk(diag_lock());
  Daily d = load_daily();
  bool queued = false;
  if (d.day != today) {
    // The 128-bit sum cannot overflow, even with saturated counters. A day with nothing counted is
    // dropped without an event.
    __int128 sum = __int128(d.ok) + d.fail + d.drops + d.up_sec;
    if (!d.day.empty() && sum != 0) {
      // Queued before save_daily() overwrites the old day's counters below. The event's `t` is the
      // moment of this change of day, not a time in the day it describes.
      queue_event_locked(daily_event(d));
      queued = true;
    }
    d = Daily{.day = today};
  }
  switch (count) {
    case DailyCount::ok:
      add_saturating(d.ok, 1);
      break;
    case DailyCount::fail:
      add_saturating(d.fail, 1);
      break;
    case DailyCount::drops:
      add_saturating(d.drops, 1);
      break;
    case DailyCount::up:
      // Each call stands for 15 s, so four calls make one minute in the daily event.
      add_saturating(d.up_sec, 15);
      break;
  }
  save_daily(d);
  return queued;
}

PageText vpn_error_text(std::string_view s) {
  const std::string_view text = trim_space(s);
  if (text.empty()) return {};
  // Without a colon find() gives npos and substr() takes the whole text. "singbox_failed: exit 1"
  // gives the code "singbox_failed".
  const std::string_view code = trim_space(text.substr(0, text.find(':')));
  if (code == "exit_unreachable")
    return page_text("be.vpn.exit_unreachable", "已连上网关服务器，但出口线路不通，我们会尽快处理");
  if (code == "config_incomplete")
    return page_text("be.vpn.config_incomplete", "下发的网络配置不完整，重试一次；仍然不行请导出诊断信息");
  if (code == "singbox_failed") return page_text("be.vpn.core_failed", "虚拟机里的网络服务没能启动");
  if (code == "gateway_unreachable")
    return page_text("be.vpn.gateway_lost", "连不上网关服务器，可能是本机网络不通，或线路暂时被干扰");
  // Shows the full trimmed text, not just the part before the colon, so the details of an unknown
  // code are kept.
  return page_text("be.vpn.unknown", "网络出现未知错误（{err}）", {{"err", text}});
}

Result<json> diag_enabled_command(App&, const CommandArgs&) { return json(diag_enabled()); }

// Switching on ignores file errors; switching off must leave the marker, or the page
// would say reporting is off while it goes on.
Result<json> set_diag_enabled_command(App&, const CommandArgs& args) {
  bool on = args.flag("on");
  {
    std::lock_guard lk(diag_lock());
    std::error_code ec;
    if (on) {
      fs::remove(diag_dir() / "off", ec);
    } else {
      // The marker comes before the queue is removed, so a failure here returns with the queued
      // events still in place.
      Status st = ensure_dir(diag_dir());
      if (st) st = write_file_atomic(diag_dir() / "off", "1");
      if (!st) return fail(std::move(st.error()));
      fs::remove(queue_path(), ec);
    }
  }
  app_log("INFO", kTag, on ? "已开启失败诊断上报" : "已关闭失败诊断上报（并清空未发送的内容）");
  return json(nullptr);
}

}  // namespace velto
