// Packet contexts, the output stream, channel reassembly and the client data record.
#include "ctx.h"
#include "channel.h"
#include "clientdata.h"
#include "stream.h"
#include "testing.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include <algorithm>
#include <new>

namespace {

// These tests feed byte strings through an in-memory transport into the packet context, and drive
// the output stream, a bare channel and the client data record directly. A context is bound, then
// Receive is repeated while it returns 0, since a packet may arrive in pieces; a non-zero result
// means a payload is ready, the peer is done or the packet was refused. Reset must come before the
// next packet is read from the same context. Stream tests write blocks, flush them and check the
// recorded bytes at fixed offsets.
int receive_all(CRDPInputCtx& ctx) {
    for (;;) {
        int rc = ctx.Receive();
        if (rc != 0) return rc;
    }
}

// The header carries the length high byte first, so 0x4001 is stored as 40 01. At least four bytes
// are built whatever length is asked for, because the header itself needs them. The 0xAB filler
// lets later checks tell payload from wiped or stale memory.
std::vector<uint8_t> tpkt(uint16_t length) {
    std::vector<uint8_t> p(length < 4 ? 4 : length, 0xAB);
    p[0] = 3;
    p[1] = 0;
    p[2] = uint8_t(length >> 8);
    p[3] = uint8_t(length);
    return p;
}

// Stands below the stream and keeps a copy of each run it is handed, together with the path it was
// sent on. The fastPath switch decides what the stream is told about the connection.
struct RecordingSender : CRDPShareSender {
    bool fastPath = false;
    std::vector<std::pair<bool, std::vector<uint8_t>>> runs;
    bool FastPathOutput() const override { return fastPath; }
    int SendShareData(bool fp, CRDPOutputCtx* ctx) override {
        uint32_t n = ctx->Length();
        // Reserving nothing returns the current front without moving it. The copy must be taken
        // before the 64-byte reservation below, which puts new room ahead of the data.
        uint8_t* front = ctx->Reserve(0);
        runs.emplace_back(fp, std::vector<uint8_t>(front, front + n));
        EXPECT_NE(ctx->Reserve(64), nullptr);  // lower layers find room for their headers
        return 0;
    }
};

// The room asked for and the bytes used are separate on purpose: merging is decided on the room,
// while the headers count the bytes. A failed ASSERT here leaves this helper, not the calling
// test.
void write_block(CRDPStream& s, int32_t type, uint16_t room, uint32_t bytes) {
    uint8_t* p = s.BeginBlock(type, room);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, bytes);
    s.EndBlock(p, bytes);
}

// The reassembly methods are called directly by the tests, so the processing hook has nothing to
// do.
struct TestChannel : CRDPChannel {
    int ProcessChannel(const uint8_t*, uint32_t) override { return 0; }
};

}  // namespace

