/*
 * Applies one time factor to waits and, inversely, to the project's monotonic clock, so that
 * deadlines and pauses stay in step. sleep_for and with_timeout scale their durations; the polling
 * pauses go through poll_pause, which sets a floor in real time. Wall-clock readings are not
 * scaled.
 */
#include "util/clock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velto {

double time_scale() {
#ifdef VELTO_TESTING
  // Read once, on the first call; later changes of the variable have no effect.
  static const double scale = [] {
    const char* v = std::getenv("VELTO_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double s = std::strtod(v, &end);
    // Trailing text, zero, negative values, NaN and anything above 1000 fall back to 1.
    return (end && *end == 0 && s > 0 && s <= 1000) ? s : 1.0;
  }();
  return scale;
#else
  return 1.0;
#endif
}

Duration scaled(Duration d) {
  double s = time_scale();
  if (s == 1.0) return d;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(double(d.count()) * s));
}

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string seconds_text(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

Instant project_now() {
  static const Instant start = std::chrono::steady_clock::now();
  auto real = std::chrono::steady_clock::now() - start;
  double s = time_scale();
  if (s == 1.0) return start + real;
  // Dividing mirrors the multiplication in scaled(): at 0.01, a real 0.6 s counts as 60 s.
  return start + std::chrono::duration_cast<Duration>(
                     std::chrono::duration<double, Duration::period>(double(real.count()) / s));
}

std::int64_t now_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, secs.count());
}

namespace {

constexpr Duration kLeastPollPause = 250ms;

Task<void> sleep_real(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Task<void> sleep_for(Duration d) { return sleep_real(scaled(d)); }

// At 0.01, 30 s becomes 300 ms, 5 s is raised from 50 to 250 ms, and 100 ms stays 100 ms.
Duration poll_pause(Duration d) { return std::max(scaled(d), std::min(d, kLeastPollPause)); }

Task<void> sleep_between_runs(Duration d, Duration spent) {
  // Both values are real time already, so sleep_for would scale the rest a second time.
  if (auto left = poll_pause(d) - spent; left > Duration::zero()) co_await sleep_real(left);
}

Task<bool> with_timeout(Task<void> task, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, scaled(d));
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace velto
