// Latency of one account_info call on a signed-in session: the whole road of a
// command's request (session slot, token check, the pooled connection, status
// check and reply reading) against the service stand-in. Run it through
// account_info_vs_curl.py, which starts the stand-in and compares with curl.
//
// Environment: VELTO_BENCH_SERVICE (base address), VELTO_BENCH_EMAIL,
// VELTO_BENCH_PASSWORD, VELTO_TEST_CA_FILE and VELTO_DATA_DIR.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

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
// One call per repetition, so the aggregates are those of single calls; the
// number of calls is --benchmark_repetitions.
BENCHMARK(BM_AccountInfo)->Iterations(1)->ReportAggregatesOnly(true)->UseManualTime();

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