TEST(InputCtx, FramesTpktAndFastPathAcrossChunks) {
    // One byte at a time splits even the headers, three splits them unevenly, and 1000 still needs
    // many reads for the 16384-byte packet.
    for (size_t chunk : {size_t(1), size_t(3), size_t(1000)}) {
        MemoryTransport t;
        t.chunk = chunk;
        auto packet = tpkt(0x4000);
        t.input = packet;
        // The second byte, 0x06, is the whole packet's length, its two header bytes included.
        // Queued right behind the first packet, it also shows that framing stops exactly at the
        // first one's end.
        t.input.insert(t.input.end(), {0x44, 0x06, 1, 2, 3, 4});  // a fast-path packet of 6 bytes
        CRDPInputCtx ctx;
        ctx.Bind(&t, 0);
        ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS) << chunk;
        EXPECT_EQ(ctx.PacketLength(), 0x4000u);
        ctx.Reset();
        ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
        EXPECT_EQ(ctx.PacketLength(), 6u);
        ctx.Reset();
        EXPECT_EQ(receive_all(ctx), CRDP_DISCONNECT);  // the peer has nothing more
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Under AddressSanitizer a read past the received packet is a report, not stale bytes.
TEST(InputCtx, TheBufferBehindAPacketIsPoisoned) {
    MemoryTransport t;
    t.input = tpkt(100);
    CRDPInputCtx ctx;
    ctx.Bind(&t, 0);
    ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
    // Offset 99 is the last byte of the 100-byte packet and offset 100 the first one behind it.
    // Reset has to lift the poison, or receiving a longer packet next would itself be reported.
    EXPECT_FALSE(__asan_address_is_poisoned(ctx.Packet() + 99));
    EXPECT_TRUE(__asan_address_is_poisoned(ctx.Packet() + 100));
    ctx.Reset();
    EXPECT_FALSE(__asan_address_is_poisoned(ctx.Packet() + 100));
}
#endif
#endif

TEST(InputCtx, RefusesBadLengths) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // Both framings share the upper bound: 0x4000 passes in the test above and 0x4001 does not. In
    // the fast-path form a set high bit means a two-byte length, so C0 01 gives 0x40 and 0x01, or
    // 0x4001. A TPKT of length 4 is a header with no payload and is refused too.
    const Case cases[] = {
        {tpkt(0x4001), "Network packet too big 0x4001. Closing connection."},
        {{0x44, 0x04, 0, 0}, "Network packet length is incorrect 0x0004. Closing connection."},
        {{0x44, 0xC0, 0x01, 0}, "Network packet too big 0x4001. Closing connection."},
        {tpkt(4), "Network packet length is incorrect 0x0004. Closing connection."},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps an earlier message from satisfying a later check.
        LogCapture log;
        MemoryTransport t;
        t.input = c.bytes;
        CRDPInputCtx ctx;
        ctx.Bind(&t, 0);
        EXPECT_EQ(receive_all(ctx), CRT_E_NOT_SUPPORTED);
        EXPECT_TRUE(log.Has(std::string("CRDP: ") + c.message)) << log.text;
    }
}

TEST(InputCtx, DumpSkipsSensitivePackets) {
    MemoryTransport t;
    t.input = tpkt(20);
    CRDPInputCtx ctx;
    ctx.Bind(&t, 0);
    ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
    {
        LogCapture log;
        ctx.DumpRead();
        EXPECT_TRUE(log.Has("The RDP packet content (read):"));
        // The length 20 shows up as 14 in hex, followed by the first filler byte.
        EXPECT_TRUE(log.Has("03 00 00 14 ab"));
    }
    ctx.MarkSensitive();
    {
        LogCapture log;
        ctx.DumpRead();
        EXPECT_FALSE(log.Has("03 00 00 14"));
    }
    ctx.Reset();
    // The mark belongs to one packet, so Reset drops it and the next packet can be dumped again.
    EXPECT_FALSE(ctx.IsSensitive());
}

