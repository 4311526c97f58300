// Client desktop maps: placement, coordinates both ways, and the sizes hinted to the host.
#include "crdpdmap.h"
#include "protocol.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Builds a client desktop map over a recording host and checks how points and rectangles move
// between server screens and the client's desktop, and which sizes the host is asked for. The
// fixture sets the screens and client data first, because the map is created and updated from them
// in its constructor. Its members depend on one another in declaration order: callbacks on the
// host, the server on both, the connection on the server. The map comes last and is therefore
// destroyed first.
struct MapFixture {
    RecordingHost host;
    CRDECallbacks callbacks = host.Callbacks();
    CRDPServer server{4, &callbacks, &host};
    CRDPTP tp{&server, nullptr};
    std::unique_ptr<CRDPClientDesktopMap> map;

    // Monitors are given as left, top, right, bottom with inclusive edges, so 0 to 1919 is 1920
    // wide. Without any, neither the flag nor the count is set and the map uses the plain width
    // and height.
    MapFixture(const std::vector<std::pair<uint32_t, uint32_t>>& screens, uint16_t width, uint16_t height,
               const std::vector<std::array<int32_t, 4>>& monitors = {}) {
        setScreens(&server, screens);
        tp.Data().SetDesktopWidth(width);
        tp.Data().SetDesktopHeight(height);
        if (!monitors.empty()) {
            tp.Data().SetEarlyCapabilityFlags(0x0040);
            tp.Data().SetMonitorCount(uint32_t(monitors.size()));
            for (uint32_t i = 0; i < monitors.size(); i++) {
                uint8_t def[20] = {};
                // The four corners fill the first 16 bytes of the record; the last four stay zero.
                for (int k = 0; k < 4; k++) crdpPutU32(def + 4 * k, uint32_t(monitors[i][k]));
                tp.Data().SetMonitor(i, def);
            }
        }
        CRDPClientDesktopMap* m = nullptr;
        EXPECT_EQ(CRDPClientDesktopMap::Create(&m, &tp, 0), 0);
        map.reset(m);
        map->Update();
    }
};

// Rectangles are compared inside EXPECT_TRUE, because EXPECT_EQ looks operators up from within
// gtest and would not find this one in an unnamed namespace.
bool operator==(const CRDPRect& a, const CRDPRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

TEST(DesktopMap, SingleMonitorCentresASmallerScreen) {
    MapFixture f({{1024, 768}}, 1280, 800);
    EXPECT_EQ(f.map->Kind(), CRDPClientDesktopMap::kSingleMonitor);
    EXPECT_EQ(f.host.hints, (std::vector<std::array<uint32_t, 3>>{{1280, 800, 0}}));
    int32_t x = 0, y = 0;
    // The margins are half the difference: (1280 - 1024) / 2 = 128 and (800 - 768) / 2 = 16. The
    // way back subtracts them, so 228, 116 becomes 100, 100.
    f.map->ScreenToClientPoint(0, &x, &y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(128, 16));
    uint32_t screen = 7;
    x = 228, y = 116;
    f.map->ClientToScreenPoint(&screen, &x, &y);
    EXPECT_EQ(screen, 0u);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(100, 100));
    CRDPRect out;
    EXPECT_TRUE(f.map->ClientToScreenRect(0, {0, 0, 1280, 800}, &out));
    EXPECT_TRUE(out == CRDPRect({0, 0, 1024, 768}));
    // The cut is at the screen's edge, not the client's: 1024 - 1000 = 24 columns and 768 - 700 =
    // 68 rows remain, then the margins shift the corner to 1128, 716.
    EXPECT_TRUE(f.map->ScreenToClientRectClipped(0, {1000, 700, 100, 100}, &out));
    EXPECT_TRUE(out == CRDPRect({1128, 716, 24, 68}));
    // An unknown screen yields false and also an empty rectangle.
    EXPECT_FALSE(f.map->ScreenToClientRect(1, {0, 0, 10, 10}, &out));
    EXPECT_TRUE(crdpRectIsEmpty(out));
}

