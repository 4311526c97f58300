// The device redirection channel: the announce once the client is ready, the answers
// to the client's name, capabilities and device list (only a smart card accepted),
// malformed PDUs dropped, and the smart-card service behind it as the host sees it.
#include "crdpscard.h"
#include "output.h"
#include "protocol.h"
#include "rdpdr.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The sessions below ask for RDPDR as their single static channel, so it gets the id right after
// the I/O channel 1003. Another name placed before it in the network data would shift this number.
constexpr uint16_t kRdpdrChannel = 1004;

// Both fields are little-endian, so core(0x496E) starts with the bytes 72 44 6E 49. The malformed
// cases further down spell the same component bytes out by hand.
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

// The fixed part is 20 bytes: type, id, an 8-byte name and the data length at offset 16. A record
// therefore takes 20 plus its data, which the offsets used in the list tests rely on.
Bytes device(uint32_t type, uint32_t id, const Bytes& data = {}) {
    Bytes b = u32s({type, id});
    b.insert(b.end(), 8, 'x');  // PreferredDosName
    pkt::put32(b, uint32_t(data.size()));
    return pkt::cat({b, data});
}

// Activation happens in the constructor, so a test starts with the channel's announce already in
// transport.sent. EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
struct RdpdrSession : Session {
    RdpdrSession() { EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"RDPDR"})})), 0); }
    CRDPChannelRDPDR& Rdpdr() { return client.Protocol().Rdpdr(); }
    // Hands the PDU straight to the channel, without transport, MCS or chunk header, so the result
    // is the channel's own return code and not that of the packet loop.
    int FromClient(const Bytes& pdu) { return Rdpdr().ProcessChannel(pdu.data(), uint32_t(pdu.size())); }
    // Plays the output queue and returns only what that run sent on this channel. The queue is
    // drained by it, so a second call shows only what was queued in between, and a message sent
    // directly before the call is not included.
    std::vector<Bytes> Output() {
        size_t before = transport.sent.size();
        RunOutput();
        return ChannelSent(kRdpdrChannel, before);
    }
};

}  // namespace

TEST(Rdpdr, AnnounceNameAndCapabilities) {
    RdpdrSession s;
    // Nothing has played the output queue yet, so the announce must have reached the transport
    // while the activation packets were processed. Reading from send 0 picks it up.
    std::vector<Bytes> sent = s.ChannelSent(kRdpdrChannel, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], pkt::cat({core(0x496E), Bytes{1, 0, 12, 0}, u32s({s.client.Id()})}));
    s.Rdpdr().Open();
    EXPECT_EQ(s.Output().size(), 0u) << "announced once";

    // A name before any announce reply is confirmed with client id 0.
    EXPECT_EQ(s.FromClient(core(0x434E, u32s({0, 0, 4}))), 0);
    // One name from the client brings two answers, the server's capabilities and then the client
    // id confirmation. The first is 60 bytes: 4 of header, 4 holding the set count of 2, a 44-byte
    // set at offset 8 and an 8-byte set at offset 52.
    std::vector<Bytes> answer = s.Output();
    ASSERT_EQ(answer.size(), 2u);
    ASSERT_EQ(answer[0].size(), 60u);
    EXPECT_EQ(Bytes(answer[0].begin(), answer[0].begin() + 8), pkt::cat({core(0x5350), Bytes{2, 0, 0, 0}}));
    EXPECT_EQ(crdpGetU32(&answer[0][28]), 0x3FFFu);
    EXPECT_EQ(crdpGetU32(&answer[0][36]), 7u);
    EXPECT_EQ(Bytes(answer[0].begin() + 52, answer[0].end()), (Bytes{5, 0, 8, 0, 1, 0, 0, 0}));
    EXPECT_EQ(answer[1], pkt::cat({core(0x4343), Bytes{1, 0, 12, 0}, u32s({0})}));

    // The reply's id is only remembered here. It shows in the answer to the next name, where 77
    // takes the place of the earlier 0, while the server's own minor version stays 12 although the
    // client said 13.
    EXPECT_EQ(s.FromClient(core(0x4343, pkt::cat({Bytes{1, 0, 13, 0}, u32s({77})}))), 0);
    EXPECT_EQ(s.FromClient(core(0x434E, u32s({0, 0, 4}))), 0);
    answer = s.Output();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[1], pkt::cat({core(0x4343), Bytes{1, 0, 12, 0}, u32s({77})}));

    // Capabilities: none at all, a general and a smart-card set, and a set overrunning the PDU.
    EXPECT_EQ(s.FromClient(core(0x4350, Bytes{0, 0, 0, 0})), 0);
    // The set claims 60 bytes but only 8 are there. Its type is readable and is the smart-card
    // one, yet the flag must stay false because the length is checked before the set counts.
    EXPECT_EQ(s.FromClient(core(0x4350, pkt::cat({Bytes{1, 0, 0, 0}, Bytes{5, 0, 60, 0}, u32s({1})}))), -2002);
    EXPECT_FALSE(s.Rdpdr().SmartCardCapable());
    // The length field covers the 4-byte set header too, so 44 stands for 40 bytes of body. The
    // smart-card set behind it is found only if the parser steps by that length.
    Bytes general = pkt::cat({Bytes{1, 0, 44, 0}, Bytes(40)});
    EXPECT_EQ(s.FromClient(core(0x4350, pkt::cat({Bytes{2, 0, 0, 0}, general, Bytes{5, 0, 8, 0}, u32s({1})}))), 0);
    EXPECT_TRUE(s.Rdpdr().SmartCardCapable());
}

