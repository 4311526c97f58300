// The wire layer: reads that do not fit fail without moving, sub-readers end where
// their block ends, BER lengths in every form, and a writer whose failure sticks.
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Reader, ReadsThatDoNotFitFailAndMoveNothing) {
    const Bytes b = {0x01, 0x02, 0x03};
    CRDPReader r(b.data(), b.size());
    uint32_t v32 = 7;
    // Three bytes cannot hold a 32-bit value, so the call returns false and v32 keeps the 7 it
    // had: a failed read leaves the output alone.
    EXPECT_FALSE(r.U32(&v32));
    EXPECT_EQ(v32, 7u);
    EXPECT_EQ(r.Left(), 3u);
    EXPECT_FALSE(r.Skip(4));
    const uint8_t* p = nullptr;
    EXPECT_FALSE(r.Bytes(4, &p));
    uint8_t copy[4] = {};
    EXPECT_FALSE(r.Copy(copy, 4));
    EXPECT_EQ(r.Left(), 3u);
    uint16_t v16;
    ASSERT_TRUE(r.U16(&v16));
    EXPECT_EQ(v16, 0x0201);
    // One byte is left. A read that took it before failing would starve the U8 below.
    EXPECT_FALSE(r.U16(&v16));
    uint8_t v8;
    ASSERT_TRUE(r.U8(&v8));
    EXPECT_EQ(v8, 3);
    EXPECT_TRUE(r.Empty());
    // Zero bytes fit even at the end, so this is no failure.
    EXPECT_TRUE(r.Skip(0));
}

TEST(Reader, ByteOrders) {
    const Bytes b = {0x12, 0x34, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12};
    CRDPReader r(b.data(), b.size());
    uint16_t le, be;
    uint32_t v;
    // The three reads run left to right: 12 34 low byte first, 12 34 high byte first, then 78 56
    // 34 12 low byte first.
    ASSERT_TRUE(r.U16(&le) && r.U16BE(&be) && r.U32(&v));
    EXPECT_EQ(le, 0x3412);
    EXPECT_EQ(be, 0x1234);
    EXPECT_EQ(v, 0x12345678u);
}

TEST(Reader, SubReaderEndsWithItsBlock) {
    const Bytes b = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    CRDPReader r(b.data(), b.size()), block;
    // Six of five bytes do not fit. The reader must stay put, since the next call takes AA BB from
    // the front and leaves three.
    EXPECT_FALSE(r.Sub(6, &block));
    ASSERT_TRUE(r.Sub(2, &block));
    EXPECT_EQ(r.Left(), 3u);
    uint32_t v;
    EXPECT_FALSE(block.U32(&v));  // the bytes behind the block are not its own
    uint16_t v16;
    ASSERT_TRUE(block.U16(&v16));
    EXPECT_EQ(v16, 0xBBAA);
    EXPECT_TRUE(block.Empty());
}

TEST(Reader, ExpectAndSkipPast) {
    const Bytes b = {'a', 'b', '\r', '\n', 1, 2};
    CRDPReader r(b.data(), b.size());
    EXPECT_FALSE(r.Expect("ax", 2));
    EXPECT_EQ(r.Left(), 6u);
    // The search runs to the end without a match and must still leave the position at 'a'. Below,
    // "\r\n" is found two bytes in, so four bytes go and 1, 2 remain.
    EXPECT_FALSE(r.SkipPast("\n\n", 2));
    EXPECT_EQ(r.Left(), 6u);
    ASSERT_TRUE(r.SkipPast("\r\n", 2));
    EXPECT_EQ(r.Left(), 2u);
    uint8_t peek;
    ASSERT_TRUE(r.PeekU8(&peek));
    EXPECT_EQ(peek, 1);
    EXPECT_EQ(r.Left(), 2u);
}

TEST(Reader, BerLengthsAndElements) {
    struct Case {
        Bytes bytes;
        bool ok;
        uint32_t length;
    } cases[] = {
        {{0x05}, true, 5},
        {{0x7F}, true, 127},
        {{0x81, 0x80}, true, 128},
        {{0x82, 0x01, 0x00}, true, 256},
        {{0x84, 0x01, 0x02, 0x03, 0x04}, true, 0x01020304},
        {{0x80}, false, 0},                 // indefinite form
        {{0x85, 1, 2, 3, 4, 5}, false, 0},  // longer than four bytes
        {{0x82, 0x01}, false, 0},           // cut
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        CRDPReader r(c.bytes.data(), c.bytes.size());
        uint32_t length = 0;
        EXPECT_EQ(r.BerLength(&length), c.ok) << testing::PrintToString(c.bytes);
        // A refused length gives back its first byte too: {0x82, 0x01} still has two bytes left.
        if (c.ok)
            EXPECT_EQ(length, c.length);
        else
            EXPECT_EQ(r.Left(), c.bytes.size());
    }
    const Bytes element = {0x04, 0x02, 0xAB, 0xCD, 0x30};
    CRDPReader r(element.data(), element.size()), value;
    // A wrong tag consumes nothing, so the same element can be tried again with 0x04.
    EXPECT_FALSE(r.BerElement(0x30, &value));
    ASSERT_TRUE(r.BerElement(0x04, &value));
    EXPECT_EQ(value.Left(), 2u);
    EXPECT_EQ(r.Left(), 1u);
    EXPECT_FALSE(r.BerElement(0x30, &value));  // the tag alone: no length
    const Bytes longer = {0x04, 0x05, 0x01};   // announces more than it holds
    CRDPReader cut(longer.data(), longer.size());
    EXPECT_FALSE(cut.BerElement(0x04, &value));
    EXPECT_EQ(cut.Left(), 3u);
}

TEST(Writer, FailureSticksAndNothingPassesTheEnd) {
    uint8_t buf[6] = {};
    CRDPWriter w(buf, 5);
    // U16 takes two of the five bytes; U32 needs four and only three remain.
    w.U16(0x0201).U32(0x07060504);  // does not fit: nothing of it is written
    EXPECT_FALSE(w.Ok());
    w.U8(9);  // fits, but the writer has failed
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Length(), 2u);
    EXPECT_EQ(buf[2], 0);
    // The writer was given five of the six bytes, so this last one shows an overrun.
    EXPECT_EQ(buf[5], 0);
    EXPECT_EQ(w.Take(1), nullptr);
}

TEST(Writer, FullPatchAndBerLength) {
    uint8_t buf[9];
    CRDPWriter w(buf);
    // Two, two, one and three bytes make eight: 5 is its own length byte, 300 is 0x012C and needs
    // 0x82 in front.
    w.U16(0).U16BE(0x0102).BerLength(5).BerLength(300);
    ASSERT_TRUE(w.Ok());
    EXPECT_FALSE(w.Full());
    w.PatchU16(0, uint16_t(w.Length()));
    w.U8(0xEE);
    ASSERT_TRUE(w.Full());
    EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{8, 0, 1, 2, 5, 0x82, 0x01, 0x2C, 0xEE}));
    // Nine bytes are written, and a 16-bit patch at 8 would need bytes 8 and 9.
    w.PatchU16(8, 0);  // past what was written
    EXPECT_FALSE(w.Ok());
    CRDPWriter none(nullptr, 4);
    none.U8(1);
    EXPECT_FALSE(none.Ok());
}

}  // namespace
