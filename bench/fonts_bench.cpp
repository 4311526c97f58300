// The system font list behind system_fonts: the fontconfig listing with its cache
// warm, and the folding into sorted families.
#include <benchmark/benchmark.h>

#include "platform/fonts.hpp"
#include "shell/lib/fonts.hpp"

static void BM_SystemFontFaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velto::platform::system_font_faces());
}
BENCHMARK(BM_SystemFontFaces)->Unit(benchmark::kMillisecond);

static void BM_FontFamiliesJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velto::font_families_json().dump());
}
BENCHMARK(BM_FontFamiliesJson)->Unit(benchmark::kMillisecond);
