// Dynamic channels: the multiplexer's handshake, registration and create requests,
// what the client's PDUs do to a channel, the cut of outgoing messages, and the UTCINFO
// channel on top of it.
#include "drdynvc.h"
#include "protocol.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

// Holds only while "DRDYNVC" is the first static channel the client asks for: the first name in
// the network data gets the id after the I/O channel's 1003.
constexpr uint16_t kDvcChannel = 1004;

// One channel owner that records what the multiplexer tells it.
struct Owner {
    // Filled by RegisterChannel through the pointer it is given. The owner's own address is the
    // callback context, so an Owner must not move while its channel is registered.
    uint8_t id = 0;
    std::vector<std::pair<uint32_t, Bytes>> events;
    // Copies the payload, so a test can compare it after the call that delivered it has returned.
    // An event without data gives an empty Bytes.
    static int callback(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
        static_cast<Owner*>(ctx)->events.emplace_back(event, Bytes(data, data + cb));
        return 0;
    }
};

// An active client that joined DRDYNVC (MCS channel 1004).
struct DvcSession : Session {
    // The named properties have to be in place before Activate, because the session reads them
    // while it starts its channels. The check is an EXPECT since gtest's ASSERT macros return from
    // the function, which a constructor does not allow.
    explicit DvcSession(std::map<std::string, std::string> named = {}) {
        host.named.insert(named.begin(), named.end());
        EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"DRDYNVC"})})), 0);
    }
    CRDPChannelDVC& Dvc() { return client.Protocol().Dvc(); }
    // A PDU of the client on the channel, as one chunk.
    int FromClient(const Bytes& pdu) { return Dvc().ProcessChannel(pdu.data(), uint32_t(pdu.size())); }
    // The channel payloads (chunk header removed) sent since `from`.
    std::vector<Bytes> Sent(size_t from) { return ChannelSent(kDvcChannel, from); }
    // The client answers the capabilities request; the create requests go out.
    void Ready() {
        // The high four bits of the first byte are the command, here 5 for capabilities; the last
        // two bytes are version 1, low byte first. The answer only queues the create requests, so
        // RunOutput must follow before they show up in Sent.
        ASSERT_EQ(FromClient({0x50, 0x00, 0x01, 0x00}), 0);
        RunOutput();
    }
    // Needs Ready first, as no create request leaves before the handshake. A failing ASSERT leaves
    // only this helper, not the test that called it.
    void Open(Owner& o, const char* name = "probe") {
        ASSERT_EQ(Dvc().RegisterChannel(name, Owner::callback, &o, &o.id), 0);
        RunOutput();
        // Command 1 with a one-byte id, then a 32-bit status. Zero means success and gives the
        // owner its CRDP_DVC_OPENED event.
        ASSERT_EQ(FromClient({0x10, o.id, 0, 0, 0, 0}), 0);
    }
};

// Lets byte lists stand inside the gtest macros: the preprocessor would split a bare braced list
// at its commas, while the parentheses of a call protect them.
Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(b); }

}  // namespace

