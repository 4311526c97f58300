// The video path's two costs per frame: the JPEG encoder at quality 75 on fixed frames
// of the two sizes that matter (a 1280 x 720 video as it is sent, and as the 2 x 2
// downscale makes it, 739 x 415), in pixels per second and bytes per frame; and each
// bitmap scaling method beside pixman's bilinear filters on the same frames, in pixels
// per second and with the PSNR of its result against the box-filtered one (the area map,
// which is the exact area average). video_vs_tools.sh sets cjpeg and `convert -scale`
// beside them on the same frames, which `--write-frames=DIR` writes as PPM files.
#include "bmpscale2.h"
#include "videoencoder.h"

#include <benchmark/benchmark.h>
#include <corvrt/mem.h>
#include <pixman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A frame that compresses like a video picture: smooth gradients, a few hard edges and
// some fine texture, the same on every run. Pixels are blue, green, red, unused.
std::vector<uint32_t> videoFrame(uint32_t w, uint32_t h) {
    std::vector<uint32_t> px(size_t(w) * h);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            seed = seed * 1103515245 + 12345;
            double u = double(x) / w, v = double(y) / h;
            int r = int(128 + 100 * std::sin(6.0 * u + 2.0 * v));
            int g = int(128 + 100 * std::cos(4.0 * v - 3.0 * u));
            int b = (x / 64 + y / 48) % 2 ? 200 : 60;  // a checkerboard of hard edges
            int grain = int(seed >> 28) - 8;
            auto clamp = [](int c) { return uint32_t(c < 0 ? 0 : c > 255 ? 255 : c); };
            px[size_t(y) * w + x] = clamp(b + grain) | clamp(g + grain) << 8 | clamp(r + grain) << 16;
        }
    return px;
}

std::vector<uint32_t> scaled(const std::vector<uint32_t>& src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                             int method) {
    BmpScaler s;
    std::vector<uint32_t> out(size_t(dw) * dh);
    if (bmpScale(&s, dw, dh, sw, sh, method) == 0)
        s.Process(out.data(), reinterpret_cast<const uint8_t*>(src.data()), sw * 4);
    return out;
}

// PSNR over the colour bytes (infinite for equal pictures).
double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (int k = 0; k < 3; k++) {
            double d = double(a[i] >> (8 * k) & 0xFF) - double(b[i] >> (8 * k) & 0xFF);
            sum += d * d;
        }
    double mse = sum / (3.0 * double(a.size()));
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

bool writePpm(const std::string& path, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P6\n%u %u\n255\n", w, h);
    std::vector<uint8_t> rgb;
    rgb.reserve(px.size() * 3);
    for (uint32_t p : px) rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    bool ok = fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return fclose(f) == 0 && ok;
}

struct Size {
    uint32_t w, h;
};
// The scaling cases: the 2 x 2 downscale a 1280 x 720 video gets, and the sizes the
// automatic choice gives the two-step and the 2 x 2 methods.
const struct {
    Size from, to;
} kScales[] = {{{1280, 720}, {739, 415}}, {{1280, 720}, {1024, 576}}, {{1920, 1080}, {960, 540}}};
const Size kEncodeSizes[] = {{739, 415}, {1280, 720}};

