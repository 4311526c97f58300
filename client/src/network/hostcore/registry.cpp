/*
 * Runs one proxy core per virtual machine and keeps it on a working route. ensure_core starts the
 * process, gives it to a watchdog task that owns it from then on, and stores an entry under the
 * VM's name. The watchdog restarts the core and checks its route; the other functions reach it
 * only through the shared CoreLive (state, lock and wake signal) or by aborting its task. The
 * registry's lock guards the map and is held across whole starts and stops, while the lock in
 * CoreLive is held just to read or change the state. Take the registry's lock first where both are
 * needed.
 */
#include "network/hostcore/registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "network/hostcore/core_process.hpp"
#include "network/hostcore/core_records.hpp"
#include "network/hostcore/pieces.hpp"
#include "network/netprobe.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr Duration kFirstCheck = 3s;
constexpr Duration kCheckAfterAnswer = 120s;
constexpr Duration kCheckAfterSilence = 20s;
constexpr auto kSettledSecs = 599;  // a route older than this is re-scanned from "reality"
constexpr auto kRestartWindowSecs = 60;
constexpr std::size_t kRestartsAllowed = 5;
constexpr Duration kRestartPause = 1s;
constexpr Duration kReplacePause = 200ms;

void log_core(std::string_view level, std::string_view msg) { app_log(level, "core", msg); }

std::string new_controller_secret() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes);
  return hex_lower(bytes.data(), bytes.size());
}

// Works on copies with both ports set to 0, so everything else CoreSpec compares still has to
// match.
bool same_but_port(CoreSpec a, CoreSpec b) {
  a.port = b.port = 0;
  return a == b;
}

std::int64_t whole_secs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A core process and its record; the process is killed before the record goes.
struct RunningCore {
  // Must stay declared before the child: members are destroyed in reverse order, which is what
  // kills the process first and deletes its record second.
  CoreRecord record;
  Child child;
};

Task<Result<RunningCore>> start_recorded_core(const fs::path& core, const CoreController& ctl, const CoreSpec& spec) {
  auto child = co_await start_core(core, ctl, build_core_config(spec, ctl));
  if (!child) co_return fail(std::move(child.error()));
  // Written only now because the process id exists only after a successful start. An empty handle
  // does not stop the core from being used.
  auto record = CoreRecord::write(child->pid());
  co_return RunningCore{std::move(record), std::move(*child)};
}

// What one watchdog needs to run and restart its core. The process belongs to the watchdog alone,
// while `live` is shared with the registry entry.
struct WatchdogSetup {
  RunningCore process;
  std::string vm;
  fs::path core;
  CoreSpec spec;
  CoreController ctl;
  std::shared_ptr<CoreLive> live;
};

// The one owner of a core process: restarts it, checks the route and moves the
// selector between the kinds.
class Watchdog {
 public:
  // Reads the spec from s_, since the parameter has been moved from by then; this relies on s_
  // being declared before kinds_.
  explicit Watchdog(WatchdogSetup s) : s_(std::move(s)), kinds_(route_kinds(s_.spec)) {}

