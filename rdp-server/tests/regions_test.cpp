// Update regions: the band structure after each kind of insertion, inversion, and a
// random run of operations checked pixel for pixel against a plain grid.
#include "regions.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Owns the creator's reference to a pool for one test. Each test declares it ahead of its regions,
// and locals are destroyed in reverse order, so the regions go first and the pool reference last.
struct Pool {
    CRDPRegionPool* pool = regionPoolCreate();
    ~Pool() { regionPoolRelease(pool); }
};

// Ties a region's life to a scope. The owner id is fixed at 7, which InsertionCases reads back,
// and the conversion operator lets the wrapper be passed straight to the region functions.
struct Region {
    CRDPRegion* r;
    Region(Pool& p, CRDPRect bounds) : r(regionCreate(p.pool, bounds.x, bounds.y, bounds.width, bounds.height, 7)) {}
    ~Region() { regionDestroy(r); }
    operator CRDPRegion*() const { return r; }
};

// Copies the region's spans in iteration order, which the tests compare exactly. The iteration
// position lives in the region itself, so the reset is what makes a second call start from the
// first span again.
std::vector<std::array<int32_t, 4>> spans(CRDPRegion* r) {
    std::vector<std::array<int32_t, 4>> out;
    regionIterReset(r);
    CRDPRect s;
    while (regionIterNext(r, &s)) out.push_back({s.x, s.y, s.width, s.height});
    return out;
}

using Spans = std::vector<std::array<int32_t, 4>>;

// Bands sorted and disjoint, spans sorted, disjoint and not touching, all inside the bounds.
void expect_invariants(CRDPRegion* r) {
    CRDPRect b = regionBounds(r);
    auto all = spans(r);
    // Comparing each span with its predecessor is enough, because order and separation carry along
    // the list. Within a band the end must be strictly below the next start: 0..10 followed by
    // 10..15 fails, since those should be one span.
    for (size_t i = 0; i < all.size(); i++) {
        const auto& s = all[i];
        EXPECT_GT(s[2], 0);
        EXPECT_GE(s[0], b.x);
        EXPECT_LE(s[0] + s[2], b.x + b.width);
        EXPECT_GE(s[1], b.y);
        EXPECT_LE(s[1] + s[3], b.y + b.height);
        if (i == 0) continue;
        const auto& p = all[i - 1];
        if (p[1] == s[1]) {
            EXPECT_EQ(p[3], s[3]);
            EXPECT_LT(p[0] + p[2], s[0]) << "spans touch or overlap";
        } else {
            // Bands, unlike spans, may touch: joining equal neighbours is left to regionCoalesce.
            EXPECT_LE(p[1] + p[3], s[1]) << "bands overlap";
        }
    }
}

}  // namespace

TEST(Regions, InsertionCases) {
    Pool p;
    {
        Region r(p, {0, 0, 100, 100});
        regionAddRect(r, {0, 0, 10, 10});
        regionAddRect(r, {10, 0, 10, 10});
        EXPECT_EQ(spans(r), (Spans{{0, 0, 20, 10}}));
    }
    {
        Region r(p, {0, 0, 100, 100});
        regionAddRect(r, {0, 0, 10, 10});
        // The second rectangle starts where the first ends, at y = 10. Insertion leaves two bands,
        // and only the coalesce below joins them into one of height 20.
        regionAddRect(r, {0, 10, 10, 10});
        EXPECT_EQ(spans(r), (Spans{{0, 0, 10, 10}, {0, 10, 10, 10}}));
        regionCoalesce(r);
        EXPECT_EQ(spans(r), (Spans{{0, 0, 10, 20}}));
    }
    {
        Region r(p, {0, 0, 100, 100});
        regionAddRect(r, {0, 0, 10, 10});
        // The overlap splits the area into three bands: y 0..5 holds x 0..10, y 5..10 holds x
        // 0..15, and y 10..15 holds x 5..15.
        regionAddRect(r, {5, 5, 10, 10});
        EXPECT_EQ(spans(r), (Spans{{0, 0, 10, 5}, {0, 5, 15, 5}, {5, 10, 10, 5}}));
    }
    {
        Region r(p, {0, 0, 100, 100});
        // Right of the bounds, left of them (x -20..-10), and of zero width: none may leave a
        // span.
        regionAddRect(r, {200, 0, 10, 10});
        regionAddRect(r, {-20, 0, 10, 10});
        regionAddRect(r, {95, 0, 0, 10});
        EXPECT_TRUE(regionIsEmpty(r));
        regionAddRect(r, {90, 90, 50, 50});  // clipped to the bounds
        EXPECT_EQ(spans(r), (Spans{{90, 90, 10, 10}}));
        EXPECT_EQ(regionOwnerId(r), 7u);
    }
    {
        Region r(p, {0, 0, 100, 100});  // a rectangle bridging two spans merges all three
        regionAddRect(r, {0, 0, 10, 10});
        regionAddRect(r, {30, 0, 10, 10});
        regionAddRect(r, {60, 0, 10, 10});
        // x 5..35 overlaps 0..10 and reaches into 30..40, giving 0..40, while the span at 60 stays
        // separate.
        regionAddRect(r, {5, 0, 30, 10});
        EXPECT_EQ(spans(r), (Spans{{0, 0, 40, 10}, {60, 0, 10, 10}}));
    }
}