void videoEncode(benchmark::State& state) {
    const Size size = kEncodeSizes[state.range(0)];
    std::vector<uint32_t> frame = videoFrame(size.w, size.h);
    VideoEncoder* encoder = nullptr;
    if (videoEncoderCreate(&encoder) != 0) {
        state.SkipWithError("no encoder");
        return;
    }
    uint32_t bytes = 0;
    for (auto _ : state) {
        uint8_t* jpeg = nullptr;
        if (videoEncoderEncode(encoder, 75, &jpeg, &bytes, reinterpret_cast<const uint8_t*>(frame.data()), size.w,
                               size.h) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        CrtMemFree(jpeg);
    }
    videoEncoderDestroy(encoder);
    state.SetItemsProcessed(int64_t(state.iterations()) * size.w * size.h);
    state.counters["jpeg_bytes"] = bytes;
    state.SetLabel(std::to_string(size.w) + "x" + std::to_string(size.h) + " q75");
}

void bitmapScale(benchmark::State& state) {
    const auto& c = kScales[state.range(0)];
    const int method = int(state.range(1));
    std::vector<uint32_t> src = videoFrame(c.from.w, c.from.h), out(size_t(c.to.w) * c.to.h);
    BmpScaler s;
    if (bmpScale(&s, c.to.w, c.to.h, c.from.w, c.from.h, method) != 0) {
        state.SkipWithError("no scaler");
        return;
    }
    for (auto _ : state) {
        s.Process(out.data(), reinterpret_cast<const uint8_t*>(src.data()), c.from.w * 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * c.to.w * c.to.h);
    state.counters["method_made"] = s.Method();  // a method that cannot be made falls back to the area map
    state.counters["psnr_dB"] = psnr(out, scaled(src, c.from.w, c.from.h, c.to.w, c.to.h, BMP_SCALE_AREAMAP));
    state.SetLabel(std::to_string(c.from.w) + "x" + std::to_string(c.from.h) + " -> " + std::to_string(c.to.w) + "x" +
                   std::to_string(c.to.h));
}

void pixmanScale(benchmark::State& state) {
    const auto& c = kScales[state.range(0)];
    const pixman_filter_t filter = state.range(1) ? PIXMAN_FILTER_GOOD : PIXMAN_FILTER_BILINEAR;
    std::vector<uint32_t> src = videoFrame(c.from.w, c.from.h), out(size_t(c.to.w) * c.to.h);
    pixman_image_t* from =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, int(c.from.w), int(c.from.h), src.data(), int(c.from.w * 4));
    pixman_image_t* to =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, int(c.to.w), int(c.to.h), out.data(), int(c.to.w * 4));
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(c.from.w) / c.to.w),
                                pixman_double_to_fixed(double(c.from.h) / c.to.h));
    pixman_image_set_transform(from, &t);
    pixman_image_set_filter(from, filter, nullptr, 0);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, int(c.to.w), int(c.to.h));
        benchmark::DoNotOptimize(out.data());
    }
    pixman_image_unref(from);
    pixman_image_unref(to);
    for (uint32_t& p : out) p &= 0xFFFFFF;
    state.SetItemsProcessed(int64_t(state.iterations()) * c.to.w * c.to.h);
    state.counters["psnr_dB"] = psnr(out, scaled(src, c.from.w, c.from.h, c.to.w, c.to.h, BMP_SCALE_AREAMAP));
    state.SetLabel(std::to_string(c.from.w) + "x" + std::to_string(c.from.h) + " -> " + std::to_string(c.to.w) + "x" +
                   std::to_string(c.to.h) + (state.range(1) ? " GOOD" : " BILINEAR"));
}

// Writes the frames the benchmarks use, and the box-filtered results, for the tools.
int writeFrames(const std::string& dir) {
    auto name = [&](const char* kind, Size s) {
        return dir + "/" + kind + "-" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".ppm";
    };
    for (Size s : kEncodeSizes)
        if (!writePpm(name("frame", s), videoFrame(s.w, s.h), s.w, s.h)) return 1;
    for (const auto& c : kScales) {
        std::vector<uint32_t> src = videoFrame(c.from.w, c.from.h);
        std::string from = std::to_string(c.from.w) + "x" + std::to_string(c.from.h);
        if (!writePpm(name("frame", c.from), src, c.from.w, c.from.h) ||
            !writePpm(name(("box-from-" + from).c_str(), c.to),
                      scaled(src, c.from.w, c.from.h, c.to.w, c.to.h, BMP_SCALE_AREAMAP), c.to.w, c.to.h))
            return 1;
    }
    return 0;
}

}  // namespace

BENCHMARK(videoEncode)->ArgName("size")->DenseRange(0, 1);
BENCHMARK(bitmapScale)
    ->ArgNames({"case", "method"})
    ->ArgsProduct({{0, 1, 2}, {BMP_SCALE_AREAMAP, BMP_SCALE_SAMPLE2X2, BMP_SCALE_TWOSTEP}});
BENCHMARK(pixmanScale)->ArgNames({"case", "good"})->ArgsProduct({{0, 1, 2}, {0, 1}});

int main(int argc, char** argv) {
    const std::string flag = "--write-frames=";
    if (argc == 2 && strncmp(argv[1], flag.c_str(), flag.size()) == 0) return writeFrames(argv[1] + flag.size());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
