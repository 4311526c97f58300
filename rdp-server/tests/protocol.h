// Client-side packets of the connection sequence for the plug-in's unit tests and fuzz
// targets, and a Session that drives one client of a server (not started) through a
// memory transport under a host whose callbacks record what they get. The transport
// accepts TLS without doing it, so a session under "TLS" runs without encryption.
#pragma once
#include "crdpclient.h"
#include "output.h"
#include "server.h"
#include "shadowbuffer.h"
#include "testing.h"
#include "utils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace pkt {

inline void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
inline void put32(Bytes& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }
inline void put16be(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) put16(b, uint8_t(c));
    return b;
}

// TPKT and the X.224 data header around an MCS PDU.
inline Bytes tpkt(const Bytes& payload) {
    Bytes b = {3, 0};
    put16be(b, uint16_t(payload.size() + 7));
    b.insert(b.end(), {0x02, 0xF0, 0x80});
    return cat({b, payload});
}

inline Bytes x224Request(int protocols = -1, const std::string& cookie = "Cookie: mstshash=alice\r\n") {
    Bytes body(cookie.begin(), cookie.end());
    if (protocols >= 0) {
        body.insert(body.end(), {1, 0, 8, 0});
        put32(body, uint32_t(protocols));
    }
    Bytes x = {uint8_t(6 + body.size()), 0xE0, 0, 0, 0, 0, 0};
    Bytes b = {3, 0};
    put16be(b, uint16_t(4 + x.size() + body.size()));
    return cat({b, x, body});
}

inline Bytes berLength(size_t n) {
    if (n < 128) return {uint8_t(n)};
    return {0x82, uint8_t(n >> 8), uint8_t(n)};
}
inline Bytes ber(std::initializer_list<uint8_t> tag, const Bytes& value) {
    return cat({Bytes(tag), berLength(value.size()), value});
}

// A client core data block of `length` bytes (at least 132).
inline Bytes coreData(uint16_t width = 1024, uint16_t height = 768, uint16_t highColorDepth = 24, uint16_t length = 216,
                      uint16_t earlyFlags = 0x0001, uint32_t build = 18363) {
    Bytes b;
    put16(b, 0xC001), put16(b, length), put32(b, 0x00080004), put16(b, width), put16(b, height);
    put16(b, 0xCA01), put16(b, 0xAA03), put32(b, 0x409), put32(b, build);
    Bytes name = utf16("tester");
    name.resize(32);
    b.insert(b.end(), name.begin(), name.end());
    put32(b, 4), put32(b, 0), put32(b, 12);
    b.resize(132);
    put16(b, 0xCA01), put16(b, 1), put32(b, 0), put16(b, highColorDepth), put16(b, 0x000F);
    put16(b, earlyFlags);
    b.resize(length);
    return b;
}
inline Bytes securityData(uint32_t methods) {
    Bytes b;
    put16(b, 0xC002), put16(b, 12), put32(b, methods), put32(b, 0);
    return b;
}
inline Bytes networkData(const std::vector<std::string>& names) {
    Bytes b;
    put16(b, 0xC003), put16(b, uint16_t(8 + 12 * names.size())), put32(b, uint32_t(names.size()));
    for (auto& n : names) {
        Bytes name(n.begin(), n.end());
        name.resize(8);
        b.insert(b.end(), name.begin(), name.end());
        put32(b, 0x80000000);
    }
    return b;
}
// Monitors as {left, top, right, bottom}, inclusive.
inline Bytes monitorData(const std::vector<std::array<int32_t, 4>>& monitors) {
    Bytes b;
    put16(b, 0xC005), put16(b, uint16_t(12 + 20 * monitors.size())), put32(b, 0), put32(b, uint32_t(monitors.size()));
    for (auto& m : monitors) {
        for (int32_t v : m) put32(b, uint32_t(v));
        put32(b, &m == &monitors[0] ? 1 : 0);
    }
    return b;
}