TEST(Dvc, HandshakeThenCreateRequestsInIdOrder) {
    DvcSession s;
    ASSERT_TRUE(s.Dvc().Started());
    // Activation registered UTCINFO (id 1) and touch input (id 2) and asked for the
    // client's capabilities.
    std::vector<Bytes> sent = s.Sent(0);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), bytes({0x50, 0x00, 0x01, 0x00}));
    Owner a, b;
    // Ids are given out at registration, not when the client answers, so they are known here
    // although nothing can be sent yet.
    ASSERT_EQ(s.Dvc().RegisterChannel("AAA", Owner::callback, &a, &a.id), 0);
    ASSERT_EQ(s.Dvc().RegisterChannel("BBB", Owner::callback, &b, &b.id), 0);
    EXPECT_EQ(a.id, 3);
    EXPECT_EQ(b.id, 4);
    size_t before = s.transport.sent.size();
    s.RunOutput();
    EXPECT_TRUE(s.Sent(before).empty()) << "no create request before the client is ready";
    ASSERT_EQ(s.Dvc().SendData(a.id, "x", 1), 0);  // dropped silently
    EXPECT_TRUE(s.Sent(before).empty());
    s.Ready();
    sent = s.Sent(before);
    // The two channels from the activation and the two registered above, all held back until the
    // capabilities answer came.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], pkt::cat({{0x10, 0x01}, Bytes{'U', 'T', 'C', 'I', 'N', 'F', 'O', 0}}));
    EXPECT_EQ(sent[1][1], 0x02);
    EXPECT_EQ(sent[2], bytes({0x10, 0x03, 'A', 'A', 'A', 0}));
    EXPECT_EQ(sent[3], bytes({0x10, 0x04, 'B', 'B', 'B', 0}));
    // A registration after the handshake is created at once.
    Owner c;
    ASSERT_EQ(s.Dvc().RegisterChannel("CCC", Owner::callback, &c, &c.id), 0);
    // Taken after the registration on purpose: RegisterChannel only queues the create request, and
    // it is RunOutput that puts it on the transport.
    before = s.transport.sent.size();
    s.RunOutput();
    ASSERT_EQ(s.Sent(before).size(), 1u);
    EXPECT_EQ(s.Sent(before)[0], bytes({0x10, 0x05, 'C', 'C', 'C', 0}));
}

TEST(Dvc, UpstreamAudioInterceptUnlessDisabled) {
    // An empty value, "0" and "FALSE" leave the audio intercept on; "1" and "yes" turn it off.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"0", false}, {"FALSE", false}, {"1", true}, {"yes", true}};
    for (auto [value, disabled] : cases) {
        // Must exist before the session, because the line it looks for is logged during
        // activation.
        LogCapture log;
        DvcSession s({{"Property/Client/DisableUpstreamAudio", value}});
        EXPECT_EQ(log.Has("Enabling upstream audio."), !disabled) << value;
        EXPECT_TRUE(s.Dvc().Started()) << value;
    }
}