TEST(Rdpdr, OnlyASmartCardIsAccepted) {
    RdpdrSession s;
    // The data lengths make the parser step by 20 plus the length: the records start at offsets 4,
    // 54 and 83. The smart card comes last and unaligned, so a wrong step over either earlier
    // device would lose it.
    Bytes list = pkt::cat({u32s({3}), device(4, 11, Bytes(30, 'p')), device(8, 12, Bytes(9, 'd')), device(0x20, 13)});
    EXPECT_EQ(s.FromClient(core(0x4441, list)), 0);
    std::vector<Bytes> replies = s.Output();
    // Each device gets its own reply, in list order. 0xC00000BB is the NTSTATUS for "not
    // supported", and 0 accepts the device.
    const std::vector<Bytes> want = {core(0x6472, u32s({11, 0xC00000BB})), core(0x6472, u32s({12, 0xC00000BB})),
                                     core(0x6472, u32s({13, 0}))};
    EXPECT_EQ(replies, want);
    EXPECT_TRUE(s.Rdpdr().SmartCardPresent());
    EXPECT_EQ(s.Rdpdr().SmartCardDeviceId(), 13u);

    // A list whose second device overruns the PDU: the first is still answered.
    Bytes cut = pkt::cat({u32s({2}), device(0x20, 14), device(0x20, 15, Bytes(4))});
    // The second record needs 24 bytes and now has 23. The error does not undo the first record:
    // device 14 has its reply queued and has become the current smart card.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(s.FromClient(core(0x4441, cut)), -2002);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{core(0x6472, u32s({14, 0}))});
    EXPECT_EQ(s.Rdpdr().SmartCardDeviceId(), 14u);

    Bytes huge = pkt::cat({u32s({1}), device(0x20, 16)});
    // Computed in 32 bits the sum would be 4, which fits in the 20 bytes present. Index 4 + 16
    // skips the device count and then the type, id and name.
    crdpPutU32(&huge[4 + 16], 0xFFFFFFF0);  // 20 + DeviceDataLength must not wrap
    EXPECT_EQ(s.FromClient(core(0x4441, huge)), -2002);
    EXPECT_TRUE(s.Output().empty());

    // The device belongs to the connection, so a protocol reset has to forget it along with the
    // rest of the channel's state.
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
    // A printer PDU is told apart from an unknown component by its code, -37 against -2002, while
    // a device list removal is accepted without effect on the output. The cases share one session,
    // so a refused PDU must not keep the channel from handling the next.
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
    // SendIoRequest takes the raw payload of an output event. Four bytes are too few for an item
    // event, so they are refused and not read as one.
    const uint8_t shortItem[4] = {};
    EXPECT_EQ(s.Rdpdr().SendIoRequest(shortItem, sizeof shortItem), -2);
}

TEST(Rdpdr, WithoutTheChannelNothingIsAnnounced) {
    // The default blocks carry no network data, so the client never asked for the channel.
    // Activation succeeds all the same and must not trigger the announce.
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
        // Kept only to compare addresses. The sink has given up its reference by the time a test
        // looks, so this pointer must not be dereferenced.
        RdpdrIoItem* item = nullptr;
        Bytes output = {};
        // The item's own length field, recorded apart from the copied bytes, whose number comes
        // from outputAvailable.
        uint32_t outputLength = 0;
    };
    std::vector<Call> calls;
    void ClientEnable(uint32_t, uint32_t deviceId) override { calls.push_back({"enable", deviceId}); }
    void RemoveDevice(uint32_t, uint32_t deviceId) override { calls.push_back({"remove", deviceId}); }
    void IoCompletion(uint32_t, uint32_t deviceId, uint32_t status, RdpdrIoItem* item) override {
        calls.push_back({"complete", deviceId, status, item, Bytes(item->output, item->output + item->outputAvailable),
                         item->outputLength});
        // This has to follow the copy above: it can drop the last reference, which runs the item's
        // release callback.
        rdpdrItemRelease(item);
    }
};