inline Bytes connectInitial(const Bytes& blocks) {
    Bytes gcc = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x81, 0x2A, 0x00, 0x08, 0x00,
                 0x10, 0x00, 0x01, 0xC0, 0x00, 'D',  'u',  'c',  'a',  0x81, 0x1C};
    gcc.insert(gcc.end(), blocks.begin(), blocks.end());
    Bytes params = ber({0x30}, Bytes{0x02, 0x01, 0x22, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02,
                                     0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x02, 0xFF, 0xFF, 0x02, 0x01, 0x02});
    Bytes body =
        cat({ber({0x04}, {0x01}), ber({0x04}, {0x01}), ber({0x01}, {0xFF}), params, params, params, ber({0x04}, gcc)});
    return tpkt(ber({0x7F, 0x65}, body));
}

inline Bytes erectDomain() { return tpkt({0x04, 0x01, 0x00, 0x01, 0x00}); }
inline Bytes attachUser() { return tpkt({0x28}); }
inline Bytes channelJoin(uint16_t id) { return tpkt({0x38, 0x00, 0x01, uint8_t(id >> 8), uint8_t(id)}); }

// A Send Data Request on a channel; with flags, a 4-byte security header first.
inline Bytes sendData(const Bytes& data, uint16_t channel = 1003) {
    Bytes b = {0x64, 0x00, 0x01, uint8_t(channel >> 8), uint8_t(channel), 0x70};
    if (data.size() < 128) {
        b.push_back(uint8_t(data.size()));
    } else {
        b.push_back(uint8_t(0x80 | data.size() >> 8));
        b.push_back(uint8_t(data.size()));
    }
    return tpkt(cat({b, data}));
}
inline Bytes secured(uint32_t flags, const Bytes& data) {
    Bytes b;
    put32(b, flags);
    return cat({b, data});
}

struct ClientInfo {
    std::string domain = "lab", user = "alice", password = "secret", shell, dir;
    uint32_t codePage = 0x409, flags = 0x4000 | 0x10 | 0x8;
    std::string clientDir = "C:\\Windows\\System32\\mstscax.dll";
    bool cutBeforePerformanceFlags = false;
};
inline Bytes clientInfo(const ClientInfo& ci) {
    Bytes b;
    put32(b, ci.codePage), put32(b, ci.flags);
    const std::string* texts[5] = {&ci.domain, &ci.user, &ci.password, &ci.shell, &ci.dir};
    for (auto* t : texts) put16(b, uint16_t(t->size() * 2));
    for (auto* t : texts) b = cat({b, utf16(*t), {0, 0}});
    Bytes address = cat({utf16("10.0.0.9"), {0, 0}}), dir = cat({utf16(ci.clientDir), {0, 0}});
    put16(b, 2), put16(b, uint16_t(address.size()));
    b = cat({b, address});
    put16(b, uint16_t(dir.size()));
    b = cat({b, dir});
    b.resize(b.size() + 4 + 168 + 4);
    if (!ci.cutBeforePerformanceFlags) put32(b, 0x7);
    return b;
}

