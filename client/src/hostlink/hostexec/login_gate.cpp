/*
 * Bounds how many connections wait for login and thins out the log lines about those that fail.
 * enter() queues a place and may push out an older one, whose owner learns of it through its
 * callback and Ticket::evicted(). The list, the flags of each place and the log counters are
 * shared between threads under one mutex.
 */
#include "hostlink/hostexec/login_gate.hpp"

#include "util/fd.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

std::string whole_seconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::size_t default_waiting_logins() {
  // A limit of 256 gives 256 / 8 = 32; from 800 up the result stays at 100, and below 8 it is 1.
  return std::size_t(std::clamp<std::uint64_t>(descriptor_limit() / 8, 1, kMaxWaitingLogins));
}

std::unique_ptr<LoginGate::Ticket> LoginGate::enter(std::function<void()> evict) {
  auto place = std::make_shared<Place>();
  place->evict = std::move(evict);
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // With capacity 2, silent A and identified B waiting, newcomer C displaces A. C is queued only
    // after the choice, so it cannot be chosen itself.
    if (waiting_.size() >= capacity_ && !waiting_.empty()) {
      // The silent one that has waited longest makes room; when every one has
      // identified itself, the oldest of all.
      auto it = std::ranges::find_if(waiting_, [](const auto& p) { return !p->identified; });
      if (it == waiting_.end()) it = waiting_.begin();
      auto chosen = std::move(*it);
      waiting_.erase(it);
      chosen->evicted = true;
      wake = std::move(chosen->evict);
    }
    waiting_.push_back(place);
  }
  // Run unlocked, as a callback that used the gate would deadlock on mu_. The chosen ticket may
  // have left by now.
  if (wake) wake();
  return std::make_unique<Ticket>(*this, std::move(place));
}

std::size_t LoginGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

// The caller must hold mu_. A refusal leaves `last` unchanged, so a steady stream still gets its
// line once per interval.
bool LoginGate::may_log(std::optional<Instant>& last) {
  const Instant now = project_now();
  if (last && now - *last < log_every_) return false;
  last = now;
  return true;
}

void LoginGate::note_sent_away(const std::function<std::string()>& vm_name, bool missed_deadline) {
  std::uint64_t missed = 0, made_room = 0;
  {
    std::lock_guard lock(mu_);
    // Counted before the time test, so a line includes the connection that triggers it.
    ++(missed_deadline ? missed_ : made_room_);
    if (!may_log(last_log_)) return;
    missed = std::exchange(missed_, 0);
    made_room = std::exchange(made_room_, 0);
  }
  app_log("WARN", "hostx",
          vm_name() + "：本机执行断开了没有登录的连接：" + std::to_string(missed) + " 条没在 " + whole_seconds(grace_) +
              " 秒内登录，" + std::to_string(made_room) + " 条给新连接让了位（同时等待登录的最多 " +
              std::to_string(capacity_) + " 条）；" + whole_seconds(log_every_) + " 秒内不再重复记录");
}

void LoginGate::note_failed_handshake(const std::string& error) {
  std::uint64_t others = 0;
  {
    std::lock_guard lock(mu_);
    if (!may_log(last_handshake_log_)) {
      ++failed_handshakes_;
      return;
    }
    // The current failure is told by its error text; only the suppressed ones are counted.
    others = std::exchange(failed_handshakes_, 0);
  }
  std::string line = "本机执行的一条连接握手失败：" + error;
  if (others > 0) line += "（上次记录以来另有 " + std::to_string(others) + " 条握手失败）";
  app_log("WARN", "hostx", line + "；" + whole_seconds(log_every_) + " 秒内不再重复记录");
}

void LoginGate::Ticket::leave() {
  if (!place_) return;
  {
    std::lock_guard lock(gate_.mu_);
    if (!place_->evicted) std::erase(gate_.waiting_, place_);
    place_->evict = nullptr;
  }
  place_.reset();
}

bool LoginGate::Ticket::evicted() const {
  std::lock_guard lock(gate_.mu_);
  // After leave() this is false, even for a place that was evicted.
  return place_ && place_->evicted;
}

void LoginGate::Ticket::identified() {
  if (!place_) return;
  std::lock_guard lock(gate_.mu_);
  place_->identified = true;
}

}  // namespace velto
