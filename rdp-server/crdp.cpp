// The connection sequence of the protocol object: the per-packet state machine, X.224
// with the security negotiation, the MCS domain (BER Connect-Initial and the PER domain
// PDUs), the GCC client data and the server data with the Connect-Response, the
// licensing answer, and the send side of X.224 and MCS.
#include "crdp.h"

#include "crdpclient.h"
#include "crdpdmap.h"
#include "lock.h"
#include "log.h"
#include "desktop.h"
#include "utils.h"
#include "wire.h"

#include <cstring>
#include <new>

namespace {

// Names of the static channels, in the order of CRDPStaticChannel.
const char* const kChannelNames[CRDP_CHANNEL_COUNT] = {"rdpsnd", "crdpusb", "cliprdr", "DRDYNVC", "ZORFLSH", "RDPDR"};

// The GCC user-data blocks a client sends, and those the server answers with.
enum : uint16_t {
    kCsCore = 0xC001,
    kCsSecurity = 0xC002,
    kCsNetwork = 0xC003,
    kCsCluster = 0xC004,
    kCsMonitor = 0xC005,
    kScCore = 0x0C01,
    kScNetwork = 0x0C03,
};
constexpr uint32_t kServerVersion = 0x00080004;

// X.224 TPDU codes and the fields of a Connection Request behind its length indicator.
enum : uint8_t {
    kX224ConnectionRequest = 0xE0,
    kX224ConnectionConfirm = 0xD0,
    kX224Data = 0xF0,
    kX224Disconnect = 0x80
};
constexpr uint32_t kTpktHeader = 4;
constexpr uint32_t kX224RequestFixed = 7;  // length indicator, code, references, class

// MCS domain PDU choices (the top six bits of the first byte).
enum : uint8_t {
    kMcsErectDomain = 1,
    kMcsDisconnectProviderUltimatum = 8,
    kMcsAttachUserRequest = 10,
    kMcsAttachUserConfirm = 11,
    kMcsChannelJoinRequest = 14,
    kMcsChannelJoinConfirm = 15,
    kMcsSendDataRequest = 25,
    kMcsSendDataIndication = 26,
};
constexpr uint16_t kMcsUserId = 1;  // the one user: initiator 1001 less the base 1001

// Writes an MCS domain PDU's choice byte with the two low bits the PDU defines.
uint8_t mcs_choice(uint8_t choice, uint8_t low = 0) { return uint8_t(choice << 2 | low); }

}  // namespace

CRDPTP::CRDPTP(CRDPDesktop* owner, CRDPClient* client) : m_owner(owner), m_client(client) {
    m_data.SetProtocolObject(this);
    m_channels[CRDP_CHANNEL_AUDIO] = &m_audio;
    m_channels[CRDP_CHANNEL_USB] = &m_usb;
    m_channels[CRDP_CHANNEL_CLIPBOARD] = &m_clipboard;
    m_channels[CRDP_CHANNEL_DVC] = &m_dvc;
    m_channels[CRDP_CHANNEL_ZORFLSH] = &m_zorflsh;
    m_channels[CRDP_CHANNEL_RDPDR] = &m_rdpdr;
    Reset();
}

CRDPTP::~CRDPTP() {
    FreeTexts();
    delete m_map;
}

uint32_t CRDPTP::ClientId() const { return m_client ? m_client->Id() : 0; }

void CRDPTP::SetClientName(const char* name) {
    CRDPLockGuard guard(m_infoLock);
    CrtStrCopy(m_clientName, sizeof m_clientName, name);
}

void CRDPTP::FreeTexts() {
    for (char** text : {&m_domain, &m_user, &m_alternateShell, &m_workingDir, &m_clientAddress, &m_clientDir}) {
        CrtMemFree(*text);
        *text = nullptr;
    }
}

void CRDPTP::Publish(char** field, char* value) {
    CRDPLockGuard guard(m_infoLock);
    CrtMemFree(*field);
    *field = value;
}

