// TimedCache: one refresh for concurrent callers, failures that store nothing, and
// the period a value stays fresh.
#include "util/timed_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace velto;

namespace {

constexpr int kCallers = 8;

// A fetch that waits for `release` and then answers `answer`, counting its calls.
struct GatedFetch {
  Signal release;
  Notify started;
  std::atomic<int> calls = 0;

  auto operator()(Result<int> answer) {
    return [this, answer]() -> Task<Result<int>> {
      ++calls;
      started.notify();
      co_await release.wait();
      co_return answer;
    };
  }
};

// Runs `n` callers of `cache.get(fetch)` as separate tasks; `entered` counts those
// that have begun, `results` receives every answer, `all_done` rings after the last.
struct Callers {
  std::atomic<int> entered = 0, finished = 0;
  std::mutex mu;
  std::vector<Result<int>> results;
  Notify all_entered, all_done;

  template <class Fetch>
  void spawn(TimedCache<int>& cache, Fetch fetch, int n) {
    for (int i = 0; i < n; ++i) spawn_task("cache-caller", call(cache, fetch, n));
  }

  // A member coroutine, so that its arguments live in its own frame.
  template <class Fetch>
  Task<void> call(TimedCache<int>& cache, Fetch fetch, int n) {
    if (++entered == n) all_entered.notify();
    auto r = co_await cache.get(fetch);
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    }
    if (++finished == n) all_done.notify();
  }
};

}  // namespace

TEST(TimedCache, ConcurrentCallersShareOneRefresh) {
  TimedCache<int> cache(std::chrono::hours(1));
  GatedFetch fetch;
  Callers callers;
  callers.spawn(cache, fetch(7), 1);
  block_on(fetch.started.wait());  // the first refresh is on the way
  Callers late;
  late.spawn(cache, fetch(8), kCallers);
  block_on(late.all_entered.wait());
  fetch.release.set();
  block_on(callers.all_done.wait());
  block_on(late.all_done.wait());

  EXPECT_EQ(fetch.calls, 1);
  ASSERT_EQ(late.results.size(), std::size_t(kCallers));
  for (const auto& r : late.results) EXPECT_EQ(r.value_or(-1), 7);
  EXPECT_EQ(block_on(cache.get(fetch(9))).value_or(-1), 7);  // still fresh: no fetch
  EXPECT_EQ(fetch.calls, 1);
}

TEST(TimedCache, AFailedRefreshStoresNothing) {
  TimedCache<int> cache(std::chrono::hours(1));
  GatedFetch failing;
  Callers first;
  first.spawn(cache, failing(fail("down")), 1);
  block_on(failing.started.wait());

  // Callers waiting on the failed refresh do not get its error: each fetches again,
  // one after another, so the first success serves the rest.
  GatedFetch working;
  working.release.set();
  Callers waiting;
  waiting.spawn(cache, working(5), kCallers);
  block_on(waiting.all_entered.wait());
  failing.release.set();
  block_on(first.all_done.wait());
  block_on(waiting.all_done.wait());

  ASSERT_EQ(first.results.size(), 1u);
  ASSERT_FALSE(first.results[0]);
  EXPECT_EQ(first.results[0].error().full_text(), "down");
  EXPECT_EQ(working.calls, 1);
  for (const auto& r : waiting.results) EXPECT_EQ(r.value_or(-1), 5);
}

TEST(TimedCache, AValueIsFreshForLessThanItsLife) {
  Instant t0{};
  EXPECT_TRUE(cache_fresh(t0, t0 + std::chrono::milliseconds(119'999), std::chrono::minutes(2)));
  EXPECT_FALSE(cache_fresh(t0, t0 + std::chrono::seconds(120), std::chrono::minutes(2)));

  TimedCache<int> expired(Duration::zero());
  GatedFetch fetch;
  fetch.release.set();
  EXPECT_EQ(block_on(expired.get(fetch(1))).value_or(-1), 1);
  EXPECT_EQ(block_on(expired.get(fetch(2))).value_or(-1), 2);
  EXPECT_EQ(fetch.calls, 2);
}