  Task<void> run() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    next_check_ = project_now() + kFirstCheck;
    for (;;) {
      // An overdue check gives a wait of zero, not a negative one.
      asio::steady_timer timer(ex, scaled(std::max(Duration::zero(), next_check_ - project_now())));
      // The first of the three to finish ends the wait, and the index follows the order written
      // here: 0 exit, 1 wake, 2 timer.
      auto woke = co_await (s_.process.child.wait() || s_.live->wake.wait() || timer.async_wait(asio::use_awaitable));
      if (woke.index() == 0) {
        if (!co_await restart(std::get<0>(woke))) co_return;
      } else if (woke.index() == 1) {
        // A wake does not check by itself; it makes the timer due at once, so the next pass runs
        // the check.
        next_check_ = project_now();
      } else {
        bool answered = co_await check();
        next_check_ = project_now() + (answered ? kCheckAfterAnswer : kCheckAfterSilence);
      }
    }
  }

 private:
  template <class F>
  auto with_state(F f) {
    // `f` runs under the lock, so it must be short and cannot wait for anything. The result is
    // returned by value and can be used after the lock is released.
    std::lock_guard lk(s_.live->mu);
    return f(s_.live->state);
  }

  // Handles an exit; false when the watchdog gives up.
  Task<bool> restart(const ExitStatus& status) {
    const Instant now = project_now();
    // Exits older than a minute are forgotten before this one is counted. Exits at 0, 10, 20, 30
    // and 40 s are each followed by a restart; a sixth at 50 s makes the size 6, over the limit of
    // 5, and the watchdog gives up.
    std::erase_if(restarts_, [&](Instant t) { return whole_secs(now - t) >= kRestartWindowSecs; });
    restarts_.push_back(now);
    const std::string exit_text = "内核意外退出（" + core_exit_text(status) + "）";
    if (restarts_.size() > kRestartsAllowed) {
      log_core("ERROR", exit_text + "，一分钟内重启太多次，停止（虚拟机「" + s_.vm + "」下次连接时退回端到端模式）");
      // The failure marks the entry as dead, so the next ensure_core for this VM replaces it.
      with_state([](CoreState& st) { st.failure = "restart_loop"; });
      co_return false;
    }
    log_core("WARN", exit_text + "，重启");
    co_await sleep_for(kRestartPause);
    // Started with the same ports and controller secret, so the copies in the registry entry
    // remain valid.
    auto started = co_await start_recorded_core(s_.core, s_.ctl, s_.spec);
    if (!started) {
      log_core("ERROR", "内核重启失败：" + started.error().full_text());
      with_state([](CoreState& st) { st.failure = "restart_failed"; });
      co_return false;
    }
    s_.process = std::move(*started);
    with_state([](CoreState& st) {
      ++st.restarts;
      // A pinned route is not lost by this: the check that follows at once sees that the pin
      // differs from the current route and selects it again.
      st.route = kRouteReality;
    });
    next_check_ = project_now();
    co_return true;
  }

  Task<std::optional<std::uint32_t>> delay_of(std::string kind) {
    co_return co_await core_delay(s_.ctl, std::move(kind), core_check_url());
  }

  // Selects `kind` and counts the switch; false when the controller refused.
  Task<bool> select(const std::string& kind) {
    if (!co_await core_select_node(s_.ctl, kind)) co_return false;
    // The state changes only after the controller has accepted, so a refused switch is neither
    // recorded nor counted.
    with_state([&](CoreState& st) {
      st.route = kind;
      ++st.switches;
    });
    co_return true;
  }

  // One route check; true when a route answered.
  Task<bool> check() {
    // One locked snapshot for the whole check; the lock is not held during the network calls
    // below.
    auto [current, pin, switches] = with_state([](CoreState& st) {
      return std::tuple(st.route.empty() ? std::string(kRouteReality) : st.route, st.route_pin, st.switches);
    });
    if (pin && !contains(kinds_, *pin)) pin.reset();
    // A different count means the route was switched from outside since the last check
    // (switch_core_route), so its age starts again from now.
    if (switches != seen_switches_) route_since_ = project_now();

    bool just_cleared = false;
    // The previous check ran under a pin. If that pin is gone, the user went back to automatic,
    // and the route returns to Reality first instead of staying on the kind that was pinned.
    if (applied_pin_) {
      just_cleared = !pin;
      if (just_cleared && current != kRouteReality && co_await select(std::string(kRouteReality))) {
        route_since_ = project_now();
        log_core("WARN", "虚拟机「" + s_.vm + "」改回自动，外层连接先换回 " + route_label(kRouteReality));
        current = kRouteReality;
      }
    }
    applied_pin_ = pin;

    std::optional<std::pair<std::string, std::uint32_t>> result;
    if (pin) {
      if (*pin != current && co_await select(*pin)) {
        log_core("INFO", "虚拟机「" + s_.vm + "」的线路手动切到 " + route_label(*pin));
        current = *pin;
      }
      // Under a pin only that kind is measured. If it does not answer, the check fails and no
      // other kind is tried.
      if (auto ms = co_await delay_of(*pin)) result.emplace(*pin, *ms);
    } else {
      // A route other than Reality is given up for a fresh scan once it is 600 s old: at 599 whole
      // seconds it is still measured first, at 600 it is not. From then on each check scans again
      // until the route changes or a pin is set.
      bool rescan =
          current != kRouteReality && (just_cleared || whole_secs(project_now() - route_since_) > kSettledSecs);
      if (!rescan)
        if (auto ms = co_await delay_of(current)) result.emplace(current, *ms);
      // Tries the kinds in order and stops at the first that answers, so order counts and not the
      // lowest delay.
      for (std::size_t i = 0; !result && i < kinds_.size(); ++i)
        if (auto ms = co_await delay_of(kinds_[i])) result.emplace(kinds_[i], *ms);
    }

    if (!result) {
      // The route itself is kept; it is only marked as not answering, and run() checks again after
      // the shorter pause.
      with_state([](CoreState& st) {
        st.route_ok = false;
        st.route_ms.reset();
      });
    } else {
      const auto& [kind, ms] = *result;
      bool switched = kind != current && co_await core_select_node(s_.ctl, kind);
      // Route, delay and count change under one lock, so a status copy cannot show a new route
      // with the old count.
      with_state([&](CoreState& st) {
        st.route_ok = true;
        st.route_ms = ms;
        if (switched) {
          st.route = kind;
          ++st.switches;
        }
      });
      if (switched) {
        route_since_ = project_now();
        log_core("WARN", "虚拟机「" + s_.vm + "」的外层连接换成 " + route_label(kind));
      }
    }

    co_await look_up_node();
    // Read after this check's own switches, so that the next check does not take them for one made
    // from outside.
    seen_switches_ = with_state([](CoreState& st) { return st.switches; });
    co_return result.has_value();
  }

  // Which airport node the "air" group uses now, while the route is "airport".
  Task<void> look_up_node() {
    // Both start empty and are stored in every case, which clears the node shown earlier once the
    // route is no longer the airport or the lookup fails.
    std::optional<std::string> name;
    std::optional<std::int64_t> id;
    if (with_state([](CoreState& st) { return st.route == kRouteAirport; }) && s_.spec.airport) {
      auto air = co_await controller_get(s_.ctl, "/proxies/air");
      if (air && air->is_object() && air->contains("now") && (*air)["now"].is_string()) {
        std::string now = (*air)["now"].get<std::string>();
        // Either variant of a node leads to the same id: "air-12-pub" loses four characters and
        // matches node 12 as "air-12".
        if (now.ends_with("-pub")) now.resize(now.size() - 4);
        for (const auto& node : s_.spec.airport->nodes) {
          if (now == "air-" + std::to_string(node.id)) {
            name = node.name;
            id = node.id;
            break;
          }
        }
      }
    }
    with_state([&](CoreState& st) {
      st.route_node = name;
      st.node_id = id;
    });
  }

  WatchdogSetup s_;
  std::vector<std::string> kinds_;
  // The pin the last check worked under; comparing it with the present one shows when a pin was
  // cleared.
  std::optional<std::string> applied_pin_;
  std::vector<Instant> restarts_;
  Instant route_since_ = project_now();
  std::uint32_t seen_switches_ = 0;
  Instant next_check_;
};

