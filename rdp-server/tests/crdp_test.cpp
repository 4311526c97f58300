// The connection sequence, the logon and the share layer of one client, driven packet
// by packet through a memory transport (TLS accepted without encryption).
#include "crdpapi.h"
#include "crdpdmap.h"
#include "protocol.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

// The MCS data behind TPKT, X.224 and a Send Data Indication.
// A server user-data block of the Connect-Response by type.
Bytes server_block(const Bytes& response, uint16_t type) {
    // These four letters mark the start of the server's data in the conference response. The
    // blocks begin 6 bytes after the start of the mark: its 4 bytes and 2 more that are skipped.
    static const uint8_t marker[4] = {'M', 'c', 'D', 'n'};
    auto it = std::search(response.begin(), response.end(), marker, marker + 4);
    if (it == response.end()) return {};
    for (size_t at = size_t(it - response.begin()) + 6; at + 4 <= response.size();) {
        uint16_t t = crdpGetU16(&response[at]), len = crdpGetU16(&response[at + 2]);
        // A length below 4 cannot even cover the block's own header, and zero would keep the loop
        // in place forever. Such a block ends the search, as does one that reaches past the
        // response.
        if (len < 4 || at + len > response.size()) break;
        // The copy includes the 4-byte header, so the offsets and sizes checked by the tests count
        // type and length too.
        if (t == type) return Bytes(response.begin() + long(at), response.begin() + long(at + len));
        at += len;
    }
    return {};
}

// Searches raw memory of a given size rather than a Bytes object, so whole receive buffers can be
// checked as well.
bool contains(const uint8_t* data, size_t cb, const Bytes& needle) {
    return std::search(data, data + cb, needle.begin(), needle.end()) != data + cb;
}

}  // namespace

TEST(Sequence, NegotiationAnswers) {
    // `confirm` is the size of the server's whole answer. At 19 bytes it ends in an 8-byte
    // negotiation part, whose type is at 11 and value at 15; at 11 bytes that part is missing.
    struct Case {
        Bytes request;
        const char* method;
        int rc;
        size_t confirm;
        int type;
        uint32_t value;
    };
    // The extra byte is added to the low length byte of the outer header and to the inner length
    // indicator, so both lengths still agree with the data.
    Bytes trailing = pkt::x224Request(3);
    trailing.push_back(0);
    trailing[3]++;
    trailing[4]++;
    // Type 2 answers with the chosen protocol and type 3 with a failure code. A client that asks
    // for protocol 3 under NEGOTIATE gets 1, while asking only for 2 ends the connection.
    const Case cases[] = {
        {pkt::x224Request(3), "NEGOTIATE", 0, 19, 2, 1},
        {trailing, "NEGOTIATE", 0, 11, 0, 0},  // one byte more: no negotiation, standard security
        {pkt::x224Request(1), "RDP", CRDP_DISCONNECT, 19, 3, 2},
        {pkt::x224Request(2), "NEGOTIATE", CRDP_DISCONNECT, 19, 3, 1},
    };
    for (const Case& c : cases) {
        Session s({{1024, 768}}, c.method);
        EXPECT_EQ(s.Feed({c.request}), c.rc);
        // A refused client also gets its answer: the confirm with the failure goes out before the
        // disconnect.
        ASSERT_EQ(s.transport.sent.size(), 1u);
        const Bytes& confirm = s.transport.sent[0];
        ASSERT_EQ(confirm.size(), c.confirm);
        if (c.confirm == 19) {
            EXPECT_EQ(confirm[11], c.type);
            EXPECT_EQ(crdpGetU32(&confirm[15]), c.value);
        }
    }
    // The packet is cut or filled with zeroes and its big-endian length is patched to match, 260
    // becoming 01 04. The refusal therefore concerns the size itself, not a mismatch between
    // header and data.
    for (uint16_t length : {10, 260}) {
        Session s;
        Bytes bad = pkt::x224Request(1);
        bad.resize(length, 0);
        bad[2] = uint8_t(length >> 8), bad[3] = uint8_t(length);
        EXPECT_EQ(s.Feed({bad}), CRDP_E_MALFORMED) << length;
    }
}