uint32_t CRDPTP::InfoText(uint32_t index, char* buf, uint32_t cb) {
    CRDPLockGuard guard(m_infoLock);
    const char* text = index == 8 ? UserName() : index == 9 ? Domain() : index == 10 ? m_clientName : ClientAddress();
    auto len = uint32_t(strlen(text)) + 1;
    if (buf && cb >= len) memcpy(buf, text, len);
    return len;
}

uint32_t CRDPTP::InfoBuild() {
    CRDPLockGuard guard(m_infoLock);
    return m_clientBuild;
}

bool CRDPTP::InfoTLS() {
    CRDPLockGuard guard(m_infoLock);
    return m_data.TLSActive();
}

void CRDPTP::Reset() {
    for (auto* channel : m_channels) channel->ResetChannel();
    {
        CRDPLockGuard guard(m_infoLock);
        FreeTexts();
        memset(m_clientName, 0, sizeof m_clientName);
        m_clientBuild = 0;
        m_data.Clear();
    }
    delete m_map;
    m_map = nullptr;
    m_bitmapCompression = m_fastPathOutput = false;
    m_pointerCacheSize = 0;
    m_clientKind = 1;
    m_shareState = 0;
    m_screenId = 0;
    m_keyboardLayout = m_keyboardType = m_keyboardSubType = 0;
    m_infoFlags = m_timeZoneBias = m_performanceFlags = m_clusterFlags = 0;
    m_colorDepthCode = 0;
    m_bitsPerPixel = 0;
    m_channelCount = 0;
    m_sec.Reset();
    m_mcsState = 0;
    m_isoState = 0;
    ResetOrderState();
}

int CRDPTP::ProcessPacket(CRDPInputCtx* ctx) {
    // The Client Info PDU carries the password: it is never dumped.
    if (m_shareState == 1) ctx->MarkSensitive();
    int rc = SecRecv(ctx);
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    switch (m_shareState) {
    case 0:
        rc = ProcessClientData(ctx);
        if (rc < 0) return rc;
        rc = SecSendConnectResponse(ctx);
        if (rc < 0) return rc;
        m_shareState = 1;
        return 0;
    case 1:
        rc = ProcessLogonInfo(ctx);
        if (rc != 0) return rc;
        rc = SendLicense(ctx);
        if (rc < 0) return rc;
        if (m_client) m_client->NotifyConnected();
        m_shareState = 2;
        return SendDemandActive(ctx);
    case 2: return ProcessShare(ctx);
    default: return CRDP_E_MALFORMED;
    }
}

// X.224.

int CRDPTP::IsoRecv(CRDPInputCtx* ctx) {
    if (m_isoState == 0) return IsoConnectRequest(ctx);
    uint32_t n = ctx->PacketLength();
    CRDPReader packet(ctx->Packet(), n);
    uint8_t first;
    if (!packet.U8(&first) || first == 0) return CRDP_E_MALFORMED;
    if (first == 3) {
        // TPKT (version, reserved, length) and the X.224 data header (length
        // indicator, code, end of TPDU).
        uint16_t length;
        uint8_t indicator, code, eot;
        if (!packet.Skip(1) || !packet.U16BE(&length) || !packet.U8(&indicator) || !packet.U8(&code) ||
            !packet.U8(&eot))
            return CRDP_E_MALFORMED;
        if (length < 7 || length > n) return CRDP_E_MALFORMED;
        if (code == kX224Data) {
            ctx->In() = packet;
            return CRDP_PAYLOAD_FOLLOWS;
        }
        if (code == kX224Disconnect) {
            crdpLog("Received the Disconnect Request packet.\n");
            return CRDP_DISCONNECT;
        }
        return CRDP_E_MALFORMED;
    }
    // Fast path: the length in one byte, or in two when the first has its top bit set.
    uint8_t b1, b2;
    if (!packet.U8(&b1)) return CRDP_E_MALFORMED;
    uint32_t length = b1;
    if (b1 & 0x80) {
        if (!packet.U8(&b2)) return CRDP_E_MALFORMED;
        length = uint32_t(b1 & 0x7F) << 8 | b2;
    }
    if (length < 5 || length > n) return CRDP_E_MALFORMED;
    ctx->In() = packet;
    return CRDP_PAYLOAD_FOLLOWS;
}

