// The audio output path: the host's format word, chunking and due times of the chunk
// queue, a client's queue control and the client PDUs; then the whole path on a
// replayed clock, from the host's frames to the Wave PDUs a client receives, its
// confirmations, skips, the end of a stream and the WAV log.
#include "audio.h"
#include "protocol.h"
#include "vhstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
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

// The queue may run empty between two chunks of a running stream (CRDP-OUT took the
// full chunk before the next batch came): the next chunk keeps the stream's schedule.
// Only a pause of 400 ms or more starts a new stream, whose first chunk waits 400 ms.
TEST(Audio, AQueueThatRanEmptyBetweenChunksKeepsTheSchedule) {
    AudioChunkQueue queue;
    std::vector<MixengFrame> batch(2 * 8820);
    queue.Append(batch.data(), 2 * 8820, 44100, 1000, 1000000000);  // two chunks, playing at 1000 and 1200
    ASSERT_NE(queue.TakeDue(1400), nullptr);
    ASSERT_NE(queue.TakeDue(1400), nullptr);
    EXPECT_TRUE(queue.Empty());
    queue.Append(batch.data(), 882, 44100, 1410, 1410000000);
    EXPECT_EQ(queue.TakeDue(1599), nullptr);
    AudioChunkPtr next = queue.TakeDue(1600);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->playMs, 1400u);
    EXPECT_FALSE(next->firstOfStream);
    queue.Append(batch.data(), 882, 44100, 1800, 1800000000);  // 400 ms after that play time
    EXPECT_EQ(queue.TakeDue(2199), nullptr);
    AudioChunkPtr restart = queue.TakeDue(2200);
    ASSERT_NE(restart, nullptr);
    EXPECT_EQ(restart->playMs, 1800u);
    EXPECT_TRUE(restart->firstOfStream);
    queue.EndStream();
    queue.Append(batch.data(), 882, 44100, 2300, 2300000000);
    EXPECT_EQ(queue.TakeDue(2699), nullptr) << "after the end of a stream a new one starts";
    EXPECT_NE(queue.TakeDue(2700), nullptr);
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
        {"two formats", twoFormats, CRDP_E_MALFORMED, AudioClientPdu::kBadFormats, 0},
        {"formats cut short", shortFormats, CRDP_E_MALFORMED, AudioClientPdu::kBadFormats, 0},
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

namespace {

constexpr uint16_t kSoundChannel = 1004;
constexpr uint32_t kHostFormat = 44100 | 2 << 16 | 64 << 20;

Bytes clientFormats(uint16_t count) {
    Bytes b = {0x07, 0, 38, 0};
    b.resize(4 + 38);
    b[18] = uint8_t(count);
    return b;
}

// An active client that joined "rdpsnd", registered with the server as CRDP-OUT sees
// its clients, and whose formats reply was accepted.
struct SoundSession : Session {
    uint64_t t0 = 100000;
    uint64_t silence = UINT64_MAX;  // when the guest stops playing
    uint64_t nextBatch = 0;         // index of the next 20 ms batch
    size_t seen = 0;         // sends already looked at

