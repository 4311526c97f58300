#include "util/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

PageText state_write_failed() { return page_text("be.state.write_failed", "写入状态文件失败"); }

using nlohmann::json;
using nlohmann::ordered_json;

enum class Need { Optional, Required, WrittenWhenTrue, WrittenWhenNotEmpty };

template <class T>
constexpr bool is_list = false;
template <class T>
constexpr bool is_list<std::vector<T>> = true;

// One list of keys per record, in file order, shared by the writer and the reader.
template <class V>
void visit(LanService& r, V& v) {
  v("id", r.id, Need::Required);
  v("name", r.name, Need::Required);
  v("host", r.host, Need::Required);
  v("port", r.port, Need::Required);
  v("vm_port", r.vm_port, Need::Required);
  v("enabled", r.enabled, Need::Required);
}

template <class V>
void visit(HostxCfg& r, V& v) {
  v("enabled", r.enabled, Need::Optional);
  v("dir", r.dir, Need::Optional);
  v("cmd", r.cmd, Need::Optional);
}

template <class V>
void visit(Prefs& r, V& v) {
  v("vm_zoom", r.vm_zoom, Need::Optional);
  v("fusion_zoom", r.fusion_zoom, Need::Optional);
  v("reset_window", r.reset_window, Need::WrittenWhenTrue);
}

template <class V>
void visit(VmEntry& r, V& v) {
  v("id", r.id, Need::Required);
  v("name", r.name, Need::Required);
  v("machine", r.machine, Need::Required);
  v("device_id", r.device_id, Need::Optional);
  v("plan_id", r.plan_id, Need::Optional);
  v("subscription_id", r.subscription_id, Need::Optional);
  v("exit_country", r.exit_country, Need::Optional);
  v("exit_city", r.exit_city, Need::Optional);
  v("exit_ip", r.exit_ip, Need::Optional);
  v("fwd_port", r.fwd_port, Need::Optional);
  v("fwd_upstreams", r.fwd_upstreams, Need::Optional);
  v("gw_sni", r.gw_sni, Need::Optional);
  v("gw_region", r.gw_region, Need::Optional);
  v("core_port", r.core_port, Need::Optional);
  v("core_aead", r.core_aead, Need::Optional);
  v("gw_pbk", r.gw_pbk, Need::Optional);
  v("gw_sid", r.gw_sid, Need::Optional);
  v("gw_flow", r.gw_flow, Need::Optional);
  v("gw_fp", r.gw_fp, Need::Optional);
  v("alt_upstreams", r.alt_upstreams, Need::Optional);
  v("alt_key", r.alt_key, Need::Optional);
  v("relay_upstream", r.relay_upstream, Need::Optional);
  v("relay_user", r.relay_user, Need::Optional);
  v("route_pref", r.route_pref, Need::Optional);
  v("core_routes", r.core_routes, Need::Optional);
  v("fwd_ready", r.fwd_ready, Need::Optional);
  v("share_dir", r.share_dir, Need::Optional);
  v("share_pinned", r.share_pinned, Need::Optional);
  v("image_version", r.image_version, Need::Optional);
  v("data_disk", r.data_disk, Need::Optional);
  v("res_cpus", r.res_cpus, Need::Optional);
  v("res_mem_mb", r.res_mem_mb, Need::Optional);
  v("ssh_port", r.ssh_port, Need::Optional);
  v("lan", r.lan, Need::Optional);
  v("hostx", r.hostx, Need::Optional);
  v("display", r.display, Need::Optional);
}

template <class V>
void visit(Creating& r, V& v) {
  v("id", r.id, Need::Required);
  v("machine", r.machine, Need::Required);
  v("pid", r.pid, Need::Required);
}

template <class V>
void visit(State& r, V& v) {
  v("server_url", r.server_url, Need::Required);
  v("email", r.email, Need::Required);
  v("image_version", r.image_version, Need::Optional);
  v("image_sha256", r.image_sha256, Need::Optional);
  v("template_ready", r.template_ready, Need::Optional);
  v("vms", r.vms, Need::Optional);
  v("selected", r.selected, Need::Optional);
  v("share_root_pinned", r.share_root_pinned, Need::Optional);
  v("hostx_cli", r.hostx_cli, Need::Optional);
  v("creating", r.creating, Need::WrittenWhenNotEmpty);
}

// ---- writing ----

ordered_json to_value(const std::string& s) { return s; }
ordered_json to_value(bool b) { return b; }
ordered_json to_value(std::uint16_t n) { return n; }
ordered_json to_value(std::uint32_t n) { return n; }
template <class R>
ordered_json to_value(const R& record);
template <class T>
ordered_json to_value(const std::vector<T>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& item : list) arr.push_back(to_value(item));
  return arr;
}

