// The device redirection channel: the announce once the client is ready, the answers
// to the client's name, capabilities and device list (only a smart card accepted),
// and malformed PDUs dropped.
#include "output.h"
#include "protocol.h"
#include "rdpdr.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

namespace {

// Records what the channel reports to the smart-card side, copying completion bytes
// while they are valid, and drops the reference each completion hands over.
struct RecordingSink : RdpdrSmartCardSink {
    struct Call {
        std::string what;
        uint32_t deviceId;
        uint32_t status = 0;
        RdpdrIoItem* item = nullptr;
        Bytes output = {};
        uint32_t outputLength = 0;
    };
    std::vector<Call> calls;
    void ClientEnable(uint32_t, uint32_t deviceId) override { calls.push_back({"enable", deviceId}); }
    void RemoveDevice(uint32_t, uint32_t deviceId) override { calls.push_back({"remove", deviceId}); }
    void IoCompletion(uint32_t, uint32_t deviceId, uint32_t status, RdpdrIoItem* item) override {
        calls.push_back({"complete", deviceId, status, item, Bytes(item->output, item->output + item->outputAvailable),
                         item->outputLength});
        rdpdrItemRelease(item);
    }
};

int g_released = 0;

RdpdrIoItem* ioItem(uint32_t deviceId, const Bytes& input) {
    auto* item = new RdpdrIoItem;
    item->deviceId = deviceId;
    item->release = [](RdpdrIoItem*) { g_released++; };
    item->ioControlCode = 0x00090014;
    item->input = input.data();
    item->inputLength = uint32_t(input.size());
    item->outputBufferLength = 2048;
    return item;
}

struct IoSession : RdpdrSession {
    RecordingSink sink;
    IoSession() {
        g_released = 0;
        Rdpdr().SetSmartCardSink(&sink);
    }
    // The sink ends before the channel does.
    ~IoSession() { Rdpdr().SetSmartCardSink(nullptr); }
    // Posts the item as event 60 (handing over the caller's reference) and plays CRDP-OUT.
    std::vector<Bytes> Send(RdpdrIoItem* item) {
        uint8_t event[kRdpdrIoItemEvent];
        rdpdrIoItemEvent(item, event);
        EXPECT_EQ(server.PostOutputAndWake(CRDP_OUT_RDPDR_IO, client.Id(), event, sizeof event), 0);
        return Output();
    }
    static Bytes Completion(uint32_t deviceId, uint32_t id, uint32_t status, const Bytes& output) {
        return core(0x4943, pkt::cat({u32s({deviceId, id, status, uint32_t(output.size())}), output}));
    }
};

Bytes controlRequest(uint32_t deviceId, uint32_t id, const Bytes& input) {
    return pkt::cat(
        {core(0x4952), u32s({deviceId, 0, id, 14, 0, 2048, uint32_t(input.size()), 0x00090014}), Bytes(20), input});
}

}  // namespace

TEST(Rdpdr, IoRequestsAreSentAndCompleted) {
    IoSession s;
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 13)}))), 0);
    s.Output();
    const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8};
    RdpdrIoItem* first = ioItem(13, input);
    EXPECT_EQ(s.Send(first), std::vector<Bytes>{controlRequest(13, 1, input)});
    EXPECT_EQ(g_released, 0) << "the pending request keeps the item";

    const Bytes reply = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, reply)), 0);
    ASSERT_EQ(s.sink.calls.size(), 2u);
    const RecordingSink::Call& done = s.sink.calls[1];
    EXPECT_EQ(done.what, "complete");
    EXPECT_EQ(done.deviceId, 13u);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.item, first);
    EXPECT_EQ(done.output, reply);
    EXPECT_EQ(done.outputLength, 5u);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, reply)), -32) << "answered once";

    // The completed entry's id is reused; completions that are cut short or foreign.
    EXPECT_EQ(s.Send(ioItem(13, {})), std::vector<Bytes>{controlRequest(13, 1, {})});
    Bytes overrun = IoSession::Completion(13, 1, 0, Bytes(4));
    crdpPutU32(&overrun[16], 5);
    EXPECT_EQ(s.FromClient(overrun), -2002);
    EXPECT_EQ(g_released, 2) << "a malformed completion still ends the request";
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, {})), -32);
    EXPECT_EQ(s.FromClient(core(0x4943, pkt::cat({u32s({13, 1}), Bytes{0, 0, 0}}))), -2002);

    EXPECT_EQ(s.Send(ioItem(99, {})), std::vector<Bytes>{controlRequest(99, 1, {})});
    EXPECT_EQ(s.FromClient(IoSession::Completion(99, 1, 0, {})), 0);
    EXPECT_EQ(s.sink.calls.size(), 2u) << "only the smart card's completions reach the sink";
    EXPECT_EQ(g_released, 3);
}

TEST(Rdpdr, PendingRequestsFailWhenTheDeviceGoesAway) {
    IoSession s;
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 13)}))), 0);
    s.Output();
    RdpdrIoItem* old = ioItem(13, {});
    s.Send(old);
    s.Send(ioItem(13, {}));
    EXPECT_EQ(s.Send(ioItem(13, {})), std::vector<Bytes>{controlRequest(13, 3, {})});
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 2, 0, {})), 0);

    // A second smart card fails the first one's requests before it is enabled.
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 14)}))), 0);
    std::vector<std::string> order;
    for (const auto& c : s.sink.calls) order.push_back(c.what + " " + std::to_string(c.deviceId));
    EXPECT_EQ(order, (std::vector<std::string>{"enable 13", "complete 13", "complete 13", "complete 13", "enable 14"}));
    EXPECT_EQ(s.sink.calls[2].item, old);
    EXPECT_EQ(s.sink.calls[2].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, {})), -32);

    // Reset fails what is pending and removes the device; an id starts at 1 again.
    s.Send(ioItem(14, {}));
    s.sink.calls.clear();
    s.client.Protocol().Reset();
    ASSERT_EQ(s.sink.calls.size(), 2u);
    EXPECT_EQ(s.sink.calls[0].what, "complete");
    EXPECT_EQ(s.sink.calls[0].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(s.sink.calls[1].what, "remove");
    EXPECT_EQ(s.sink.calls[1].deviceId, 14u);
    EXPECT_EQ(g_released, 4);
}

TEST(Rdpdr, AnEventNeverCarriedOutReleasesItsItem) {
    g_released = 0;
    uint8_t event[kRdpdrIoItemEvent];
    rdpdrIoItemEvent(ioItem(13, {}), event);
    OutputQueue::FreeEvent(OutputQueue::CreateEvent(CRDP_OUT_RDPDR_IO, 1, event, sizeof event));
    EXPECT_EQ(g_released, 1);
}
