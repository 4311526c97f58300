// Camera input: the host's VIDEOIN interface, the RVIDEOIN channel's negotiation, the
// client's devices, requests and their replies, and what a client's departure cancels.
#include "crdpvideoin.h"
#include "drdynvc.h"
#include "protocol.h"

#include <gtest/gtest.h>

namespace {

// One record per callback. notify fills event, the other three fill status, and requestCtx stays
// null for notify and data. The bytes are copied, so a test can compare them after the callback
// has returned.
struct Call {
    std::string kind;  // notify, query, command, data
    int status;
    uint32_t event;
    void* deviceCtx;
    void* requestCtx;
    Bytes data;
};

// The context handed to GetInterface. The callbacks are static because the table takes plain
// function pointers, so each finds its object again through the first argument. All four append to
// the same vector, which lets a test check the order between kinds.
struct CameraHost {
    std::vector<Call> calls;
    static CameraHost* of(void* ctx) { return static_cast<CameraHost*>(ctx); }
    // A null pointer gives empty Bytes whatever cb says, so a callback without data records an
    // empty payload.
    static Bytes bytes(const void* data, uint32_t cb) {
        auto* p = static_cast<const uint8_t*>(data);
        return p ? Bytes(p, p + cb) : Bytes();
    }
    static void notify(void* h, uint32_t event, const void* data, uint32_t cb) {
        of(h)->calls.push_back({"notify", 0, event, nullptr, nullptr, bytes(data, cb)});
    }
    static void query(void* h, int status, void* dev, void* req, const void* data, uint32_t cb) {
        of(h)->calls.push_back({"query", status, 0, dev, req, bytes(data, cb)});
    }
    static void command(void* h, int status, void* dev, void* req, const void* data, uint32_t cb) {
        of(h)->calls.push_back({"command", status, 0, dev, req, bytes(data, cb)});
    }
    static void data(void* h, int status, void* dev, const void* d, uint32_t cb) {
        of(h)->calls.push_back({"data", status, 0, dev, nullptr, bytes(d, cb)});
    }
};

using AttachFn = int (*)(HCRDESERVER, const CRDEVideoInDevice*, void*);
using DetachFn = int (*)(HCRDESERVER, const CRDEVideoInDevice*);
using QueryFn = int (*)(HCRDESERVER, void*, const CRDEVideoInDevice*);
using CommandFn = int (*)(HCRDESERVER, void*, const CRDEVideoInDevice*, const void*, uint32_t);

// Builds one RVIDEOIN message: a 16-byte header, then the payload. The leading length counts the
// header too, so the two-byte payload "ok" gives 18 and an empty one 16.
Bytes message(uint32_t device, uint32_t request, uint16_t type, uint16_t status, const Bytes& payload) {
    Bytes b;
    pkt::put32(b, uint32_t(16 + payload.size())), pkt::put32(b, device), pkt::put32(b, request);
    pkt::put16(b, type), pkt::put16(b, status);
    return pkt::cat({b, payload});
}
Bytes u32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) pkt::put32(b, v);
    return b;
}

constexpr uint8_t kChannel = 2;  // after UTCINFO

// A host that took VIDEOIN and an active client whose RVIDEOIN channel is negotiated.
// The camera host lives outside, as the client object that goes away calls it last.
struct CameraSession : Session {
    CameraHost& camera;
    CRDEVideoInCallbacks callbacks{
        {1, 48}, CameraHost::notify, CameraHost::query, CameraHost::command, CameraHost::data};
    // The header goes in with the version and size the caller expects; GetInterface fills the
    // entries, which the tests then cast to the function types above.
    CRDEInterfaceTable table{{1, 48}, {}};
    LogCapture log;
    // How far into transport.sent the last Sent() call has read.
    size_t seen = 0;

