// The video path's leaves: the detector on a replayed clock, the scaler against a plain
// area-average reference, the JPEG encoder (qualities, growing buffer, a failed
// growth), and the handler's scaled sizes and quality limits.
#include "bmpscale2.h"
#include "server.h"
#include "testing.h"
#include "videodetector.h"
#include "videoencoder.h"
#include "videohandler.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct Found {
    uint32_t id;
    CRDPRect rect;
};

// The detector's owner: accepts every stream unless told otherwise, records the calls.
struct Owner {
    bool accept = true;
    std::vector<Found> found, dropped;
    VideoDetector* d = nullptr;
    static const VideoDetectorCallbacks kCallbacks;

    Owner() { EXPECT_EQ(videoDetectorCreate(&d, &kCallbacks, this, nullptr), 0); }
    ~Owner() { videoDetectorDestroy(d); }
    // One update at time t: (result, id).
    std::pair<int, uint32_t> Update(CRDPRect r, uint64_t t) {
        uint32_t id = 99;
        int rc = videoDetectorUpdate(d, r, t, &id);
        return {rc, id};
    }
    // Updates of r every `step` ms from t0 on; the time after the last.
    uint64_t Play(CRDPRect r, uint64_t t0, uint64_t step, int count) {
        for (int i = 0; i < count; i++) Update(r, t0 + uint64_t(i) * step);
        return t0 + uint64_t(count - 1) * step;
    }
};
const VideoDetectorCallbacks Owner::kCallbacks = {
    [](void* ctx, uint32_t id, const CRDPRect& r, uint64_t) {
        auto* o = static_cast<Owner*>(ctx);
        o->found.push_back({id, r});
        return o->accept ? 1 : 0;
    },
    [](void* ctx, uint32_t id, const CRDPRect& r) { static_cast<Owner*>(ctx)->dropped.push_back({id, r}); },
    [](void*, const CRDPRect& r) { return r.x >= 0 && r.y >= 0 && r.x + r.width <= 4000 ? 1 : 0; },
};

TEST(VideoDetector, ShapeFilter) {
    // A rectangle qualifies by size and aspect (width x 100 / height within 50..300).
    const struct {
        int32_t w, h;
        bool candidate;
    } cases[] = {{64, 64, true},   {63, 64, false},   {64, 63, false},   {320, 48, false},
                 {300, 100, true}, {301, 100, false}, {100, 201, false}, {100, 200, true}};
    for (auto& c : cases) {
        Owner o;
        CRDPRect r{10, 10, c.w, c.h};
        o.Play(r, 1000, 40, 11);
        EXPECT_EQ(o.found.size(), c.candidate ? 1u : 0u) << c.w << "x" << c.h;
    }
    Owner outside;  // the owner's check refuses it
    outside.Play({3990, 0, 64, 64}, 1000, 40, 11);
    EXPECT_TRUE(outside.found.empty());
}

TEST(VideoDetector, PromotionAndFrames) {
    Owner o;
    CRDPRect r{100, 100, 320, 240};
    // The first update makes a candidate, the tenth counted one 40 ms apart promotes it;
    // the promoting update is not a frame.
    for (int i = 0; i < 10; i++) EXPECT_EQ(o.Update(r, 1000 + i * 40).first, 0) << i;
    EXPECT_TRUE(o.found.empty());
    EXPECT_EQ(o.Update(r, 1400).first, 0);
    ASSERT_EQ(o.found.size(), 1u);
    uint32_t id = o.found[0].id;
    EXPECT_NE(id, 0u);
    // Frames: 15 ms or less after the last accepted one is too early (1, id 0).
    const struct {
        uint64_t t;
        uint32_t id;
    } frames[] = {{1440, id}, {1455, 0}, {1456, id}, {1500, id}, {1510, 0}};
    for (auto& f : frames) EXPECT_EQ(o.Update(r, f.t), std::make_pair(1, f.id)) << f.t;
    // Another rectangle is not a frame of it.
    EXPECT_EQ(o.Update({100, 100, 320, 241}, 1520).first, 0);
    // Dropped once, at the first completion more than 300 ms after the last frame.
    videoDetectorUpdateComplete(o.d, 1800);
    EXPECT_TRUE(o.dropped.empty());
    videoDetectorUpdateComplete(o.d, 1801);
    videoDetectorUpdateComplete(o.d, 1900);
    ASSERT_EQ(o.dropped.size(), 1u);
    EXPECT_EQ(o.dropped[0].id, id);
    EXPECT_EQ(o.Update(r, 1950).first, 0);  // a candidate again
}