TEST(Sequence, ServerDataAndStaticChannels) {
    {
        Session s;
        ASSERT_EQ(s.Connect(Session::defaultBlocks()), 0);
        // The first packet sent was the connection confirm, so the Connect-Response is the second.
        const Bytes& response = s.transport.sent[1];
        EXPECT_EQ(server_block(response, 0x0C03).size(), 10u);  // no channels: id, count and the pad
        Bytes core = server_block(response, 0x0C01);
        ASSERT_EQ(core.size(), 12u);
        EXPECT_EQ(crdpGetU32(&core[8]), 1u);  // the protocols the client asked for
        Bytes security = server_block(response, 0x0C02);
        // Type and length are followed by sixteen zero bytes: no encryption method or level and no
        // server key material are announced.
        EXPECT_EQ(security, Bytes({0x02, 0x0C, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    std::vector<std::string> names;
    // 31 channels are the most that is accepted, as the 32nd at the end shows. The first name is
    // in upper case to check that the clipboard channel is matched without regard to case.
    for (int i = 0; i < 31; i++) names.push_back(i == 0 ? "CLIPRDR" : "chan" + std::to_string(i));
    {
        Session s;
        LogCapture log;
        ASSERT_EQ(s.Connect(pkt::cat({Session::defaultBlocks(), pkt::networkData(names)})), 0);
        Bytes network = server_block(s.transport.sent[1], 0x0C03);
        // 31 ids of 2 bytes make 62. The odd count leaves the block 2 bytes short of a multiple of
        // 4, so a pad follows.
        ASSERT_EQ(network.size(), 8u + 62 + 2);
        EXPECT_EQ(crdpGetU16(&network[8]), 1004);
        // Ids are handed out in the order of the client's list, starting at 1004, so the last of
        // 31 is 1004 + 30. Channels without support get an id as well.
        EXPECT_EQ(crdpGetU16(&network[8 + 60]), 1034);
        EXPECT_TRUE(log.Has("Channel: [CLIPRDR] [1004]. Accepted."));
        EXPECT_TRUE(log.Has("Channel: [chan1] [1005]. Not supported."));
        EXPECT_TRUE(s.client.Protocol().Channel(CRDP_CHANNEL_CLIPBOARD)->Joined());
        EXPECT_EQ(s.Feed({pkt::channelJoin(4321)}), 0);  // never announced, still confirmed
        // 4321 is 0x10E1. It appears twice, as the channel requested and as the channel joined.
        EXPECT_EQ(s.LastSent(), Bytes({3, 0, 0, 15, 2, 0xF0, 0x80, 0x3E, 0, 0, 1, 0x10, 0xE1, 0x10, 0xE1}));
    }
    // One name over the limit makes the whole connect fail instead of the surplus being dropped.
    names.push_back("one-more");
    Session s;
    EXPECT_EQ(s.Connect(pkt::cat({Session::defaultBlocks(), pkt::networkData(names)})), CRDP_E_MALFORMED);
}

TEST(Sequence, ColourDepthsAndVersions) {
    struct Case {
        uint16_t length;
        uint16_t high;
        int rc;
        uint8_t bpp;
    };
    // The block's length decides which fields count. The high colour field ends at byte 142, so
    // with 134 bytes it is absent and 8 bits are used; with 216 bytes the same 0 is read and
    // refused. At 132 bytes even the older depth field is missing.
    const Case cases[] = {{132, 24, CRDP_E_MALFORMED, 0},
                          {134, 0, 0, 8},
                          {142, 24, 0, 24},
                          {142, 15, 0, 15},
                          {216, 16, 0, 16},
                          {216, 32, CRDP_E_MALFORMED, 0},
                          {216, 4, CRDP_E_MALFORMED, 0},
                          {216, 0, CRDP_E_MALFORMED, 0}};
    for (const Case& c : cases) {
        Session s;
        LogCapture log;
        EXPECT_EQ(s.Connect(pkt::cat({pkt::coreData(1024, 768, c.high, c.length), pkt::securityData(3)})), c.rc)
            << c.length << " " << c.high;
        // After a refusal the depth is still 0, so no unsupported value is kept.
        EXPECT_EQ(s.client.Protocol().BitsPerPixel(), c.bpp);
        if (c.rc < 0) EXPECT_TRUE(log.Has("Unsupported client color depth code: 0x")) << log.text;
    }
    Bytes old = pkt::coreData();
    // The version follows the 4-byte block header with its low byte first, so byte 6 is the low
    // byte of its upper half.
    old[6] = 4;  // version 0x00040004
    Session s;
    LogCapture log;
    EXPECT_EQ(s.Connect(pkt::cat({old, pkt::securityData(3)})), CRDP_E_MALFORMED);
    EXPECT_TRUE(log.Has("Unsupported protocol version: 0x00040004"));
}

TEST(Sequence, McsDomainPdus) {
    Session s;
    ASSERT_EQ(s.Connect(Session::defaultBlocks()), 0);
    EXPECT_EQ(s.Feed({pkt::tpkt({0x28, 0x00})}), CRDP_E_MALFORMED);  // attach with a byte too many
    // Each case needs a new session, because the packet before it ended in an error.
    Session t;
    ASSERT_EQ(t.Connect(Session::defaultBlocks()), 0);
    EXPECT_EQ(t.Feed({pkt::tpkt({0x20, 0x80})}), CRDP_E_MALFORMED);  // the client's Disconnect Provider Ultimatum
    Session u;
    // The outer element holds five bytes: a complete one-byte element 04 01 01, then 04 09, which
    // announces nine bytes where none are left.
    EXPECT_EQ(u.Feed({pkt::x224Request(1), pkt::tpkt({0x7F, 0x65, 0x05, 0x04, 0x01, 0x01, 0x04, 0x09})}),
              CRDP_E_MALFORMED);  // an element longer than the packet
}

TEST(Sequence, UnprotectedLogonNeedsTheHostsConsent) {
    // The empty string stands for a property that is not set at all; only the second pass gives
    // the host's consent.
    for (const char* allow : {"", "1"}) {
        Session s({{1024, 768}}, "RDP");
        if (*allow) s.host.named["Property/Security/AllowUnencrypted"] = allow;
        LogCapture log;
        // The client asks for no negotiated protocol and offers no encryption method, so nothing
        // would protect the logon that follows.
        int rc = s.Feed({pkt::x224Request(0), pkt::connectInitial(pkt::cat({pkt::coreData(), pkt::securityData(0)}))});
        EXPECT_EQ(rc, *allow ? 0 : CRDP_E_SECURITY);
        // The message has to appear exactly when the connection is refused.
        EXPECT_EQ(log.Has("the logon would travel in clear"), !*allow);
    }
    // The switch is read but not listed: the host's list keeps its 19 names.
    std::vector<std::string> listed;
    // The list has no count and ends at a null pointer.
    for (const char* const* p = CRDESupportedProperties(); *p; p++) listed.push_back(*p);
    ASSERT_EQ(listed.size(), 19u);
    EXPECT_EQ(listed.front(), "TCP/Ports");
    EXPECT_EQ(listed.back(), "Audio/LogPath");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Security/AllowUnencrypted"), 0);
    Session s({{1024, 768}}, "RDP");  // 40-bit only is refused outright
    EXPECT_EQ(s.Feed({pkt::x224Request(0), pkt::connectInitial(pkt::cat({pkt::coreData(), pkt::securityData(1)}))}),
              CRDP_E_SECURITY);
}

TEST(Logon, DomainSuffixSelectsTheScreen) {
    struct Case {
        const char* domain;
        uint32_t screens;
        int rc;
        uint32_t screen;
        const char* stored;
    };
    // The suffix counts screens from 1, so lab@2 is screen index 1, and lab@0 is taken as the
    // first screen too. Only the last @ counts, and a suffix that is not purely a number stays
    // part of the domain. lab@3 with two screens is still split, giving index 2, before the client
    // is turned away.
    const Case cases[] = {{"lab@2", 2, 0, 1, "lab"}, {"lab@1", 2, 0, 0, "lab"},
                          {"lab@0", 2, 0, 0, "lab"}, {"lab@1x", 2, 0, 0, "lab@1x"},
                          {"lab", 2, 0, 0, "lab"},   {"lab@3", 2, CRDP_DISCONNECT, 2, "lab"},
                          {"a@b@2", 2, 0, 1, "a@b"}};
    for (const Case& c : cases) {
        Session s(std::vector<std::pair<uint32_t, uint32_t>>(c.screens, {800, 600}));
        pkt::ClientInfo ci;
        ci.domain = c.domain;
        EXPECT_EQ(s.Logon(ci), c.rc) << c.domain;
        EXPECT_EQ(s.client.Protocol().ScreenId(), c.screen) << c.domain;
        EXPECT_STREQ(s.client.Protocol().Domain(), c.stored);
        // The host is asked only once the screen is known to exist, so a bad suffix never leads to
        // a logon callback.
        EXPECT_EQ(s.host.logons.size(), c.rc == 0 ? 1u : 0u) << c.domain;
    }
}

TEST(Logon, PasswordGoesToTheHostAndNowhereElse) {
    Session s;
    LogCapture log("428=0x310");
    ASSERT_EQ(s.Logon(), 0);
    // The host receives user, password and domain as separate readable texts, joined here with
    // bars for the comparison.
    ASSERT_EQ(s.host.logons, std::vector<std::string>{"alice|secret|lab"});
    EXPECT_EQ(s.host.passwordWipedAtNextCall, 1);  // zeroed as soon as the callback returned
    EXPECT_EQ(s.host.connects, 1);
    EXPECT_TRUE(log.Has("Logon: tester (10.0.0.9) build 18363. User: [alice] Domain: [lab] Screen: 0"));
    EXPECT_FALSE(log.Has("secret"));
    // The received packet no longer holds the password, in either form.
    const uint8_t* recv = s.client.InputCtx().Packet();
    // The search covers the entire receive buffer, not just the length of the last packet, so
    // remains of an earlier packet would be found too.
    EXPECT_FALSE(contains(recv, CRDP_MAX_PACKET, pkt::utf16("secret")));
    // The licensing answer, then the Demand Active announcing the client's desktop.
    const auto& sent = s.transport.sent;
    // The two packets are addressed from the end, which makes the check independent of how many
    // answers the connection sequence sent before.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(mcs_payload(sent[sent.size() - 2]).size(), 20u);
    Bytes demand = mcs_payload(sent.back());
    ASSERT_EQ(demand.size(), 294u);
    EXPECT_EQ(crdpGetU16(&demand[2]), 0x11);
    // 22 bytes precede the first capability set, then come sets of 8 and 24 bytes, and the width
    // is 12 bytes into the bitmap set: offset 66.
    EXPECT_EQ(crdpGetU16(&demand[22 + 8 + 24 + 12]), 1024);  // the bitmap set's desktop width

    Session refused;
    // When the host refuses, the session ends before the connect callback, so the host never sees
    // a connect without an accepted logon.
    refused.host.logonAnswer = -1;
    EXPECT_EQ(refused.Logon(), CRDP_DISCONNECT);
    EXPECT_EQ(refused.host.connects, 0);

    // A positive answer is a success too: the channels start and the sequence goes on.
    Session positive;
    // Only negative answers mean refusal. A test for zero alone would turn this client away.
    positive.host.logonAnswer = 1;
    EXPECT_EQ(positive.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"DRDYNVC"})})), 0);
    EXPECT_TRUE(positive.client.Protocol().Dvc().Started());
}

