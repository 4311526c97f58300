// Pointer shapes: the server cache and a client's cache, and the pointer messages a
// shape becomes for the clients' capabilities.
#include "pointer.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A shape record; `pixel` gives BGRA values, `andBit` the mask (absent: no mask).
Bytes make_shape(uint16_t w, uint16_t h, uint16_t hotX, uint16_t hotY, std::function<uint32_t(int, int)> pixel,
                 std::function<int(int, int)> andBit = nullptr) {
    uint32_t stride = (w + 7u) / 8u;
    uint16_t andLength = andBit ? uint16_t(stride * h) : 0;
    Bytes b(CRDP_POINTER_HEADER + andLength + size_t(w) * h * 4);
    CRDPWriter wr(b.data(), CRDP_POINTER_HEADER);
    wr.U16(hotX).U16(hotY).U16(w).U16(h).U16(andLength).U32(uint32_t(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (andBit && andBit(x, y)) b[CRDP_POINTER_HEADER + y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
            crdpPutU32(&b[CRDP_POINTER_HEADER + andLength + (size_t(y) * w + x) * 4], pixel(x, y));
        }
    return b;
}
const CRDPPointerShape* as_shape(const Bytes& b) { return reinterpret_cast<const CRDPPointerShape*>(b.data()); }

struct Message {
    uint16_t type, xorBpp = 0, index, hotX, hotY, width, height;
    Bytes xorData, andData;
    // Mask bit and XOR bytes of a picture pixel, rows counted from the top; on the wire
    // rows go bottom-up, but top-down in a 1-bit pointer.
    int line(int y) const { return xorBpp == 1 ? y : height - 1 - y; }
    int andBit(int x, int y) const {
        uint32_t row = ((width + 7u) / 8u + 1) & ~1u;
        return andData[line(y) * row + x / 8] >> (7 - x % 8) & 1;
    }
    const uint8_t* xorAt(int x, int y) const {
        uint32_t bits = xorBpp ? xorBpp : 24;
        uint32_t row = bits == 1 ? (((width + 7u) / 8u + 1) & ~1u) : ((width * bits / 8 + 1) & ~1u);
        return &xorData[line(y) * row + x * bits / 8];
    }
};

Message parse(const Bytes& m) {
    Message out{};
    size_t at = 0;
    auto u16 = [&] {
        uint16_t v = crdpGetU16(&m[at]);
        at += 2;
        return v;
    };
    out.type = u16();
    u16();
    if (out.type == 8) out.xorBpp = u16();
    out.index = u16(), out.hotX = u16(), out.hotY = u16(), out.width = u16(), out.height = u16();
    uint16_t andLength = u16(), xorLength = u16();
    out.xorData.assign(m.begin() + long(at), m.begin() + long(at + xorLength));
    out.andData.assign(m.begin() + long(at + xorLength), m.begin() + long(at + xorLength + andLength));
    EXPECT_EQ(at + xorLength + andLength + 1, m.size());  // one pad byte at the end
    return out;
}

Message encode(const Bytes& shape, bool newPointer, bool large, uint16_t index = 3) {
    CRDPPointerTarget t{newPointer, large};
    uint32_t bound = pointerMessageBound(as_shape(shape), t);
    Bytes out(bound);
    uint32_t n = pointerEncode(as_shape(shape), index, t, out.data(), bound);
    EXPECT_EQ(n, bound);
    out.resize(n);
    return parse(out);
}

const uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;

}  // namespace

TEST(PointerSlots, SameShapeSameIdAndLeastRecentGoes) {
    CRDPPointerSlots slots;
    slots.Init();
    std::vector<Bytes> shapes;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 65; i++) shapes.push_back(make_shape(4, 4, 0, 0, [i](int, int) { return i + 1; }));
    for (int i = 0; i < 64; i++) ids.push_back(slots.Store(as_shape(shapes[i])));
    EXPECT_EQ(ids[0], 0x00000001u);  // slot 0, counter 1
    EXPECT_EQ(ids[63], 0x3F000040u);
    EXPECT_EQ(slots.Store(as_shape(shapes[0])), ids[0]);  // found again: now the most recent
    uint32_t newest = slots.Store(as_shape(shapes[64]));  // takes the least recent: shape 1's slot
    EXPECT_EQ(newest >> 24, 1u);
    uint32_t id = ids[1];
    EXPECT_EQ(slots.Find(&id), nullptr);
    id = ids[0];
    EXPECT_NE(slots.Find(&id), nullptr);
    id = 0;
    EXPECT_EQ(slots.Find(&id), slots.slots[1].shape);  // id 0 is the current shape
    EXPECT_EQ(id, newest);
    slots.FreeAll();
}