TEST(Dvc, ClientPdusByCase) {
    struct Case {
        const char* what;
        Bytes pdu;
        int rc;
        size_t events;  // what the open channel's owner got
    };
    // In the first byte, bits 2 and 3 give the width of the length field of a "data first" PDU:
    // 0x20 has one byte, 0x24 two, 0x28 four. So {0x24, 0x03, 0x10} lacks half its length, and 01
    // 00 00 01 reads as 0x01000001, which is 16777217, one more than 16 MiB. A first PDU that
    // already holds all announced bytes is delivered at once.
    const Case cases[] = {
        {"empty", {}, CRDP_E_MALFORMED, 0},
        {"command 0 is ignored", {0x00, 0x03}, 0, 0},
        {"command 6 is ignored", {0x60, 0x03}, 0, 0},
        {"id 0", {0x30, 0x00, 1}, CRT_E_NOT_SUPPORTED, 0},
        {"id 255", {0x30, 0xFF, 1}, CRT_E_NOT_SUPPORTED, 0},
        {"data without id", {0x30}, CRDP_E_MALFORMED, 0},
        {"data on a channel never created", {0x30, 0x09, 1}, CRT_E_NOT_SUPPORTED, 0},
        {"capabilities too short", {0x50, 0x00}, CRDP_E_MALFORMED, 0},
        {"create response too short", {0x10, 0x03, 0}, CRDP_E_MALFORMED, 0},
        {"data first without its length", {0x24, 0x03, 0x10}, CRDP_E_MALFORMED, 0},
        {"plain data", {0x30, 0x03, 'h', 'i'}, 0, 1},
        {"data first with everything", {0x20, 0x03, 0x02, 'h', 'i'}, 0, 1},
        {"data first of 16 MiB and one byte", {0x28, 0x03, 0x01, 0x00, 0x00, 0x01, 'h'}, CRT_E_INVALID_PARAMETER, 0},
        {"data first of 0xFFFFFFF0 bytes", {0x28, 0x03, 0xF0, 0xFF, 0xFF, 0xFF, 'h'}, CRT_E_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        // A new session for each case, so that no case inherits a half-gathered message or a
        // changed channel from the one before.
        DvcSession s;
        s.Ready();
        Owner o;
        s.Open(o);
        // The PDUs in the table name channel 3 literally, so the cases mean nothing if the channel
        // got another id.
        ASSERT_EQ(o.id, 3);
        // Drops the opened event that Open caused, so that the counts below are only what the
        // case's PDU did.
        o.events.clear();
        // Measured once the channel is open, so blocks that belong to the channel itself do not
        // count. The check below allows fewer blocks but not more.
        int64_t blocks = CrtMemLiveBlocks();
        EXPECT_EQ(s.FromClient(c.pdu), c.rc) << c.what;
        EXPECT_EQ(o.events.size(), c.events) << c.what;
        EXPECT_LE(CrtMemLiveBlocks(), blocks) << c.what << ": nothing kept";
        // The channel stays usable whatever came.
        o.events.clear();
        // Also proves that a refused "data first" left no message in progress: otherwise these two
        // bytes would be added to it instead of arriving as a message of their own.
        EXPECT_EQ(s.FromClient({0x30, 0x03, 'o', 'k'}), 0) << c.what;
        ASSERT_EQ(o.events.size(), 1u) << c.what;
        EXPECT_EQ(o.events[0].second, bytes({'o', 'k'}));
    }
}

TEST(Dvc, MessagesAreReassembledAsCut) {
    DvcSession s;
    s.Ready();
    Owner o;
    s.Open(o);
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].first, CRDP_DVC_OPENED);
    // The sizes sit on the borders of the cut. A PDU holds at most 1600 bytes and a plain data
    // header takes 2, so 1598 bytes fit in one PDU and 1599 do not; 70000 no longer fits a 16-bit
    // length.
    for (uint32_t size : {1598u, 1599u, 70000u}) {
        Bytes message(size);
        // The pattern repeats every 256 bytes, which divides neither 1596 nor 1598, the payload
        // sizes of the full PDUs, so swapped or lost pieces change the result.
        for (uint32_t i = 0; i < size; i++) message[i] = uint8_t(i * 7);
        o.events.clear();
        size_t before = s.transport.sent.size();
        ASSERT_EQ(s.Dvc().SendData(o.id, message.data(), size), 0);
        // SendData writes to the transport directly, so unlike a create request this needs no
        // RunOutput.
        std::vector<Bytes> pdus = s.Sent(before);
        // What the server sends, the client could send back: feed it in.
        for (const Bytes& pdu : pdus) {
            EXPECT_LE(pdu.size(), 1600u);
            EXPECT_EQ(s.FromClient(pdu), 0);
        }
        // Exactly one event, however many PDUs carried the message: the owner hears nothing until
        // the last piece is in.
        ASSERT_EQ(o.events.size(), 1u) << size;
        EXPECT_EQ(o.events[0].first, CRDP_DVC_MESSAGE);
        EXPECT_EQ(o.events[0].second, message) << size;
        if (size == 1598) {
            ASSERT_EQ(pdus.size(), 1u);
            EXPECT_EQ(pdus[0][0], 0x30);
        } else if (size == 1599) {
            ASSERT_EQ(pdus.size(), 2u);
            // The first PDU spends 4 bytes on its header: command, id and the total 1599 = 0x063F,
            // low byte first. That leaves room for 1596 bytes, so 3 remain for the second PDU
            // behind its 2-byte header.
            EXPECT_EQ(pkt::cat({Bytes(pdus[0].begin(), pdus[0].begin() + 4)}), bytes({0x24, o.id, 0x3F, 0x06}));
            EXPECT_EQ(pdus[0].size(), 1600u);
            EXPECT_EQ(pdus[1].size(), 2u + 3u);
        } else {
            // 70000 is 0x00011170, so the length takes four bytes and the command byte becomes
            // 0x28.
            EXPECT_EQ(Bytes(pdus[0].begin(), pdus[0].begin() + 6), bytes({0x28, o.id, 0x70, 0x11, 0x01, 0x00}));
        }
    }
    // Gathered from several buffers, the bytes are the same.
    Bytes whole(3000, 0x42);
    // The total of 3000 bytes needs more than one PDU, and the first PDU must run over the end of
    // the first buffer, past the empty one and into the third.
    CRDPBUFFER parts[3] = {{whole.data(), 1000}, {whole.data(), 0}, {whole.data() + 1000, 2000}};
    o.events.clear();
    size_t before = s.transport.sent.size();
    ASSERT_EQ(s.Dvc().SendDataBuffers(o.id, parts, 3), 0);
    for (const Bytes& pdu : s.Sent(before)) s.FromClient(pdu);
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].second, whole);
    // The channel is open and the buffers are empty, so the refusal can only come from their
    // number; three were accepted above.
    CRDPBUFFER five[5] = {};
    EXPECT_EQ(s.Dvc().SendDataBuffers(o.id, five, 5), CRT_E_NOT_SUPPORTED);
}