// Share PDUs on the I/O channel.
inline Bytes dataPdu(uint8_t pduType2, const Bytes& body, uint8_t compressedType = 0) {
    Bytes b;
    uint16_t total = uint16_t(18 + body.size());
    put16(b, total), put16(b, 0x17), put16(b, 1007), put32(b, 0x00010001);
    b.insert(b.end(), {0, 1});
    put16(b, total);
    b.insert(b.end(), {pduType2, compressedType});
    put16(b, 0);
    return cat({b, body});
}
inline Bytes capability(uint16_t type, Bytes body) {
    Bytes b;
    put16(b, type), put16(b, uint16_t(4 + body.size()));
    return cat({b, body});
}
inline Bytes confirmActive(const std::vector<Bytes>& sets) {
    Bytes caps;
    for (auto& s : sets) caps = cat({caps, s});
    Bytes b;
    uint16_t total = uint16_t(6 + 4 + 2 + 2 + 2 + 6 + 4 + caps.size());
    put16(b, total), put16(b, 0x13), put16(b, 1007), put32(b, 0x00010001), put16(b, 1002);
    put16(b, 6), put16(b, uint16_t(4 + caps.size()));
    b.insert(b.end(), {'M', 'S', 'T', 'S', 'C', 0});
    put16(b, uint16_t(sets.size())), put16(b, 0);
    return cat({b, caps});
}
inline Bytes fontList(uint16_t listFlags) {
    Bytes b;
    put16(b, 0), put16(b, 0), put16(b, listFlags), put16(b, 50);
    return dataPdu(39, b);
}
inline Bytes inputPdu(const std::vector<std::array<uint16_t, 4>>& events) {
    Bytes b;
    put16(b, uint16_t(events.size())), put16(b, 0);
    for (auto& e : events) {
        put32(b, 0);
        for (uint16_t v : e) put16(b, v);
    }
    return dataPdu(28, b);
}

}  // namespace pkt

// What the host was told: logons, input, video mode hints, named properties asked.
struct RecordingHost {
    std::map<std::string, std::string> named;
    std::vector<std::string> logons;  // "user|password|domain"
    int logonAnswer = 0;
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> inputs;
    std::vector<std::array<uint32_t, 3>> hints;  // width, height, screen
    int connects = 0;
    std::vector<std::string> notices;                // client notices such as "NAME=pc" and "DETACH"
    std::vector<std::array<uint32_t, 3>> clipboard;  // function, format, size
    int clipboardAnswer = 0;
    std::vector<std::pair<uint32_t, Bytes>> usb;  // code, data
    // The plug-in's password buffer as an accepted logon saw it, looked at again in the
    // next property query (the plug-in still holds the buffer then): wiped or not.
    const char* loggedOnPassword = nullptr;
    size_t loggedOnPasswordLength = 0;
    int passwordWipedAtNextCall = -1;

    static RecordingHost* of(void* ctx) { return static_cast<RecordingHost*>(ctx); }
    // Forgets what was recorded; the answers and named properties stay.
    void ClearRecords() {
        logons.clear();
        inputs.clear();
        hints.clear();
        connects = 0;
        notices.clear();
        clipboard.clear();
        usb.clear();
        loggedOnPassword = nullptr;
        passwordWipedAtNextCall = -1;
    }
    void LookAtPassword() {
        if (!loggedOnPassword) return;
        passwordWipedAtNextCall =
            std::all_of(loggedOnPassword, loggedOnPassword + loggedOnPasswordLength, [](char c) { return c == 0; });
        loggedOnPassword = nullptr;
    }
    static int query(void* ctx, uint32_t code, void* buf, uint32_t cb, uint32_t* actual) {
        of(ctx)->LookAtPassword();
        if (code == CRDE_NOTICE_CLIENT && cb >= 8) {  // {client id, length, "KEY=value"}
            auto* record = static_cast<const char*>(buf);
            of(ctx)->notices.emplace_back(record + 8, strnlen(record + 8, cb - 8));
            *actual = cb;
            return 0;
        }
        if (code == CRDE_PROP_NAMED) {
            auto* block = static_cast<char*>(buf);
            auto& named = of(ctx)->named;
            auto it = named.find(block + 4);
            *actual = 0;
            if (it == named.end()) return 0;
            memcpy(block + 4, it->second.c_str(), it->second.size() + 1);
            *actual = uint32_t(it->second.size() + 1);
            return 0;
        }
        *actual = cb;
        return 0;
    }
    static int logon(void* ctx, uint32_t, const char* user, const char* password, const char* domain) {
        of(ctx)->logons.push_back(std::string(user) + "|" + password + "|" + domain);
        if (of(ctx)->logonAnswer >= 0) {  // only an accepted logon is followed by more callbacks
            of(ctx)->loggedOnPassword = password;
            of(ctx)->loggedOnPasswordLength = strlen(password);
        }
        return of(ctx)->logonAnswer;
    }
    static void connect(void* ctx, uint32_t) { of(ctx)->connects++; }
    static int intercept(void*, uint32_t, uint32_t, void**) { return 0; }
    static int usbEvent(void* ctx, void*, uint32_t, uint32_t code, const void* data, uint32_t cb) {
        auto* p = static_cast<const uint8_t*>(data);
        of(ctx)->usb.emplace_back(code, p ? Bytes(p, p + cb) : Bytes());
        return 0;
    }
    static int clip(void* ctx, void*, uint32_t, uint32_t function, uint32_t format, const void*, uint32_t cb) {
        of(ctx)->clipboard.push_back({function, format, cb});
        return of(ctx)->clipboardAnswer;
    }
    static void input(void* ctx, uint32_t type, const void* data, uint32_t cb) {
        std::vector<int32_t> v(cb / 4);
        if (cb) memcpy(v.data(), data, cb);
        of(ctx)->inputs.emplace_back(type, v);
    }
    static void hint(void* ctx, uint32_t w, uint32_t h, uint32_t, uint32_t screen) {
        of(ctx)->hints.push_back({w, h, screen});
    }
    CRDECallbacks Callbacks() {
        CRDECallbacks cb{};
        cb.header = {4, 120};
        cb.QueryProperty = query;
        cb.ClientLogon = logon;
        cb.ClientConnect = connect;
        cb.ClipboardEvent = clip;
        cb.InterceptRequest = intercept;
        cb.USBEvent = usbEvent;
        cb.InputEvent = input;
        cb.VideoModeHint = hint;
        return cb;
    }
};