// The Watchdog lives in this coroutine's frame, so when the task ends for whatever reason, its
// core is killed and the record removed.
Task<void> core_watchdog(WatchdogSetup setup) {
  Watchdog dog(std::move(setup));
  co_await dog.run();
}

}  // namespace

// Shared by the handle and the completion handler, so it outlives whichever of them goes first.
struct AbortableTask::Control {
  asio::any_io_executor strand = task_executor();
  std::shared_ptr<TaskCancel> cancel = std::make_shared<TaskCancel>();
  std::atomic<bool> done{false};
  Signal ended;
};

AbortableTask::AbortableTask(std::string name, Task<void> task) : ctl_(std::make_shared<Control>()) {
  co_spawn_cancellable(ctl_->strand, std::move(task), ctl_->cancel,
                       [ctl = ctl_, name = std::move(name)](std::exception_ptr ep) {
                         report_task_end(name, ep);
                         // Stored before `ended` is set, so whoever wakes from that signal already
                         // finds ended() true.
                         ctl->done.store(true, std::memory_order_release);
                         ctl->ended.set();
                       });
}

// A handle without a task, such as a default-constructed one, counts as ended.
bool AbortableTask::ended() const { return !ctl_ || ctl_->done.load(std::memory_order_acquire); }

Task<void> AbortableTask::abort() {
  if (!ctl_) co_return;
  // Emitted on the task's strand, and only while it runs: a finished task's slot
  // has no handler left to call.
  asio::post(ctl_->strand, [c = ctl_] {
    if (!c->done.load(std::memory_order_acquire)) c->cancel->cancel();
  });
  co_await ctl_->ended.wait();
}