TEST(Logon, MalformedInfoIsNotDumped) {
    Session s;
    LogCapture log;
    pkt::ClientInfo ci;
    // The packet breaks off behind the texts, so it cannot be parsed although it carries the
    // password. The log therefore has to state that the content is left out, where a dump would
    // reveal it.
    ci.cutBeforePerformanceFlags = true;
    ASSERT_EQ(s.Connect(Session::defaultBlocks()), 0);
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::secured(0x0040, pkt::clientInfo(ci)))}), CRDP_E_MALFORMED);
    EXPECT_TRUE(log.Has("The RDP packet content is not shown"));
    EXPECT_TRUE(s.host.logons.empty());
}

TEST(Logon, ClientKinds) {
    Session s({{800, 600}});
    pkt::ClientInfo ci;
    // Code page, flags, client directory and build are set together to make a client that
    // IsRdesktop recognises. The plain logon further down is the counterpart that is not
    // recognised.
    ci.codePage = 0;
    ci.flags = 0x33;
    ci.clientDir = "C:\\WINNT\\System32\\mstscax.dll";
    ASSERT_EQ(s.Logon(ci, pkt::cat({pkt::coreData(1024, 768, 24, 216, 1, 2600), pkt::securityData(3)})), 0);
    EXPECT_TRUE(s.client.IsRdesktop());
    CRDPClientDesktopMap* map = s.client.Protocol().DesktopMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Kind(), CRDPClientDesktopMap::kIdentical);
    // The client asked for 1024 x 768, but this kind gets a map of exactly the 800-pixel screen,
    // without any border around it.
    EXPECT_EQ(map->ClientRect().width, 800);  // exactly the screen
    Session m({{800, 600}});
    ASSERT_EQ(m.Logon(), 0);
    EXPECT_FALSE(m.client.IsRdesktop());
    EXPECT_EQ(m.client.Protocol().DesktopMap()->Kind(), CRDPClientDesktopMap::kSingleMonitor);
}

