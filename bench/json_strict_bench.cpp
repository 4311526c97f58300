// The strict JSON reader on replies of growing size: empty objects side by side
// (the shape that made the library's callback reader quadratic) and wide
// objects of distinct keys. Google Benchmark fits the complexity over the
// sizes; it should read O(N).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "util/json_strict.hpp"

namespace {

std::string empty_objects(std::int64_t count) {
  std::string s = "[";
  for (std::int64_t i = 0; i < count; ++i)
    s += i ? ",{}" : "{}";
  return s + "]";
}

std::string wide_object(std::int64_t keys) {
  std::string s = "{";
  for (std::int64_t i = 0; i < keys; ++i)
    s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

void run(benchmark::State &state, const std::string &text) {
  for (auto _ : state)
    benchmark::DoNotOptimize(velto::parse_json_unique_keys(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) *
                          std::int64_t(text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_EmptyObjects(benchmark::State &state) {
  run(state, empty_objects(state.range(0)));
}
void BM_WideObject(benchmark::State &state) {
  run(state, wide_object(state.range(0)));
}

} // namespace

// 160,000 empty objects are the 0.48 MB reply.
BENCHMARK(BM_EmptyObjects)
    ->RangeMultiplier(4)
    ->Range(10000, 640000)
    ->Complexity();
BENCHMARK(BM_WideObject)
    ->RangeMultiplier(4)
    ->Range(10000, 640000)
    ->Complexity();