    // Brings the channel up in order: register the interface, activate with DRDYNVC, answer the
    // dynamic channel capabilities, accept the channel. RunOutput between the steps lets queued
    // output leave before the client's next answer. With negotiate false the client's version
    // reply is left to the test.
    explicit CameraSession(CameraHost& host, bool negotiate = true) : camera(host) {
        EXPECT_EQ(server.GetInterface("VIDEOIN", &table.header, &callbacks.header, &camera), 0);
        EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"DRDYNVC"})})), 0);
        // The client's capabilities response, with version 1 in the last two bytes.
        FromClient({0x50, 0x00, 0x01, 0x00});
        RunOutput();
        // The client's create response for channel 2; the four zero bytes are a successful
        // creation status.
        FromClient({0x10, kChannel, 0, 0, 0, 0});
        RunOutput();
        EXPECT_TRUE(log.Has("VideoIn[1] enabled: 2"));
        EXPECT_TRUE(log.Has("VIDEOIN created for 1"));
        // Type 0 carries the version, then the capabilities: here version 1 and none.
        if (negotiate) EXPECT_EQ(Message(message(0, 0, 0, 0, u32s({1, 0}))), 0);
    }
    HCRDESERVER handle() { return crdpHandle(&server); }
    // Hands the PDU straight to the dynamic channel code, bypassing the transport, so the result
    // is that of the handler itself.
    int FromClient(const Bytes& pdu) {
        return client.Protocol().Dvc().ProcessChannel(pdu.data(), uint32_t(pdu.size()));
    }
    // Puts the data PDU header in front: 0x30, then the one-byte channel id. The result is taken
    // before RunOutput, which sends whatever the message caused so that Sent() can see it.
    int Message(const Bytes& m) {
        int rc = FromClient(pkt::cat({{0x30, kChannel}, m}));
        RunOutput();
        return rc;
    }
    // The messages sent on RVIDEOIN since the last call.
    std::vector<Bytes> Sent() {
        std::vector<Bytes> out;
        // Only data PDUs of this channel are kept, less their two header bytes. Others, such as a
        // close, are skipped, yet seen still moves past them.
        for (Bytes& pdu : ChannelSent(1004, seen))
            if (pdu.size() >= 2 && pdu[0] == 0x30 && pdu[1] == kChannel) out.emplace_back(pdu.begin() + 2, pdu.end());
        seen = transport.sent.size();
        return out;
    }
};

}  // namespace

TEST(VideoIn, TablesMustBeVersionOneOfFortyEightBytes) {
    Session s;
    CameraHost host;
    CRDEVideoInCallbacks callbacks{{1, 48}, CameraHost::notify, nullptr, nullptr, nullptr};
    CRDEInterfaceTable table{{1, 40}, {}};
    // Only the table's size is wrong here; the next attempt has a good table and a wrong callback
    // version.
    EXPECT_EQ(s.server.GetInterface("VIDEOIN", &table.header, &callbacks.header, &host), CRT_E_VERSION_MISMATCH);
    EXPECT_FALSE(s.server.VideoIn().Offered());
    table.header = {1, 48};
    callbacks.header = {2, 48};
    EXPECT_EQ(s.server.GetInterface("VIDEOIN", &table.header, &callbacks.header, &host), CRT_E_VERSION_MISMATCH);
    callbacks.header = {1, 48};
    // Accepted with three null callbacks, and after two refusals with the same objects.
    EXPECT_EQ(s.server.GetInterface("VIDEOIN", &table.header, &callbacks.header, &host), 0);
    for (void* entry : {table.entries[0], table.entries[1], table.entries[2], table.entries[3]})
        EXPECT_NE(entry, nullptr);
}