// Sets the shadow buffer's screens (the server only reads their geometry here).
inline void setScreens(CRDPServer* server, const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
    server->Shadow().Init(uint32_t(sizes.size()));
    for (uint32_t i = 0; i < sizes.size(); i++) {
        CRDEFramebufferInfo fb{nullptr, 0, 0, sizes[i].first, sizes[i].second, 32, sizes[i].first * 4};
        server->Shadow().Resize(i, &fb, 0);
    }
}

// The MCS payload of a Send Data Indication the server sent.
inline Bytes mcs_payload(const Bytes& p) {
    if (p.size() < 8 || p[0] != 3 || p[7] != 0x68) return {};
    size_t at = p[13] & 0x80 ? 15 : 14;
    return Bytes(p.begin() + long(at), p.end());
}

// The server side of a test connection: the recording host, its callback table and
// the server with its screens. A Session has its own; a fuzz target keeps one for
// its whole run, as a server's screens cost far more to set up than any input.
struct TestServer {
    RecordingHost host;
    CRDECallbacks callbacks;
    CRDPServer server;

    explicit TestServer(const std::vector<std::pair<uint32_t, uint32_t>>& screens = {{1024, 768}},
                        const char* method = "NEGOTIATE")
        : callbacks(host.Callbacks()), server(4, &callbacks, &host) {
        host.named["Property/Security/Method"] = method;
        setScreens(&server, screens);
    }
};

// Client 1 of a server on a memory transport, driven as the reading thread and
// CRDP-OUT would drive it.
class ClientSession {
public:
    CRDPServer& attachedServer;
    MemoryTransport transport;
    CRDPClient client;

    explicit ClientSession(CRDPServer& server) : attachedServer(server), client(&server, 1) {
        client.Attach(&transport, 0);
    }

    // Feeds packets one after another; the status of the last one processed (a failure
    // or a disconnect stops the feed).
    int Feed(std::span<const Bytes> packets) {
        int rc = 0;
        for (auto& p : packets) {
            transport.input = p;
            transport.at = 0;
            CRDPInputCtx& ctx = client.InputCtx();
            while ((rc = ctx.Receive()) == 0) {}
            if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
            rc = client.ProcessIncoming(CRDP_TRANSPORT_EVENT_READ);
            ctx.Reset();
            if (rc < 0 || rc == CRDP_DISCONNECT) return rc;
        }
        return rc;
    }
    int Feed(std::initializer_list<Bytes> packets) { return Feed(std::span(packets.begin(), packets.size())); }