int CRDPTP::IsoConnectRequest(CRDPInputCtx* ctx) {
    uint32_t n = ctx->PacketLength();
    CRDPReader packet(ctx->Packet(), n), tpdu;
    uint8_t version, code;
    uint16_t length;
    if (!packet.U8(&version) || version != 3 || !packet.Skip(1) || !packet.U16BE(&length)) return CRDP_E_MALFORMED;
    if (length < kTpktHeader + kX224RequestFixed || length > 259 || length > n) return CRDP_E_MALFORMED;
    packet.Sub(length - kTpktHeader, &tpdu);
    tpdu.Skip(1);
    if (!tpdu.U8(&code) || code != kX224ConnectionRequest) return CRDP_E_MALFORMED;
    tpdu.Skip(kX224RequestFixed - 2);

    // The cookie or routing token ends with CR LF; the negotiation request follows it.
    tpdu.SkipPast("\r\n", 2);
    uint8_t type = 0, flags = 0;
    uint16_t negLength = 0;
    uint32_t protocols = 0;
    bool requested = tpdu.Left() == 8 && tpdu.U8(&type) && type == 1 && tpdu.U8(&flags) && flags == 0 &&
                     tpdu.U16(&negLength) && negLength == 8 && tpdu.U32(&protocols);
    m_data.SetNegotiationRequested(requested);
    m_data.SetRequestedProtocols(requested ? protocols : 0);

    uint32_t value = 0;
    bool accepted = m_client && m_owner && m_owner->QuerySecurityMethod(m_data.RequestedProtocols(), &value);
    bool tls = accepted && value == 1;
    CRDPTransport* transport = ctx->Transport();
    if (tls && (!transport || transport->TLSInit(ctx->ConnectionId()) < 0)) {
        accepted = tls = false;
        value = 3;
    }
    int rc = IsoSendConfirm(ctx, accepted, value);
    if (rc < 0) return rc;
    if (!accepted) return CRDP_DISCONNECT;
    m_isoState = 1;
    if (tls) {
        rc = transport->TLSStart(ctx->ConnectionId());
        if (rc < 0) return rc;
        CRDPLockGuard guard(m_infoLock);
        m_data.SetTLSActive(true);
    }
    return 0;
}

int CRDPTP::IsoSendConfirm(CRDPInputCtx* ctx, bool accepted, uint32_t value) {
    uint8_t body[14];
    CRDPWriter tpdu(body);
    tpdu.U8(kX224ConnectionConfirm).U16(0).U16(0x1234).U8(0);  // references and class
    if (m_data.NegotiationRequested()) tpdu.U8(accepted ? 2 : 3).U8(accepted ? 0x01 : 0).U16(8).U32(value);
    uint8_t head[5];
    CRDPWriter tpkt(head);
    tpkt.U8(3).U8(0).U16BE(uint16_t(sizeof head + tpdu.Length())).U8(uint8_t(tpdu.Length()));
    if (!ctx->Prepend(tpdu) || !ctx->Prepend(tpkt)) return CRT_E_BUFFER_OVERFLOW;
    m_data.SetSelectedProtocol(accepted ? value : 0);
    return ctx->Send();
}

// Puts the TPKT and X.224 data header (slow path, header 3) or the fast-path header
// in front of what the context holds.
int CRDPTP::IsoFrame(uint8_t header, CRDPCtx* ctx) {
    if (m_isoState != 1) {
        ctx->DiscardSend();
        return CRT_E_NOT_SUPPORTED;
    }
    uint32_t payload = ctx->Length();
    uint8_t head[7];
    CRDPWriter w(head);
    bool fits = header == 3 ? payload + 7 <= 0xFFFF : payload + 3 <= 0x7FFF;
    if (header == 3)
        w.U8(3).U8(0).U16BE(uint16_t(payload + 7)).U8(0x02).U8(kX224Data).U8(0x80);
    else if (payload < 126)
        w.U8(header).U8(uint8_t(payload + 2));
    else
        w.U8(header).U16BE(uint16_t(0x8000 | (payload + 3)));
    if (!fits || !ctx->Prepend(w)) {
        ctx->DiscardSend();
        return CRT_E_BUFFER_OVERFLOW;
    }
    return 0;
}

