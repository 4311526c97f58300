// Audio input: the host's open and close, the PDU exchange on "AUDIO_INPUT" with the
// client and the events the host's callback receives.
#include "audioin.h"
#include "drdynvc.h"
#include "protocol.h"

#include <gtest/gtest.h>

namespace {

struct HostEvent {
    uint64_t ctx;
    uint32_t client, event;
    Bytes data;
};
std::vector<HostEvent> g_events;

void forward(CRDPServer*, uint64_t ctx, uint32_t client, uint32_t event, const void* data, uint32_t cb) {
    auto* p = static_cast<const uint8_t*>(data);
    g_events.push_back({ctx, client, event, p ? Bytes(p, p + cb) : Bytes()});
}

uint32_t word(uint32_t rate, uint32_t channels, uint32_t bits) { return rate | channels << 16 | bits << 20; }

// An active client that joined DRDYNVC and answered its capabilities request.
struct MicSession : Session {
    MicSession() {
        g_events.clear();
        EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"DRDYNVC"})})), 0);
        EXPECT_EQ(FromClient({0x50, 0x00, 0x01, 0x00}), 0);
        RunOutput();
        seen = transport.sent.size();
    }
    int FromClient(const Bytes& pdu) {
        return client.Protocol().Dvc().ProcessChannel(pdu.data(), uint32_t(pdu.size()));
    }
    void HostOpen(uint32_t format, uint32_t samples = 1024) {
        AudioInputOpenRecord r{77, format, samples, forward, &server};
        server.PostOutput(CRDP_OUT_AUDIO_INPUT_OPEN, 1, &r, sizeof r);
        RunOutput();
    }
    void HostClose() {
        const uint8_t zero[8] = {};
        server.PostOutput(CRDP_OUT_AUDIO_INPUT_CLOSE, 1, zero, sizeof zero);
        RunOutput();
    }
    // The DVC PDUs sent since the last call.
    std::vector<Bytes> Sent() {
        std::vector<Bytes> out = ChannelSent(1004, seen);
        seen = transport.sent.size();
        return out;
    }
    // A message from the client on its AUDIO_INPUT channel.
    void Message(uint8_t id, const Bytes& m) {
        ASSERT_EQ(FromClient(pkt::cat({{0x30, id}, m})), 0);
        RunOutput();
    }
    size_t seen = 0;
};

Bytes data(uint8_t id, const Bytes& payload) { return pkt::cat({{0x30, id}, payload}); }

}  // namespace

TEST(AudioIn, OpensNegotiatesAndHandsTheRecordingToTheHost) {
    MicSession s;
    s.HostOpen(word(44100, 2, 16), 1024);
    uint8_t id = s.client.AudioIn().ChannelId();
    ASSERT_EQ(id, 3);  // after UTCINFO and touch input
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{
                            pkt::cat({{0x10, id}, Bytes{'A', 'U', 'D', 'I', 'O', '_', 'I', 'N', 'P', 'U', 'T', 0}})});
    ASSERT_EQ(s.FromClient({0x10, id, 0, 0, 0, 0}), 0);
    s.RunOutput();
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{data(id, {0x01, 1, 0, 0, 0})});

    const Bytes format = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 0, 0};
    s.Message(id, {0x01, 1, 0, 0, 0});
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{data(id, pkt::cat({{0x02, 1, 0, 0, 0, 0, 0, 0, 0}, format, {0, 0}}))});
    // Whatever the client lists, the host's format is opened as format 0.
    s.Message(id, {0x02, 1, 0, 0, 0, 0x20, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F});
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{data(id, pkt::cat({{0x03, 0, 4, 0, 0, 0, 0, 0, 0}, format}))});
    s.Message(id, {0x04, 0, 0, 0, 0});
    s.Message(id, {0x06, 1, 2, 3, 4, 5});
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, 1u);
    EXPECT_EQ(crdpGetU32(g_events[0].data.data()), 0x0102AC44u);
    EXPECT_EQ(g_events[0].ctx, 77u);
    EXPECT_EQ(g_events[1].event, 2u);
    EXPECT_EQ(g_events[1].data, Bytes({1, 2, 3, 4, 5}));

    // A second open while the channel is kept fails at once; closing ends the channel.
    s.HostOpen(word(22050, 1, 8));
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[2].event, 3u);
    s.HostClose();
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{Bytes({0x40, id})});
    EXPECT_EQ(s.client.AudioIn().ChannelId(), 0);
    ASSERT_EQ(s.FromClient({0x40, id}), 0);
    ASSERT_EQ(g_events.size(), 4u);
    EXPECT_EQ(g_events[3].event, 3u);
}

TEST(AudioIn, RefusalsEndInHostEventThree) {
    struct Case {
        const char* what;
        uint32_t format;
        bool refuseCreate;
    };
    const Case cases[] = {
        {"three channels", word(22050, 3, 16), false},
        {"24 bits", word(22050, 2, 24), false},
        {"a client that refuses the channel", word(22050, 2, 16), true},
    };
    for (const Case& c : cases) {
        MicSession s;
        int64_t blocks = CrtMemLiveBlocks();
        s.HostOpen(c.format);
        if (c.refuseCreate) {
            uint8_t id = s.client.AudioIn().ChannelId();
            ASSERT_NE(id, 0) << c.what;
            EXPECT_EQ(s.FromClient({0x10, id, 0x01, 0x00, 0x00, 0xC0}), CRT_E_NOT_SUPPORTED);
        } else {
            EXPECT_EQ(s.client.AudioIn().ChannelId(), 0) << c.what;
        }
        ASSERT_EQ(g_events.size(), 1u) << c.what;
        EXPECT_EQ(g_events[0].event, 3u) << c.what;
        EXPECT_LE(CrtMemLiveBlocks(), blocks) << c.what << ": the request is freed";
    }
}

// A failed open reply makes the server close the channel; the client's close then
// reaches the host. PDUs shorter than their minimum are ignored.
TEST(AudioIn, AFailedOpenReplyClosesTheChannel) {
    MicSession s;
    s.HostOpen(word(44100, 2, 16));
    uint8_t id = s.client.AudioIn().ChannelId();
    ASSERT_EQ(s.FromClient({0x10, id, 0, 0, 0, 0}), 0);
    s.RunOutput();
    s.Sent();
    for (const Bytes& m :
         {Bytes{}, Bytes{0x01, 1, 0, 0}, Bytes{0x02, 1, 0, 0, 0, 0, 0, 0}, Bytes{0x04, 1, 0, 0}, Bytes{0x05, 0}})
        s.Message(id, m);
    EXPECT_TRUE(s.Sent().empty());
    EXPECT_TRUE(g_events.empty());
    LogCapture log;
    s.Message(id, {0x04, 0x05, 0x40, 0x00, 0x80});
    EXPECT_TRUE(log.Has("AUDIO_INPUT: SNDIN_OPEN_REPLY Result 0x80004005"));
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{Bytes({0x40, id})});
    EXPECT_TRUE(g_events.empty());
    ASSERT_EQ(s.FromClient({0x40, id}), 0);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, 3u);
}