// A global because the release callback is a plain function pointer and cannot capture a test's
// counter. Whoever counts must set it to 0 first, since it carries over from test to test.
int g_released = 0;

// The item borrows the input bytes, so a caller with real input must keep them alive until the
// request is sent. An empty temporary will do because its length is 0. The release callback just
// counts, which lets a test tell when the last reference went.
RdpdrIoItem* ioItem(uint32_t deviceId, const Bytes& input) {
    auto* item = new RdpdrIoItem;
    item->deviceId = deviceId;
    item->release = [](RdpdrIoItem*) { g_released++; };
    // This code and the output length of 2048 are repeated as literals in controlRequest; the two
    // functions have to change together.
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
        // Set before a test announces a device, so the sink's first record is the "enable" call.
        // Tests that index into calls count on it.
        Rdpdr().SetSmartCardSink(&sink);
    }
    // The sink ends before the channel does.
    ~IoSession() { Rdpdr().SetSmartCardSink(nullptr); }
    // Posts the item as event 60 (handing over the caller's reference) and plays CRDP-OUT.
    std::vector<Bytes> Send(RdpdrIoItem* item) {
        // The payload carries the item itself and with it the reference. From the post onwards
        // either the channel or the freeing of the event has to give that reference back.
        uint8_t event[kRdpdrIoItemEvent];
        rdpdrIoItemEvent(item, event);
        EXPECT_EQ(server.PostOutputAndWake(CRDP_OUT_RDPDR_IO, client.Id(), event, sizeof event), 0);
        return Output();
    }
    // After the 4-byte header come the device id at 4, the completion id at 8, the status at 12,
    // the output length at 16 and the output at 20. Tests overwrite offset 16 to make the length
    // disagree with the bytes.
    static Bytes Completion(uint32_t deviceId, uint32_t id, uint32_t status, const Bytes& output) {
        return core(0x4943, pkt::cat({u32s({deviceId, id, status, uint32_t(output.size())}), output}));
    }
};

