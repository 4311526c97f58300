// The audio output path: the host's format word, chunking and due times of the chunk
// queue, a client's queue control and the client PDUs.
#include "audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

uint32_t formatWord(uint32_t rate, uint32_t channels, uint32_t bits) { return rate | channels << 16 | bits << 20; }

}  // namespace

TEST(Audio, FormatWordTakesOnlyStereoEightByteSamples) {
    struct Case {
        uint32_t format;
        uint32_t rate;
    };
    const Case cases[] = {
        {formatWord(44100, 2, 64), 44100}, {formatWord(48000, 2, 57), 48000}, {formatWord(22050, 2, 56), 0},
        {formatWord(44100, 2, 65), 0},     {formatWord(44100, 1, 64), 0},     {formatWord(44100, 2, 32), 0},
        {formatWord(0, 2, 64), 0},         {formatWord(44100, 3, 64), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(audioFormatRate(c.format), c.rate) << std::hex << c.format;
}

// 20 ms batches at 44,100 Hz fill chunks of 8,820 frames; the first chunk of the stream
// is due 400 ms after it began playing, every later one 200 ms after its own play time
// (so the first two go out together).
TEST(Audio, ChunksAreDueAfterFourHundredThenTwoHundredMilliseconds) {
    AudioChunkQueue queue;
    std::vector<MixengFrame> batch(882);
    for (size_t i = 0; i < batch.size(); i++) batch[i] = {int64_t(i), -int64_t(i)};
    const uint64_t start = 10000;
    for (int i = 0; i < 25; i++) {  // 500 ms of sound
        uint64_t now = start + 20 * uint64_t(i);
        ASSERT_EQ(queue.Append(batch.data(), 882, 44100, now, now * 1000000), 882u);
    }
    EXPECT_EQ(queue.NewestRate(), 44100u);
    EXPECT_EQ(queue.TakeDue(start + 399), nullptr);
    AudioChunkPtr first = queue.TakeDue(start + 400);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->firstOfStream);
    EXPECT_EQ(first->filled, 8820u);
    EXPECT_EQ(first->firstFrameNs, (start - 20) * 1000000);  // the first batch ended at its arrival
    EXPECT_EQ(first->Frames()[881].left, 881);
    EXPECT_EQ(first->Frames()[882].left, 0);

    AudioChunkPtr second = queue.TakeDue(start + 400);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->firstOfStream);
    EXPECT_EQ(second->playMs, start + 200);
    EXPECT_EQ(second->filled, 8820u);

    EXPECT_EQ(queue.TakeDue(start + 599), nullptr);
    AudioChunkPtr third = queue.TakeDue(start + 600);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->filled, 882u * 25 - 2 * 8820);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.NewestRate(), 0u);
}

TEST(Audio, ARateChangeStartsANewChunk) {
    AudioChunkQueue queue;
    std::vector<MixengFrame> batch(100);
    EXPECT_EQ(queue.Append(batch.data(), 100, 0, 1000, 1000000000), 0u);
    EXPECT_TRUE(queue.Empty());
    queue.Append(batch.data(), 100, 44100, 1000, 1000000000);
    queue.Append(batch.data(), 100, 48000, 1020, 1020000000);
    AudioChunkPtr first = queue.TakeDue(1400);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->filled, 100u);
    EXPECT_EQ(first->rate, 44100u);
    AudioChunkPtr second = queue.TakeDue(1400);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->rate, 48000u);
    EXPECT_EQ(second->capacity, 9600u);
    EXPECT_EQ(second->playMs, 1200u);
    EXPECT_FALSE(second->firstOfStream);
}