TEST(InputCtx, SensitivePacketsAreWipedWhenLetGo) {
    for (bool sensitive : {false, true}) {
        MemoryTransport t;
        auto packet = tpkt(20);
        t.input = packet;
        t.input.insert(t.input.end(), packet.begin(), packet.end());
        CRDPInputCtx ctx;
        ctx.Bind(&t, 0);
        ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
        // Kept across Reset so the old buffer contents can be inspected afterwards.
        const uint8_t* bytes = ctx.Packet();
        if (sensitive) ctx.MarkSensitive();
        ctx.Reset();
        // Index 4 is the first byte behind the header. An unmarked packet keeps its 0xAB there,
        // which shows that Reset wipes because of the mark.
        EXPECT_EQ(bytes[4], sensitive ? 0x00 : 0xAB);
        ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);  // the next packet is read as ever
        EXPECT_EQ(ctx.Packet()[4], 0xAB);
        EXPECT_FALSE(ctx.IsSensitive());
    }
    // Whatever the context held in either direction is gone with it.
    MemoryTransport t;
    t.input = tpkt(20);
    // Placement into static storage keeps the bytes readable after the destructor has run. It also
    // lets the lambda below use the array without a capture.
    alignas(CRDPInputCtx) static unsigned char storage[sizeof(CRDPInputCtx)];
    auto* ctx = new (storage) CRDPInputCtx;
    ctx->Bind(&t, 0);
    ASSERT_EQ(receive_all(*ctx), CRDP_PAYLOAD_FOLLOWS);
    memset(ctx->Reserve(16), 0x5A, 16);
    // This packet was never marked sensitive, so the wipe at destruction does not depend on the
    // mark.
    ctx->~CRDPInputCtx();
    // Look for runs of the data rather than single bytes: the context's own pointers into
    // this storage may hold either value in one of their address bytes.
    auto holds_run = [](uint8_t value) {
        // The packet holds 16 filler bytes behind its header and the reservation another 16, so a
        // surviving copy of either would contain a run of eight.
        const uint8_t run[8] = {value, value, value, value, value, value, value, value};
        return std::search(storage, storage + sizeof storage, run, run + sizeof run) != storage + sizeof storage;
    };
    EXPECT_FALSE(holds_run(0xAB));
    EXPECT_FALSE(holds_run(0x5A));
}

TEST(InputCtx, AnswersAreBuiltBackToFront) {
    MemoryTransport t;
    CRDPInputCtx ctx;
    ctx.Bind(&t, 7);
    // Each reservation lands ahead of the previous one, so the tail is written first: "yz", then
    // "x", reads "xyz". Send passes it on as one packet and empties the answer.
    memcpy(ctx.Reserve(2), "yz", 2);
    memcpy(ctx.Reserve(1), "x", 1);
    EXPECT_EQ(ctx.Length(), 3u);
    EXPECT_EQ(ctx.Send(), 0);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(std::string(t.sent[0].begin(), t.sent[0].end()), "xyz");
    EXPECT_EQ(ctx.Length(), 0u);
}

// The room in front is bounded like the output context's: a reservation that does not
// fit gets nothing and leaves what was there; a failed writer is not prepended.
TEST(InputCtx, ReserveAndPrependStayWithinTheBuffer) {
    CRDPInputCtx ctx;
    // Leaves exactly two bytes free, so three are refused and two fit below.
    ASSERT_NE(ctx.Reserve(CRDP_MAX_PACKET - 2), nullptr);
    EXPECT_EQ(ctx.Reserve(3), nullptr);
    EXPECT_EQ(ctx.Length(), CRDP_MAX_PACKET - 2);
    EXPECT_FALSE(ctx.Prepend("abc", 3));
    uint8_t two[2];
    CRDPWriter w(two);
    // The 16-bit value fills the array and the extra byte overflows it. Two bytes would still fit
    // in the context, so the refusal comes from the writer's failed state.
    w.U16(1).U8(2);
    EXPECT_FALSE(ctx.Prepend(w));
    EXPECT_EQ(ctx.Length(), CRDP_MAX_PACKET - 2);
    EXPECT_TRUE(ctx.Prepend("ab", 2));
    EXPECT_EQ(ctx.Reserve(1), nullptr);
    ctx.DiscardSend();
    EXPECT_EQ(ctx.Length(), 0u);
}

