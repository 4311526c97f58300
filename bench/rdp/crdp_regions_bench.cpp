// Update regions against pixman's on the same rectangle streams: small scattered
// updates, lines of glyph-sized rectangles, and a window dragged across the screen.
// Each round builds a region from the stream, takes an area out of it and walks the
// result, as the shadow buffer does with a dirty region.
#include "regions.h"
#include "utils.h"

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
// The values double as the benchmarks' argument, which both cast back to Stream.
enum Stream { kScattered, kGlyphs, kDrag };

std::vector<CRDPRect> stream(Stream kind) {
    // The fixed seed gives BM_Regions and BM_Pixman the same rectangles in the same order, without
    // which their figures could not be compared.
    std::mt19937 rng(77);
    std::vector<CRDPRect> rects;
    switch (kind) {
    case kScattered:
        // Corners lie on the screen but sides run from 1 to 64, so a rectangle at x = 1919 can
        // reach past the right edge.
        for (int i = 0; i < 2000; i++)
            rects.push_back(
                {int32_t(rng() % kWidth), int32_t(rng() % kHeight), 1 + int32_t(rng() % 64), 1 + int32_t(rng() % 64)});
        break;
    case kGlyphs:
        // The 8 x 16 glyphs sit 9 apart across and 20 down, so no two touch. One in four is left
        // out on average, keeping about 3,600 of 4,800.
        for (int line = 0; line < 40; line++)
            for (int col = 0; col < 120; col++)
                if (rng() % 4) rects.push_back({20 + col * 9, 40 + line * 20, 8, 16});
        break;
    case kDrag:
        // Steps of 3 and 2 pixels make neighbours overlap heavily. From i = 301 the window passes
        // the bottom edge: 602 + 480 = 1082.
        for (int i = 0; i < 400; i++) rects.push_back({i * 3, i * 2, 640, 480});
        break;
    }
    return rects;
}

const CRDPRect kCut{300, 200, 900, 500};

void BM_Regions(benchmark::State& state) {
    auto rects = stream(Stream(state.range(0)));
    // One pool serves all iterations. Both regions of a round are destroyed before the next, and
    // the pool is released after the last.
    CRDPRegionPool* pool = regionPoolCreate();
    int64_t spans = 0;
    for (auto _ : state) {
        CRDPRegion* r = regionCreate(pool, 0, 0, kWidth, kHeight, 1);
        for (const CRDPRect& rect : rects) regionAddRect(r, rect);
        CRDPRegion* cut = regionCreate(pool, 0, 0, kWidth, kHeight, 1);
        regionAddRect(cut, kCut);
        regionSubtract(r, cut);
        // Coalescing comes before the walk, so rects_out counts the rectangles left after it.
        regionCoalesce(r);
        regionIterReset(r);
        CRDPRect s;
        while (regionIterNext(r, &s)) spans++;
        regionDestroy(cut);
        regionDestroy(r);
    }
    regionPoolRelease(pool);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rects.size()));
    state.counters["rects_out"] = double(spans) / double(state.iterations());
}

void BM_Pixman(benchmark::State& state) {
    auto rects = stream(Stream(state.range(0)));
    int64_t spans = 0;
    for (auto _ : state) {
        pixman_region32_t r, cut;
        pixman_region32_init(&r);
        for (const CRDPRect& rect : rects)
            pixman_region32_union_rect(&r, &r, rect.x, rect.y, uint32_t(rect.width), uint32_t(rect.height));
        // A pixman region has no bounds of its own, so parts outside the screen are cut off here;
        // BM_Regions passes the screen size to regionCreate instead.
        pixman_region32_intersect_rect(&r, &r, 0, 0, kWidth, kHeight);
        pixman_region32_init_rect(&cut, kCut.x, kCut.y, uint32_t(kCut.width), uint32_t(kCut.height));
        pixman_region32_subtract(&r, &r, &cut);
        int n = 0;
        // The boxes belong to r, so they may be used only until r is changed or finished.
        pixman_box32_t* boxes = pixman_region32_rectangles(&r, &n);
        benchmark::DoNotOptimize(boxes);
        spans += n;
        pixman_region32_fini(&cut);
        pixman_region32_fini(&r);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rects.size()));
    state.counters["rects_out"] = double(spans) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_Regions)->ArgName("stream")->Arg(kScattered)->Arg(kGlyphs)->Arg(kDrag);
BENCHMARK(BM_Pixman)->ArgName("stream")->Arg(kScattered)->Arg(kGlyphs)->Arg(kDrag);
