// Latency of one account_info call on a signed-in session: the whole road of a
// command's request (session slot, token check, the pooled connection, status
// check and reply reading) against the service stand-in, timed inside the runtime
// and as a page command makes it (the hop from the calling thread into the runtime
// and back). Run it through account_info_vs_curl.py, which starts the stand-in and
// compares with curl.
//
// Environment: VELTO_BENCH_SERVICE (base address), VELTO_BENCH_EMAIL,
// VELTO_BENCH_PASSWORD, VELTO_TEST_CA_FILE and VELTO_DATA_DIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "platform/keychain.hpp"
#include "service/api/account.hpp"

namespace {

using namespace velto;

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

ApiSessionSlot* signed_in_slot() {
  static ApiSessionSlot* slot = [] {
    use_memory_keychain();
    auto* s = new ApiSessionSlot;
    auto st = block_on(account_login_core(*s, env_or("VELTO_BENCH_SERVICE", ""), env_or("VELTO_BENCH_EMAIL", ""),
                                          env_or("VELTO_BENCH_PASSWORD", ""), false));
    return st ? s : nullptr;
  }();
  return slot;
}

// Times one call inside the runtime, as a command's task makes it; the trips of
// block_on between this thread and the runtime belong to the harness, not the call.
Task<Result<double>> timed_account_info(ApiSessionSlot& slot) {
  auto start = std::chrono::steady_clock::now();
  auto info = co_await account_info(slot);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AccountInfo(benchmark::State& state) {
  auto* slot = signed_in_slot();
  if (!slot) {
    state.SkipWithError("sign-in failed (is the stand-in running?)");
    return;
  }
  for (auto _ : state) {
    auto secs = block_on(timed_account_info(*slot));
    if (!secs) {
      state.SkipWithError(secs.error().full_text().c_str());
      break;
    }
    state.SetIterationTime(*secs);
  }
}
// The slowest decile's lower bound over the repetitions.
double p90(const std::vector<double>& v) {
  auto sorted = v;
  std::ranges::sort(sorted);
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
}

// One call per repetition, so the aggregates are those of single calls; the
// number of calls is --benchmark_repetitions.
BENCHMARK(BM_AccountInfo)->Iterations(1)->ReportAggregatesOnly(true)->UseManualTime()->ComputeStatistics("p90", p90);

// The command's task: the call, its outcome handed to the thread that waits for it.
Task<void> answer_call(ApiSessionSlot* slot, std::promise<bool>* answer) {
  auto info = co_await account_info(*slot);
  answer->set_value(info.has_value());
}

// The call as a page command makes it: the calling thread hands it to the runtime as
// a detached task (spawn_task, as the command dispatcher does) and is woken by its
// answer; timed from the hand-over to the answer.
void BM_CommandPath(benchmark::State& state) {
  auto* slot = signed_in_slot();
  if (!slot) {
    state.SkipWithError("sign-in failed (is the stand-in running?)");
    return;
  }
  for (auto _ : state) {
    std::promise<bool> answer;
    auto answered = answer.get_future();
    auto start = std::chrono::steady_clock::now();
    spawn_task("account_info", answer_call(slot, &answer));
    bool ok = answered.get();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("account_info failed");
      break;
    }
  }
}
BENCHMARK(BM_CommandPath)->Iterations(1)->ReportAggregatesOnly(true)->UseManualTime()->ComputeStatistics("p90", p90);

// The same request on the same client, sent from this thread without the session:
// what the HTTP layer alone costs.
void BM_SendOnly(benchmark::State& state) {
  auto* slot = signed_in_slot();
  if (!slot) {
    state.SkipWithError("sign-in failed (is the stand-in running?)");
    return;
  }
  ApiSession& s = *slot->session;
  auto token = s.tokens->access_token;
  auto req = build_api_request(s.current_base(), ApiRequest{.method = "GET", .path = "/api/me"}, &token);
  for (auto _ : state) {
    auto resp = s.client.send_blocking(req);
    if (!resp || resp->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_SendOnly)->Iterations(1)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
