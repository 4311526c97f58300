// Shared utilities: the port-list iterator, pixel conversion and the 8-bit palette.
#include "utils.h"
#include "log.h"
#include "pixels.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint16_t> ports(const char* list, uint16_t def = 3389) {
    CRDPPortRange it;
    portRangeInit(&it, list, def);
    std::vector<uint16_t> out;
    while (uint16_t p = portRangeNext(&it)) out.push_back(p);
    return out;
}

}  // namespace

TEST(PortRange, ListsRangesAndBadItems) {
    using V = std::vector<uint16_t>;
    EXPECT_EQ(ports(nullptr), V{3389});
    EXPECT_EQ(ports(""), V{3389});
    EXPECT_EQ(ports("3390-3388"), (V{3390, 3389, 3388}));
    EXPECT_EQ(ports("0,70000,word,3391"), V{3391});
    EXPECT_EQ(ports("5000,5002-5003,1-2-3,-4,4-,123456,65535"), (V{5000, 5002, 5003, 65535}));
    EXPECT_EQ(ports("7,7"), (V{7, 7}));
    EXPECT_EQ(ports("0"), V{});  // a list of nothing valid does not fall back to the default
}

TEST(Pixels, ConversionRules) {
    struct Case {
        uint32_t src;
        uint32_t srcBpp;
        uint32_t dstBpp;
        uint32_t want;
    };
    const Case cases[] = {
        {0xFF0000, 32, 8, 12},  // pure red is a fixed palette entry
        {0x330000, 32, 8, 19},  // first free places of the cube come after the 16 fixed ones
        {0xFFFFFF, 32, 8, 15},        {0xFF8040, 32, 16, 0xFC08},  // r5 g6 b5 by truncation
        {0xFF8040, 32, 15, 0x7E08},   {0xFFFF, 16, 15, 0x7FFF},    // drops the lowest green bit
        {0x07E0, 16, 15, 0x03E0},     {0x03E0, 15, 16, 0x07C0},    // new green bit is 0
        {0xF800, 16, 32, 0xF80000},                                // shifted into the top of the byte
        {0x123456, 24, 32, 0x123456}, {0xAB123456, 32, 24, 0x123456},
    };
    for (const Case& c : cases) {
        uint8_t src[4], dst[4] = {};
        crdpPixelWrite(src, c.src, c.srcBpp);
        uint32_t cb = 99;
        crdpConvertPixels(src, c.srcBpp, 1, dst, c.dstBpp, &cb);
        EXPECT_EQ(cb, c.dstBpp == 8 ? 1u : c.dstBpp <= 16 ? 2u : c.dstBpp == 24 ? 3u : 4u);
        EXPECT_EQ(crdpPixelRead(dst, 0, c.dstBpp), c.want) << std::hex << c.src << " " << c.srcBpp << "->" << c.dstBpp;
    }
    uint8_t src[2] = {1, 2}, dst[4];
    uint32_t cb = 99;
    crdpConvertPixels(src, 8, 1, dst, 32, &cb);
    EXPECT_EQ(cb, 0u);  // 8-bit sources are not converted
}

TEST(Pixels, PaletteHasFixedColoursAndCube) {
    EXPECT_EQ(g_crdpPalette[12].red, 255);
    EXPECT_EQ(g_crdpPalette[12].green, 0);
    EXPECT_EQ(g_crdpPalette[8].red, 204);
    EXPECT_EQ(g_crdpPalette[19].red, 51);  // cube index 6: red level 1
    for (int i = 252; i < 256; i++) EXPECT_EQ(g_crdpPalette[i].red + g_crdpPalette[i].green + g_crdpPalette[i].blue, 0);
    EXPECT_EQ(g_crdpCubeMap[251], 15);
    EXPECT_EQ(g_crdpCubeMap[1], 16);
    bool used[256] = {};
    for (uint8_t e : g_crdpCubeMap) used[e] = true;
    for (int i = 0; i < 252; i++) EXPECT_TRUE(used[i]) << i;  // every entry below 252 is reached
}

TEST(Utils, FitsChecksWithoutWrapping) {
    EXPECT_TRUE(crdpFits(10, 5, 15));
    EXPECT_FALSE(crdpFits(10, 6, 15));
    EXPECT_FALSE(crdpFits(16, 0, 15));
    EXPECT_FALSE(crdpFits(1, UINT64_MAX, 15));
}

TEST(LogRate, LetsABurstThroughEachPeriodAndCountsTheRest) {
    CRDPLogRate rate(2, 1000);
    uint32_t suppressed = 99;
    EXPECT_TRUE(rate.Allow(5000, &suppressed));
    EXPECT_EQ(suppressed, 0u);
    EXPECT_TRUE(rate.Allow(5001, &suppressed));
    for (uint64_t t = 5002; t < 5300; t++) EXPECT_FALSE(rate.Allow(t, &suppressed));
    EXPECT_FALSE(rate.Allow(5999, &suppressed));
    EXPECT_TRUE(rate.Allow(6000, &suppressed));  // a new period reports what it held back
    EXPECT_EQ(suppressed, 299u);
    EXPECT_TRUE(rate.Allow(6001, &suppressed));
    EXPECT_EQ(suppressed, 0u);
}