TEST(Dvc, RefusedCloseAndTheLastId) {
    DvcSession s;
    s.Ready();
    Owner refused;
    ASSERT_EQ(s.Dvc().RegisterChannel("nope", Owner::callback, &refused, &refused.id), 0);
    s.RunOutput();
    // The status is 0xC0000001, low byte first, a failure code. The owner is told of the refusal
    // and ProcessChannel returns an error as well.
    EXPECT_EQ(s.FromClient({0x10, refused.id, 0x01, 0x00, 0x00, 0xC0}), CRT_E_NOT_SUPPORTED);
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_EQ(refused.events[0].first, CRDP_DVC_REFUSED);
    // The refused id is free again; the client's close frees an open one.
    Owner o;
    s.Open(o);
    // The lowest free id is handed out again, not the next one never used.
    EXPECT_EQ(o.id, refused.id);
    size_t before = s.transport.sent.size();
    EXPECT_EQ(s.Dvc().CloseChannel(o.id), 0);
    EXPECT_EQ(s.Sent(before).back(), bytes({0x40, o.id}));
    before = s.transport.sent.size();
    EXPECT_EQ(s.Dvc().CloseChannel(200), 0);  // never given out: nothing sent, still free
    EXPECT_TRUE(s.Sent(before).empty());
    // 0 and 255 lie outside the range of channel ids, 1 to 254, and are an error, unlike an unused
    // id inside it.
    EXPECT_EQ(s.Dvc().CloseChannel(0), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(s.Dvc().CloseChannel(255), CRT_E_INVALID_PARAMETER);
    EXPECT_EQ(s.FromClient({0x40, o.id}), 0);
    EXPECT_EQ(o.events.back().first, CRDP_DVC_CLOSED);
    // After the client's close the id is treated like one that was never created.
    EXPECT_EQ(s.FromClient({0x30, o.id, 1}), CRT_E_NOT_SUPPORTED);
    // UTCINFO and touch input hold ids 1 and 2: 252 more fit, the 255th registration
    // does not.
    std::vector<Owner> owners(252);
    for (auto& owner : owners) ASSERT_EQ(s.Dvc().RegisterChannel("n", Owner::callback, &owner, &owner.id), 0);
    EXPECT_EQ(owners.back().id, 254);
    Owner last;
    EXPECT_EQ(s.Dvc().RegisterChannel("n", Owner::callback, &last, &last.id), CRT_E_NOT_SUPPORTED);
}

TEST(UtcInfo, GreetingAndClientMessages) {
    DvcSession s;
    s.Ready();
    LogCapture log;
    ASSERT_EQ(s.FromClient({0x10, 0x01, 0, 0, 0, 0}), 0);  // UTCINFO created
    EXPECT_TRUE(log.Has("UTCINFO enabled"));
    // The greeting is queued when the channel opens, so it counts as sent only after the RunOutput
    // below.
    size_t before = s.transport.sent.size();
    s.RunOutput();
    ASSERT_EQ(s.Sent(before).size(), 1u);
    // Behind the data header: type 0, the length 0x17 = 23 that includes its own 5-byte header,
    // version 2, and two capability sets. Set 1 has 4 bytes of data and set 2 has 3, so 5 + 1 + 2
    // + 8 + 7 = 23.
    EXPECT_EQ(s.Sent(before)[0],
              pkt::cat({{0x30, 0x01}, bytes({0x00, 0x17, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00,
                                             0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00})}));
    // Builds a message in one Data PDU for channel 1. The length field counts the type byte and
    // itself, hence the 5.
    auto message = [](uint8_t type, const Bytes& body) {
        Bytes m = {type};
        pkt::put32(m, uint32_t(5 + body.size()));
        return pkt::cat({{0x30, 0x01}, m, body});
    };
    // A text is a 16-bit length in bytes followed by UTF-16 units, and the length includes the
    // closing zero unit: "x" gives length 4 and the bytes 78 00 00 00.
    auto text = [](const std::string& t) {
        Bytes b, units = pkt::cat({pkt::utf16(t), {0, 0}});
        pkt::put16(b, uint16_t(units.size()));
        return pkt::cat({b, units});
    };
    UTCInfoClient& utc = s.client.UTCInfo();
    // Version 3 is refused and changes nothing; version 2 with its sets is taken.
    EXPECT_EQ(s.FromClient(message(1, {3, 0, 0})), CRT_E_NOT_SUPPORTED);
    EXPECT_EQ(s.RunOutput(), std::vector<int32_t>{CRDP_OUT_UTCINFO_STATUS});
    EXPECT_EQ(utc.Version(), 0);
    // Two sets: id 1 with 4 bytes, 0x1234, and id 9 with 1 byte. The unknown set is stepped over
    // by its own length, so it does not spoil the message.
    EXPECT_EQ(s.FromClient(message(1, {2, 2, 0, 1, 0, 4, 0, 0x34, 0x12, 0, 0, 9, 0, 1, 0, 7})), 0);
    EXPECT_EQ(utc.Version(), 2);
    EXPECT_EQ(utc.GeneralCapabilities(), 0x1234u);
    EXPECT_TRUE(log.Has("UTCINFO: ignored client capability set 9"));
    // Set 1 claims 9 bytes but only one follows. The earlier flags are already cleared when this
    // is noticed, so 0 remains and not 0x1234, whereas the refused version above left the state
    // alone.
    EXPECT_EQ(s.FromClient(message(1, {2, 1, 0, 1, 0, 9, 0, 1})),
              CRT_E_INVALID_PARAMETER);  // a set longer than the message
    EXPECT_EQ(utc.GeneralCapabilities(), 0u);
    // Names: well-formed ones reach the host; odd lengths and missing zero units do not.
    EXPECT_EQ(s.FromClient(message(6, text("probe-pc"))), 0);
    Bytes odd = text("x");
    // Overwrites the low byte of the length: 3 bytes cannot be a whole number of UTF-16 units.
    odd[0] = 3;
    EXPECT_EQ(s.FromClient(message(6, odd)), -255);
    Bytes unterminated = {4, 0, 'a', 0, 'b', 0};
    EXPECT_EQ(s.FromClient(message(6, unterminated)), -255);
    EXPECT_EQ(s.FromClient(message(7, pkt::cat({text("pc2"), text("10.1.1.1"), text("lab"), text("more")}))), 0);
    // The first three texts are good, yet neither the notices nor the stored name below show
    // "pc3": a message is taken whole or not at all.
    EXPECT_EQ(s.FromClient(message(7, pkt::cat({text("pc3"), text("10.1.1.1"), text("lab"), odd}))), -255);
    EXPECT_EQ(s.FromClient(message(3, {1})), 0);
    EXPECT_EQ(s.RunOutput(), std::vector<int32_t>{CRDP_OUT_DISPLAY_OFF});
    EXPECT_EQ(s.FromClient(message(3, {0})), 0);
    EXPECT_EQ(s.FromClient(message(3, {2})), 0);  // neither: ignored
    EXPECT_EQ(s.RunOutput(), std::vector<int32_t>{CRDP_OUT_DISPLAY_ON});
    EXPECT_EQ(s.host.notices, (std::vector<std::string>{"NAME=probe-pc", "NAME=pc2", "CIPA=10.1.1.1", "CLOCATION=lab",
                                                        "COINFO=more", "DETACH", "ATTACH"}));
    char name[128];
    s.client.Protocol().InfoText(10, name, sizeof name);
    EXPECT_STREQ(name, "pc2");
    EXPECT_EQ(log.Count("UTCINFO: input"), 5u);  // version 3, the long set, three bad texts
    // The video settings go to the video handler; unknown types are refused.
    EXPECT_EQ(s.FromClient(message(5, Bytes(10, 1))), 0);
    EXPECT_EQ(s.FromClient(message(2, Bytes(21, 1))), 0);
    // RunOutput reports the codes in the order in which they were posted, so the type 5 message
    // comes first.
    EXPECT_EQ(s.RunOutput(), (std::vector<int32_t>{CRDP_OUT_VIDEO_CLIENT_SETTINGS, CRDP_OUT_VIDEO_CLIENT_FLAG}));
    EXPECT_EQ(s.FromClient(message(9, {})), -36);
    EXPECT_TRUE(log.Has("UTCINFO: input -36!!!"));
}

TEST(UtcInfo, MonitorLayoutMustKeepTheCount) {
    DvcSession s({});
    s.Ready();
    ASSERT_EQ(s.FromClient({0x10, 0x01, 0, 0, 0, 0}), 0);
    // A layout message of type 4: a 5-byte header, three 16-bit fields and 20 bytes for each
    // monitor, so 11 + 20 = 31 bytes for one. The monitor entries stay zero, because the test
    // looks only at the desktop size and the count.
    auto layout = [](uint16_t w, uint16_t h, uint16_t count) {
        Bytes m = {4};
        pkt::put32(m, uint32_t(11 + 20 * count));
        pkt::put16(m, w), pkt::put16(m, h), pkt::put16(m, count);
        m.resize(m.size() + 20 * count);
        return pkt::cat({{0x30, 0x01}, m});
    };
    // The session runs with one monitor, so a layout of two is refused before the desktop size is
    // touched.
    EXPECT_EQ(s.FromClient(layout(800, 600, 2)), CRT_E_NOT_SUPPORTED);
    EXPECT_EQ(s.client.Protocol().Data().DesktopWidth(), 1024);
    s.host.hints.clear();
    EXPECT_EQ(s.FromClient(layout(800, 600, 1)), 0);
    EXPECT_EQ(s.client.Protocol().Data().DesktopWidth(), 800);
    ASSERT_FALSE(s.host.hints.empty());
    EXPECT_EQ(s.host.hints.back(), (std::array<uint32_t, 3>{800, 600, 0}));
}

namespace {

// The host's touch service as the tests see it.
struct TouchHost {
    std::vector<Bytes> records;
    static void touch(void* ctx, uint32_t kind, const void* record, uint32_t cb) {
        auto* p = static_cast<const uint8_t*>(record);
        // Other kinds are dropped, so the tests count touch records alone. The record is copied to
        // outlive the callback.
        if (kind == 1) static_cast<TouchHost*>(ctx)->records.emplace_back(p, p + cb);
    }
};

// A client with UTCINFO (id 1) and the touch channel (id 2) created, the service's
// greeting sent, and the host's touch callback in place.
struct TouchSession : DvcSession {
    TouchHost touch;
    TouchSession() {
        CRDEInterfaceHeader iface[4] = {{1, 24}};
        CRDEInputCallbacks callbacks{{1, 32}, nullptr, TouchHost::touch};
        // The address of `touch` becomes the context that TouchHost::touch casts back, which is
        // how the records end up in this session.
        EXPECT_EQ(server.GetInterface("CRDE::INPUT", iface, &callbacks.header, &touch), 0);
        Ready();
        EXPECT_EQ(FromClient({0x10, 0x02, 0, 0, 0, 0}), 0);
    }
    // A PDU whose length field says `length`, or the true length when 0.
    Bytes Pdu(uint16_t eventId, const Bytes& body, uint32_t length = 0) {
        Bytes b;
        pkt::put16(b, eventId), pkt::put32(b, length ? length : uint32_t(6 + body.size()));
        return pkt::cat({{0x30, 0x02}, b, body});
    }
    // Event 2 carries the flags 0x1, the client's version and its limit of 10 contacts. Touch
    // frames are refused until it has come.
    int ClientReady(uint32_t version) {
        Bytes body;
        pkt::put32(body, 0x1), pkt::put32(body, version), pkt::put16(body, 10);
        return FromClient(Pdu(2, body));
    }
};

}  // namespace

TEST(Touch, GreetingAndTheClientsVersion) {
    for (uint32_t version : {0x00010000u, 0x00010001u, 0x00020000u}) {
        LogCapture log;
        TouchSession s;
        EXPECT_TRUE(log.Has("Input[1] enabled: 2"));
        EXPECT_TRUE(log.Has("INPUT created for 1"));
        size_t before = s.transport.sent.size();
        s.RunOutput();
        ASSERT_EQ(s.Sent(before).size(), 1u);
        // Event 1 with length 10, the 6-byte header and the 32-bit version 0x00010000.
        EXPECT_EQ(s.Sent(before)[0], bytes({0x30, 0x02, 0x01, 0x00, 0x0A, 0, 0, 0, 0x00, 0x00, 0x01, 0x00}));
        EXPECT_EQ(s.FromClient(s.Pdu(3, {0, 0})), CRT_E_NOT_SUPPORTED) << "touch before the client is ready";
        // A version that is not taken still returns 0: it is the channel that gets closed, not the
        // connection that fails.
        EXPECT_EQ(s.ClientReady(version), 0);
        bool kept = version != 0x00020000;
        EXPECT_TRUE(log.Has("INPUT for 1: flags 0x1, ver 0x" +
                            std::string(version == 0x00010000   ? "10000"
                                        : version == 0x00010001 ? "10001"
                                                                : "20000") +
                            ", contacts 10"));
        EXPECT_EQ(s.client.Input().State(), kept ? 2u : 0u);
        EXPECT_EQ(log.Has("INPUT closing for 1"), !kept);
        before = s.transport.sent.size();
        s.RunOutput();
        // The close request is queued like the greeting, so it is seen only after RunOutput. For a
        // version that is kept, nothing more is sent.
        EXPECT_EQ(s.Sent(before), kept ? std::vector<Bytes>{} : std::vector<Bytes>{bytes({0x40, 0x02})});
    }
}

TEST(Touch, FramesAreDecodedIntoTheFlatRecord) {
    TouchSession s;
    ASSERT_EQ(s.ClientReady(0x00010000), 0);
    // One frame, two contacts: every optional field, then none.
    Bytes frame = {0x00, 0x01, 0x02, 0x00,  // time, frames, contacts, offset
                   0x00, 0x07, 0x43, 0xE8, 0x25, 0x04, 0x43, 0x81, 0x2C, 0x07, 0x08, 0x40, 0x5A, 0x42, 0x00,  // all
                   0x01, 0x00, 0x0A, 0x14, 0x02};                                                             // none
    // The fields have variable widths, with the top bits of the first byte giving width and sign.
    // For the coordinates, 43 E8 is two bytes with value 0x3E8 = 1000, and 25 is one byte with the
    // sign bit 0x20 set, so -5. In the rectangle 43 is -3 and 81 2C is 0x12C = 300. The unsigned
    // 40 5A is 90 and 42 00 is 512.
    ASSERT_EQ(s.FromClient(s.Pdu(3, frame)), 0);
    ASSERT_EQ(s.touch.records.size(), 1u);
    Bytes want;
    // The record starts with the PDU's event id and length, then time and frame count. All fields
    // have fixed widths here, whatever the client used.
    pkt::put16(want, 3), pkt::put32(want, uint32_t(6 + frame.size())), pkt::put32(want, 0), pkt::put16(want, 1);
    pkt::put16(want, 2), pkt::put32(want, 0), pkt::put32(want, 0);
    want.push_back(0), pkt::put16(want, 7), pkt::put32(want, 1000), pkt::put32(want, uint32_t(-5)), pkt::put32(want, 4);
    for (int16_t v : {-3, 300, 7, 8}) pkt::put16(want, uint16_t(v));
    pkt::put32(want, 90), pkt::put32(want, 512);
    want.push_back(1), pkt::put16(want, 0), pkt::put32(want, 10), pkt::put32(want, 20), pkt::put32(want, 2);
    // The 16 bytes of a missing rectangle, orientation and pressure (8 + 4 + 4) are still there as
    // zeros, so each contact takes the same room.
    want.resize(want.size() + 16);
    EXPECT_EQ(s.touch.records[0], want);

    struct Case {
        const char* what;
        Bytes body;
        int rc;
        uint32_t length = 0;  // the length field, when it is not the PDU's
    };
    const Bytes oneContact = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x14, 0x02};
    Bytes twoFrames = {0x00, 0x02};
    for (int f = 0; f < 2; f++) {
        // 130 does not fit the 7 bits of a one-byte count, so 0x80 marks the two-byte form,
        // followed by a frame offset of 0. Two such frames add up to 260 contacts.
        twoFrames.insert(twoFrames.end(), {0x80, 130, 0x00});
        for (int c = 0; c < 130; c++) twoFrames.insert(twoFrames.end(), {uint8_t(c), 0, 0, 0, 0});
    }
    // In the rectangle case, bit 0 of the fields byte promises four values that never come. The
    // length 6 + 7 covers only 7 of the 9 body bytes and ends after x, although y and the flags do
    // lie in the buffer.
    const Case cases[] = {
        {"the header alone", {}, CRT_E_INVALID_PARAMETER},
        {"a contact cut short", {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x0A}, CRT_E_INVALID_PARAMETER},
        {"a rectangle announced but missing",
         {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x0A, 0x14, 0x02},
         CRT_E_INVALID_PARAMETER},
        {"two frames of 130 contacts", twoFrames, CRT_E_BUFFER_OVERFLOW},
        // The PDU is read within its own length, which never reaches back into the header.
        {"a length that ends inside the contact", oneContact, CRT_E_INVALID_PARAMETER, 6 + 7},
        {"a length shorter than the header", oneContact, CRT_E_INVALID_PARAMETER, 2},
    };
    // Shows that the uncut frame is valid, so the failures below come from the cut or the length
    // alone.
    ASSERT_EQ(s.FromClient(s.Pdu(3, oneContact)), 0) << "the frame the cases cut";
    for (const Case& c : cases) {
        s.touch.records.clear();
        // The same session serves all cases, so a bad frame must not close the channel or make it
        // leave the ready state.
        EXPECT_EQ(s.FromClient(s.Pdu(3, c.body, c.length)), c.rc) << c.what;
        EXPECT_TRUE(s.touch.records.empty()) << c.what;
    }
    EXPECT_EQ(s.FromClient(s.Pdu(6, {0x01})), 0);  // dismiss hovering: accepted, nothing reaches the host
    EXPECT_EQ(s.FromClient(s.Pdu(9, {})), CRT_E_NOT_SUPPORTED);
    EXPECT_TRUE(s.touch.records.empty());
}