TEST(Share, ConfirmActiveCapabilities) {
    Session s;
    ASSERT_EQ(s.Logon(), 0);
    // These sizes leave out the 4-byte header of each set, so the offsets below are relative to
    // the body and 4 lower than in the whole set.
    Bytes general(20), bitmap(24), order(84), pointer(6), large(2);
    general[10] = 0x01;                  // extraFlags: fast-path output
    bitmap[16] = 1;                      // bitmapCompressionFlag
    order[30] = 0x80, order[66] = 0x04;  // orderFlags extra, frame markers
    pointer[2] = 20, pointer[4] = 25;    // colour cache 20, pointer cache 25
    large[0] = 1;
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::confirmActive({pkt::capability(1, general), pkt::capability(2, bitmap),
                                                        pkt::capability(0x99, {1, 2}), pkt::capability(3, order),
                                                        pkt::capability(8, pointer), pkt::capability(27, large)}))}),
              0);
    CRDPTP& tp = s.client.Protocol();
    EXPECT_TRUE(tp.FastPathOutput());
    EXPECT_TRUE(tp.BitmapCompression());
    // The value comes from order[66] alone; the 0x80 in order[30] is not part of it. The unknown
    // set 0x99 in between is skipped without disturbing the sets that follow.
    EXPECT_EQ(tp.Data().OrderSupportExFlags(), 0x0004);
    // The usable size is one less than announced: 25 gives 24, and the older colour cache of 20
    // gives 19 below.
    EXPECT_EQ(tp.PointerCacheSize(), 24u);
    EXPECT_TRUE(tp.Data().NewPointerSupported());
    EXPECT_EQ(tp.Data().LargePointerFlags(), 1);
    // An older client sends 4 bytes, without the separate pointer cache size, so the colour cache
    // value takes its place.
    Bytes oldPointer(4);
    oldPointer[2] = 20;
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::confirmActive({pkt::capability(8, oldPointer)}))}), 0);
    EXPECT_EQ(tp.PointerCacheSize(), 19u);
    Bytes cut = pkt::confirmActive({pkt::capability(2, Bytes(24))});
    cut[22] = 2;  // numberCapabilities says two sets; the data ends after one
    EXPECT_EQ(s.Feed({pkt::sendData(cut)}), CRDP_E_MALFORMED);
}