TEST(VideoDetector, Timing) {
    CRDPRect r{0, 0, 200, 200};
    {
        Owner o;  // an update less than MinMS after the last counted one is not counted
        o.Update(r, 1000);
        for (int i = 1; i <= 10; i++) {
            EXPECT_TRUE(o.found.empty()) << i;
            o.Update(r, 1000 + i * 40 - 30);
            o.Update(r, 1000 + i * 40);
        }
        EXPECT_EQ(o.found.size(), 1u);
    }
    {
        Owner o;  // a pause of MaxMS breaks the chain; the next update starts anew
        uint64_t t = o.Play(r, 1000, 40, 6);
        t = o.Play(r, t + 300, 40, 11);
        EXPECT_TRUE(o.found.empty());
        o.Update(r, t + 40);
        EXPECT_EQ(o.found.size(), 1u);
    }
    {
        Owner o;  // a stream the owner refuses leaves no video behind
        o.accept = false;
        uint64_t t = o.Play(r, 1000, 40, 11);
        EXPECT_EQ(o.found.size(), 1u);
        EXPECT_EQ(o.Update(r, t + 40).first, 0);
    }
}

TEST(VideoDetector, CommandsAndReset) {
    Owner o;
    CRDPRect a{0, 0, 200, 200}, b{300, 0, 200, 200};
    o.Play(a, 1000, 40, 11);
    o.Play(b, 1000, 40, 11);
    ASSERT_EQ(o.found.size(), 2u);
    // Disable: every video is dropped with its rectangle, and updates are not looked at.
    videoDetectorCommand(o.d, VD_COMMAND_DISABLE);
    videoDetectorUpdateComplete(o.d, 1420);
    ASSERT_EQ(o.dropped.size(), 2u);
    EXPECT_EQ(o.dropped[0].rect.x + o.dropped[1].rect.x, 300);
    o.Play(a, 1500, 40, 11);
    EXPECT_EQ(o.found.size(), 2u);
    videoDetectorCommand(o.d, VD_COMMAND_ENABLE);
    videoDetectorUpdateComplete(o.d, 2000);
    o.Play(a, 2000, 40, 11);
    EXPECT_EQ(o.found.size(), 3u);
    // 65 commands without a completion keep the last 63: the first two (disables) are
    // lost, so 63 resets run and detection stays on.
    videoDetectorCommand(o.d, VD_COMMAND_DISABLE);
    videoDetectorCommand(o.d, VD_COMMAND_DISABLE);
    for (int i = 0; i < 63; i++) videoDetectorCommand(o.d, VD_COMMAND_RESET);
    for (int i = 0; i < 64; i++) videoDetectorUpdateComplete(o.d, 2440 + i);
    EXPECT_EQ(o.dropped.size(), 3u);
    o.Play(b, 3000, 40, 11);
    EXPECT_EQ(o.found.size(), 4u);
}