// The header is 56 bytes: completion id at 12, output length at 24, input length at 28, control
// code at 32, then 20 zero bytes up to the input. ScardSession::Requests reads these same offsets.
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
    // The entry went with the first completion, so a repeated one matches nothing and gives -32.
    // The sink is not called and the item is not released twice.
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, reply)), -32) << "answered once";

    // The completed entry's id is reused; completions that are cut short or foreign.
    EXPECT_EQ(s.Send(ioItem(13, {})), std::vector<Bytes>{controlRequest(13, 1, {})});
    Bytes overrun = IoSession::Completion(13, 1, 0, Bytes(4));
    // Claims 5 output bytes where 4 follow. The completion id can still be read, so the request is
    // ended and only its result is lost.
    crdpPutU32(&overrun[16], 5);
    EXPECT_EQ(s.FromClient(overrun), -2002);
    EXPECT_EQ(g_released, 2) << "a malformed completion still ends the request";
    ASSERT_EQ(s.sink.calls.size(), 3u) << "and answers it as failed";
    EXPECT_EQ(s.sink.calls[2].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, {})), -32);
    // Here the PDU stops one byte short of its status field, so it is refused as malformed before
    // any request is looked up.
    EXPECT_EQ(s.FromClient(core(0x4943, pkt::cat({u32s({13, 1}), Bytes{0, 0, 0}}))), -2002);

    // A request of a device that is not the smart card, and a completion naming
    // another device than its request's, still end at the sink: as failed.
    EXPECT_EQ(s.Send(ioItem(99, {})), std::vector<Bytes>{controlRequest(99, 1, {})});
    EXPECT_EQ(s.FromClient(IoSession::Completion(99, 1, 0, reply)), 0);
    RdpdrIoItem* misnamed = ioItem(13, {});
    s.Send(misnamed);
    // The completion id alone finds the request. The sink is then told device 13, from the
    // request, and not 99 from the reply.
    EXPECT_EQ(s.FromClient(IoSession::Completion(99, 1, 0, reply)), 0);
    ASSERT_EQ(s.sink.calls.size(), 5u);
    EXPECT_EQ(s.sink.calls[3].deviceId, 99u);
    EXPECT_EQ(s.sink.calls[3].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(s.sink.calls[4].deviceId, 13u);
    EXPECT_EQ(s.sink.calls[4].item, misnamed);
    EXPECT_EQ(s.sink.calls[4].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(g_released, 4);
}

TEST(Rdpdr, PendingRequestsFailWhenTheDeviceGoesAway) {
    IoSession s;
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 13)}))), 0);
    s.Output();
    RdpdrIoItem* old = ioItem(13, {});
    s.Send(old);
    s.Send(ioItem(13, {}));
    EXPECT_EQ(s.Send(ioItem(13, {})), std::vector<Bytes>{controlRequest(13, 3, {})});
    // Requests 1, 2 and 3 are pending; answering the middle one first leaves 1 and 3 for the
    // device change to fail.
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 2, 0, {})), 0);

    // A second smart card fails the first one's requests before it is enabled.
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 14)}))), 0);
    std::vector<std::string> order;
    for (const auto& c : s.sink.calls) order.push_back(c.what + " " + std::to_string(c.deviceId));
    // The first "complete" is the answered request 2, the next two are the failed 1 and 3. No
    // "remove 13" comes in between: to the sink, enabling 14 is itself the notice that 13 was
    // replaced.
    EXPECT_EQ(order, (std::vector<std::string>{"enable 13", "complete 13", "complete 13", "complete 13", "enable 14"}));
    EXPECT_EQ(s.sink.calls[2].item, old);
    EXPECT_EQ(s.sink.calls[2].status, kRdpdrStatusUnsuccessful);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(s.FromClient(IoSession::Completion(13, 1, 0, {})), -32);

    // Reset fails what is pending and removes the device; an id starts at 1 again.
    s.Send(ioItem(14, {}));
    s.sink.calls.clear();
    // Pending requests are failed before the removal is reported, so the sink never gets a
    // completion for a device it has already been told is gone.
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
    // The event is created and freed without passing through SendIoRequest, so FreeEvent itself
    // has to know this event type and drop the reference inside it.
    OutputQueue::FreeEvent(OutputQueue::CreateEvent(CRDP_OUT_RDPDR_IO, 1, event, sizeof event));
    EXPECT_EQ(g_released, 1);
}

namespace {

// The host's side of "SCARD": every notify and response, in order.
struct ScardHost {
    struct Event {
        std::string what;  // "notify" or "response"
        int32_t status;
        uint32_t value;  // the notify event or the response's function code
        // Null for a notify; for a response, the pointer the host gave with its call, by which it
        // can match the answer.
        void* requestCtx;
        Bytes record;
    };
    std::vector<Event> events;