    explicit SoundSession(uint32_t mode = 0, const char* logDir = nullptr) {
        EXPECT_EQ(server.Clients().Insert(&client, 0), 0);
        EXPECT_EQ(server.Audio().Init(mode, logDir ? CrtStrDup(logDir) : nullptr), 0);
        EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"rdpsnd"})})), 0);
    }
    ~SoundSession() { server.Clients().Remove(&client); }
    CRDPChannelAudio& Channel() { return client.Protocol().Audio(); }
    int FromClient(const Bytes& pdu) { return Channel().ProcessChannel(pdu.data(), uint32_t(pdu.size())); }
    void Confirm(uint8_t block) {
        ASSERT_EQ(FromClient({0x05, 0, 4, 0, 0, 0, block, 0}), 0);
        RunOutput();
    }

    // The whole messages sent on the sound channel since the last call.
    std::vector<Bytes> Messages() {
        std::vector<Bytes> out;
        Bytes message;
        for (; seen < transport.sent.size(); seen++) {
            const Bytes& packet = transport.sent[seen];
            Bytes p = mcs_payload(packet);
            if (p.size() < 8 || crdpGetU16BE(&packet[10]) != kSoundChannel) continue;
            uint32_t flags = crdpGetU32(&p[4]);
            if (flags & 1) message.clear();
            message.insert(message.end(), p.begin() + 8, p.end());
            if (flags & 2) out.push_back(message);
        }
        return out;
    }

    // 20 ms batches of a 1 kHz tone at 44,100 Hz, appended up to (not including) time t
    // or the guest's silence.
    void PlayUntil(uint64_t t) {
        MixengFrame batch[882];
        for (; t0 + 20 * nextBatch < std::min(t, silence); nextBatch++) {
            for (uint32_t i = 0; i < 882; i++) {
                double phase = 2 * M_PI * 1000 * double(nextBatch * 882 + i) / 44100;
                auto v = int64_t(std::sin(phase) * 16000) * 65536;
                batch[i] = {v, v};
            }
            uint64_t now = t0 + 20 * nextBatch;
            server.Audio().Samples(batch, 882, kHostFormat, now, now * 1000000, nullptr);
        }
    }
    // CRDP-OUT's audio turn at time t (its deadline), after the events queued so far,
    // and the pieces then due.
    void Tick(uint64_t t) {
        RunOutput();
        server.Audio().Output(t, t, t * 1000000, server.Clients(), nullptr);
        pace = server.Audio().Pace(t * 1000000, server.Clients());
    }
    // CRDP-OUT as its loop runs it, up to time `until`: the audio turns every 100 ms
    // from `turn` on, and in between the pieces as they fall due, with the guest
    // playing on. Every wake-up that sent something is shown to `sent` with its time.
    template <typename F>
    void Run(uint64_t until, F sent) {
        for (;;) {
            uint64_t t = std::min(turn, pace);
            if (t > until) return;
            PlayUntil(t);
            if (t == turn) {
                Tick(t);
                turn += 100;
            } else {
                pace = server.Audio().Pace(t * 1000000, server.Clients());
            }
            std::vector<Bytes> messages = Messages();
            if (!messages.empty()) sent(t, messages);
        }
    }
    uint64_t turn = 0;  // the next audio turn of Run
    uint64_t pace = UINT64_MAX;
};

// The Wave PDUs among messages: pairs of WaveInfo and Wave, as (block, PCM bytes).
std::vector<std::pair<uint8_t, Bytes>> waves(const std::vector<Bytes>& messages) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (size_t i = 0; i + 1 < messages.size(); i++) {
        const Bytes& info = messages[i];
        if (info.size() != 16 || info[0] != 0x02) continue;
        const Bytes& wave = messages[i + 1];
        EXPECT_EQ(crdpGetU16(&info[2]), wave.size() + 8) << "BodySize is the piece plus 8";
        EXPECT_EQ(Bytes(wave.begin(), wave.begin() + 4), Bytes(4, 0));
        Bytes pcm(info.begin() + 12, info.end());
        pcm.insert(pcm.end(), wave.begin() + 4, wave.end());
        out.emplace_back(info[8], pcm);
        i++;
    }
    return out;
}

}  // namespace

TEST(AudioChannel, FormatsGoOutOnceAndOnlyOneFormatIsTaken) {
    SoundSession s;
    std::vector<Bytes> sent = s.Messages();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes want = {0x07, 0, 38, 0, 0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0, 0, 0, 0,  1, 0, 0,
                        5,    0, 0,  1, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 0x01, 0, 4, 0, 16, 0, 0, 0};
    EXPECT_EQ(sent[0], want);
    EXPECT_FALSE(s.Channel().FormatsAccepted());
    EXPECT_EQ(s.FromClient({0x07, 0}), CRDP_E_MALFORMED);
    EXPECT_EQ(s.FromClient(clientFormats(2)), CRDP_E_MALFORMED);
    EXPECT_FALSE(s.Channel().FormatsAccepted());
    EXPECT_EQ(s.FromClient(clientFormats(1)), 0);
    EXPECT_TRUE(s.Channel().FormatsAccepted());
    EXPECT_EQ(s.Channel().SendFormats(), 0);
    EXPECT_TRUE(s.Messages().empty()) << "accepted formats are not offered again";

    // The guest's volume reaches an accepted client as one Volume PDU.
    const uint16_t volume[2] = {0x8000, 0xFFFF};
    s.server.PostOutput(CRDP_OUT_AUDIO_VOLUME, 0, volume, sizeof volume);
    s.RunOutput();
    EXPECT_EQ(s.Messages(), std::vector<Bytes>{Bytes({0x03, 0, 4, 0, 0x00, 0x80, 0xFF, 0xFF})});
}

// A client as the channel must treat it: it plays what it is given from its arrival
// on, and it drops a piece that arrives while it still holds more than the piece's
// own length (what it dropped, its device misses later). It counts in milliseconds.
struct PlayingClient {
    double endMs = 0;  // when it has played all it took
    double leastHeld = 1e9;
    std::vector<int16_t> left;