TEST(Share, FontListCompletesActivation) {
    // Screen and client differ in size on purpose, so the hint checked below can only be the
    // client's 1280 x 800.
    Session s({{1024, 768}});
    ASSERT_EQ(s.Logon({}, pkt::cat({pkt::coreData(1280, 800), pkt::securityData(3)})), 0);
    ASSERT_EQ(s.Feed({pkt::sendData(pkt::confirmActive({}))}), 0);
    size_t sent = s.transport.sent.size();
    // The list may arrive in parts: 1 marks only the first, while 3 marks first and last together.
    // Activation has to wait for the last part.
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::fontList(1))}), 0);
    EXPECT_EQ(s.transport.sent.size(), sent);  // no answer yet
    // Until activation the input context cannot be used; both contexts become free together with
    // the font map.
    EXPECT_EQ(s.client.UseFlag(CRDP_CONTEXT_INPUT), CRDP_USE_DISABLED);
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::fontList(3))}), 0);
    Bytes fontMap = mcs_payload(s.LastSent());
    // 18 bytes are just the share data header, whose type is at 14, so this font map has no body.
    ASSERT_EQ(fontMap.size(), 18u);
    EXPECT_EQ(fontMap[14], 40);
    EXPECT_EQ(s.client.UseFlag(CRDP_CONTEXT_INPUT), CRDP_USE_FREE);  // active
    EXPECT_EQ(s.client.UseFlag(CRDP_CONTEXT_OUTPUT), CRDP_USE_FREE);
    EXPECT_EQ(s.host.hints, (std::vector<std::array<uint32_t, 3>>{{1280, 800, 0}}));
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::dataPdu(31, {1, 0, 0xEA, 0x03}, 1))}), CRDP_E_UNSUPPORTED);  // compressed
}