// Outstanding blocks wrap with the 8-bit block number; the first 8 confirmations only
// measure; the first average fixes the limit at no less than 8; a queue 5 or more over
// the limit asks for 4 pieces to be skipped, unless skips are still pending.
TEST(Audio, QueueControlCountsOutstandingBlocksAndSkips) {
    AudioQueueControl control;
    AudioQueueControl::Result r = control.OnCompletion(250, 3, false);
    EXPECT_EQ(r.outstanding, 9u);
    EXPECT_FALSE(r.averaged);
    EXPECT_EQ(control.OnCompletion(3, 3, false).outstanding, 256u);
    control.Clear();

    for (int i = 0; i < 8; i++) {
        r = control.OnCompletion(10, 12, false);
        EXPECT_FALSE(r.averaged);
        EXPECT_EQ(r.skip, 0u);
    }
    EXPECT_EQ(control.Limit(), 0u);
    r = control.OnCompletion(10, 12, false);
    EXPECT_TRUE(r.averaged);
    EXPECT_EQ(r.average, 2u);
    EXPECT_EQ(control.Limit(), 8u);

    struct Case {
        uint8_t b, next;
        bool pending;
        uint32_t skip;
    };
    const Case cases[] = {
        {10, 23, false, 4}, {10, 23, true, 0}, {10, 23, false, 4}, {10, 22, false, 0}, {10, 18, false, 0}};
    for (const Case& c : cases) {
        r = control.OnCompletion(c.b, c.next, c.pending);
        EXPECT_EQ(r.outstanding, uint32_t(c.next - c.b));
        EXPECT_EQ(r.skip, c.skip) << int(c.next - c.b);
    }
    EXPECT_EQ(control.Limit(), 8u);  // the limit stays as the first average set it
}

TEST(Audio, ClientPdus) {
    std::vector<uint8_t> formats(4 + 38, 0);
    formats[0] = 0x07;
    formats[18] = 1;  // wNumberOfFormats
    std::vector<uint8_t> twoFormats = formats;
    twoFormats[18] = 2;
    std::vector<uint8_t> shortFormats(formats.begin(), formats.end() - 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> pdu;
        int status;
        AudioClientPdu::Kind kind;
        uint8_t block;
    };
    const Case cases[] = {
        {"empty", {}, CRDP_E_MALFORMED, AudioClientPdu::kIgnored, 0},
        {"short header", {0x05, 0, 4}, CRDP_E_MALFORMED, AudioClientPdu::kIgnored, 0},
        {"wave confirm", {0x05, 0, 4, 0, 0x34, 0x12, 77, 0}, 0, AudioClientPdu::kWaveConfirm, 77},
        {"wave confirm without pad", {0x05, 0, 4, 0, 0x34, 0x12, 200}, 0, AudioClientPdu::kWaveConfirm, 200},
        // A confirmation cut before its block number must not read past the message.
        {"wave confirm cut short", {0x05, 0, 4, 0, 0x34, 0x12}, 0, AudioClientPdu::kIgnored, 0},
        {"formats", formats, 0, AudioClientPdu::kFormats, 0},
        {"two formats", twoFormats, CRDP_E_MALFORMED, AudioClientPdu::kIgnored, 0},
        {"formats cut short", shortFormats, CRDP_E_MALFORMED, AudioClientPdu::kIgnored, 0},
        {"training confirm", {0x06, 0, 4, 0, 1, 2, 3, 4}, 0, AudioClientPdu::kIgnored, 0},
    };
    for (const Case& c : cases) {
        // A copy of exactly the PDU's length, so that the sanitizer sees any read past it.
        std::unique_ptr<uint8_t[]> pdu(new uint8_t[c.pdu.size()]);
        std::copy(c.pdu.begin(), c.pdu.end(), pdu.get());
        AudioClientPdu out{AudioClientPdu::kIgnored, 0};
        EXPECT_EQ(audioParseClientPdu(pdu.get(), uint32_t(c.pdu.size()), &out), c.status) << c.name;
        EXPECT_EQ(out.kind, c.kind) << c.name;
        EXPECT_EQ(out.confirmedBlock, c.block) << c.name;
    }
}