int CRDPTP::IsoSend(uint8_t header, CRDPCtx* ctx) {
    int rc = IsoFrame(header, ctx);
    if (rc < 0) return rc;
    // Writers on both worker threads share the connection: one packet at a time.
    CRDPLockGuard guard(m_sec.SendLock());
    if (!guard.Held()) {
        ctx->DiscardSend();
        return CRT_E_INVALID_PARAMETER;
    }
    return ctx->Send();
}

// MCS.

int CRDPTP::McsRecv(CRDPInputCtx* ctx) {
    int rc = IsoRecv(ctx);
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    bool fastPath = ctx->FastPath();
    if (m_mcsState == 0) {
        if (fastPath || (rc = McsConnectInitial(ctx)) < 0) return CRDP_E_MALFORMED;
        m_mcsState = 1;
        return CRDP_PAYLOAD_FOLLOWS;
    }
    return fastPath ? CRDP_PAYLOAD_FOLLOWS : McsDomainPdu(ctx);
}

// The Connect-Initial's elements are checked for their tags and sizes only; what is
// left to read is the user data.
int CRDPTP::McsConnectInitial(CRDPInputCtx* ctx) {
    static const uint8_t kConnectInitial[2] = {0x7F, 0x65};
    CRDPReader in = ctx->In(), element;
    uint32_t length;
    if (!in.Expect(kConnectInitial, sizeof kConnectInitial) || !in.BerLength(&length) || !in.HasLeft(length))
        return CRDP_E_MALFORMED;
    // Calling and called domain selectors, upward flag, and the three domain parameters.
    for (uint8_t tag : {0x04, 0x04, 0x01, 0x30, 0x30, 0x30})
        if (!in.BerElement(tag, &element)) return CRDP_E_MALFORMED;
    if (!in.BerElement(0x04, &element)) return CRDP_E_MALFORMED;
    ctx->In() = element;
    return 0;
}

int CRDPTP::McsDomainPdu(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint8_t first;
    if (!in.U8(&first)) return CRDP_E_MALFORMED;
    size_t more = in.Left();
    uint8_t reply[8];
    CRDPWriter w(reply);
    switch (first >> 2) {
    case kMcsErectDomain: return more == 4 ? 0 : CRDP_E_MALFORMED;
    case kMcsAttachUserRequest:
        if (more != 0) return CRDP_E_MALFORMED;
        w.U8(mcs_choice(kMcsAttachUserConfirm, 2)).U8(0).U16BE(kMcsUserId);  // result: successful
        break;
    case kMcsChannelJoinRequest: {  // every channel is confirmed
        uint16_t initiator, channel;
        if (more != 4 || !in.U16BE(&initiator) || !in.U16BE(&channel)) return CRDP_E_MALFORMED;
        w.U8(mcs_choice(kMcsChannelJoinConfirm, 2)).U8(0).U16BE(kMcsUserId).U16BE(channel).U16BE(channel);
        break;
    }
    case kMcsSendDataRequest: {
        // initiator, channel, priority and segmentation, and a PER length of one or two
        // bytes; the data is what the packet holds behind it.
        uint16_t initiator, channel;
        uint8_t flags, length;
        CRDPReader header = in;
        if (!header.U16BE(&initiator) || !header.U16BE(&channel) || !header.U8(&flags) || !header.U8(&length))
            return CRDP_E_MALFORMED;
        if (length & 0x80 && !header.Skip(1)) return CRDP_E_MALFORMED;
        ctx->SetPacketChannel(channel);
        in = header;
        return CRDP_PAYLOAD_FOLLOWS;
    }
    default: return CRDP_E_MALFORMED;
    }
    return ctx->Prepend(w) ? IsoSend(3, ctx) : CRT_E_BUFFER_OVERFLOW;
}