TEST(Share, ControlAndSynchronizeAreAnswered) {
    Session s;
    ASSERT_EQ(s.Logon(), 0);
    Bytes request(8), cooperate(8), detach(8);
    // The first byte of the control body is the action. Request is answered with granted,
    // cooperate with cooperate, and detach gets no answer.
    request[0] = 1, cooperate[0] = 4, detach[0] = 3;
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::dataPdu(20, request))}), 0);
    EXPECT_EQ(mcs_payload(s.LastSent())[18], 2);  // granted
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::dataPdu(20, cooperate))}), 0);
    EXPECT_EQ(mcs_payload(s.LastSent())[18], 4);
    size_t sent = s.transport.sent.size();
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::dataPdu(20, detach))}), 0);
    EXPECT_EQ(s.transport.sent.size(), sent);
    EXPECT_EQ(s.Feed({pkt::sendData(pkt::dataPdu(31, {1, 0, 0xEA, 0x03}))}), 0);
    Bytes sync = mcs_payload(s.LastSent());
    // The comparison starts at the type byte, leaving out the share id and lengths before it. The
    // body is message type 1 and the 16-bit value 1002, low byte first.
    EXPECT_EQ(Bytes(sync.begin() + 14, sync.end()), Bytes({31, 0, 0, 0, 1, 0, 0xEA, 0x03}));
}

TEST(Share, InputGoesThroughTheDesktopMap) {
    Session s({{1024, 768}});
    ASSERT_EQ(s.Activate({}, pkt::cat({pkt::coreData(1280, 800), pkt::securityData(3)})), 0);
    // The 1024 x 768 screen is centred in the client's 1280 x 800, leaving borders of 128 and 16
    // pixels. So 228, 116 becomes 100, 100, while 5, 5 lies in the border and is moved to the
    // nearest screen corner, 0, 0.
    EXPECT_EQ(s.Feed({pkt::sendData(
                  pkt::inputPdu({{0x8001, 0x0800, 228, 116}, {0x8001, 0x0800, 5, 5}, {0x0004, 0x0000, 0x1E, 0}}))}),
              0);
    using Inputs = std::vector<std::pair<uint32_t, std::vector<int32_t>>>;
    EXPECT_EQ(s.host.inputs, (Inputs{{1, {100, 100, 0}}, {1, {0, 0, 0}}, {0, {0x1E}}}));
    Bytes missing = pkt::inputPdu({{0x0004, 0, 0x1F, 0}});
    missing[18] = 2;  // announces a second event that is not there
    EXPECT_EQ(s.Feed({pkt::sendData(missing)}), CRDP_E_MALFORMED);

    // Only the exact text "1" switches input off; any other word, even "yes", leaves it on. The
    // events are still accepted without error and just do not reach the host.
    for (const char* value : {"1", "yes"}) {
        Session d;
        d.host.named["Property/Client/DisableInput"] = value;
        ASSERT_EQ(d.Activate(), 0);
        EXPECT_EQ(d.Feed({pkt::sendData(pkt::inputPdu({{0x0004, 0, 0x1E, 0}}))}), 0);
        EXPECT_EQ(d.host.inputs.empty(), std::string(value) == "1") << value;
    }
}