TEST(VideoIn, DevicesRequestsAndRepliesReachTheHost) {
    CameraHost camera;
    CameraSession s(camera);
    std::vector<Bytes> sent = s.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], message(0, 0, 0, 0, u32s({1, 0})));

    // The client attaches device 7: the host hears of it once.
    EXPECT_EQ(s.Message(message(7, 0, 1, 0, u32s({0}))), 0);
    // The repeated attach is refused and makes no second notification, hence one call below.
    EXPECT_EQ(s.Message(message(7, 0, 1, 0, u32s({0}))), CRT_E_INVALID_PARAMETER);
    ASSERT_EQ(s.camera.calls.size(), 1u);
    EXPECT_EQ(s.camera.calls[0].event, 0u);
    // The data begins with client 1 and device 7, the same pair that names the device in dev
    // below.
    EXPECT_EQ(s.camera.calls[0].data, u32s({1, 7, 1, 0}));

    auto table = s.table.entries;
    CRDEVideoInDevice dev{1, 7}, unknown{1, 8};
    int deviceCtx = 0;
    // Device 8 was never announced by the client, so the host cannot attach to it.
    EXPECT_EQ(reinterpret_cast<AttachFn>(table[0])(s.handle(), &unknown, &deviceCtx), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(reinterpret_cast<AttachFn>(table[0])(s.handle(), &dev, &deviceCtx), 0);

    // A query goes out with its I/O id; the reply reaches the query callback with the
    // query's context; a reply with an id that is not pending is refused.
    void* ctx = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(reinterpret_cast<QueryFn>(table[2])(s.handle(), ctx, &unknown), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(reinterpret_cast<QueryFn>(table[2])(s.handle(), ctx, &dev), 0);
    s.RunOutput();
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{message(7, 1, 2, 0, {})});
    EXPECT_EQ(s.Message(message(7, 1, 2, 0, {'o', 'k'})), 0);
    ASSERT_EQ(s.camera.calls.size(), 2u);
    EXPECT_EQ(s.camera.calls[1].kind, "query");
    EXPECT_EQ(s.camera.calls[1].status, 0);
    EXPECT_EQ(s.camera.calls[1].deviceCtx, &deviceCtx);
    EXPECT_EQ(s.camera.calls[1].requestCtx, ctx);
    EXPECT_EQ(s.camera.calls[1].data, Bytes({'o', 'k'}));
    // The first reply used up id 1, so the same message now finds no request.
    EXPECT_EQ(s.Message(message(7, 1, 2, 0, {})), -78);

    // Commands need a context; their I/O record is reused. Data and notifications reach
    // the host for an attached device; a failed status carries no data.
    EXPECT_EQ(reinterpret_cast<CommandFn>(table[3])(s.handle(), nullptr, &dev, "x", 1), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(reinterpret_cast<CommandFn>(table[3])(s.handle(), ctx, &dev, "go", 2), 0);
    s.RunOutput();
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{message(7, 1, 3, 0, {'g', 'o'})});
    // Status 5 reaches the host as CRT_E_NOT_SUPPORTED without the "no" payload, while handling
    // the message itself succeeds.
    EXPECT_EQ(s.Message(message(7, 1, 3, 5, {'n', 'o'})), 0);
    EXPECT_EQ(s.Message(message(7, 0, 5, 0, {'f', 'r'})), 0);
    EXPECT_EQ(s.Message(message(7, 0, 4, 0, {'e', 'v'})), 0);
    ASSERT_EQ(s.camera.calls.size(), 5u);
    EXPECT_EQ(s.camera.calls[2].kind, "command");
    EXPECT_EQ(s.camera.calls[2].status, CRT_E_NOT_SUPPORTED);
    EXPECT_TRUE(s.camera.calls[2].data.empty());
    EXPECT_EQ(s.camera.calls[3].kind, "data");
    EXPECT_EQ(s.camera.calls[3].data, Bytes({'f', 'r'}));
    EXPECT_EQ(s.camera.calls[4].kind, "command");
    EXPECT_EQ(s.camera.calls[4].requestCtx, nullptr);

    // A message of another type, or one too short, is refused.
    EXPECT_EQ(s.Message(message(7, 0, 9, 0, {})), CRT_E_NOT_SUPPORTED);
    // Three bytes cannot hold the 16-byte header.
    EXPECT_EQ(s.Message({1, 2, 3}), CRT_E_NOT_SUPPORTED);
}