    // The packets of Connect, Logon and Activate, for a caller that replays them often.
    static std::vector<Bytes> ConnectPackets(const Bytes& blocks) {
        return {pkt::x224Request(1), pkt::connectInitial(blocks), pkt::erectDomain(),
                pkt::attachUser(),   pkt::channelJoin(1002),      pkt::channelJoin(1003)};
    }
    static Bytes ClientInfoPacket(const pkt::ClientInfo& ci) {
        return pkt::sendData(pkt::secured(0x0040, pkt::clientInfo(ci)));
    }
    static std::vector<Bytes> ActivePackets() {
        return {pkt::sendData(pkt::confirmActive({})), pkt::sendData(pkt::fontList(3))};
    }
    static std::vector<Bytes> ActivatePackets(const pkt::ClientInfo& ci, const Bytes& blocks) {
        std::vector<Bytes> packets = ConnectPackets(blocks);
        packets.push_back(ClientInfoPacket(ci));
        for (Bytes& p : ActivePackets()) packets.push_back(std::move(p));
        return packets;
    }

    // Up to the Client Info PDU, under TLS (no encryption).
    int Connect(const Bytes& blocks) { return Feed(ConnectPackets(blocks)); }
    int Logon(const pkt::ClientInfo& ci = {}, const Bytes& blocks = defaultBlocks()) {
        int rc = Connect(blocks);
        if (rc < 0) return rc;
        return Feed({ClientInfoPacket(ci)});
    }
    // Logged on and active: Confirm Active, synchronize, control and the font list.
    int Activate(const pkt::ClientInfo& ci = {}, const Bytes& blocks = defaultBlocks()) {
        int rc = Logon(ci, blocks);
        if (rc < 0) return rc;
        return Feed(ActivePackets());
    }
    static Bytes defaultBlocks() { return pkt::cat({pkt::coreData(), pkt::securityData(0x3)}); }
    // On a client active with DRDYNVC joined: the multiplexer's capabilities answered.
    void DvcReady() {
        const uint8_t ready[4] = {0x50, 0, 1, 0};
        client.Protocol().Dvc().ProcessChannel(ready, sizeof ready);
        RunOutput();
    }

    const Bytes& LastSent() const { return transport.sent.back(); }

    // The chunks sent on a static channel since the `from`th send, chunk headers removed.
    std::vector<Bytes> ChannelSent(uint16_t channel, size_t from) {
        std::vector<Bytes> out;
        for (size_t i = from; i < transport.sent.size(); i++) {
            Bytes p = mcs_payload(transport.sent[i]);
            if (p.size() >= 8 && crdpGetU16BE(&transport.sent[i][10]) == channel)
                out.emplace_back(p.begin() + 8, p.end());
        }
        return out;
    }

    // Plays CRDP-OUT for the queued events: the client's own are carried out; the types
    // of all of them are returned in order.
    std::vector<int32_t> RunOutput() {
        std::vector<int32_t> types;
        while (OutputEvent* ev = attachedServer.Output().Pop()) {
            types.push_back(ev->type);
            if (ev->type < CRDP_OUT_VIDEO_FIRST || ev->type > CRDP_OUT_VIDEO_LAST) client.OutputEvent(ev);
            OutputQueue::FreeEvent(ev);
        }
        return types;
    }
};

// A server of its own with client 1 attached.
class Session : public TestServer, public ClientSession {
public:
    explicit Session(const std::vector<std::pair<uint32_t, uint32_t>>& screens = {{1024, 768}},
                     const char* method = "NEGOTIATE")
        : TestServer(screens, method), ClientSession(server) {}
};