TEST(PointerCache, HitsMissesAndReuse) {
    CRDPPointerCache cache;
    cache.Reset(2);
    uint16_t index = 99;
    EXPECT_FALSE(cache.Lookup(10, &index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(cache.Lookup(20, &index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(cache.Lookup(10, &index));  // 10 is now the most recent
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(cache.Lookup(30, &index));  // replaces 20
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(cache.Lookup(20, &index));
    EXPECT_EQ(index, 0);  // replaces 10
    cache.Reset(2);
    EXPECT_FALSE(cache.Lookup(20, &index));  // after a reset everything is sent again
    cache.Free();
    EXPECT_EQ(cache.size, 0u);
}

TEST(PointerEncode, FormatsByShapeAndClient) {
    // A black arrow with a white edge on a transparent background, and an inverted dot.
    auto mono = make_shape(
        16, 16, 1, 2, [](int x, int y) { return x == 5 && y == 5 ? kWhite
                                                : x < y          ? kBlack
                                                : x == y         ? kWhite
                                                                 : 0; },
        [](int x, int y) { return x > y              ? 1
                                  : x == 5 && y == 5 ? 1
                                                     : 0; });
    Message m = encode(mono, true, false);
    EXPECT_EQ(m.type, 8);
    EXPECT_EQ(m.xorBpp, 1);
    EXPECT_EQ(m.index, 3);
    EXPECT_EQ(m.width, 32);  // raised to 32
    EXPECT_EQ(m.height, 32);
    EXPECT_EQ(std::make_pair(m.hotX, m.hotY), std::make_pair(uint16_t(1), uint16_t(2)));
    EXPECT_EQ(m.andBit(0, 15), 0);  // opaque black, in the last row of the shape...
    EXPECT_EQ(*m.xorAt(0, 15) & 0x80, 0);
    EXPECT_EQ(m.andData[0 * 4 + 1] & 0x01, 0x01);  // the first row goes first on the wire:
    EXPECT_EQ(m.andData[15 * 4 + 1] & 0x01, 0);    // (15, 0) transparent, (15, 15) opaque
    EXPECT_EQ(m.andBit(3, 3), 0);                  // opaque white
    EXPECT_NE(*m.xorAt(3, 3) & (0x80 >> 3), 0);
    EXPECT_EQ(m.andBit(5, 5), 1);    // inverting
    EXPECT_EQ(m.andBit(20, 20), 1);  // outside the shape: transparent
    EXPECT_EQ(m.andBit(15, 0), 1);

    auto colour = make_shape(8, 8, 0, 0, [](int, int) { return 0x00FF8040u; }, [](int, int) { return 0; });
    m = encode(colour, true, false);
    EXPECT_EQ(m.xorBpp, 16);
    EXPECT_EQ(crdpGetU16(m.xorAt(0, 0)), (0xFF >> 3) << 11 | (0x80 >> 2) << 5 | 0x40 >> 3);
    m = encode(colour, false, false);
    EXPECT_EQ(m.type, 6);
    EXPECT_EQ(Bytes(m.xorAt(7, 7), m.xorAt(7, 7) + 3), (Bytes{0x40, 0x80, 0xFF}));

    // With alpha: 32 bits as they are; the mask from alpha.
    auto alpha = make_shape(32, 32, 4, 4, [](int x, int) { return x < 16 ? 0xFF102030u : 0x40506070u; });
    m = encode(alpha, true, false);
    EXPECT_EQ(m.xorBpp, 32);
    EXPECT_EQ(crdpGetU32(m.xorAt(20, 3)), 0x40506070u);
    EXPECT_EQ(m.andBit(2, 3), 0);
    EXPECT_EQ(m.andBit(20, 3), 1);
    m = encode(alpha, false, false);  // 24 bits: a transparent pixel keeps no colour
    EXPECT_EQ(Bytes(m.xorAt(20, 3), m.xorAt(20, 3) + 3), (Bytes{0, 0, 0}));
    EXPECT_EQ(Bytes(m.xorAt(2, 3), m.xorAt(2, 3) + 3), (Bytes{0x30, 0x20, 0x10}));

    auto clear = make_shape(20, 20, 3, 3, [](int, int) { return 0u; });
    m = encode(clear, true, false);
    EXPECT_EQ(std::make_pair(m.width, m.height), std::make_pair(uint16_t(32), uint16_t(32)));
    EXPECT_EQ(std::count(m.xorData.begin(), m.xorData.end(), 0), long(m.xorData.size()));
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) ASSERT_EQ(m.andBit(x, y), 1);
}

TEST(PointerEncode, CropKeepsTheHotSpotInside) {
    auto opaque = make_shape(48, 48, 40, 40, [](int x, int y) { return 0xFF000000u | uint32_t(x << 8 | y); });
    Message small = encode(opaque, true, false);
    EXPECT_EQ(std::make_pair(small.width, small.height), std::make_pair(uint16_t(32), uint16_t(32)));
    // The crop moves right and down so that the hot spot stays in the picture.
    EXPECT_EQ(std::make_pair(small.hotX, small.hotY), std::make_pair(uint16_t(31), uint16_t(31)));
    EXPECT_EQ(crdpGetU32(small.xorAt(31, 31)), 0xFF000000u | 40 << 8 | 40);
    EXPECT_EQ(crdpGetU32(small.xorAt(0, 0)), 0xFF000000u | 9 << 8 | 9);

    auto nearCorner = make_shape(48, 48, 5, 6, [](int x, int y) { return 0xFF000000u | uint32_t(x << 8 | y); });
    Message corner = encode(nearCorner, true, false);  // hot spot inside the top-left 32 x 32: kept there
    EXPECT_EQ(std::make_pair(corner.hotX, corner.hotY), std::make_pair(uint16_t(5), uint16_t(6)));
    EXPECT_EQ(crdpGetU32(corner.xorAt(0, 0)), 0xFF000000u);

    Message large = encode(opaque, true, true);
    EXPECT_EQ(std::make_pair(large.width, large.height), std::make_pair(uint16_t(48), uint16_t(48)));
    EXPECT_EQ(std::make_pair(large.hotX, large.hotY), std::make_pair(uint16_t(40), uint16_t(40)));

    // A 96 x 96 alpha shape would not fit one pointer update: it is cut to 64 x 64.
    auto huge = make_shape(96, 96, 10, 10, [](int, int) { return 0xFF808080u; });
    Message cut = encode(huge, true, true);
    EXPECT_EQ(std::make_pair(cut.width, cut.height), std::make_pair(uint16_t(64), uint16_t(64)));
    EXPECT_LE(pointerMessageBound(as_shape(huge), {true, true}), 32000u);
}

TEST(PointerEncode, MalformedRecordsAreRefused) {
    auto good = make_shape(8, 8, 0, 0, [](int, int) { return 1u; }, [](int, int) { return 0; });
    EXPECT_TRUE(pointerShapeIsValid(as_shape(good)));
    Bytes bad = good;
    crdpPutU32(&bad[10], 8 * 8 * 4 - 4);  // colour length that does not match the size
    EXPECT_FALSE(pointerShapeIsValid(as_shape(bad)));
    bad = good;
    crdpPutU16(&bad[8], 4);  // a mask shorter than the rows need
    EXPECT_FALSE(pointerShapeIsValid(as_shape(bad)));
}