// The plain area average: each source pixel weighted by how much of it (in sixteenths)
// the destination pixel's span covers, truncated.
std::vector<uint32_t> reference(const std::vector<uint32_t>& src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    std::vector<uint32_t> out(size_t(dw) * dh);
    auto cover = [](uint64_t p, uint64_t a, uint64_t b) {
        uint64_t lo = std::max(a, p * 16), hi = std::min(b, p * 16 + 16);
        return hi > lo ? hi - lo : 0;
    };
    for (uint32_t i = 0; i < dh; i++) {
        uint64_t r0 = uint64_t(sh) * 16 * i / dh, r1 = uint64_t(sh) * 16 * (i + 1) / dh;
        for (uint32_t j = 0; j < dw; j++) {
            uint64_t c0 = uint64_t(sw) * 16 * j / dw, c1 = uint64_t(sw) * 16 * (j + 1) / dw;
            uint64_t sum[3] = {};
            for (uint64_t y = r0 / 16; y <= std::min<uint64_t>(r1 / 16, sh - 1); y++)
                for (uint64_t x = c0 / 16; x <= std::min<uint64_t>(c1 / 16, sw - 1); x++) {
                    uint64_t w = cover(y, r0, r1) * cover(x, c0, c1);
                    uint32_t p = src[y * sw + x];
                    for (int k = 0; k < 3; k++) sum[k] += w * (p >> (8 * k) & 0xFF);
                }
            uint64_t area = (r1 - r0) * (c1 - c0);
            out[size_t(i) * dw + j] = uint32_t(sum[0] / area | sum[1] / area << 8 | sum[2] / area << 16);
        }
    }
    return out;
}

std::vector<uint32_t> noise(uint32_t w, uint32_t h) {
    std::mt19937 rng(w * 7919 + h);
    std::vector<uint32_t> v(size_t(w) * h);
    for (auto& p : v) p = rng();  // byte 3 is noise too: it must not leak
    return v;
}

std::vector<uint32_t> scale(const BmpScaler& s, const std::vector<uint32_t>& src, uint32_t sw, uint32_t dw,
                            uint32_t dh) {
    std::vector<uint32_t> out(size_t(dw) * dh, 0xFFFFFFFF);
    s.Process(out.data(), reinterpret_cast<const uint8_t*>(src.data()), sw * 4);
    return out;
}

TEST(BmpScale, ChoiceAndPixels) {
    const struct {
        uint32_t sw, sh, dw, dh;
        int method;
    } cases[] = {{1920, 1080, 960, 540, BMP_SCALE_SAMPLE2X2},
                 {1280, 720, 1024, 576, BMP_SCALE_TWOSTEP},
                 {1000, 1000, 1000, 800, BMP_SCALE_AREAMAP},
                 {1280, 720, 739, 415, BMP_SCALE_SAMPLE2X2}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        BmpScaler s;
        ASSERT_EQ(bmpScale(&s, c.dw, c.dh, c.sw, c.sh, BMP_SCALE_AUTO), 0);
        EXPECT_EQ(s.Method(), c.method);
        std::vector<uint32_t> src = noise(c.sw, c.sh), out = scale(s, src, c.sw, c.dw, c.dh);
        for (uint32_t p : out) ASSERT_EQ(p >> 24, 0u);
        if (c.method == BMP_SCALE_SAMPLE2X2) {
            // Every destination pixel averages the 2 x 2 block at its tabled position.
            uint32_t h = c.sw * 256 / c.dw, v = c.sh * 256 / c.dh;
            for (uint32_t i = 0; i < c.dh; i += 37)
                for (uint32_t j = 0; j < c.dw; j += 13) {
                    uint32_t r = std::min(c.sh - 2, v * i >> 8), col = std::min(c.sw - 2, h * j >> 8);
                    uint32_t want = 0;
                    for (int k = 0; k < 3; k++) {
                        uint32_t sum = 0;
                        for (uint32_t dy = 0; dy < 2; dy++)
                            for (uint32_t dx = 0; dx < 2; dx++)
                                sum += src[size_t(r + dy) * c.sw + col + dx] >> (8 * k) & 0xFF;
                        want |= (sum >> 2) << (8 * k);
                    }
                    ASSERT_EQ(out[size_t(i) * c.dw + j], want) << i << "," << j;
                }
        } else {
            EXPECT_EQ(out, reference(src, c.sw, c.sh, c.dw, c.dh));
        }
    }
}