    static int Notify(void* self, uint32_t event, const void* data, uint32_t cb) {
        auto* p = static_cast<const uint8_t*>(data);
        static_cast<ScardHost*>(self)->events.push_back({"notify", 0, event, nullptr, Bytes(p, p + cb)});
        return 0;
    }
    static void Response(void* self, int32_t status, void* requestCtx, uint32_t function, const void* result,
                         uint32_t cb) {
        auto* p = static_cast<const uint8_t*>(result);
        // A failed call may come with a null result, which is recorded as an empty record and not
        // read.
        static_cast<ScardHost*>(self)->events.push_back(
            {"response", status, function, requestCtx, p ? Bytes(p, p + cb) : Bytes{}});
    }
};

using ScardRequestFn = int (*)(HCRDESERVER, void*, uint32_t, const void*);

// NDR type serialisation headers around a body padded to 8 bytes.
Bytes ndr(Bytes body) {
    // Rounds up to a multiple of 8: a 4-byte return code becomes 8 bytes, and an establish reply
    // with a 4-byte context goes from 20 to 24. The padded size is written at offset 8 of the
    // result, where one test later falsifies it.
    body.resize((body.size() + 7) & ~size_t(7));
    return pkt::cat({Bytes{1, 0x10, 8, 0, 0xCC, 0xCC, 0xCC, 0xCC}, u32s({uint32_t(body.size()), 0}), body});
}
// The context's size appears twice, once in the structure and once in front of the bytes
// themselves, and the two must agree for the reply to be well formed.
Bytes establishReply(int32_t rc, const Bytes& context) {
    return ndr(
        pkt::cat({u32s({uint32_t(rc), uint32_t(context.size()), 0x00020000, uint32_t(context.size())}), context}));
}
Bytes longReply(int32_t rc) { return ndr(u32s({uint32_t(rc)})); }

SCardContext context(const Bytes& bytes) {
    SCardContext c{uint32_t(bytes.size()), {}};
    memcpy(c.bytes, bytes.data(), bytes.size());
    return c;
}

// A logged-on client with the smart-card service wired as the server wires it and a
// host holding the "SCARD" interface. The host outlives the server, which detaches
// every device when it ends.
struct WithScardHost {
    ScardHost scard;
};
// The order of the bases matters: WithScardHost is built first and destroyed last. With the two
// swapped, the server's end would call back into a host that no longer exists.
struct ScardSession : WithScardHost, RdpdrSession {
    ScardRequestFn request = nullptr;
    int tag = 0;  // the address of this is the host's request context
    ScardSession() {
        // The size counts the 16-byte header and one 8-byte entry; the callback table's 32 is the
        // same header and two function pointers. GetInterface compares these, so they must follow
        // the tables if those grow.
        CRDEInterfaceTable iface{{1, 24}, {}};
        CRDESCardCallbacks callbacks{{1, 32}, ScardHost::Notify, ScardHost::Response};
        EXPECT_EQ(server.GetInterface("SCARD", &iface.header, &callbacks.header, &scard), 0);
        request = reinterpret_cast<ScardRequestFn>(iface.entries[0]);
    }
    // The return value only says whether the call was accepted. The outcome arrives later through
    // ScardHost::Response, carrying the address of tag.
    int Call(uint32_t function, const void* params) { return request(crdpHandle(&server), &tag, function, params); }
    void Announce(uint32_t deviceId) {
        ASSERT_EQ(FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, deviceId)}))), 0);
        // Discards the reply to the device list, so that the next Requests sees only what the
        // smart-card service sends.
        Output();
    }
    // The I/O control requests that went out: completion id, IoControlCode, output
    // buffer length, input.
    struct Sent {
        uint32_t id, ioctl, outputLength;
        Bytes input;
    };
    std::vector<Sent> Requests() {
        std::vector<Sent> out;
        for (const Bytes& pdu : Output()) {
            // Drops device replies and other PDUs on the channel, and makes sure the fixed header
            // is there before its fields are read.
            if (pdu.size() < 56 || crdpGetU16(&pdu[2]) != 0x4952) continue;
            out.push_back(
                {crdpGetU32(&pdu[12]), crdpGetU32(&pdu[32]), crdpGetU32(&pdu[24]), Bytes(pdu.begin() + 56, pdu.end())});
        }
        return out;
    }
    // The status here is that of the I/O request. A smart-card error travels inside the output
    // instead, under status 0.
    int Complete(uint32_t deviceId, uint32_t id, uint32_t status, const Bytes& output) {
        return FromClient(IoSession::Completion(deviceId, id, status, output));
    }
    // Establishes the paired contexts: status context {5,5,5,5}, call context {7,7,7,7}.
    SCardContext Establish(uint32_t deviceId) {
        const SCardEstablishContextParams who{client.Id(), deviceId};
        EXPECT_EQ(Call(SCARD_FN_ESTABLISHCONTEXT, &who), 0);
        std::vector<Sent> first = Requests();
        EXPECT_EQ(first.size(), 1u);
        // Completing the first request is what makes the service queue the second, so the two
        // cannot be collected in one go. The first reply becomes the status context, the second
        // the call context.
        EXPECT_EQ(Complete(deviceId, first.at(0).id, 0, establishReply(0, {5, 5, 5, 5})), 0);
        std::vector<Sent> second = Requests();
        EXPECT_EQ(second.size(), 1u);
        EXPECT_EQ(second.at(0).ioctl, SCARD_IOCTL_ESTABLISHCONTEXT);
        EXPECT_EQ(Complete(deviceId, second.at(0).id, 0, establishReply(0, {7, 7, 7, 7})), 0);
        // The host only ever learns the call context; the service keeps the status context to
        // itself and picks between them for each call.
        return context({7, 7, 7, 7});
    }
    // Announces the device and establishes its contexts; the host's events start afresh.
    SCardContext Ready(uint32_t deviceId) {
        Announce(deviceId);
        SCardContext ctx = Establish(deviceId);
        scard.events.clear();
        return ctx;
    }
};

// Finds a context in an encoded request without decoding it. This is why the contexts are runs of
// one repeated byte that is unlikely to turn up elsewhere in the input.
bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace

TEST(SmartCard, EstablishPairsTwoContextsAndAnswersOnce) {
    ScardSession s;
    s.Announce(13);
    ASSERT_EQ(s.scard.events.size(), 1u);
    EXPECT_EQ(s.scard.events[0].value, SCARD_NOTIFY_ATTACH);
    EXPECT_EQ(s.scard.events[0].record, u32s({s.client.Id(), 13}));

    const SCardEstablishContextParams who{s.client.Id(), 13};
    EXPECT_EQ(s.Call(SCARD_FN_ESTABLISHCONTEXT, &who), 0);
    std::vector<ScardSession::Sent> sent = s.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ioctl, SCARD_IOCTL_ESTABLISHCONTEXT);
    EXPECT_EQ(sent[0].outputLength, kScardOutputInitial);
    EXPECT_EQ(s.Call(SCARD_FN_ESTABLISHCONTEXT, &who), -37) << "contexts already on their way";
    EXPECT_EQ(s.Complete(13, sent[0].id, 0, establishReply(0, {5, 5, 5, 5})), 0);
    EXPECT_EQ(s.scard.events.size(), 1u) << "the status context alone is no answer";
    sent = s.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(s.Complete(13, sent[0].id, 0, establishReply(0, {7, 7, 7, 7})), 0);
    ASSERT_EQ(s.scard.events.size(), 2u);
    const ScardHost::Event& answer = s.scard.events[1];
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.value, SCARD_FN_ESTABLISHCONTEXT);
    EXPECT_EQ(answer.requestCtx, &s.tag);
    SCardEstablishContextResult result;
    ASSERT_EQ(answer.record.size(), sizeof result);
    memcpy(&result, answer.record.data(), sizeof result);
    EXPECT_EQ(result.ReturnCode, 0);
    EXPECT_EQ(Bytes(result.context.bytes, result.context.bytes + result.context.cb), (Bytes{7, 7, 7, 7}));
    // Refused during the exchange and also after it: a device holds one pair of contexts until
    // that pair is released.
    EXPECT_EQ(s.Call(SCARD_FN_ESTABLISHCONTEXT, &who), -37);
}

TEST(SmartCard, ARefusedEstablishLeavesTheDeviceFree) {
    ScardSession t;
    t.Announce(13);
    const SCardEstablishContextParams other{t.client.Id(), 13};
    EXPECT_EQ(t.Call(SCARD_FN_ESTABLISHCONTEXT, &other), 0);
    // The request itself succeeded, so the host gets status 0 and finds the card error in the
    // record's return code. No second context is asked for, and the device is free for another
    // try.
    EXPECT_EQ(t.Complete(13, t.Requests().at(0).id, 0, establishReply(int32_t(0x8010001D), {})), 0);
    ASSERT_EQ(t.scard.events.size(), 2u);
    EXPECT_EQ(t.scard.events[1].status, 0);
    EXPECT_EQ(crdpGetU32(t.scard.events[1].record.data()), 0x8010001Du);
    EXPECT_EQ(t.Call(SCARD_FN_ESTABLISHCONTEXT, &other), 0);
}

TEST(SmartCard, CallsTravelOnTheirContexts) {
    ScardSession s;
    SCardContext ctx = s.Ready(13);

    SCardGetStatusChangeCall change{};
    change.context = ctx;
    change.dwTimeOut = 0xFFFFFFFF;
    change.cReaders = 11;
    EXPECT_EQ(s.Call(SCARD_FN_GETSTATUSCHANGE, &change), -2);
    EXPECT_TRUE(s.Requests().empty()) << "refused before anything is sent";
    change.cReaders = 1;
    change.readers[0] = {"Reader", 0};
    EXPECT_EQ(s.Call(SCARD_FN_GETSTATUSCHANGE, &change), 0);
    std::vector<ScardSession::Sent> sent = s.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ioctl, SCARD_IOCTL_GETSTATUSCHANGEW);
    // The host passed the call context of 7s; the service put the status context in its place
    // before encoding.
    EXPECT_TRUE(contains(sent[0].input, {5, 5, 5, 5})) << "on the status context";
    EXPECT_FALSE(contains(sent[0].input, {7, 7, 7, 7}));
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &ctx), 0);
    sent = s.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(contains(sent[0].input, {7, 7, 7, 7})) << "on the call context";

    SCardContext unknown = context({9, 9, 9, 9});
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &unknown), -2);
    EXPECT_EQ(s.Call(17, &ctx), -37);
    EXPECT_EQ(s.Call(0, &ctx), -37);

    // The cancel's reply, a reply claiming more than it carries, and a failed request.
    EXPECT_EQ(s.Complete(13, sent[0].id, 0, longReply(0)), 0);
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &ctx), 0);
    Bytes shortReply = longReply(0);
    // Offset 8 is the body length, raised from 8 to 64. The channel still takes the completion
    // with 0, and only the host sees the decoding fail, as -42.
    crdpPutU32(&shortReply[8], 64);
    EXPECT_EQ(s.Complete(13, s.Requests().at(0).id, 0, shortReply), 0);
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &ctx), 0);
    EXPECT_EQ(s.Complete(13, s.Requests().at(0).id, 0xC0000001, {}), 0);
    ASSERT_EQ(s.scard.events.size(), 3u);
    EXPECT_EQ(s.scard.events[0].status, 0);
    EXPECT_EQ(s.scard.events[0].record, u32s({0}));
    EXPECT_EQ(s.scard.events[1].status, -42);
    EXPECT_EQ(s.scard.events[2].status, -2);
    EXPECT_TRUE(s.scard.events[2].record.empty());
}