    void Take(double t, const Bytes& pcm) {
        double length = double(pcm.size() / 4) * 1000 / 22050;
        double holds = std::max(endMs - t, 0.0);
        if (!left.empty()) leastHeld = std::min(leastHeld, endMs - t);
        EXPECT_LE(pcm.size(), 8192u);
        EXPECT_LE(holds + 10, length) << "a piece it would drop, at " << t;
        endMs = std::max(endMs, t) + length;
        for (size_t i = 0; i + 4 <= pcm.size(); i += 4) left.push_back(int16_t(crdpGetU16(&pcm[i])));
    }
};

// The tone as the client should receive it: 2:1 without the filter, so every second
// input frame.
int16_t toneAt(size_t k) { return int16_t(int64_t(std::sin(2 * M_PI * 1000 * double(2 * k) / 44100) * 16000)); }

// The stream on a replayed clock: 20 ms batches from t0 on, CRDP-OUT's audio turns
// every 100 ms half a batch later. The first chunk is due 400 ms after the stream began
// and the second with it; the first is held back, so nothing goes out before t0 + 450.
// From then on the ring is paced out, also past a wake-up that comes 30 ms late: the
// client takes every piece, never runs low, and receives the whole tone in order.
TEST(AudioChannel, PiecesGoOutAtThePaceTheClientPlaysThem) {
    SoundSession s;
    ASSERT_EQ(s.FromClient(clientFormats(1)), 0);
    s.Messages();
    s.turn = s.t0 + 50;
    s.Run(s.t0 + 449, [&](uint64_t t, const std::vector<Bytes>&) { ADD_FAILURE() << "sent at " << t - s.t0; });
    PlayingClient client;
    uint8_t block = 1;
    bool late = false;
    s.Run(s.t0 + 3050, [&](uint64_t t, const std::vector<Bytes>& messages) {
        for (auto& [b, pcm] : waves(messages)) {
            EXPECT_EQ(b, block++);
            client.Take(double(t), pcm);
        }
        if (!late && t > s.t0 + 1200 && s.pace < s.turn) {
            s.pace += 30;
            late = true;
        }
    });
    EXPECT_TRUE(late);
    EXPECT_GE(client.leastHeld, 5) << "ms the client held at the least";
    // 2.6 s of turns: as much sound as that, and little more.
    EXPECT_GE(client.left.size(), 2600u * 22050 / 1000);
    EXPECT_LE(client.left.size(), 2700u * 22050 / 1000);
    for (size_t k = 0; k < client.left.size(); k++)
        if (client.left[k] != toneAt(k)) FAIL() << "sample " << k;
}

// A client 5 or more blocks over its limit of 8 has the next 4 pieces dropped without
// block numbers. Once the guest falls silent for a second, the stream ends: the rest of
// the ring goes out and the Close follows when the client has confirmed every block. A
// sound shorter than a chunk goes out when its stream ends.
TEST(AudioChannel, ALaggingClientSkipsFourPiecesAndTheStreamClosesAfterTheLastConfirmation) {
    SoundSession s;
    ASSERT_EQ(s.FromClient(clientFormats(1)), 0);
    s.Messages();
    s.turn = s.t0 + 50;
    uint8_t lastBlock = 0;
    size_t total = 0;
    auto count = [&](uint64_t, const std::vector<Bytes>& messages) {
        for (auto& [block, pcm] : waves(messages)) {
            EXPECT_EQ(block, uint8_t(lastBlock + 1)) << "skipped pieces take no block number";
            lastBlock = block;
            total += pcm.size();
        }
    };
    s.Run(s.t0 + 450, count);
    ASSERT_NE(lastBlock, 0);
    // Confirmations of the formats' block until the history is full; then one 16
    // blocks before the last sent: 13 or more over the limit.
    for (int i = 0; i < 9; i++) s.Confirm(0);
    EXPECT_EQ(s.Channel().SkipCount(), 0u);
    s.Confirm(uint8_t(lastBlock - 16));
    EXPECT_EQ(s.Channel().SkipCount(), 4u);
    s.Run(s.t0 + 1950, count);
    EXPECT_EQ(s.Channel().SkipCount(), 0u);

    // 2 s of sound in all; then silence: the last chunk goes out at t0 + 2250, and the
    // stream ends a second later.
    s.silence = s.t0 + 2000;
    std::vector<Bytes> tail;
    s.Run(s.t0 + 3250, [&](uint64_t t, const std::vector<Bytes>& messages) {
        count(t, messages);
        tail.insert(tail.end(), messages.begin(), messages.end());
    });
    EXPECT_FALSE(waves(tail).empty());
    EXPECT_NE(tail.back(), Bytes({0x01, 0, 0, 0})) << "no Close while blocks are outstanding";
    std::vector<Bytes> end;
    s.Run(s.t0 + 3350, [&](uint64_t t, const std::vector<Bytes>& messages) {
        count(t, messages);
        end.insert(end.end(), messages.begin(), messages.end());
    });
    EXPECT_EQ(total, 2u * 88200 - 4 * CRDPChannelAudio::kPaceBytes) << "every byte but the skipped ones";
    EXPECT_TRUE(std::none_of(end.begin(), end.end(), [](const Bytes& m) { return m == Bytes({0x01, 0, 0, 0}); }));
    s.Confirm(uint8_t(lastBlock - 1));
    EXPECT_TRUE(s.Messages().empty());
    s.Confirm(lastBlock);
    EXPECT_EQ(s.Messages(), std::vector<Bytes>{Bytes({0x01, 0, 0, 0})});

    // 100 ms of sound: one chunk, held back until its stream ends, then paced out.
    s.t0 = s.turn + 950;
    s.nextBatch = 0;
    s.silence = s.t0 + 100;
    total = 0;
    s.Run(s.t0 + 1800, count);
    EXPECT_EQ(total, 2205u * 4);
}

