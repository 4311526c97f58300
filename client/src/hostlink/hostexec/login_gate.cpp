#include "hostlink/hostexec/login_gate.hpp"

#include "util/log.hpp"

namespace velto {

std::unique_ptr<LoginGate::Ticket> LoginGate::enter(std::function<void()> evict) {
  auto place = std::make_shared<Place>();
  place->evict = std::move(evict);
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= capacity_ && !waiting_.empty()) {
      auto oldest = std::move(waiting_.front());
      waiting_.pop_front();
      oldest->evicted = true;
      wake = std::move(oldest->evict);
    }
    waiting_.push_back(place);
  }
  if (wake) wake();
  return std::make_unique<Ticket>(*this, std::move(place));
}

std::size_t LoginGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void LoginGate::note_sent_away(const std::string& vm_name, bool missed_deadline) {
  std::uint64_t missed = 0, made_room = 0;
  {
    std::lock_guard lock(mu_);
    ++(missed_deadline ? missed_ : made_room_);
    const Instant now = project_now();
    if (last_log_ && now - *last_log_ < grace_) return;
    last_log_ = now;
    missed = std::exchange(missed_, 0);
    made_room = std::exchange(made_room_, 0);
  }
  const auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace_).count());
  app_log("WARN", "hostx",
          vm_name + "：本机执行断开了没有登录的连接：" + std::to_string(missed) + " 条没在 " + secs + " 秒内登录，" +
              std::to_string(made_room) + " 条给新连接让了位（同时等待登录的最多 " + std::to_string(capacity_) +
              " 条）；" + secs + " 秒内不再重复记录");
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
  return place_ && place_->evicted;
}

}  // namespace velto