// When the client goes away with a command outstanding on an attached device, the
// host's command callback gets -39 with the command's context, then the detach.
TEST(VideoIn, AClientThatGoesAwayCancelsItsRequests) {
    CameraHost camera;
    {
        CameraSession s(camera);
        s.Message(message(7, 0, 1, 0, u32s({0})));
        // The host never attaches to device 9, but still hears of its departure.
        s.Message(message(9, 0, 1, 0, u32s({0})));
        CRDEVideoInDevice dev{1, 7};
        int deviceCtx = 0;
        reinterpret_cast<AttachFn>(s.table.entries[0])(s.handle(), &dev, &deviceCtx);
        void* ctx = reinterpret_cast<void*>(0x55);
        ASSERT_EQ(reinterpret_cast<CommandFn>(s.table.entries[3])(s.handle(), ctx, &dev, "go", 2), 0);
        s.RunOutput();
        // Forgets the two attach notifications, so index 0 below is the first call caused by
        // Disable.
        camera.calls.clear();
        s.client.Disable();
    }
    // Checked after the session is destroyed, so the count also shows that destruction adds no
    // further calls.
    ASSERT_EQ(camera.calls.size(), 3u);
    EXPECT_EQ(camera.calls[0].kind, "command");
    EXPECT_EQ(camera.calls[0].status, -39);
    EXPECT_EQ(camera.calls[0].requestCtx, reinterpret_cast<void*>(0x55));
    EXPECT_EQ(camera.calls[1].kind, "notify");
    EXPECT_EQ(camera.calls[2].kind, "notify");
    // A detach is event 1 and an attach event 0, so two detaches add up to 2.
    EXPECT_EQ(camera.calls[1].event + camera.calls[2].event, 2u) << "both devices detached";
}

TEST(VideoIn, NegotiationAndRenegotiation) {
    CameraHost camera;
    {
        CameraSession s(camera, false);
        s.Sent();
        EXPECT_EQ(s.Message(message(7, 0, 1, 0, u32s({0}))), CRT_E_NOT_SUPPORTED) << "not before the negotiation";
        // A version 2 reply is handled without an error, but the server then closes the channel.
        EXPECT_EQ(s.Message(message(0, 0, 0, 0, u32s({2, 0}))), 0);
        EXPECT_TRUE(s.log.Has("VIDEOIN for 1: status 0, ver 2, caps 0x00000000"));
        EXPECT_TRUE(s.log.Has("VIDEOIN closing for 1"));
        // Read through ChannelSent because Sent() drops the close PDU, 0x40 and the channel id.
        EXPECT_EQ(s.ChannelSent(1004, 0).back(), Bytes({0x40, kChannel}));
    }
    CameraSession s(camera);
    s.Message(message(3, 0, 1, 0, u32s({0})));
    s.Message(message(4, 0, 1, 0, u32s({0})));
    // Type 1 with device 0 addresses the whole channel: payload 1 detaches the devices, payload 2
    // renegotiates.
    EXPECT_EQ(s.Message(message(0, 0, 1, 0, u32s({1}))), 0);  // detach every device
    // Two attaches and two detaches. The camera is shared with the first session, so the count
    // also shows that one made no calls.
    ASSERT_EQ(s.camera.calls.size(), 4u);
    EXPECT_EQ(s.camera.calls[2].event, 1u);
    EXPECT_EQ(s.camera.calls[3].event, 1u);
    s.Message(message(5, 0, 1, 0, u32s({0})));
    // Discards earlier output, so the next Sent() holds only the new offer.
    s.Sent();
    // Renegotiating detaches device 5 and repeats the version offer; until the client answers it,
    // attaches are refused again.
    EXPECT_EQ(s.Message(message(0, 0, 1, 0, u32s({2}))), 0);  // renegotiate
    EXPECT_TRUE(s.log.Has("VIDEOIN negotiate for 1"));
    EXPECT_EQ(s.camera.calls.back().event, 1u);
    EXPECT_EQ(s.Sent(), std::vector<Bytes>{message(0, 0, 0, 0, u32s({1, 0}))});
    EXPECT_EQ(s.Message(message(5, 0, 1, 0, u32s({0}))), CRT_E_NOT_SUPPORTED) << "negotiating again";
}