TEST(DesktopMap, SingleMonitorCutsALargerScreen) {
    MapFixture f({{1920, 1080}}, 1280, 800);
    EXPECT_EQ(f.host.hints, (std::vector<std::array<uint32_t, 3>>{{1280, 800, 0}}));
    CRDPRect out;
    // A larger screen is not centred; its top left corner stays at the client's origin. That
    // leaves 1280 - 1200 = 80 by 800 - 700 = 100.
    EXPECT_TRUE(f.map->ScreenToClientRectClipped(0, {1200, 700, 400, 400}, &out));
    EXPECT_TRUE(out == CRDPRect({1200, 700, 80, 100}));  // cut at the client's right and bottom
    EXPECT_FALSE(f.map->ScreenToClientRectClipped(0, {1300, 0, 10, 10}, &out));
}

TEST(DesktopMap, MultiMonitorMapsOnlyTheScreensThereAre) {
    MapFixture f({{1920, 1080}}, 3840, 1080, {{0, 0, 1919, 1079}, {1920, 0, 3839, 1079}});
    EXPECT_EQ(f.map->Kind(), CRDPClientDesktopMap::kMultiMonitor);
    EXPECT_TRUE(f.map->ClientRect() == CRDPRect({0, 0, 3840, 1080}));
    EXPECT_TRUE(f.host.hints.empty());  // screen 0 already has its monitor's size
    EXPECT_TRUE(f.map->IsScreenShown(0));
    EXPECT_TRUE(f.map->IsScreenShown(1));  // every id below the monitor count
    EXPECT_FALSE(f.map->IsScreenShown(2));
    uint32_t screen = 0;
    int32_t x = 2000, y = 10;
    f.map->ClientToScreenPoint(&screen, &x, &y);  // the second monitor has no screen
    EXPECT_EQ(screen, 0u);
    // The point lies beyond screen 0's width of 1920, so callers cannot assume that a mapped point
    // is on the screen.
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(2000, 10));
    CRDPRect out;
    // Being shown does not mean being mappable: without a screen behind the monitor, both
    // directions fail, while the client area below is still known.
    EXPECT_FALSE(f.map->ScreenToClientRect(1, {0, 0, 10, 10}, &out));
    EXPECT_FALSE(f.map->ClientToScreenRect(1, {1920, 0, 10, 10}, &out));
    f.map->ScreenClientArea(1, &out);
    EXPECT_TRUE(out == CRDPRect({1920, 0, 1920, 1080}));
}

TEST(DesktopMap, MultiMonitorCentresEachScreenInItsMonitor) {
    MapFixture f({{1024, 768}, {1920, 1080}}, 3840, 1080, {{0, 0, 1919, 1079}, {1920, 0, 3839, 1079}});
    // Screen 1 already matches its monitor, so a hint goes out for screen 0 alone.
    EXPECT_EQ(f.host.hints, (std::vector<std::array<uint32_t, 3>>{{1920, 1080, 0}}));
    uint32_t screen = 0;
    int32_t x = 1920 + 5, y = 7;
    f.map->ClientToScreenPoint(&screen, &x, &y);
    EXPECT_EQ(screen, 1u);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(5, 7));
    // Screen 0 sits at (1920 - 1024) / 2 = 448 and (1080 - 768) / 2 = 156 within its monitor. The
    // screen id is an output here, going from 1 back to 0.
    x = 448 + 1, y = 156 + 2;
    f.map->ClientToScreenPoint(&screen, &x, &y);
    EXPECT_EQ(screen, 0u);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1, 2));
}

TEST(DesktopMap, OneMonitorWithTheLayoutFlagIsSingle) {
    // The non-empty list makes the fixture set the flag, yet one monitor is not enough for the
    // multi-monitor kind. Its 1024 by 768 equals the screen, so no hint is sent.
    MapFixture f({{1024, 768}}, 1024, 768, {{0, 0, 1023, 767}});
    EXPECT_EQ(f.map->Kind(), CRDPClientDesktopMap::kSingleMonitor);
    EXPECT_TRUE(f.host.hints.empty());
}