// The WAV log holds what the client was given; a refused formats reply closes it with
// its sizes written into the header.
TEST(AudioChannel, TheWavLogIsClosedWithACorrectHeaderWhenTheFormatsAreRefused) {
    auto dir = std::filesystem::temp_directory_path() / ("crdp-wav-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        SoundSession s(0, dir.c_str());
        ASSERT_EQ(s.FromClient(clientFormats(1)), 0);
        uint64_t t = s.t0 + 50;
        for (; t <= s.t0 + 450; t += 100) {
            s.PlayUntil(t);
            s.Tick(t);
        }
        ASSERT_EQ(s.FromClient(clientFormats(2)), CRDP_E_MALFORMED);
        EXPECT_FALSE(s.Channel().FormatsAccepted());
    }
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("crdp-1-", 0), 0u) << files[0];
    std::ifstream in(files[0], std::ios::binary);
    Bytes wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t data = 2 * 4410 * 4;
    ASSERT_EQ(wav.size(), 44 + data);
    EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 4), Bytes({'R', 'I', 'F', 'F'}));
    EXPECT_EQ(crdpGetU32(&wav[4]), 36 + data);
    EXPECT_EQ(crdpGetU16(&wav[20]), 1);
    EXPECT_EQ(crdpGetU16(&wav[22]), 2);
    EXPECT_EQ(crdpGetU32(&wav[24]), 22050u);
    EXPECT_EQ(crdpGetU32(&wav[28]), 88200u);
    EXPECT_EQ(crdpGetU16(&wav[34]), 16);
    EXPECT_EQ(crdpGetU32(&wav[40]), data);
    std::filesystem::remove_all(dir);
}

// Under mode bit 0 the output rate follows the guest's clock: batches that arrive 1 %
// slower than their sound measure as the lowest rate allowed; after 8 windows of 2 s
// that becomes the output rate, and the stream's end resets it.
TEST(AudioChannel, TheMeasuredClockSetsTheOutputRateUntilTheStreamEnds) {
    LogCapture log("428=0x210");
    SoundSession s(CRDP_AUDIO_MEASURE_CLOCK);
    VHStat* created = nullptr;
    ASSERT_EQ(VHStat::Create(&created, 1), 0);
    std::unique_ptr<VHStat, void (*)(VHStat*)> stat(created, VHStat::Destroy);
    MixengFrame batch[882] = {};
    uint64_t now = s.t0;
    for (int i = 0; i < 900; i++, now += 20) {
        s.server.Audio().Samples(batch, 882, kHostFormat, now, now * 1010000, stat.get());
        if (i % 5 == 0) s.server.Audio().Output(now, now, now * 1010000, s.server.Clients(), stat.get());
    }
    EXPECT_EQ(s.server.Audio().OutputRate(), 22070u);
    EXPECT_TRUE(log.Has("VHSTAT: audio: rate: time "));
    for (uint64_t t = now; t < now + 2000; t += 100)
        s.server.Audio().Output(t, t, t * 1010000, s.server.Clients(), stat.get());
    EXPECT_EQ(s.server.Audio().OutputRate(), 22050u);
    EXPECT_TRUE(log.Has("VHSTAT: audio: rate: reset.\n"));
}