std::optional<std::string> parse_route_kind(std::string_view text) {
  for (auto kind : {kRouteReality, kRouteRealityAlt, kRouteAirport, kRouteExitRelay})
    if (text == kind) return std::string(kind);
  return std::nullopt;
}

std::string route_label(std::string_view kind) {
  if (kind == kRouteRealityAlt) return "备用协议（Shadowsocks 2022）";
  if (kind == kRouteAirport) return "机场（经订阅节点到网关）";
  if (kind == kRouteExitRelay) return "出口直连中转（不经过网关）";
  return "直接 Reality";
}

// The registry's lock is held to the end, so two calls for one VM cannot start two cores; calls
// for other VMs wait as well. Callers must use the returned port, which may differ from the one
// asked for.
Task<Result<std::uint16_t>> ensure_core(CoreRegistry& reg, std::string vm, fs::path core, CoreSpec spec) {
  auto lock = co_await reg.lock.lock();
  if (auto it = reg.entries.find(vm); it != reg.entries.end()) {
    CoreEntry& old = it->second;
    bool alive = !copy_core_status(old).failure;
    // A running core is reused only if the rest of the spec is equal and the caller either asks
    // for no particular port (0) or for the one in use.
    if (alive && same_but_port(spec, old.spec) && (spec.port == 0 || spec.port == old.spec.port))
      co_return old.spec.port;
    auto removed = remove_core_entry(reg.entries, vm);
    // Keeps the former port when the caller has no wish, so the VM's proxy address stays the same
    // if that port can be taken again.
    if (spec.port == 0) spec.port = removed->spec.port;
    // The old watchdog has to be over before the port is tested below, as its core was listening
    // there.
    co_await removed->watchdog.abort();
    co_await sleep_for(kReplacePause);
  }

  if (!take_port_if_free(spec.port)) {
    auto port = pick_free_port();
    if (!port) co_return fail(std::move(port.error()));
    spec.port = *port;
  }
  auto ctl_port = pick_free_port({spec.port});
  if (!ctl_port) co_return fail(std::move(ctl_port.error()));
  CoreController ctl{*ctl_port, new_controller_secret()};

  auto process = co_await start_recorded_core(core, ctl, spec);
  // A replaced core is already gone at this point, so after a failure the VM has no entry at all.
  if (!process) co_return fail(std::move(process.error()));

  auto live = std::make_shared<CoreLive>();
  live->state.port = spec.port;
  live->state.kinds = route_kinds(spec);
  std::string labels;
  for (const auto& kind : live->state.kinds) labels += (labels.empty() ? "" : " / ") + route_label(kind);

  CoreEntry entry{spec, ctl, live, {}};
  // The process moves into the task, which starts running on its own; the entry keeps only the
  // means to watch and stop it.
  entry.watchdog = AbortableTask("core watchdog", core_watchdog({std::move(*process), vm, core, spec, ctl, live}));
  log_core("INFO", "内核已启动：127.0.0.1:" + std::to_string(spec.port) + "（" + labels + "）");
  reg.entries.insert_or_assign(vm, std::move(entry));
  co_return spec.port;
}

CoreStatus copy_core_status(const CoreEntry& entry) {
  CoreStatus status;
  {
    std::lock_guard lk(entry.live->mu);
    status = entry.live->state;
  }
  // Covers a watchdog that ended without noting a reason, for example by being aborted.
  // ensure_core then treats the core as dead.
  if (entry.watchdog.ended() && !status.failure) status.failure = "stopped";
  return status;
}