// Puts the Send Data Indication header in front of a slow-path packet.
int CRDPTP::McsFrame(uint8_t header, CRDPCtx* ctx) {
    if (header != 3) return 0;
    uint32_t length = ctx->Length();
    uint8_t indication[8];
    CRDPWriter w(indication);
    w.U8(mcs_choice(kMcsSendDataIndication)).U16BE(kMcsUserId).U16BE(ctx->ChannelId()).U8(0x70);
    if (length < 128)
        w.U8(uint8_t(length));
    else
        w.U16BE(uint16_t(0x8000 | length));
    if (!ctx->Prepend(w)) {
        ctx->DiscardSend();
        return CRT_E_BUFFER_OVERFLOW;
    }
    return 0;
}

int CRDPTP::McsSend(uint8_t header, CRDPCtx* ctx) {
    int rc = McsFrame(header, ctx);
    return rc < 0 ? rc : IsoSend(header, ctx);
}

int CRDPTP::McsSendDisconnect(CRDPCtx* ctx) {
    uint8_t pdu[2];
    CRDPWriter w(pdu);
    w.U8(mcs_choice(kMcsDisconnectProviderUltimatum)).U8(0x80);  // reason: user requested
    return ctx->Prepend(w) ? IsoSend(3, ctx) : CRT_E_BUFFER_OVERFLOW;
}

// GCC client data.

int CRDPTP::ProcessClientData(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    if (!in.Skip(23)) return CRDP_E_MALFORMED;  // the Conference Create Request header
    while (!in.Empty()) {
        uint16_t type, length;
        CRDPReader header = in, block;
        if (!header.U16(&type) || !header.U16(&length)) return CRDP_E_MALFORMED;
        if (length < 4 || !in.Sub(length, &block)) return CRDP_E_MALFORMED;
        block.Skip(4);
        int rc = 0;
        switch (type) {
        case kCsCore: rc = ProcessCoreData(block); break;
        case kCsSecurity: {
            uint32_t methods;
            if (!block.U32(&methods) || !block.HasLeft(4)) return CRDP_E_MALFORMED;
            crdpLog("Methods 0x%08x\n", methods);
            rc = m_sec.SelectMethod(m_data.TLSActive() ? 0 : methods);
            if (rc < 0) {
                crdpLog("Failed to enable secure connection %Rrc.\n", rc);
                return rc;
            }
            break;
        }
        case kCsNetwork: rc = ProcessNetworkData(block); break;
        case kCsCluster:
            if (!block.U32(&m_clusterFlags) || !block.HasLeft(4)) return CRDP_E_MALFORMED;
            break;
        case kCsMonitor: rc = ProcessMonitorData(block); break;
        default: crdpLog("Unsupported SEC_TAG: 0x%04X/%d. Skipping.\n", type, length); break;
        }
        if (rc < 0) return rc;
    }
    return CheckLogonProtected();
}