TEST(Requests, ReconnectRedirectsEmptyThenLogsOff) {
    for (bool reconnect : {false, true}) {
        Session s;
        ASSERT_EQ(s.Activate(), 0);
        size_t before = s.transport.sent.size();
        // The request only sets flags; the packets go out when ProcessIncoming next runs, which
        // then reports the disconnect.
        s.client.RequestFlags(reconnect ? CRDP_REQUEST_DISCONNECT | CRDP_REQUEST_RECONNECT : CRDP_REQUEST_DISCONNECT);
        EXPECT_EQ(s.client.ProcessIncoming(0), CRDP_DISCONNECT);
        std::vector<Bytes> sent(s.transport.sent.begin() + long(before), s.transport.sent.end());
        // A reconnect puts one redirection in front of the usual three closing packets. The later
        // checks count from the end and so fit both cases.
        ASSERT_EQ(sent.size(), reconnect ? 4u : 3u);
        if (reconnect)  // security flags, then the redirection of 12 bytes without fields
            EXPECT_EQ(mcs_payload(sent[0]), Bytes({0, 4, 0, 0, 0, 4, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        Bytes error = mcs_payload(sent[sent.size() - 3]);
        // The closing order is fixed: the error information with code 1, then the deactivation,
        // and the MCS disconnect last, since nothing can follow it.
        EXPECT_EQ(error[14], 47);
        EXPECT_EQ(crdpGetU32(&error[18]), 1u);
        EXPECT_EQ(mcs_payload(sent[sent.size() - 2]), Bytes({4, 0, 0x16, 0}));
        EXPECT_EQ(sent.back(), Bytes({3, 0, 0, 9, 2, 0xF0, 0x80, 0x20, 0x80}));
    }
}

TEST(Requests, RedirectionCarriesUtf16Texts) {
    Session s;
    ASSERT_EQ(s.Activate(), 0);
    CRDPRedirection* r = nullptr;
    // The user name is UTF-8 on the way in: C3 B6 is one character, which has to come out as the
    // single UTF-16 unit F6 00.
    ASSERT_EQ(crdpRedirectionCreate("10.1.2.3", "J\xC3\xB6rg", "lab", "pw", 7, "tok", &r), 0);
    s.client.Redirect(r);
    size_t before = s.transport.sent.size();
    EXPECT_EQ(s.client.ProcessIncoming(0), CRDP_DISCONNECT);
    Bytes p = mcs_payload(s.transport.sent[before]);
    ASSERT_GE(p.size(), 16u);
    EXPECT_EQ(crdpGetU32(&p[0]), 0x0400u);
    EXPECT_EQ(crdpGetU32(&p[8]), 7u);
    // Five bits, one for each of the five texts given: address, user, domain, password and token.
    EXPECT_EQ(crdpGetU32(&p[12]), 0x1Fu);
    // The length counts bytes including the terminator: four characters and a zero, two bytes
    // each, make 10.
    EXPECT_TRUE(contains(p.data(), p.size(), pkt::cat({{10, 0, 0, 0}, {'J', 0, 0xF6, 0, 'r', 0, 'g', 0, 0, 0}})));
    // The token is opaque data, so it is sent byte for byte, neither converted nor terminated.
    EXPECT_TRUE(contains(p.data(), p.size(), pkt::cat({{3, 0, 0, 0}, {'t', 'o', 'k'}})));
    // C3 announces a second byte that is missing. Incomplete UTF-8 is refused as an invalid
    // parameter instead of being sent altered.
    EXPECT_EQ(crdpRedirectionCreate("\xC3", nullptr, nullptr, nullptr, 0, nullptr, &r), CRT_E_INVALID_PARAMETER);
}

TEST(Channels, ChunksGoOutWithTheTotalLength) {
    struct Case {
        uint32_t options;
        bool prefix;
        std::vector<uint32_t> chunks;
        uint32_t total;
        uint32_t extraFlag;
    };
    // A chunk carries at most 1600 bytes of data. The prefix is a 4-byte length that counts as
    // data, turning 3000 into 3004, split as 1600 and 1404. The option in the third case sets an
    // extra flag on every chunk.
    const Case cases[] = {{0, false, {1600, 1400}, 3000, 0},
                          {0, true, {1600, 1404}, 3004, 0},
                          {0x00200000, false, {1600, 1400}, 3000, 0x10}};
    for (const Case& c : cases) {
        Session s;
        ASSERT_EQ(s.Activate(), 0);
        size_t before = s.transport.sent.size();
        Bytes data(3000, 0x5A);
        // The empty buffer in the middle must not end the message or produce a chunk. The first
        // chunk takes all of the first buffer and 600 bytes of the third.
        CRDPBUFFER buffers[3] = {{data.data(), 1000}, {data.data(), 0}, {data.data() + 1000, 2000}};
        CRDPChannel* channel = s.client.Protocol().Channel(CRDP_CHANNEL_CLIPBOARD);
        channel->Setup(c.options, 1005);
        ASSERT_EQ(s.client.Protocol().SendToChannel(channel, 1005, c.options, 3, buffers, c.prefix), 0);
        ASSERT_EQ(s.transport.sent.size() - before, c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); i++) {
            const Bytes& p = s.transport.sent[before + i];
            EXPECT_EQ(crdpGetU16BE(&p[10]), 1005);
            Bytes chunk = mcs_payload(p);
            // Every chunk repeats the 8-byte header with the total of the whole message, not of
            // the chunk; flag 1 marks the first and 2 the last.
            ASSERT_EQ(chunk.size(), 8 + c.chunks[i]);
            EXPECT_EQ(crdpGetU32(&chunk[0]), c.total);
            EXPECT_EQ(crdpGetU32(&chunk[4]), (i == 0 ? 1u : 2u) | c.extraFlag);
            // The prefix gives the caller's 3000 bytes and does not count itself.
            if (c.prefix && i == 0) EXPECT_EQ(crdpGetU32(&chunk[8]), 3000u);
        }
    }
}

TEST(Channels, ChunksInAreReassembledWithinTheCap) {
    Session s;
    ASSERT_EQ(s.Activate({}, pkt::cat({Session::defaultBlocks(), pkt::networkData({"cliprdr"})})), 0);
    CRDPChannel* channel = s.client.Protocol().Channel(CRDP_CHANNEL_CLIPBOARD);
    // The announced total and the bytes really carried are separate arguments, so a chunk can
    // contradict its own header.
    auto chunk = [](uint32_t total, uint32_t flags, size_t bytes) {
        Bytes b;
        pkt::put32(b, total), pkt::put32(b, flags);
        b.resize(8 + bytes, 0x11);
        return pkt::sendData(b, 1004);
    };
    LogCapture log;
    // One byte over the cap of 16 MiB. The message is dropped, but the call still returns 0, so
    // the session goes on.
    EXPECT_EQ(s.Feed({chunk(CRDP_MAX_CHANNEL_MESSAGE + 1, 1, 100)}), 0);
    EXPECT_EQ(channel->ReassemblyCapacity(), 0u);  // nothing allocated for it
    EXPECT_TRUE(log.Has("Static channel message of 16777217 bytes refused."));
    EXPECT_EQ(s.Feed({chunk(0, 2, 100)}), 0);  // a stray last chunk is dropped
    EXPECT_FALSE(channel->ReassemblyActive());
    // The buffer is sized from the total in the first chunk, so the middle chunk needs no new
    // allocation.
    EXPECT_EQ(s.Feed({chunk(300, 1, 100), chunk(300, 0, 100)}), 0);
    EXPECT_TRUE(channel->ReassemblyActive());
    EXPECT_EQ(channel->ReassemblyCapacity(), 300u);
    EXPECT_EQ(s.Feed({chunk(300, 2, 100)}), 0);
    EXPECT_FALSE(channel->ReassemblyActive());
    // The kept buffer is larger than the next message: it takes only what that announced.
    EXPECT_EQ(s.Feed({chunk(50, 1, 100)}), 0);
    // The chunk carried 100 bytes but announced 50. Checking against the capacity of 300 alone
    // would have let all 100 in.
    uint32_t filled = 0;
    channel->ReassemblyData(&filled);
    EXPECT_EQ(filled, 50u);
}
