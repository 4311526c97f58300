// The shadow buffer: copies and narrowing, the order queue with kept-back pixels, the
// overflow state, generations, and round robin over screens.
#include "shadowbuffer.h"
#include "regions.h"
#include "testing.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Spans = std::vector<std::array<int32_t, 4>>;

// Host framebuffers of 32 bits per pixel and the shadow buffer over them.
struct Screens {
    ShadowBuffer sb;
    std::vector<std::vector<uint32_t>> fb;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;

    explicit Screens(std::vector<std::pair<uint32_t, uint32_t>> s) : sizes(std::move(s)) {
        EXPECT_EQ(sb.Init(uint32_t(sizes.size())), 0);
        for (uint32_t i = 0; i < sizes.size(); i++) {
            fb.emplace_back(size_t(sizes[i].first) * sizes[i].second, 0);
            Attach(i);
            SBUpdate u;
            EXPECT_TRUE(sb.GetUpdate(&u));  // the new geometry comes first
            EXPECT_EQ(u.kind, SB_UPDATE_RESIZE);
            sb.ReleaseUpdate(&u);
        }
    }
    CRDEFramebufferInfo Info(uint32_t i) {
        return {reinterpret_cast<const uint8_t*>(fb[i].data()),
                0,
                0,
                sizes[i].first,
                sizes[i].second,
                32,
                sizes[i].first * 4};
    }
    void Attach(uint32_t i) {
        CRDEFramebufferInfo info = Info(i);
        EXPECT_EQ(sb.Resize(i, &info, 0), 0);
    }
    void Paint(uint32_t i, CRDPRect r, uint32_t v) {
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++) fb[i][size_t(y) * sizes[i].first + x] = v;
    }
    uint32_t Surface(uint32_t i, int x, int y) {
        SBBits bits;
        CRDPRect r{x, y, 1, 1};
        EXPECT_NE(sb.QueryBits(0, &bits, i, &r), 0u);
        uint32_t v = crdpGetU32(bits.bits);
        sb.Unlock();
        return v;
    }
};

Spans spans(CRDPRegion* r) {
    Spans out;
    regionIterReset(r);
    CRDPRect s;
    while (regionIterNext(r, &s)) out.push_back({s.x, s.y, s.width, s.height});
    return out;
}

struct Taken {
    ShadowBuffer& sb;
    SBUpdate u{};
    bool got;
    explicit Taken(ShadowBuffer& s) : sb(s), got(sb.GetUpdate(&u)) {}
    ~Taken() { sb.ReleaseUpdate(&u); }
};

}  // namespace

TEST(ShadowBuffer, UpdatesAreClippedAndNarrowed) {
    Screens s({{64, 32}});
    s.sb.Update(0, 0, 0, 0, 10);
    s.sb.Update(0, -20, 0, 10, 10);  // wholly left of the screen
    s.sb.Update(0, 0, 0, 64, 32);    // equal to the surface pixel for pixel
    EXPECT_FALSE(Taken(s.sb).got);

    s.Paint(0, {10, 5, 1, 2}, 0x123456);
    s.Paint(0, {20, 6, 3, 1}, 0x654321);
    s.sb.Update(0, -5, 0, 100, 20);  // cut at both edges, then to the columns that changed
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
        EXPECT_EQ(spans(t.u.region), (Spans{{10, 0, 13, 20}}));
        EXPECT_EQ(s.sb.RegionScreen(0, t.u.region), s.sb.Generation(0));
    }
    EXPECT_EQ(s.Surface(0, 21, 6), 0x654321u);
    EXPECT_FALSE(Taken(s.sb).got);
}

