// The order encoder: delta-coded black fills and frame markers, byte for byte.
#include "orders.h"
#include "capture.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(int16_t x, int16_t y, int16_t w, int16_t h) {
    Bytes b(8);
    crdpPutU16(&b[0], uint16_t(x)), crdpPutU16(&b[2], uint16_t(y));
    crdpPutU16(&b[4], uint16_t(w)), crdpPutU16(&b[6], uint16_t(h));
    return b;
}

// Writes one fill and returns its order bytes (behind the fast-path orders header).
Bytes fill(CRDPOrderState& state, const Bytes& rec, int32_t w = 1024, int32_t h = 768) {
    StreamCapture cap;
    CRDPStream s(&cap);
    ordersOutputFill(&state, &s, rec.data(), w, h);
    s.Flush();
    if (cap.runs.empty()) return {};
    const Bytes& run = cap.runs[0];
    return Bytes(run.begin() + 5, run.end());
}

}  // namespace

TEST(Orders, FillsAreDeltaCoded) {
    CRDPOrderState st;
    EXPECT_EQ(fill(st, record(100, 50, 200, 150)),
              (Bytes{0x0D, 0x0A, 0x0F, 0x0C, 0xFF, 0x03, 0xFF, 0x02, 100, 0, 50, 0, 200, 0, 150, 0}));
    EXPECT_EQ(fill(st, record(100, 50, 200, 150)), (Bytes{0x75}));
    EXPECT_EQ(fill(st, record(110, 50, 200, 150)), (Bytes{0x35, 0x01, 10}));
    EXPECT_EQ(fill(st, record(410, 50, 200, 150)), (Bytes{0x25, 0x01, 0x9A, 0x01}));  // 300 apart: absolute
    EXPECT_EQ(fill(st, record(400, 45, 200, 150)), (Bytes{0x35, 0x03, 0xF6, 0xFB}));  // negative deltas

    // Another desktop size moves the bounds; small changes go as deltas.
    EXPECT_EQ(fill(st, record(400, 45, 200, 150), 1000, 760), (Bytes{0x75 & ~0x20, 0xC0, 0xE8, 0xF8}));
}

TEST(Orders, WholeDesktopAndReset) {
    CRDPOrderState st;
    EXPECT_EQ(fill(st, record(-1, -1, 0, 0), 800, 600),
              (Bytes{0x0D, 0x0A, 0x0C, 0x0C, 0x1F, 0x03, 0x57, 0x02, 0x20, 0x03, 0x58, 0x02}));
    st.Reset();
    Bytes again = fill(st, record(-1, -1, 0, 0), 800, 600);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0] & 0x08, 0x08);  // the type byte is sent again after a reset
    EXPECT_EQ(again[1], 0x0A);
}

TEST(Orders, FrameMarkersAndAFullStream) {
    StreamCapture cap;
    CRDPStream s(&cap);
    EXPECT_TRUE(ordersOutputFrameMarker(&s, CRDP_FRAME_START));
    EXPECT_TRUE(ordersOutputFrameMarker(&s, CRDP_FRAME_END));
    s.Flush();
    ASSERT_EQ(cap.runs.size(), 1u);
    EXPECT_EQ(cap.runs[0], (Bytes{0x00, 12, 0, 2, 0, 0x36, 0, 0, 0, 0, 0x36, 1, 0, 0, 0}));

    // A stream with an open block takes nothing: the state does not move.
    CRDPOrderState st;
    uint8_t* open = s.BeginBlock(CRDP_BLOCK_BITMAP, 10);
    ASSERT_NE(open, nullptr);
    Bytes rec = record(1, 2, 3, 4);
    ordersOutputFill(&st, &s, rec.data(), 1024, 768);
    EXPECT_FALSE(ordersOutputFrameMarker(&s, CRDP_FRAME_START));
    s.EndBlock(open, 0);
    EXPECT_EQ(st.lastType, 1);
    EXPECT_EQ(st.rect[0], 0);
}
