// The project clock. Every wait and period in the client goes through it; the
// wall clock's Unix seconds (for records that outlive the process) come from here too.
//
// Test builds (VELTO_TESTING) honour VELTO_TEST_TIME_SCALE, a factor applied to
// every wait: 0.01 makes a 60-second pause last 0.6 s. project_now() advances at the
// matching speed, so deadlines computed from it agree with the waits. Release builds
// always use a factor of 1. Thread-safe.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace velto {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

double time_scale();

// The real duration of a project-time wait of `d`.
Duration scaled(Duration d);

// Monotonic project time.
Instant project_now();

// Whole seconds since 1970 (UTC) by the wall clock, which the time scale never
// changes; 0 when the clock reads earlier.
std::int64_t now_unix_secs();

// The local wall-clock time of now in strftime's `format` (at most 63 bytes).
std::string local_time_text(const char* format);

// A duration in seconds with one decimal place ("12.3"), for log lines.
std::string seconds_text(Duration d);

// Waits `d` of project time. Cancelling the task ends the wait with
// asio::error::operation_aborted thrown, which unwinds the task.
Task<void> sleep_for(Duration d);

// The real length of a pause of `d` of project time between two runs of an outside
// program that a loop polls (the hypervisor's manager tool above all): scaled(d), but
// under a time scale at least a quarter of a second, or `d` itself when that is
// shorter. Scaled further, the pause would be shorter than one run of the program and
// the loop would run it back to back. At the real pace this is `d`.
Duration poll_pause(Duration d);

// Waits poll_pause(d) of real time less `spent`, the real time the caller has waited
// already (in a run of the program that ended without news, say); nothing when that
// is all of it. Cancelled as sleep_for.
Task<void> sleep_between_runs(Duration d, Duration spent = Duration::zero());

// Runs `task`; returns nullopt when it has not finished within `d` of project time
// (the task is then cancelled and awaited until it has ended).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, scaled(d));
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for a task without a result: true when it finished in time.
Task<bool> with_timeout(Task<void> task, Duration d);

}  // namespace velto
