// Throughput of the audio rate converter in input frames per second, at the two guest
// rates that matter (44,100 and 48,000 Hz) down to the clients' 22,050 Hz, with the
// low-pass filter on and off, over one second of a 1 kHz stereo tone per iteration.
#include "mixeng/mixeng.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void mixengRateConvert(benchmark::State& state) {
    const uint32_t inRate = uint32_t(state.range(0));
    const bool filter = state.range(1) != 0;
    std::vector<MixengFrame> in(inRate);
    for (size_t i = 0; i < in.size(); i++) {
        auto v = int64_t(std::lround(std::sin(2 * M_PI * 1000.0 * double(i) / inRate) * 16000.0)) * 65536;
        in[i] = {v, v};
    }
    std::vector<MixengFrame> out(in.size());
    MixengRatePtr rate(mixengRateCreate(inRate, 22050, filter));
    int64_t frames = 0;
    for (auto _ : state) {
        uint32_t inCount = uint32_t(in.size());
        uint32_t outCount = uint32_t(out.size());
        ::mixengRateConvert(rate.get(), in.data(), out.data(), &inCount, &outCount);
        benchmark::DoNotOptimize(out.data());
        frames += inCount;
    }
    state.SetItemsProcessed(frames);
}

}  // namespace

BENCHMARK(mixengRateConvert)->ArgNames({"in", "filter"})->ArgsProduct({{44100, 48000}, {0, 1}});
