/*
 * Runs queued functions on the thread inside run(); one mutex guards the queue, the stop flag and
 * the exit code.
 */
#include "platform/headless.hpp"

namespace velto::platform {

void HeadlessHost::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void HeadlessHost::exit(int code) {
  {
    std::lock_guard lk(mu_);
    exit_code_ = code;
  }
  stop();
}

void HeadlessHost::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_one();
}

std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lk(mu_);
  return exit_code_;
}

void HeadlessHost::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
    // A stop ends the loop only once the queue is empty, so functions already posted still run.
    if (queue_.empty()) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that `fn` can call post() or stop() without deadlock.
    lk.unlock();
    fn();
    lk.lock();
  }
  stopped_ = false;
}

}  // namespace velto::platform