TEST(SmartCard, BufferTooSmallIsRetriedUpToTheCeiling) {
    ScardSession s;
    SCardContext ctx = s.Ready(13);
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &ctx), 0);
    std::vector<uint32_t> lengths;
    // Each "buffer too small" status makes the service send the call again with twice the output
    // length. The loop ends when a completion brings no new request, and the limit of 10 inside it
    // stops a service that would retry forever.
    for (std::vector<ScardSession::Sent> sent = s.Requests(); sent.size() == 1; sent = s.Requests()) {
        lengths.push_back(sent[0].outputLength);
        ASSERT_LE(lengths.size(), 10u);
        EXPECT_EQ(s.Complete(13, sent[0].id, 0xC0000023, {}), 0);
    }
    // Eight requests, from 2048 doubled seven times to 262144. The host sees none of the retries,
    // just the one failure after the last.
    EXPECT_EQ(lengths, (std::vector<uint32_t>{2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144}));
    ASSERT_EQ(s.scard.events.size(), 1u) << "the ceiling still answers";
    EXPECT_EQ(s.scard.events[0].status, -2);
    EXPECT_EQ(s.scard.events[0].value, SCARD_FN_LISTREADERS);
}

TEST(SmartCard, ReleaseSendsTwoAndAnswersFromTheStatusContext) {
    ScardSession s;
    SCardContext ctx = s.Ready(13);
    EXPECT_EQ(s.Call(SCARD_FN_RELEASECONTEXT, &ctx), 0);
    std::vector<ScardSession::Sent> sent = s.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(contains(sent[0].input, {7, 7, 7, 7}));
    EXPECT_TRUE(contains(sent[1].input, {5, 5, 5, 5}));
    // The context is dropped when the release is requested, before either reply has come back.
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &ctx), -2) << "the context is gone for the host";
    // The call context's reply is swallowed; the host's answer waits for the reply on the status
    // context.
    EXPECT_EQ(s.Complete(13, sent[0].id, 0, longReply(0)), 0);
    EXPECT_TRUE(s.scard.events.empty());
    EXPECT_EQ(s.Complete(13, sent[1].id, 0, longReply(0)), 0);
    ASSERT_EQ(s.scard.events.size(), 1u);
    EXPECT_EQ(s.scard.events[0].value, SCARD_FN_RELEASECONTEXT);
    EXPECT_EQ(s.scard.events[0].record, u32s({0}));
    EXPECT_EQ(s.Call(SCARD_FN_RELEASECONTEXT, &ctx), -2) << "nothing left to release";
    const SCardEstablishContextParams who{s.client.Id(), 13};
    EXPECT_EQ(s.Call(SCARD_FN_ESTABLISHCONTEXT, &who), 0) << "a new pair may be made";
}

TEST(SmartCard, ASecondDeviceDetachesTheFirst) {
    ScardSession s;
    s.Announce(13);
    SCardContext ctx = s.Establish(13);
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &ctx), 0);
    // Sends the call, so that it is pending with the client, and not merely queued, when the
    // second device arrives.
    s.Requests();
    s.scard.events.clear();
    s.Announce(14);
    std::vector<std::string> seen;
    for (const ScardHost::Event& e : s.scard.events)
        seen.push_back(e.what + " " + std::to_string(e.what == "notify" ? e.value : uint32_t(e.status)) + " " +
                       std::to_string(e.what == "notify" ? crdpGetU32(&e.record[4]) : e.value));
    // 4294967294 is -2 printed as unsigned, followed by function code 2. The pending call is
    // answered first, then 13 is detached, then 14 attached, so a host never gets an answer for a
    // device it has already seen go.
    EXPECT_EQ(seen, (std::vector<std::string>{"response 4294967294 2", "notify 2 13", "notify 1 14"}));
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &ctx), -2);

    // Reset detaches the device, and the server's end detaches what is left.
    s.scard.events.clear();
    s.client.Protocol().Reset();
    ASSERT_EQ(s.scard.events.size(), 1u);
    EXPECT_EQ(s.scard.events[0].value, SCARD_NOTIFY_DETACH);
}

