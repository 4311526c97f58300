// Throughput of the audio rate converter in input frames per second, at the two guest
// rates that matter (44,100 and 48,000 Hz) down to the clients' 22,050 Hz, with the
// low-pass filter on and off, over one second of a 1 kHz stereo tone per iteration; and
// the signal-to-noise ratio of the converted tone, to set beside sox's (mixeng_vs_sox.sh).
#include "mixeng/mixeng.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// The signal-to-noise ratio in dB of a 1 kHz tone in 16-bit samples (left channel of
// stereo): the least-squares sine and cosine at 1 kHz are the signal, the rest the noise.
// The first and last 0.1 s are left out, as the comparison script does with sox's output.
double toneSnr(const std::vector<int16_t>& stereo, uint32_t rate) {
    size_t frames = stereo.size() / 2;
    size_t from = rate / 10, to = frames - rate / 10;
    double w = 2 * M_PI * 1000.0 / rate;
    double mean = 0;
    for (size_t i = from; i < to; i++) mean += stereo[2 * i];
    mean /= double(to - from);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < to; i++) {
        double s = std::sin(w * double(i - from)), c = std::cos(w * double(i - from)), v = stereo[2 * i] - mean;
        ss += s * s, sc += s * c, cc += c * c, ys += v * s, yc += v * c;
    }
    double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; i++) {
        double fit = a * std::sin(w * double(i - from)) + b * std::cos(w * double(i - from));
        signal += fit * fit;
        noise += (stereo[2 * i] - mean - fit) * (stereo[2 * i] - mean - fit);
    }
    return 10 * std::log10(signal / noise);
}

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

    // The quality of the same conversion, from a fresh converter, after clipping to 16 bits.
    MixengRatePtr fresh(mixengRateCreate(inRate, 22050, filter));
    uint32_t inCount = uint32_t(in.size()), outCount = uint32_t(out.size());
    ::mixengRateConvert(fresh.get(), in.data(), out.data(), &inCount, &outCount);
    std::vector<int16_t> pcm(size_t(outCount) * 2);
    mixengClipS16Stereo(reinterpret_cast<uint8_t*>(pcm.data()), out.data(), outCount);
    state.counters["snr_dB"] = toneSnr(pcm, 22050);
}

}  // namespace

BENCHMARK(mixengRateConvert)->ArgNames({"in", "filter"})->ArgsProduct({{44100, 48000}, {0, 1}});
