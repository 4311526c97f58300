// The clipboard channel: the client's PDUs by case, what the host is told, and the
// PDUs the server sends (each followed by 4 zero bytes outside its length).
#include "clipboard.h"
#include "protocol.h"
#include "utils.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

constexpr uint16_t kClipChannel = 1004;

Bytes pdu(uint16_t type, uint16_t flags, const Bytes& body) {
    Bytes b;
    pkt::put16(b, type), pkt::put16(b, flags), pkt::put32(b, uint32_t(body.size()));
    return pkt::cat({b, body});
}

// A short format list entry: id and a name of up to 15 characters.
Bytes entry(uint32_t id, const std::string& name = "") {
    Bytes b;
    pkt::put32(b, id);
    Bytes units = pkt::utf16(name);
    units.resize(32);
    return pkt::cat({b, units});
}

struct ClipSession : Session {
    ClipSession() { EXPECT_EQ(Activate({}, pkt::cat({defaultBlocks(), pkt::networkData({"cliprdr"})})), 0); }
    CRDPChannelClipboard& Clip() { return client.Protocol().Clipboard(); }
    int FromClient(const Bytes& message) { return Clip().ProcessChannel(message.data(), uint32_t(message.size())); }
    std::vector<Bytes> Sent(size_t from) { return ChannelSent(kClipChannel, from); }
    // Runs the output and returns what went to the client.
    std::vector<Bytes> Output() {
        size_t before = transport.sent.size();
        RunOutput();
        return Sent(before);
    }
};

Bytes sent(uint16_t type, uint16_t flags, const Bytes& body = {}) {
    return pkt::cat({pdu(type, flags, body), Bytes(4)});
}

}  // namespace

TEST(Clipboard, MonitorReadyOnceAndFormatLists) {
    ClipSession s;
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(1, 0)});
    s.Clip().SendFormatsIfNeeded();
    EXPECT_TRUE(s.Output().empty());
    // Text, bitmap, HTML under a registered id, and a format nobody knows.
    Bytes list = pkt::cat({entry(13), entry(8), entry(0xC004, "HTML Format"), entry(0xC005, "Rich Text")});
    EXPECT_EQ(s.FromClient(pdu(2, 0, list)), 0);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(3, 1)});
    ASSERT_EQ(s.host.clipboard.size(), 1u);
    EXPECT_EQ(s.host.clipboard[0], (std::array<uint32_t, 3>{0, 7, 0}));
    EXPECT_NE(s.Clip().AnnouncedAt(CRDP_CLIP_HTML | CRDP_CLIP_TEXT), 0u);
    EXPECT_EQ(s.FromClient(pdu(2, 0, entry(0xC005, "Rich Text"))), 0);  // answered, not passed on
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(3, 1)});
    EXPECT_EQ(s.host.clipboard.size(), 1u);
    // The guest announces: one entry per bit, HTML under the server's own id.
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_ANNOUNCE, 7, nullptr, 0, nullptr), 0);
    Bytes html = entry(0xC0F0, "HTML Format");
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(2, 0, pkt::cat({entry(13), entry(8), html}))});
    // The client's echo within a second is answered but not passed on.
    EXPECT_EQ(s.FromClient(pdu(2, 0, entry(13))), 0);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(3, 1)});
    EXPECT_EQ(s.host.clipboard.size(), 1u);
}

TEST(Clipboard, MalformedAndUnknownPdus) {
    struct Case {
        const char* what;
        Bytes message;
        int rc;
    };
    Bytes longList = pdu(2, 0, entry(13));
    longList[4] = 72;  // says two entries, carries one
    const Case cases[] = {
        {"shorter than a header", {2, 0, 0, 0, 0, 0, 0}, CRDP_E_MALFORMED},
        {"a failure of any type is ignored", pdu(9, 2, {}), 0},
        {"a list longer than the message", longList, CRDP_E_MALFORMED},
        {"an unknown type", pdu(9, 0, {}), CRDP_E_MALFORMED},
        {"data nobody asked for", pdu(5, 1, {1, 2}), CRDP_E_MALFORMED},
        {"a request without its format", pdu(4, 0, {}), CRDP_E_MALFORMED},
        {"a list response", pdu(3, 1, {}), 0},
    };
    for (const Case& c : cases) {
        ClipSession s;
        s.Output();
        LogCapture log;
        EXPECT_EQ(s.FromClient(c.message), c.rc) << c.what;
        EXPECT_TRUE(s.Output().empty()) << c.what;
        EXPECT_TRUE(s.host.clipboard.empty()) << c.what;
        if (std::string(c.what) == "an unknown type")
            EXPECT_TRUE(log.Has("Clipboard: Unsupported packet type 0x0009!!!"));
    }
}