struct Writer {
  ordered_json& out;
  template <class T>
  void operator()(const char* key, T& value, Need need) {
    if constexpr (std::is_same_v<T, bool>)
      if (need == Need::WrittenWhenTrue && !value) return;
    if constexpr (is_list<T>)
      if (need == Need::WrittenWhenNotEmpty && value.empty()) return;
    out[key] = to_value(value);
  }
};

template <class R>
ordered_json to_value(const R& record) {
  ordered_json obj = ordered_json::object();
  Writer w{obj};
  visit(const_cast<R&>(record), w);
  return obj;
}

// ---- reading ----

Status bad(const std::string& where, std::string_view what) {
  return fail(where + " " + std::string(what), ErrorKind::Parse);
}

Status read_value(const json& j, const std::string& where, std::string& out) {
  if (!j.is_string()) return bad(where, "应为文本");
  out = j.get<std::string>();
  return {};
}

Status read_value(const json& j, const std::string& where, bool& out) {
  if (!j.is_boolean()) return bad(where, "应为 true 或 false");
  out = j.get<bool>();
  return {};
}

template <class N>
  requires std::is_unsigned_v<N>
Status read_value(const json& j, const std::string& where, N& out) {
  // Only plain integers: 1.0, 1e3 and numbers beyond 64 bits parse as floating point.
  if (!j.is_number_integer()) return bad(where, "应为整数");
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<N>::max()) return bad(where, "超出范围");
    out = N(v);
    return {};
  }
  auto v = j.get<std::int64_t>();
  if (v < 0 || std::uint64_t(v) > std::numeric_limits<N>::max()) return bad(where, "超出范围");
  out = N(v);
  return {};
}

template <class T>
Status read_value(const json& j, const std::string& where, std::vector<T>& out);
template <class R>
  requires std::is_class_v<R>
Status read_value(const json& j, const std::string& where, R& out);

struct Reader {
  const json& obj;
  const std::string& where;
  Status status;
  template <class T>
  void operator()(const char* key, T& value, Need need) {
    if (!status) return;
    std::string at = where.empty() ? std::string(key) : where + "." + key;
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (need == Need::Required) status = bad(at, "缺失");
      return;
    }
    status = read_value(*it, at, value);
  }
};

template <class R>
  requires std::is_class_v<R>
Status read_value(const json& j, const std::string& where, R& out) {
  if (!j.is_object()) return bad(where.empty() ? "根" : where, "应为对象");
  out = R{};
  Reader r{j, where, {}};
  visit(out, r);
  return r.status;
}