TEST(ShadowBuffer, ANewBitsPointerResendsTheWholeScreenOnce) {
    Screens s({{16, 8}});
    s.fb[0].assign(16 * 8, 0x0F0F0F);
    s.sb.SetScreenActive(0, false);
    uint32_t before = s.sb.Generation(0);
    CRDEFramebufferInfo info = s.Info(0);
    std::vector<uint32_t> moved = s.fb[0];
    info.pixels = reinterpret_cast<const uint8_t*>(moved.data());
    s.sb.Resize(0, &info, 0);
    s.sb.SetScreenActive(0, true);
    EXPECT_NE(s.sb.Generation(0), before);
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);  // no resize: the surface stays
        EXPECT_EQ(spans(t.u.region), (Spans{{0, 0, 16, 8}}));
    }
    EXPECT_FALSE(Taken(s.sb).got);
    EXPECT_EQ(s.Surface(0, 0, 0), 0u);  // inactive during the resize: nothing was copied
}

TEST(ShadowBuffer, RedrawRequestGoesFirstAndMarksUnchangedPixels) {
    Screens s({{32, 32}});
    CRDPRect rect{4, 4, 8, 8}, client{104, 54, 8, 8};
    s.sb.RedrawRect(0, &rect, &client, 77);
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_ORDER);
        EXPECT_EQ(t.u.code, SB_ORDER_REDRAW);
        ASSERT_EQ(t.u.length, SB_REDRAW_RECORD_SIZE);
        EXPECT_EQ(crdpGetU16(t.u.data), 104);
        EXPECT_EQ(crdpGetU16(t.u.data + 6), 8);
        EXPECT_EQ(crdpGetU32(t.u.data + 8), 77u);
    }
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
        EXPECT_EQ(spans(t.u.region), (Spans{{4, 4, 8, 8}}));
    }
    // Narrowing stays off once an order was queued.
    s.sb.Update(0, 0, 0, 2, 2);
    Taken t(s.sb);
    EXPECT_EQ(spans(t.u.region), (Spans{{0, 0, 2, 2}}));
}

TEST(ShadowBuffer, PixelsUnderAQueuedOrderWaitForIt) {
    Screens s({{32, 32}});
    s.Paint(0, {0, 0, 32, 32}, 0x111111);
    s.sb.Update(0, 0, 0, 32, 32);  // all dirty
    CRDPRect area{8, 8, 8, 8};
    uint64_t msb = s.sb.CreateMSB(0, area);
    ASSERT_NE(msb, 0u);
    s.Paint(0, area, 0x222222);
    s.sb.Update(0, 8, 8, 8, 8);  // under the video area: not stored
    EXPECT_EQ(s.Surface(0, 9, 9), 0x111111u);
    s.sb.DeleteMSB(0, msb);      // queues the released area
    s.sb.Update(0, 8, 8, 8, 8);  // now kept in the order's own buffer
    EXPECT_EQ(s.Surface(0, 9, 9), 0x111111u);
    {
        Taken t(s.sb);  // the dirty part under the area that was there before the order
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
        EXPECT_EQ(spans(t.u.region), (Spans{{8, 8, 8, 8}}));
    }
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_ORDER);
        EXPECT_EQ(t.u.code, SB_ORDER_VIDEO_RELEASED);
        EXPECT_EQ(t.u.rect.x, 8);
        EXPECT_EQ(t.u.rect.width, 8);
    }
    {
        Taken t(s.sb);  // the order is done: its pixels are in and the whole screen is dirty
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
        EXPECT_EQ(spans(t.u.region), (Spans{{0, 0, 32, 32}}));
    }
    EXPECT_EQ(s.Surface(0, 9, 9), 0x222222u);
    uint64_t stale = s.sb.CreateMSB(0, area);
    s.Attach(0);  // a resize makes ids from before it worthless
    s.sb.DeleteMSB(0, stale);
    Taken t(s.sb);
    EXPECT_EQ(t.u.kind, SB_UPDATE_BITMAP);  // the new surface, nothing queued
}