// The core data up to the client's IME file name is required; the fields behind it
// count only when the block holds them whole.
int CRDPTP::ProcessCoreData(CRDPReader b) {
    uint32_t version, keyboardLayout, build, keyboardType, keyboardSubType;
    uint16_t width, height;
    const uint8_t* name;
    if (!b.HasLeft(128)) return CRDP_E_MALFORMED;
    b.U32(&version);
    if (version >> 16 != 8) {
        crdpLog("Unsupported protocol version: 0x%08X\n", version);
        return CRDP_E_MALFORMED;
    }
    b.U16(&width), b.U16(&height), b.Skip(2 + 2);  // colorDepth, SASSequence
    b.U32(&keyboardLayout), b.U32(&build), b.Bytes(32, &name);
    b.U32(&keyboardType), b.U32(&keyboardSubType), b.Skip(4 + 64);  // function keys, IME file name
    m_data.SetDesktopWidth(width);
    m_data.SetDesktopHeight(height);
    m_keyboardLayout = keyboardLayout;
    m_keyboardType = keyboardType;
    m_keyboardSubType = keyboardSubType;
    char* utf8 = nullptr;
    crdpUtf16LeToUtf8(name, 32, &utf8);
    {
        CRDPLockGuard guard(m_infoLock);
        m_clientBuild = build;
        CrtStrCopy(m_clientName, sizeof m_clientName, utf8 ? utf8 : "");
    }
    CrtMemFree(utf8);

    // postBeta2ColorDepth, clientProductId, serialNumber, highColorDepth,
    // supportedColorDepths, earlyCapabilityFlags, clientDigProductId.
    uint16_t postBeta2 = 0, high = 0, early = 0;
    const uint8_t* productId = nullptr;
    bool hasPostBeta2 = b.U16(&postBeta2);
    bool hasHigh = hasPostBeta2 && b.Skip(2 + 4) && b.U16(&high);
    bool hasEarly = hasHigh && b.Skip(2) && b.U16(&early);
    bool hasProductId = hasEarly && b.Bytes(64, &productId);

    // The depth comes from highColorDepth when present, else from postBeta2ColorDepth;
    // only the depths the server can convert to are taken.
    uint8_t bpp = 0;
    if (hasHigh) {
        uint8_t depth = uint8_t(high);
        if (depth == 8 || depth == 15 || depth == 16 || depth == 24) bpp = depth;
    } else if (hasPostBeta2) {
        static const uint8_t kDepths[4] = {8, 15, 16, 24};
        if (postBeta2 >= 0xCA01 && postBeta2 <= 0xCA04) bpp = kDepths[postBeta2 - 0xCA01];
    }
    if (bpp == 0) {
        crdpLog("Unsupported client color depth code: 0x%04X\n", postBeta2);
        return CRDP_E_MALFORMED;
    }
    m_colorDepthCode = hasHigh ? high : postBeta2;
    m_bitsPerPixel = bpp;
    if (hasEarly) m_data.SetEarlyCapabilityFlags(early);
    if (hasProductId) m_data.SetProductId(productId);
    return 0;
}

int CRDPTP::ProcessNetworkData(CRDPReader b) {
    uint32_t count;
    if (!b.U32(&count) || count > 31 || !b.HasLeft(uint64_t(count) * 12)) return CRDP_E_MALFORMED;
    m_channelCount = uint8_t(count);
    for (uint32_t i = 0; i < count; i++) {
        char name[9] = {};
        uint32_t options;
        b.Copy(name, 8), b.U32(&options);
        RegisterChannel(name, options, uint16_t(CRDP_FIRST_STATIC_CHANNEL + i));
    }
    return 0;
}

int CRDPTP::ProcessMonitorData(CRDPReader b) {
    uint32_t flags, count;
    if (!b.U32(&flags) || !b.U32(&count)) return CRDP_E_MALFORMED;
    if (count > CRDP_MAX_MONITORS || !b.HasLeft(uint64_t(count) * CRDP_MONITOR_DEF_SIZE)) return CRDP_E_MALFORMED;
    m_data.SetMonitorLayout(true);
    m_data.SetMonitorCount(count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* def;
        b.Bytes(CRDP_MONITOR_DEF_SIZE, &def);
        m_data.SetMonitor(i, def);
    }
    return 0;
}

// Without TLS and without encryption the logon would travel in clear; only a host
// that says so explicitly accepts that.
int CRDPTP::CheckLogonProtected() {
    if (m_data.TLSActive() || m_sec.Level() != 0) return 0;
    char* allow = nullptr;
    bool allowed = m_owner && m_owner->QueryProperty("Property/Security/AllowUnencrypted", &allow, nullptr) >= 0 &&
                   strcmp(allow, "1") == 0;
    CrtMemFree(allow);
    if (allowed) return 0;
    crdpLog(
        "The connection is neither encrypted nor under TLS: the logon would travel in clear. "
        "Disconnecting the client.\n");
    return CRDP_E_SECURITY;
}

int CRDPTP::RegisterChannel(const char* name, uint32_t options, uint16_t id) {
    for (int i = 0; i < CRDP_CHANNEL_COUNT; i++) {
        if (CrtStrICmp(name, kChannelNames[i]) != 0) continue;
        // The private video channel is joined only when the host allows it.
        int rc = 0;
        if (i == CRDP_CHANNEL_ZORFLSH)
            rc = m_zorflsh.Setup(options, id);
        else
            m_channels[i]->Setup(options, id);
        crdpLog("Channel: [%s] [%d]. %s.\n", name, id, rc < 0 ? "Not supported" : "Accepted");
        return rc < 0 ? CRDP_E_UNSUPPORTED : 0;
    }
    crdpLog("Channel: [%s] [%d]. %s.\n", name, id, "Not supported");
    return CRDP_E_UNSUPPORTED;
}