template <class T>
Status read_value(const json& j, const std::string& where, std::vector<T>& out) {
  if (!j.is_array()) return bad(where, "应为数组");
  out.clear();
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    T item{};
    if (auto st = read_value(j[i], where + "[" + std::to_string(i) + "]", item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

// ---- the file ----

// Serialises load-change-save cycles: a recursive mutex among the threads of this
// process (so that a change function that itself reads the state cannot deadlock),
// and an advisory lock on state.json.lock beside the file among processes (the
// client and velto-dev both write it). The outermost holder in this process takes
// the file lock; closing its descriptor releases it, also when the process dies.
struct StateFileLock {
  std::recursive_mutex mu;
  int depth = 0;  // nesting of StateGuard in the thread that holds mu
  UniqueFd fd;
  Status held;  // whether the outermost guard got the file lock
};

// How long a writer waits for another process's load-change-save, which takes
// milliseconds; one that holds the lock longer is stuck, and the write fails.
constexpr auto kStateLockWait = std::chrono::seconds(10);

// Writers have made the data folder before they ask; for a reader without one
// there is no file to read either.
Result<UniqueFd> lock_across_processes() {
  const fs::path file = data_dir() / "state.json.lock";
  auto fd = open_regular(file, O_RDONLY | O_CREAT, 0600);
  // Whatever stands in the lock file's place (a link, a FIFO) is no lock anyone holds.
  if (!fd && is_unusable_file(fd.error())) fd = create_fresh(file, O_RDONLY, 0600);
  if (!fd) return fail(std::move(fd.error()));
  const auto deadline = std::chrono::steady_clock::now() + kStateLockWait;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail_errno(errno);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error::io_errno(EWOULDBLOCK)
                      .wrap(page_text("be.state.locked", "state.json 被另一个进程锁住，等了 {n} 秒",
                                      {{"n", kStateLockWait.count()}})));
    std::this_thread::sleep_for(pause);
  }
}

class StateGuard {
 public:
  StateGuard() : lock_(process_wide<StateFileLock>()), hold_(lock_.mu) {
    if (lock_.depth++ > 0) return;
    auto fd = lock_across_processes();
    if (fd) {
      lock_.fd = std::move(*fd);
      lock_.held = {};
    } else {
      lock_.held = fail(std::move(fd.error()));
    }
  }
  ~StateGuard() {
    if (--lock_.depth == 0) lock_.fd.reset();
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

  // The file lock's outcome: writers fail without it; readers go on, as the file is
  // only ever replaced whole.
  const Status& held() const { return lock_.held; }

 private:
  StateFileLock& lock_;
  std::lock_guard<std::recursive_mutex> hold_;
};

// Reads the file; `may_set_aside` is false when another process may be writing it
// (its lock was not had), so a file that does not parse is then only reported.
StateLoad load_locked(bool may_set_aside) {
  StateLoad out;
  fs::path file = state_path();
  auto text = read_file(file);
  if (!text && !is_unusable_file(text.error())) {
    if (text.error().system_code() != std::errc::no_such_file_or_directory) {
      out.problem = "读取 state.json 失败：" + text.error().full_text();
      app_log("ERROR", "app", *out.problem);
    }
    return out;
  }
  // A link, a FIFO or an oversized file in its place is set aside like one that
  // does not parse, so that the next save neither follows it nor loses it.
  auto parsed = text ? parse_state(*text) : fail(std::move(text.error()));
  if (parsed) {
    out.state = std::move(*parsed);
    return out;
  }
  out.problem = "state.json 无法" + std::string(text ? "解析" : "读取") + "（" + parsed.error().full_text() + "）";
  if (may_set_aside) out.set_aside = set_aside_bad_file(file);
  if (out.set_aside)
    app_log("ERROR", "app", *out.problem + "，已移到 " + out.set_aside->string() + "，改用默认设置");
  else if (!may_set_aside)
    app_log("ERROR", "app", *out.problem + "，改用默认设置");
  else
    app_log("ERROR", "app", *out.problem + "，也无法移开，改用默认设置");
  return out;
}

Status save_locked(const State& state) {
  if (auto st = ensure_dir(data_dir()); !st) return st;
  if (auto st = write_file_atomic(state_path(), state_to_json_text(state)); !st)
    return fail(std::move(st.error()).wrap(state_write_failed()));
  return {};
}

bool is_install_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string state_to_json_text(const State& state) {
  return to_value(state).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<State> parse_state(std::string_view text) {
  auto j = parse_json_unique_keys(text);
  if (!j) return fail(std::move(j.error()));
  State s;
  if (auto st = read_value(*j, "", s); !st) return fail(std::move(st.error()));
  return s;
}

StateLoad load_state_report() {
  StateGuard guard;
  return load_locked(guard.held().has_value());
}

State load_state() { return load_state_report().state; }

Status save_state(const State& state) {
  if (auto st = ensure_dir(data_dir()); !st) return st;
  StateGuard guard;
  if (!guard.held()) return fail(guard.held().error().wrap(state_write_failed()));
  return save_locked(state);
}

Result<State> update_state_with(const std::function<Status(State&)>& change) {
  if (auto st = ensure_dir(data_dir()); !st) return fail(std::move(st.error()));
  StateGuard guard;
  if (!guard.held()) return fail(guard.held().error().wrap(state_write_failed()));
  State s = load_locked(true).state;
  if (auto st = change(s); !st) return fail(std::move(st.error()));
  if (auto st = save_locked(s); !st) return fail(std::move(st.error()));
  return s;
}

const VmEntry* find_vm(const std::vector<VmEntry>& vms, std::string_view id) {
  for (const auto& vm : vms)
    if (vm.id == id) return &vm;
  return nullptr;
}

VmEntry* find_vm(std::vector<VmEntry>& vms, std::string_view id) {
  return const_cast<VmEntry*>(find_vm(std::as_const(vms), id));
}

std::string vm_name_now(std::string_view id, std::string_view fallback) {
  const State state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  return vm ? vm->name : std::string(fallback);
}

Error vm_not_found() { return Error(page_text("be.vm.not_found", "找不到这台虚拟机")); }

std::optional<VmEntry> clone_vm_entry(const VmEntry* entry) {
  if (!entry) return std::nullopt;
  return *entry;
}

std::string install_id_value() {
  struct InstallIdLock {
    std::mutex mu;
  };
  std::lock_guard lk(process_wide<InstallIdLock>().mu);
  fs::path file = diag_dir() / "install";
  if (auto text = read_file(file); text) {
    auto id = trim_space(*text);
    if (is_install_id(id)) return std::string(id);
  }
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += std::size_t(n);
    } else if (errno != EINTR) {
      std::random_device rd;  // the kernel call is missing; this reads the same source
      for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(rd());
    }
  }
  std::string id = hex_lower(bytes, sizeof bytes);
  if (ensure_dir(diag_dir())) (void)write_file_atomic(file, id);
  return id;
}

}  // namespace velto