nlohmann::ordered_json core_status_json(const CoreStatus& s) {
  // Tests whether a value is present, not the value itself: a route_ok of false is written as
  // false, and null means not measured yet.
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return {{"port", s.port},
          {"kinds", s.kinds},
          {"route", s.route},
          {"route_pin", opt(s.route_pin)},
          {"route_ok", opt(s.route_ok)},
          {"route_ms", opt(s.route_ms)},
          {"route_node", opt(s.route_node)},
          {"node_id", opt(s.node_id)},
          {"switches", s.switches},
          {"restarts", s.restarts},
          {"failure", opt(s.failure)}};
}

Task<std::optional<CoreStatus>> get_core_status(CoreRegistry& reg, std::string vm) {
  auto lock = co_await reg.lock.lock();
  auto it = reg.entries.find(vm);
  if (it == reg.entries.end()) co_return std::nullopt;
  co_return copy_core_status(it->second);
}

Task<bool> pin_core_route(CoreRegistry& reg, std::string vm, std::optional<std::string> kind) {
  auto lock = co_await reg.lock.lock();
  auto it = reg.entries.find(vm);
  if (it == reg.entries.end()) co_return false;
  CoreEntry& entry = it->second;
  // A kind this core's spec does not offer counts as no pin, that is, as automatic.
  if (kind && !contains(route_kinds(entry.spec), *kind)) kind.reset();
  {
    std::lock_guard lk(entry.live->mu);
    CoreState& st = entry.live->state;
    // The last measurement belonged to the former choice, so it is cleared until the watchdog has
    // measured again.
    if (kind != st.route_pin) {
      st.route_ok.reset();
      st.route_ms.reset();
    }
    st.route_pin = std::move(kind);
  }
  // The watchdog does the switching in its next check; the result true means that the wish was
  // recorded, not that the route has changed.
  entry.live->wake.notify();
  co_return true;
}

Task<std::optional<std::uint32_t>> switch_core_route(CoreRegistry& reg, std::string vm, std::string kind) {
  // Copies are taken so that the registry's lock is free during the slow calls. The shared `live`
  // stays valid even if the entry is removed meanwhile.
  CoreController ctl;
  std::shared_ptr<CoreLive> live;
  {
    auto lock = co_await reg.lock.lock();
    auto it = reg.entries.find(vm);
    if (it == reg.entries.end()) co_return std::nullopt;
    ctl = it->second.controller;
    live = it->second.live;
  }
  // Measured before it is selected, so a kind that does not answer leaves the core on its present
  // route.
  auto ms = co_await core_delay(ctl, kind, core_check_url());
  if (!ms || !co_await core_select_node(ctl, kind)) co_return std::nullopt;
  bool recorded = false;
  {
    std::lock_guard lk(live->mu);
    CoreState& st = live->state;
    if (!st.route_pin) {
      st.route = kind;
      st.route_ok = true;
      st.route_ms = *ms;
      // The watchdog notices the raised count in its next check and restarts the route's age.
      ++st.switches;
      recorded = true;
    }
  }
  if (recorded) log_core("WARN", "虚拟机「" + vm + "」这次没连上，外层连接换成 " + route_label(kind));
  co_return ms;
}

// Only takes the entry out of the map; the caller holds the watchdog afterwards and has to abort
// it.
std::optional<CoreEntry> remove_core_entry(std::map<std::string, CoreEntry>& entries, const std::string& vm) {
  auto node = entries.extract(vm);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

Task<void> stop_core(CoreRegistry& reg, std::string vm) {
  auto lock = co_await reg.lock.lock();
  // Awaited under the registry's lock, so a new core for this VM cannot be started while the old
  // one is still ending.
  if (auto entry = remove_core_entry(reg.entries, vm)) co_await entry->watchdog.abort();
}

Task<void> stop_all_cores(CoreRegistry& reg) {
  auto lock = co_await reg.lock.lock();
  auto entries = std::exchange(reg.entries, {});
  // Ends the cores one after another; the map is already empty and the lock keeps new entries out
  // until the last is done.
  for (auto& [vm, entry] : entries) co_await entry.watchdog.abort();
}

}  // namespace velto