TEST(Stream, MergesBlocksOfTheSameKind) {
    RecordingSender sender;
    CRDPStream s(&sender);
    write_block(s, CRDP_BLOCK_ORDERS, 100, 10);
    write_block(s, CRDP_BLOCK_ORDERS, 100, 20);  // same header, 2 orders
    write_block(s, CRDP_BLOCK_BITMAP, 100, 30);  // a new header
    write_block(s, CRDP_BLOCK_POINTER, 100, 5);
    write_block(s, CRDP_BLOCK_POINTER, 100, 5);  // pointers never merge
    // Five writes make four blocks, since the two order writes share one.
    EXPECT_EQ(s.BlockCount(), 4);
    ASSERT_EQ(s.Flush(), 0);
    ASSERT_EQ(sender.runs.size(), 1u);  // all slow path and small: one packet
    const auto& bytes = sender.runs[0].second;
    // Orders block: 26-byte header with totalLength 56 and 2 orders.
    EXPECT_EQ(crdpGetU16(bytes.data()), 26 + 30);
    EXPECT_EQ(crdpGetU16(bytes.data() + 2), 0x17);
    EXPECT_EQ(crdpGetU16(bytes.data() + 12), 26 + 30 - 18);
    EXPECT_EQ(bytes[14], 2);
    EXPECT_EQ(crdpGetU16(bytes.data() + 22), 2);
    // Bitmap block behind it: 22-byte header, 1 rectangle.
    const uint8_t* bitmap = bytes.data() + 56;
    EXPECT_EQ(crdpGetU16(bitmap), 22 + 30);
    EXPECT_EQ(crdpGetU16(bitmap + 18), 1);
    EXPECT_EQ(crdpGetU16(bitmap + 20), 1);
    // The orders take 56 bytes, the bitmap 22 + 30 = 52, and each pointer an 18-byte header plus 5
    // bytes of data.
    EXPECT_EQ(bytes.size(), 56u + 52 + 2 * 23);
    EXPECT_EQ(s.BlockCount(), 0);
}

TEST(Stream, FastPathHeadersAndSizeLimits) {
    RecordingSender sender;
    sender.fastPath = true;
    CRDPStream s(&sender);
    write_block(s, CRDP_BLOCK_BITMAP, 1000, 1000);
    // The limit is tested against the requested room: 1000 + 16000 exceeds 16384, although just
    // 100 bytes are written.
    write_block(s, CRDP_BLOCK_BITMAP, 16000, 100);  // would pass 0x4000: a new block
    EXPECT_EQ(s.BlockCount(), 2);
    write_block(s, CRDP_BLOCK_SYNCHRONIZE, 4, 4);  // slow path only
    ASSERT_EQ(s.Flush(), 0);
    ASSERT_EQ(sender.runs.size(), 2u);
    EXPECT_TRUE(sender.runs[0].first);
    const auto& fast = sender.runs[0].second;
    EXPECT_EQ(fast[0], 0x01);
    // The size leaves out the first three bytes, and the 4 covers the type and count fields ahead
    // of the data.
    EXPECT_EQ(crdpGetU16(fast.data() + 1), 1000 + 4);
    EXPECT_EQ(crdpGetU16(fast.data() + 5), 1);
    EXPECT_FALSE(sender.runs[1].first);
    EXPECT_EQ(sender.runs[1].second.size(), 18u + 4);
}

TEST(Stream, EmptyBlocksAreDroppedAndOpenBlocksRefuseAnother) {
    RecordingSender sender;
    CRDPStream s(&sender);
    uint8_t* p = s.BeginBlock(CRDP_BLOCK_ORDERS, 10);
    EXPECT_EQ(s.BeginBlock(CRDP_BLOCK_ORDERS, 10), nullptr);
    // Closing with zero bytes discards the block with its header, so the flush below carries the
    // bitmap alone.
    s.EndBlock(p, 0);
    write_block(s, CRDP_BLOCK_BITMAP, 10, 10);
    ASSERT_EQ(s.Flush(), 0);
    ASSERT_EQ(sender.runs.size(), 1u);
    EXPECT_EQ(sender.runs[0].second.size(), 22u + 10);
    EXPECT_EQ(s.Flush(), 0);
    EXPECT_EQ(sender.runs.size(), 1u);
}