// Server data.

// The Connect-Response is built from the inside out: the user-data blocks (core,
// network, security), the GCC Conference Create Response around them, then the MCS
// Connect-Response.
int CRDPTP::SecSendConnectResponse(CRDPInputCtx* ctx) {
    uint32_t before = ctx->Length();
    int rc = m_sec.BuildServerData(ctx);
    if (rc < 0) {
        ctx->DiscardSend();
        return rc;
    }

    uint32_t count = m_channelCount;
    uint8_t networkBlock[8 + 2 * 32];
    CRDPWriter network(networkBlock);
    network.U16(kScNetwork).U16(0).U16(CRDP_MCS_IO_CHANNEL).U16(uint16_t(count));
    for (uint32_t i = 0; i < count; i++) network.U16(uint16_t(CRDP_FIRST_STATIC_CHANNEL + i));
    if (count % 2 == 1 || count == 0) network.U16(0);  // the channel ids end on a 32-bit boundary
    network.PatchU16(2, uint16_t(network.Length()));

    uint8_t coreBlock[12];
    CRDPWriter core(coreBlock);
    core.U16(kScCore).U16(0).U32(kServerVersion);
    if (m_data.NegotiationRequested()) core.U32(m_data.RequestedProtocols());
    core.PatchU16(2, uint16_t(core.Length()));
    bool ok = ctx->Prepend(network) && ctx->Prepend(core);

    static const uint8_t kGccHeader[21] = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x2A, 0x14, 0x76, 0x0A,
                                           0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 'M',  'c',  'D',  'n'};
    uint8_t gccHead[23];
    CRDPWriter gcc(gccHead);
    gcc.Bytes(kGccHeader, sizeof kGccHeader).U16BE(uint16_t(0x8000 | (ctx->Length() - before)));
    ok = ok && ctx->Prepend(gcc);

    uint8_t octetHead[4];
    CRDPWriter octet(octetHead);
    octet.U8(0x04).BerLength(ctx->Length() - before);
    ok = ok && ctx->Prepend(octet);
    static const uint8_t kHead[] = {
        0x0A, 0x01, 0x00,                                // result: successful
        0x02, 0x01, 0x00,                                // calledConnectId
        0x30, 0x1A,                                      // domainParameters
        0x02, 0x01, 0x22, 0x02, 0x01, 0x03,              // maxChannelIds 34, maxUserIds 3
        0x02, 0x01, 0x00, 0x02, 0x01, 0x01,              // maxTokenIds 0, numPriorities 1
        0x02, 0x01, 0x00, 0x02, 0x01, 0x01,              // minThroughput 0, maxHeight 1
        0x02, 0x03, 0x00, 0xFF, 0xF8, 0x02, 0x01, 0x02,  // maxMCSPDUsize 65528, protocolVersion 2
    };
    ok = ok && ctx->Prepend(kHead, sizeof kHead);
    uint8_t responseHead[5];
    CRDPWriter response(responseHead);
    response.U8(0x7F).U8(0x66).BerLength(ctx->Length() - before);
    if (!ok || !ctx->Prepend(response)) {
        ctx->DiscardSend();
        return CRT_E_BUFFER_OVERFLOW;
    }
    return IsoSend(3, ctx);
}

// The licensing answer "valid client, no transition", with its own security header.
int CRDPTP::SendLicense(CRDPInputCtx* ctx) {
    static const uint8_t kValidClient[20] = {0x80, 0x02, 0x10, 0x00, 0xFF, 0x03, 0x10, 0x00, 0x07, 0x00,
                                             0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    return ctx->Prepend(kValidClient, sizeof kValidClient) ? McsSend(3, ctx) : CRT_E_BUFFER_OVERFLOW;
}
