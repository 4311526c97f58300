// A value kept for a fixed period after it was fetched, refreshed by one caller at
// a time.
//
// get(fetch) answers from the cache while the value is fresh. Otherwise it runs
// `fetch`; callers that arrive while a refresh is on the way wait for it and take
// its value instead of starting their own. A failed fetch stores nothing: its caller
// gets the error, and the next caller (a waiter, too) fetches again.
//
// Thread-safe; waiting suspends the coroutine, never a thread. The value is copied
// out to each caller, so keep T small or cheap to copy.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

// True while less than `life` has passed from `fetched` to `now`.
inline bool cache_fresh(Instant fetched, Instant now, Duration life) { return now - fetched < life; }

template <class T>
class TimedCache {
 public:
  explicit TimedCache(Duration life) : life_(life) {}

  // `fetch` is called with no arguments and returns Task<Result<T>>.
  template <class Fetch>
  Task<Result<T>> get(Fetch fetch) {
    if (auto v = fresh_value()) co_return std::move(*v);
    auto refreshing = co_await refresh_.lock();
    if (auto v = fresh_value()) co_return std::move(*v);  // the refresh we waited for
    Result<T> got = co_await fetch();
    if (got) {
      std::lock_guard lock(mu_);
      value_ = *got;
      fetched_ = project_now();
    }
    co_return got;
  }

 private:
  std::optional<T> fresh_value() {
    std::lock_guard lock(mu_);
    if (value_ && cache_fresh(fetched_, project_now(), life_)) return value_;
    return std::nullopt;
  }

  const Duration life_;
  AsyncMutex refresh_;  // held by the one refresh on the way
  std::mutex mu_;       // guards value_ and fetched_; never held across a wait
  std::optional<T> value_;
  Instant fetched_{};
};

}  // namespace velto