TEST(ShadowBuffer, OverflowCollectsUpdatesUntilTheQueueDrains) {
    Screens s({{2048, 2048}});  // an order over the whole screen needs more than the 16 MiB heap
    CRDPRect all{0, 0, 2048, 2048};
    s.sb.DeleteMSB(0, s.sb.CreateMSB(0, all));
    s.Paint(0, {0, 0, 4, 4}, 0xABCDEF);
    s.sb.Update(0, 0, 0, 4, 4);  // the private buffer fails: overflow
    s.Paint(0, {100, 100, 2, 2}, 0x777777);
    s.sb.Update(0, 100, 100, 2, 2);                        // only collected
    s.sb.DeleteMSB(0, s.sb.CreateMSB(0, {50, 50, 4, 4}));  // queues nothing
    s.sb.UpdateComplete();                                 // the queue still holds the order
    EXPECT_EQ(s.Surface(0, 100, 100), 0u);
    {
        Taken t(s.sb);
        EXPECT_EQ(t.u.kind, SB_UPDATE_ORDER);
    }
    EXPECT_FALSE(Taken(s.sb).got);  // the order is finished and nothing is dirty yet
    s.sb.UpdateComplete();
    EXPECT_EQ(s.Surface(0, 0, 0), 0xABCDEFu);
    EXPECT_EQ(s.Surface(0, 101, 101), 0x777777u);
    {
        Taken t(s.sb);
        ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
        EXPECT_EQ(spans(t.u.region), (Spans{{0, 0, 2048, 2048}}));
    }
    // Orders are taken again.
    CRDPRect client{0, 0, 1, 1};
    s.sb.RedrawRect(0, nullptr, &client, 1);
    Taken t(s.sb);
    EXPECT_EQ(t.u.kind, SB_UPDATE_ORDER);
}

TEST(ShadowBuffer, OrdersOutsideTheSurfaceAreRefusedAndLoggedAFewTimes) {
    LogCapture log;
    Screens s({{16, 16}});
    for (int i = 0; i < 40; i++) s.sb.DeleteMSB(0, s.sb.CreateMSB(0, {10, 10, 10, 10}));
    EXPECT_EQ(log.Count("Ignored MSB rectangle 10,10 10x10 for -8,"), 32u);
    EXPECT_TRUE(log.Has("CRDP: Ignored MSB rectangle"));
    EXPECT_FALSE(Taken(s.sb).got);
}

TEST(ShadowBuffer, RoundRobinOverScreensAndStaleBits) {
    Screens s({{8, 8}, {8, 8}});
    for (int k = 0; k < 3; k++) {
        s.Paint(0, {0, 0, 8, 8}, 0x10 + k);
        s.Paint(1, {0, 0, 8, 8}, 0x20 + k);
        s.sb.Update(0, 0, 0, 8, 8);
        s.sb.Update(1, 0, 0, 8, 8);
        s.sb.UpdateComplete();
    }
    std::vector<uint32_t> order;
    for (int k = 0; k < 2; k++) {
        Taken t(s.sb);
        ASSERT_TRUE(t.got);
        order.push_back(t.u.screen);
        s.sb.Update(t.u.screen, 0, 0, 8, 8);
    }
    s.Paint(0, {0, 0, 8, 8}, 0x99);
    s.sb.Update(0, 0, 0, 8, 8);
    s.Paint(1, {0, 0, 8, 8}, 0x98);
    s.sb.Update(1, 0, 0, 8, 8);
    for (int k = 0; k < 2; k++) {
        Taken t(s.sb);
        order.push_back(t.u.screen);
    }
    EXPECT_EQ(order[0] != order[1], true);
    EXPECT_EQ(order[2] != order[3], true);

    s.Paint(0, {0, 0, 8, 8}, 0x55);
    s.sb.Update(0, 0, 0, 8, 8);
    Taken t(s.sb);
    ASSERT_EQ(t.u.kind, SB_UPDATE_BITMAP);
    uint32_t generation = s.sb.RegionScreen(t.u.screen, t.u.region);
    ASSERT_NE(generation, 0u);
    s.Attach(t.u.screen);  // resized meanwhile: the region and the bits are stale
    CRDPRect r;
    EXPECT_FALSE(s.sb.RegionNextRect(t.u.screen, t.u.region, &r));
    SBBits bits;
    EXPECT_EQ(s.sb.QueryBits(generation, &bits, t.u.screen, nullptr), 0u);
}