TEST(BmpScale, FallbackToAreaMap) {
    LogCapture log;
    BmpScaler s;
    ASSERT_EQ(bmpScale(&s, 960, 540, 1920, 1080, BMP_SCALE_TWOSTEP), 0);
    EXPECT_EQ(s.Method(), BMP_SCALE_AREAMAP);
    EXPECT_TRUE(log.Has("VHSTAT: downscale 3: 1920x1080 -> 960x540 failed -2"));
    EXPECT_TRUE(log.Has("VHSTAT: downscale fallback to AREAMAP."));
    std::vector<uint32_t> src = noise(96, 54);
    BmpScaler small;
    ASSERT_EQ(bmpScale(&small, 48, 27, 96, 54, 7), 0);  // an unknown method falls back too
    EXPECT_EQ(scale(small, src, 96, 48, 27), reference(src, 96, 54, 48, 27));
}

// The JPEG's quality as the library's own quantisation table of the luma shows it: the
// first entry of the standard table (16) scaled.
std::vector<uint8_t> encode(int quality, uint32_t w, uint32_t h, int* rc = nullptr) {
    VideoEncoder* e = nullptr;
    EXPECT_EQ(videoEncoderCreate(&e), 0);
    std::vector<uint32_t> pixels = noise(w, h);
    uint8_t* jpeg = nullptr;
    uint32_t size = 0;
    int status = videoEncoderEncode(e, quality, &jpeg, &size, reinterpret_cast<const uint8_t*>(pixels.data()), w, h);
    if (rc) *rc = status;
    std::vector<uint8_t> out(jpeg, jpeg + size);
    CrtMemFree(jpeg);
    EXPECT_EQ(videoEncoderDestroy(e), 0);
    return out;
}

TEST(VideoEncoder, QualityAndGrowth) {
    std::vector<uint8_t> q1 = encode(1, 64, 64);
    ASSERT_GT(q1.size(), 4u);
    EXPECT_EQ(q1[0], 0xFF);
    EXPECT_EQ(q1[1], 0xD8);
    EXPECT_EQ(q1[q1.size() - 2], 0xFF);
    EXPECT_EQ(q1[q1.size() - 1], 0xD9);
    EXPECT_EQ(encode(0, 64, 64), q1);
    EXPECT_EQ(encode(-5, 64, 64), q1);
    EXPECT_EQ(encode(100, 64, 64), encode(95, 64, 64));
    EXPECT_NE(encode(75, 64, 64), q1);
    // Noise of 16 x 16 needs far more than the first 128 bytes: the buffer grows.
    EXPECT_GT(encode(90, 16, 16).size(), 128u);
}

TEST(VideoEncoder, FailedGrowth) {
    LogCapture log;
    auto saved = videoEncoderRealloc;
    videoEncoderRealloc = [](void*, size_t) -> void* { return nullptr; };
    int64_t live = CrtMemLiveBlocks();
    int rc = 0;
    encode(90, 16, 16, &rc);
    videoEncoderRealloc = saved;
    EXPECT_EQ(rc, CRT_E_NOT_SUPPORTED);
    EXPECT_TRUE(log.Has("libjpeg failure: 54: [Insufficient memory (case 1000)]")) << log.text;
    EXPECT_EQ(CrtMemLiveBlocks(), live);
    int ok = -1;
    EXPECT_FALSE(encode(75, 16, 16, &ok).empty());  // the next encoder works again
    EXPECT_EQ(ok, 0);
}

TEST(VideoHandler, QualityLimits) {
    const struct {
        uint32_t asked, used;
    } cases[] = {{0, 75}, {1, 10}, {5, 10}, {10, 10}, {50, 50}, {95, 95}, {99, 95}, {255, 95}};
    for (auto& c : cases) EXPECT_EQ(videoHandlerStreamQuality(c.asked), c.used) << c.asked;
}

// A host that answers named properties from a table and every other query with 0.
struct PropertyHost {
    std::map<std::string, std::string> named;
    static int query(void* ctx, uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
        auto* host = static_cast<PropertyHost*>(ctx);
        if (code == CRDE_PROP_NAMED) {
            auto* block = static_cast<char*>(buf);
            auto it = host->named.find(block + 4);
            *actual = it == host->named.end() ? 0 : uint32_t(it->second.size() + 1);
            if (*actual) memcpy(block + 4, it->second.c_str(), *actual);
            return 0;
        }
        *actual = cb;
        if (buf && cb) memset(buf, 0, cb);
        return 0;
    }
};