TEST(Regions, InvertAndSubtract) {
    Pool p;
    Region r(p, {0, 0, 100, 50});
    regionInvert(r);
    EXPECT_EQ(spans(r), (Spans{{0, 0, 100, 50}}));
    regionInvert(r);
    EXPECT_TRUE(regionIsEmpty(r));

    regionAddRect(r, {0, 0, 100, 50});
    Region hole(p, {0, 0, 100, 50});
    regionAddRect(hole, {10, 10, 20, 20});
    regionSubtract(r, hole);
    // Coalescing first makes the expected list independent of how the subtraction cut the bands.
    // The hole covers 10..30 both ways, leaving widths 10 and 70 beside it.
    regionCoalesce(r);
    EXPECT_EQ(spans(r), (Spans{{0, 0, 100, 10}, {0, 10, 10, 20}, {30, 10, 70, 20}, {0, 30, 100, 20}}));
}

TEST(Regions, RecordsAreRecycledAndThePoolOutlivesItsCreator) {
    // Raw pointers here, since the test releases the pool midway and the Pool wrapper would
    // release it again.
    CRDPRegionPool* pool = regionPoolCreate();
    CRDPRegion* a = regionCreate(pool, 0, 0, 10, 10, 1);
    regionAddRect(a, {1, 1, 2, 2});
    regionDestroy(a);
    CRDPRegion* b = regionCreate(pool, 0, 0, 10, 10, 2);
    EXPECT_EQ(a, b);  // the same record, empty again
    EXPECT_TRUE(regionIsEmpty(b));
    regionPoolRelease(pool);  // the region still holds the pool
    // Adding after the release shows that the region can still draw storage from the pool.
    regionAddRect(b, {0, 0, 5, 5});
    EXPECT_EQ(spans(b), (Spans{{0, 0, 5, 5}}));
    regionDestroy(b);
}

TEST(Regions, AFullPoolLeavesTheRegionValid) {
    Pool p;
    Region r(p, {0, 0, 1 << 20, 1 << 20});
    // A checkerboard of single pixels needs one node per pixel: more than the pool has.
    for (int32_t y = 0; y < 300; y++)
        for (int32_t x = 0; x < 600; x += 2) regionAddRect(r, {x + (y % 2), y, 1, 1});
    // The loops offer 300 rows of 300 pixels, 90000 in all, so many insertions come after the pool
    // has run out. Those must leave the bands already stored well formed.
    expect_invariants(r);
    size_t n = spans(r).size();
    EXPECT_EQ(n, 65536u);
    Region other(p, {0, 0, 10, 10});
    regionAddRect(other, {0, 0, 5, 5});  // nothing left for it
    EXPECT_TRUE(regionIsEmpty(other));
    // Resetting the large region hands its nodes back, so the insertion that just failed for the
    // other region now succeeds.
    regionReset(r);
    regionAddRect(other, {0, 0, 5, 5});
    EXPECT_FALSE(regionIsEmpty(other));
}

// Random rectangles added, intersected, subtracted and inverted, compared with a grid.
TEST(Regions, RandomOperationsMatchAGrid) {
    constexpr int W = 64, H = 48;
    // The fixed seed makes a failing round and step repeat on the next run.
    std::mt19937 rng(1234);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Positions from -10 up to the far edge and sizes from 0 produce clipped, empty and wholly
    // outside rectangles too.
    auto random_rect = [&] { return CRDPRect{rnd(-10, W), rnd(-10, H), rnd(0, 30), rnd(0, 30)}; };
    auto paint = [&](std::vector<uint8_t>& g, const CRDPRect& r, uint8_t v) {
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, H); y++)
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, W); x++) g[y * W + x] = v;
    };
    auto grid_of = [&](CRDPRegion* r) {
        std::vector<uint8_t> g(W * H);
        for (auto& s : spans(r)) {
            for (int y = s[1]; y < s[1] + s[3]; y++)
                for (int x = s[0]; x < s[0] + s[2]; x++) {
                    EXPECT_EQ(g[y * W + x], 0) << "pixel covered twice";
                    g[y * W + x] = 1;
                }
        }
        return g;
    };
    // One pool serves all 200 rounds, so later regions run on recycled storage.
    Pool p;
    for (int round = 0; round < 200; round++) {
        Region r(p, {0, 0, W, H});
        std::vector<uint8_t> model(W * H);
        for (int step = 0; step < 30; step++) {
            // Six draws in ten add a rectangle; inverting, subtracting, intersecting and
            // coalescing get one each.
            int op = rnd(0, 9);
            if (op < 6) {
                CRDPRect rect = random_rect();
                regionAddRect(r, rect);
                paint(model, rect, 1);
            } else if (op == 6) {
                regionInvert(r);
                for (auto& v : model) v ^= 1;
            } else if (op == 7) {
                Region other(p, {0, 0, W, H});
                std::vector<uint8_t> cut(W * H);
                for (int i = rnd(1, 4); i > 0; i--) {
                    CRDPRect rect = random_rect();
                    regionAddRect(other, rect);
                    paint(cut, rect, 1);
                }
                regionSubtract(r, other);
                for (int i = 0; i < W * H; i++) model[i] &= uint8_t(!cut[i]);
            } else if (op == 8) {
                Region other(p, {0, 0, W, H});
                CRDPRect clip = random_rect();
                // The result goes to a separate region; the comparison at the end of the step also
                // shows that r was left unchanged.
                regionAddIntersection(other, r, clip);
                std::vector<uint8_t> want(W * H);
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) want[y * W + x] = model[y * W + x] && crdpRectContains(clip, x, y);
                ASSERT_EQ(grid_of(other), want);
            } else {
                // The model is not touched, because coalescing may change the bands but not the
                // pixels covered.
                regionCoalesce(r);
            }
            expect_invariants(r);
            ASSERT_EQ(grid_of(r), model) << "round " << round << " step " << step;
        }
    }
}