TEST(Stream, FullStreamFlushesBeforeTheNextBlock) {
    RecordingSender sender;
    CRDPStream s(&sender);
    // Alternating the kinds prevents merging, so each write uses up one slot. The stream fills
    // without sending, and the next block forces the flush.
    for (int i = 0; i < CRDPStream::kMaxBlocks; i++)
        write_block(s, i % 2 ? CRDP_BLOCK_POINTER : CRDP_BLOCK_SYNCHRONIZE, 4, 4);
    EXPECT_TRUE(sender.runs.empty());
    write_block(s, CRDP_BLOCK_POINTER, 4, 4);
    EXPECT_FALSE(sender.runs.empty());
    EXPECT_EQ(s.BlockCount(), 1);
}

TEST(Stream, PaletteUpdate) {
    RecordingSender sender;
    CRDPStream s(&sender);
    ASSERT_EQ(s.WritePalette(), 0);
    ASSERT_EQ(s.Flush(), 0);
    const auto& bytes = sender.runs.at(0).second;
    // The palette part is 6 + 3 * 256 = 774 bytes and the order 9 + 4 * 256 = 1033. Its length
    // field, 0x03FC or 1020, is 13 less than the order's size.
    ASSERT_EQ(bytes.size(), 20u + 774 + 26 + 1033);
    EXPECT_EQ(crdpGetU16(bytes.data() + 18), 2);  // palette update type
    EXPECT_EQ(crdpGetU32(bytes.data() + 22), 256u);
    EXPECT_EQ(bytes[20 + 6 + 3 * 12], 255);  // entry 12 is pure red
    const uint8_t* order = bytes.data() + 20 + 774 + 26;
    EXPECT_EQ(order[0], 0x03);
    EXPECT_EQ(crdpGetU16(order + 1), 0x03FC);
    EXPECT_EQ(order[9 + 4 * 12 + 2], 255);  // blue, green, red, 0
}

TEST(Channel, ReassemblyKeepsSmallBuffers) {
    // The two sizes sit on either side of the trim limit: 65536 bytes are kept for reuse, one more
    // is released.
    for (uint32_t size : {65536u, 65537u}) {
        TestChannel ch;
        ASSERT_NE(ch.ReassemblyBegin(size), nullptr);
        MemoryTransport t;
        t.input = tpkt(100);
        CRDPInputCtx ctx;
        ctx.Bind(&t, 0);
        ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
        ch.ReassemblyAppend(&ctx);
        uint32_t filled;
        ch.ReassemblyData(&filled);
        EXPECT_EQ(filled, 100u);
        EXPECT_EQ(ctx.Left(), 0u);
        ch.ReassemblyTrim();
        EXPECT_EQ(ch.ReassemblyCapacity(), size == 65536 ? 65536u : 0u);
    }
    TestChannel small;
    small.ReassemblyBegin(10);
    MemoryTransport t;
    t.input = tpkt(100);
    CRDPInputCtx ctx;
    ctx.Bind(&t, 0);
    ASSERT_EQ(receive_all(ctx), CRDP_PAYLOAD_FOLLOWS);
    small.ReassemblyAppend(&ctx);  // only as much as fits
    uint32_t filled;
    small.ReassemblyData(&filled);
    EXPECT_EQ(filled, 10u);
    // What did not fit stays unread in the context: 100 - 10 = 90.
    EXPECT_EQ(ctx.Left(), 90u);
}

TEST(ClientData, MonitorsAreBounded) {
    CRDPClientData d;
    d.SetMonitorCount(20);
    EXPECT_EQ(d.MonitorCount(), 16u);
    // Lowering the count to 2 makes index 1 valid but unset, and index 3 out of range.
    d.SetMonitorCount(2);
    uint8_t def[20] = {1};
    d.SetMonitor(0, def);
    d.SetMonitor(3, def);
    EXPECT_NE(d.Monitor(0), nullptr);
    EXPECT_EQ(d.Monitor(1), nullptr);  // never set
    EXPECT_EQ(d.Monitor(3), nullptr);  // not below the count
}