// A handler on a server that is not started, with one screen of the given width.
struct HandlerOn {
    PropertyHost host;
    CRDECallbacks cb{};
    std::unique_ptr<CRDPServer> server;
    std::vector<uint32_t> fb;
    VideoHandler* h = nullptr;

    HandlerOn(uint32_t screenWidth, const char* protection) {
        if (protection) host.named["Property/VideoChannel/DownscaleProtection"] = protection;
        cb.header = {4, 120};
        cb.QueryProperty = PropertyHost::query;
        server = std::make_unique<CRDPServer>(4, &cb, &host);
        EXPECT_EQ(server->Shadow().Init(1), 0);
        fb.assign(size_t(screenWidth) * 768, 0);
        CRDEFramebufferInfo info{
            reinterpret_cast<const uint8_t*>(fb.data()), 0, 0, screenWidth, 768, 32, screenWidth * 4};
        EXPECT_EQ(server->Shadow().Resize(0, &info, 0), 0);
        EXPECT_EQ(videoHandlerCreate(server.get(), server->Clients(), &h), 0);
    }
    ~HandlerOn() { videoHandlerDestroy(h); }
    int Create(int32_t w, int32_t hh, uint8_t flags = 0) {
        uint32_t id = videoDetectorNewId();
        int made = videoHandlerStreamCreate(h, id, {0, 0, w, hh}, 1000, 0, flags, nullptr);
        if (made) videoHandlerStreamDelete(h, id);
        return made;
    }
};

TEST(VideoHandler, ScaledSizes) {
    HandlerOn on(1600, nullptr);
    const struct {
        int32_t w, h;
        uint8_t flags;
        uint32_t sw, sh;
    } cases[] = {{1280, 720, 0, 739, 415},
                 {800, 600, 0, 800, 600},
                 {1280, 720, VIDEO_STREAM_DIRECT, 1280, 720},
                 {1920, 1080, 0, 739, 415}};
    for (auto& c : cases) {
        uint32_t w = 0, h = 0;
        videoHandlerScaledSize(on.h, &w, &h, {0, 0, c.w, c.h}, c.flags);
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.sw, c.sh)) << c.w << "x" << c.h;
    }
}

TEST(VideoHandler, StreamRefusals) {
    const struct {
        uint32_t screenWidth;
        const char* protection;
        int32_t w, h;
        uint8_t flags;
        int made;
    } cases[] = {
        {1600, nullptr, 40, 20, 0, 0},     // below the smallest area
        {1600, nullptr, 1280, 720, 0, 1},  // scaled
        {1283, "1", 1280, 720, 0, 1},      // spans the screen's width
        {1284, "1", 1280, 720, 0, 0},      // does not
        {1284, "1", 1280, 720, VIDEO_STREAM_DIRECT, 1},
        {1600, "2", 1280, 720, 0, 0},  // every downscaled one refused
        {1600, "2", 800, 600, 0, 1},   // small streams are never affected
        {1600, "3", 1280, 720, 0, 1},  // above 2 counts as off
    };
    for (auto& c : cases) {
        HandlerOn on(c.screenWidth, c.protection);
        EXPECT_EQ(on.Create(c.w, c.h, c.flags), c.made)
            << c.screenWidth << " " << (c.protection ? c.protection : "-") << " " << c.w << "x" << c.h;
    }
    HandlerOn on(1600, nullptr);
    videoHandlerSetLimits(on.h, {0, 0, 0, 0, 0});  // all 0: nothing changes
    EXPECT_EQ(on.Create(40, 20), 0);
    videoHandlerSetLimits(on.h, {0, 0, 16, 4, 4});
    EXPECT_EQ(on.Create(40, 20), 1);
}

}  // namespace