TEST(SmartCard, InterfaceTablesAreChecked) {
    ScardSession s;
    CRDEInterfaceTable iface{{1, 32}, {}};
    CRDESCardCallbacks callbacks{{1, 32}, ScardHost::Notify, ScardHost::Response};
    EXPECT_EQ(s.server.GetInterface("SCARD", &iface.header, &callbacks.header, &s.scard), -11);
    iface.header.u64Size = 24;
    callbacks.header.u64Version = 2;
    EXPECT_EQ(s.server.GetInterface("SCARD", &iface.header, &callbacks.header, &s.scard), -11);
    // A refused table is left unfilled, so the host cannot pick up an entry point by ignoring the
    // error.
    EXPECT_EQ(iface.entries[0], nullptr);
    EXPECT_EQ(reinterpret_cast<ScardRequestFn>(s.request)(nullptr, nullptr, 1, nullptr), 0);
}

TEST(SmartCard, ACallOnItsWayWhenItsDeviceGoesIsStillAnswered) {
    ScardSession s;
    SCardContext ctx = s.Ready(13);

    // The call leaves after a second device replaced the first, still for device 13.
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &ctx), 0);
    // Feeds the list directly because Announce would play the queue and throw away the waiting
    // request this test is about.
    ASSERT_EQ(s.FromClient(core(0x4441, pkt::cat({u32s({1}), device(0x20, 14)}))), 0);
    std::vector<ScardSession::Sent> sent = s.Requests();
    // The device change may have queued requests of its own, so the call is picked out by its
    // control code and not by position.
    auto call = std::find_if(sent.begin(), sent.end(), [](auto& r) { return r.ioctl == SCARD_IOCTL_LISTREADERSW; });
    ASSERT_NE(call, sent.end());
    // The client answers with success, but 13 is no longer the smart card, so the host is told -2.
    EXPECT_EQ(s.Complete(13, call->id, 0, longReply(0)), 0);
    ASSERT_FALSE(s.scard.events.empty());
    EXPECT_EQ(s.scard.events.back().what, "response");
    EXPECT_EQ(s.scard.events.back().status, -2);
    EXPECT_EQ(s.scard.events.back().value, SCARD_FN_LISTREADERS);

    // A call that leaves after the connection reset ends with the next reset.
    SCardContext next = s.Establish(14);
    s.scard.events.clear();
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &next), 0);
    s.client.Protocol().Reset();
    // The call is still queued during the first reset and becomes pending only here. The second
    // reset is what fails it, and the host must get exactly one answer from the two.
    s.Output();
    s.client.Protocol().Reset();
    std::vector<std::string> answers;
    for (const ScardHost::Event& e : s.scard.events)
        if (e.what == "response") answers.push_back(std::to_string(e.value) + " " + std::to_string(e.status));
    EXPECT_EQ(answers, std::vector<std::string>{"2 -2"});
}

TEST(SmartCard, ACallWhoseRequestIsNeverSentIsAnswered) {
    ScardSession s;
    SCardContext ctx = s.Ready(13);
    // Its client went before the output thread came to it: the event is dropped.
    EXPECT_EQ(s.Call(SCARD_FN_LISTREADERS, &ctx), 0);
    while (OutputEvent* ev = s.server.Output().Pop()) OutputQueue::FreeEvent(ev);
    // Freeing the event drops the item's last reference, and the service answers the host from
    // there. Without that path the host would wait for a reply that cannot come.
    ASSERT_EQ(s.scard.events.size(), 1u);
    EXPECT_EQ(s.scard.events[0].status, -2);
    EXPECT_EQ(s.scard.events[0].value, SCARD_FN_LISTREADERS);
    EXPECT_EQ(s.scard.events[0].requestCtx, &s.tag);

    // A call that was answered is not answered again when its item ends.
    EXPECT_EQ(s.Call(SCARD_FN_CANCEL, &ctx), 0);
    EXPECT_EQ(s.Complete(13, s.Requests().at(0).id, 0, longReply(0)), 0);
    // One event from the dropped call and one from the cancel. A third would mean that the end of
    // the item answered the cancel again.
    EXPECT_EQ(s.scard.events.size(), 2u);
}