TEST(Clipboard, ClientRequestsWaitOneAtATime) {
    ClipSession s;
    s.Output();
    Bytes text;
    pkt::put32(text, 13);
    EXPECT_EQ(s.FromClient(pdu(4, 0, text)), 0);
    EXPECT_TRUE(s.Output().empty()) << "the guest answers later";
    ASSERT_EQ(s.host.clipboard.size(), 1u);
    EXPECT_EQ(s.host.clipboard[0], (std::array<uint32_t, 3>{1, 1, 0}));
    // A second request while the first waits, and an unknown format, fail at once.
    EXPECT_EQ(s.FromClient(pdu(4, 0, text)), 0);
    Bytes unknown;
    pkt::put32(unknown, 99);
    EXPECT_EQ(s.FromClient(pdu(4, 0, unknown)), 0);
    EXPECT_EQ(s.Output(), (std::vector<Bytes>{sent(5, 2), sent(5, 2)}));
    EXPECT_EQ(s.host.clipboard.size(), 1u);
    // The guest's answer goes to the waiting client; an empty answer is a success too.
    const uint8_t hi[4] = {'h', 0, 0, 0};
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_ANSWER, CRDP_CLIP_TEXT, hi, 4, nullptr), 0);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(5, 1, {'h', 0, 0, 0})});
    EXPECT_EQ(s.FromClient(pdu(4, 0, text)), 0);
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_ANSWER, CRDP_CLIP_TEXT, nullptr, 0, nullptr), 0);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(5, 1)});
    // An answer nobody waits for is dropped; a host that refuses lets the client fail.
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_ANSWER, CRDP_CLIP_TEXT, hi, 4, nullptr), 0);
    EXPECT_TRUE(s.Output().empty());
    // A new format list ends the waiting request: it fails at once, and the guest's
    // late answer finds nobody.
    EXPECT_EQ(s.FromClient(pdu(4, 0, text)), 0);
    EXPECT_EQ(s.FromClient(pdu(2, 0, entry(13))), 0);
    EXPECT_EQ(s.Output(), (std::vector<Bytes>{sent(3, 1), sent(5, 2)}));
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_ANSWER, CRDP_CLIP_TEXT, hi, 4, nullptr), 0);
    EXPECT_TRUE(s.Output().empty());
    s.host.clipboardAnswer = -1;
    EXPECT_EQ(s.FromClient(pdu(4, 0, text)), 0);
    EXPECT_EQ(s.Output(), std::vector<Bytes>{sent(5, 2)});
}

TEST(Clipboard, GuestRequestsAndTheClientsData) {
    ClipSession s;
    s.Output();
    // A read of formats no client announced ends at once.
    LogCapture log;
    uint32_t size = 99;
    ASSERT_EQ(s.server.ClipboardHostRequest(CRDP_CLIP_REQUEST, CRDP_CLIP_BITMAP, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(
        log.Has("Guest requested clipboard format 0x00000002 that is not announced by CRDP clients. "
                "Ignoring the request!!!"));
    // The request to the client, and its answer stored for the read.
    EXPECT_EQ(s.FromClient(pdu(2, 0, entry(0xC009, "HTML Format"))), 0);
    s.Output();
    CRDPClipboardEvent request{CRDP_CLIP_REQUEST, CRDP_CLIP_HTML, nullptr, 0, 0};
    ASSERT_EQ(s.Clip().OutputEvent(request), 0);
    Bytes id;
    pkt::put32(id, 0xC009);
    EXPECT_EQ(s.Sent(s.transport.sent.size() - 1), std::vector<Bytes>{sent(4, 0, id)});
    EXPECT_EQ(s.FromClient(pdu(5, 1, {'<', 'b', '>'})), 0);
    char buf[8] = {};
    ASSERT_TRUE(s.Clip().ReadData(CRDP_CLIP_HTML, buf, sizeof buf, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_STREQ(buf, "<b>");
    EXPECT_FALSE(s.Clip().ReadData(CRDP_CLIP_TEXT, buf, sizeof buf, &size));
    EXPECT_EQ(s.FromClient(pdu(5, 1, {1})), CRDP_E_MALFORMED) << "nothing requested any more";
    CRDPClipboardEvent two{CRDP_CLIP_REQUEST, CRDP_CLIP_TEXT | CRDP_CLIP_BITMAP, nullptr, 0, 0};
    EXPECT_EQ(s.Clip().OutputEvent(two), CRT_E_INVALID_PARAMETER);
}
