// The device redirection channel: the announce once the client is ready, the answers
// to the client's name, capabilities and device list (only a smart card accepted),
// and malformed PDUs dropped.
#include "protocol.h"
#include "rdpdr.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

constexpr uint16_t kRdpdrChannel = 1004;

Bytes core(uint16_t packet, const Bytes& body = {}) {
    Bytes b;
    pkt::put16(b, 0x4472), pkt::put16(b, packet);
    return pkt::cat({b, body});
}

Bytes u32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) pkt::put32(b, v);
    return b;
}

Bytes device(uint32_t type, uint32_t id, const Bytes& data = {}) {
    Bytes b = u32s({type, id});
    b.insert(b.end(), 8, 'x');  // PreferredDosName
    pkt::put32(b, uint32_t(data.size()));
    return pkt::cat({b, data});
}

struct RdpdrSession : Session {
    RdpdrSession() { EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"RDPDR"})})), 0); }
    CRDPChannelRDPDR& Rdpdr() { return client.Protocol().Rdpdr(); }
    int FromClient(const Bytes& pdu) { return Rdpdr().ProcessChannel(pdu.data(), uint32_t(pdu.size())); }
    std::vector<Bytes> Output() {
        size_t before = transport.sent.size();
        RunOutput();
        return ChannelSent(kRdpdrChannel, before);
    }
};

}  // namespace

TEST(Rdpdr, AnnounceNameAndCapabilities) {
    RdpdrSession s;
    std::vector<Bytes> sent = s.ChannelSent(kRdpdrChannel, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], pkt::cat({core(0x496E), Bytes{1, 0, 12, 0}, u32s({s.client.Id()})}));
    s.Rdpdr().Open();
    EXPECT_EQ(s.Output().size(), 0u) << "announced once";

    // A name before any announce reply is confirmed with client id 0.
    EXPECT_EQ(s.FromClient(core(0x434E, u32s({0, 0, 4}))), 0);
    std::vector<Bytes> answer = s.Output();
    ASSERT_EQ(answer.size(), 2u);
    ASSERT_EQ(answer[0].size(), 60u);
    EXPECT_EQ(Bytes(answer[0].begin(), answer[0].begin() + 8), pkt::cat({core(0x5350), Bytes{2, 0, 0, 0}}));
    EXPECT_EQ(crdpGetU32(&answer[0][28]), 0x3FFFu);
    EXPECT_EQ(crdpGetU32(&answer[0][36]), 7u);
    EXPECT_EQ(Bytes(answer[0].begin() + 52, answer[0].end()), (Bytes{5, 0, 8, 0, 1, 0, 0, 0}));
    EXPECT_EQ(answer[1], pkt::cat({core(0x4343), Bytes{1, 0, 12, 0}, u32s({0})}));

    EXPECT_EQ(s.FromClient(core(0x4343, pkt::cat({Bytes{1, 0, 13, 0}, u32s({77})}))), 0);
    EXPECT_EQ(s.FromClient(core(0x434E, u32s({0, 0, 4}))), 0);
    answer = s.Output();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[1], pkt::cat({core(0x4343), Bytes{1, 0, 12, 0}, u32s({77})}));

    // Capabilities: none at all, a general and a smart-card set, and a set overrunning the PDU.
    EXPECT_EQ(s.FromClient(core(0x4350, Bytes{0, 0, 0, 0})), 0);
    EXPECT_EQ(s.FromClient(core(0x4350, pkt::cat({Bytes{1, 0, 0, 0}, Bytes{5, 0, 60, 0}, u32s({1})}))), -2002);
    EXPECT_FALSE(s.Rdpdr().SmartCardCapable());
    Bytes general = pkt::cat({Bytes{1, 0, 44, 0}, Bytes(40)});
    EXPECT_EQ(s.FromClient(core(0x4350, pkt::cat({Bytes{2, 0, 0, 0}, general, Bytes{5, 0, 8, 0}, u32s({1})}))), 0);
    EXPECT_TRUE(s.Rdpdr().SmartCardCapable());
}

TEST(Rdpdr, OnlyASmartCardIsAccepted) {
    RdpdrSession s;
    Bytes list = pkt::cat({u32s({3}), device(4, 11, Bytes(30, 'p')), device(8, 12, Bytes(9, 'd')), device(0x20, 13)});
    EXPECT_EQ(s.FromClient(core(0x4441, list)), 0);
    std::vector<Bytes> replies = s.Output();
    const std::vector<Bytes> want = {core(0x6472, u32s({11, 0xC00000BB})), core(0x6472, u32s({12, 0xC00000BB})),
                                     core(0x6472, u32s({13, 0}))};
    EXPECT_EQ(replies, want);
    EXPECT_TRUE(s.Rdpdr().SmartCardPresent());
    EXPECT_EQ(s.Rdpdr().SmartCardDeviceId(), 13u);

    // A list whose second device overruns the PDU: the first is still answered.
    Bytes cut = pkt::cat({u32s({2}), device(0x20, 14), device(0x20, 15, Bytes(4))});
    cut.resize(cut.size() - 1);
    EXPECT_EQ(s.FromClient(core(0x4441, cut)), -2002);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{core(0x6472, u32s({14, 0}))});
    EXPECT_EQ(s.Rdpdr().SmartCardDeviceId(), 14u);

    Bytes huge = pkt::cat({u32s({1}), device(0x20, 16)});
    crdpPutU32(&huge[4 + 16], 0xFFFFFFF0);  // 20 + DeviceDataLength must not wrap
    EXPECT_EQ(s.FromClient(core(0x4441, huge)), -2002);
    EXPECT_TRUE(s.Output().empty());

    s.client.Protocol().Reset();
    EXPECT_FALSE(s.Rdpdr().SmartCardPresent());
}

TEST(Rdpdr, MalformedAndForeignPdus) {
    RdpdrSession s;
    struct Case {
        const char* what;
        Bytes pdu;
        int rc;
    };
    const Case cases[] = {
        {"three bytes", {0x72, 0x44, 0x6E}, -2002},
        {"printer component", {0x52, 0x50, 0x4E, 0x43}, -37},
        {"unknown component", {0x11, 0x11, 0x4E, 0x43}, -2002},
        {"device list remove", core(0x444D, u32s({1, 13})), 0},
        {"announce reply without its id", core(0x4343, Bytes{1, 0}), -2002},
        {"capabilities without a count", core(0x4350, Bytes{1}), -2002},
        {"device list of 7 bytes", core(0x4441, Bytes{1, 0, 0}), -2002},
        {"general set under 40 bytes", core(0x4350, pkt::cat({Bytes{1, 0, 0, 0}, Bytes{1, 0, 8, 0}, u32s({2})})),
         -2002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.FromClient(c.pdu), c.rc);
        EXPECT_TRUE(s.Output().empty());
    }
    const uint8_t shortItem[4] = {};
    EXPECT_EQ(s.Rdpdr().SendIoRequest(shortItem, sizeof shortItem), -2);
}

TEST(Rdpdr, WithoutTheChannelNothingIsAnnounced) {
    Session s;
    ASSERT_EQ(s.Activate(), 0);
    EXPECT_TRUE(s.ChannelSent(kRdpdrChannel, 0).empty());
}
