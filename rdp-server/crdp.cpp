// The connection sequence of the protocol object: the per-packet state machine, X.224
// with the security negotiation, the MCS domain (BER Connect-Initial and the PER domain
// PDUs), the GCC client data and the server data with the Connect-Response, the
// licensing answer, and the send side of X.224 and MCS.
#include "crdp.h"

#include "crdpclient.h"
#include "crdpdmap.h"
#include "server.h"

#include <cstring>
#include <new>

namespace {

// Names of the static channels, in the order of CRDPStaticChannel.
const char* const kChannelNames[CRDP_CHANNEL_COUNT] = {"rdpsnd", "crdpusb", "cliprdr", "DRDYNVC", "ZORFLSH", "RDPDR"};

// A BER length: short form, or long form of up to 4 bytes. False when it does not fit.
bool ber_length(CRDPInputCtx* ctx, uint32_t* length) {
    if (!ctx->HasLeft(1)) return false;
    uint8_t first = ctx->Cursor()[0];
    ctx->Skip(1);
    if (first < 0x80) {
        *length = first;
        return true;
    }
    uint32_t n = first & 0x7F;
    if (n == 0 || n > 4 || !ctx->HasLeft(n)) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) v = v << 8 | ctx->Cursor()[i];
    ctx->Skip(n);
    *length = v;
    return true;
}

// One BER element with that single-byte tag, whose value the packet holds; the cursor
// is left at the value.
bool ber_element(CRDPInputCtx* ctx, uint8_t tag, uint32_t* length) {
    if (!ctx->HasLeft(1) || ctx->Cursor()[0] != tag) return false;
    ctx->Skip(1);
    return ber_length(ctx, length) && ctx->HasLeft(*length);
}

// Writes a BER tag and length in front of what the context holds.
bool ber_prepend(CRDPCtx* ctx, const uint8_t* tag, uint32_t cbTag, uint32_t length) {
    uint32_t cbLength = length < 128 ? 1 : 3;
    uint8_t* p = ctx->Reserve(cbTag + cbLength);
    if (!p) return false;
    memcpy(p, tag, cbTag);
    if (length < 128) {
        p[cbTag] = uint8_t(length);
    } else {
        p[cbTag] = 0x82;
        crdpPutU16BE(p + cbTag + 1, uint16_t(length));
    }
    return true;
}

}  // namespace

CRDPTP::CRDPTP(CRDPDesktop* owner, CRDPClient* client) : m_owner(owner), m_client(client) {
    crdpCritSectCreate("ClientInfo", &m_infoLock);
    m_data.SetProtocolObject(this);
    for (auto& channel : m_channels) channel = new CRDPChannelUnserved;
    Reset();
}

CRDPTP::~CRDPTP() {
    FreeTexts();
    delete m_map;
    for (auto* channel : m_channels) delete channel;
    crdpCritSectDelete(&m_infoLock);
}

void CRDPTP::FreeTexts() {
    for (char** text : {&m_domain, &m_user, &m_alternateShell, &m_workingDir, &m_clientAddress, &m_clientDir}) {
        CrtMemFree(*text);
        *text = nullptr;
    }
}

void CRDPTP::Publish(char** field, char* value) {
    crdpCritSectEnter(m_infoLock);
    CrtMemFree(*field);
    *field = value;
    crdpCritSectLeave(m_infoLock);
}

uint32_t CRDPTP::InfoText(uint32_t index, char* buf, uint32_t cb) {
    crdpCritSectEnter(m_infoLock);
    const char* text = index == 8 ? UserName() : index == 9 ? Domain() : index == 10 ? m_clientName : ClientAddress();
    auto len = uint32_t(strlen(text)) + 1;
    if (buf && cb >= len) memcpy(buf, text, len);
    crdpCritSectLeave(m_infoLock);
    return len;
}

uint32_t CRDPTP::InfoBuild() {
    crdpCritSectEnter(m_infoLock);
    uint32_t build = m_clientBuild;
    crdpCritSectLeave(m_infoLock);
    return build;
}

bool CRDPTP::InfoTLS() {
    crdpCritSectEnter(m_infoLock);
    bool tls = m_data.TLSActive();
    crdpCritSectLeave(m_infoLock);
    return tls;
}

void CRDPTP::Reset() {
    for (auto* channel : m_channels) channel->ResetChannel();
    crdpCritSectEnter(m_infoLock);
    FreeTexts();
    memset(m_clientName, 0, sizeof m_clientName);
    m_clientBuild = 0;
    m_data.Clear();
    crdpCritSectLeave(m_infoLock);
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
    const uint8_t* p = ctx->Packet();
    uint32_t n = ctx->PacketLength();
    if (n < 1 || p[0] == 0) return CRDP_E_MALFORMED;
    if (p[0] == 3) {
        if (n < 7) return CRDP_E_MALFORMED;
        uint32_t length = crdpGetU16BE(p + 2);
        if (length < 7 || !crdpFits(0, length, n)) return CRDP_E_MALFORMED;
        if (p[5] == 0xF0) {
            ctx->SetCursor(const_cast<uint8_t*>(p) + 7);
            return CRDP_PAYLOAD_FOLLOWS;
        }
        if (p[5] == 0x80) {
            crdpLog("Received the Disconnect Request packet.\n");
            return CRDP_DISCONNECT;
        }
        return CRDP_E_MALFORMED;
    }
    if (n < 2) return CRDP_E_MALFORMED;
    uint32_t length = p[1], header = 2;
    if (p[1] & 0x80) {
        if (n < 3) return CRDP_E_MALFORMED;
        length = uint32_t(p[1] & 0x7F) << 8 | p[2];
        header = 3;
    }
    if (length < 5 || !crdpFits(0, length, n)) return CRDP_E_MALFORMED;
    ctx->SetCursor(const_cast<uint8_t*>(p) + header);
    return CRDP_PAYLOAD_FOLLOWS;
}

int CRDPTP::IsoConnectRequest(CRDPInputCtx* ctx) {
    const uint8_t* p = ctx->Packet();
    uint32_t n = ctx->PacketLength();
    if (n < 4 || p[0] != 3) return CRDP_E_MALFORMED;
    uint32_t length = crdpGetU16BE(p + 2);
    if (length < 11 || length > 259 || !crdpFits(0, length, n) || p[5] != 0xE0) return CRDP_E_MALFORMED;

    // The cookie or routing token ends with CR LF; the negotiation request follows it.
    uint32_t neg = 11;
    for (uint32_t i = 11; i + 1 < length; i++) {
        if (p[i] == 0x0D && p[i + 1] == 0x0A) {
            neg = i + 2;
            break;
        }
    }
    bool requested = length - neg == 8 && p[neg] == 1 && p[neg + 1] == 0 && crdpGetU16(p + neg + 2) == 8;
    m_data.SetNegotiationRequested(requested);
    m_data.SetRequestedProtocols(requested ? crdpGetU32(p + neg + 4) : 0);

    uint32_t value = 0;
    auto* server = m_client ? m_client->Server() : nullptr;
    bool accepted = server && server->QuerySecurityMethod(m_data.RequestedProtocols(), &value);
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
        crdpCritSectEnter(m_infoLock);
        m_data.SetTLSActive(true);
        crdpCritSectLeave(m_infoLock);
    }
    return 0;
}

int CRDPTP::IsoSendConfirm(CRDPInputCtx* ctx, bool accepted, uint32_t value) {
    bool negotiation = m_data.NegotiationRequested();
    uint32_t total = negotiation ? 19 : 11;
    uint8_t* p = ctx->Reserve(total);
    const uint8_t header[11] = {3, 0, 0, uint8_t(total), uint8_t(negotiation ? 14 : 6), 0xD0, 0, 0, 0x34, 0x12, 0};
    memcpy(p, header, sizeof header);
    if (negotiation) {
        p[11] = accepted ? 2 : 3;
        p[12] = accepted ? 0x01 : 0;
        crdpPutU16(p + 13, 8);
        crdpPutU32(p + 15, value);
    }
    m_data.SetSelectedProtocol(accepted ? value : 0);
    return ctx->Send();
}

int CRDPTP::IsoSend(uint8_t header, CRDPCtx* ctx) {
    if (m_isoState != 1) {
        ctx->DiscardSend();
        return CRT_E_NOT_SUPPORTED;
    }
    uint32_t payload = ctx->Length();
    uint8_t* p;
    if (header == 3) {
        if (payload + 7 > 0xFFFF || !(p = ctx->Reserve(7))) {
            ctx->DiscardSend();
            return CRT_E_BUFFER_OVERFLOW;
        }
        const uint8_t tpkt[7] = {3, 0, uint8_t((payload + 7) >> 8), uint8_t(payload + 7), 0x02, 0xF0, 0x80};
        memcpy(p, tpkt, sizeof tpkt);
    } else if (payload < 126) {
        if (!(p = ctx->Reserve(2))) {
            ctx->DiscardSend();
            return CRT_E_BUFFER_OVERFLOW;
        }
        p[0] = header;
        p[1] = uint8_t(payload + 2);
    } else {
        if (payload + 3 > 0x7FFF || !(p = ctx->Reserve(3))) {
            ctx->DiscardSend();
            return CRT_E_BUFFER_OVERFLOW;
        }
        p[0] = header;
        p[1] = uint8_t(0x80 | (payload + 3) >> 8);
        p[2] = uint8_t(payload + 3);
    }
    // Writers on both worker threads share the connection: one packet at a time.
    int rc = m_sec.LockSend();
    if (rc < 0) {
        ctx->DiscardSend();
        return rc;
    }
    rc = ctx->Send();
    m_sec.UnlockSend();
    return rc;
}

// MCS.

int CRDPTP::McsRecv(CRDPInputCtx* ctx) {
    int rc = IsoRecv(ctx);
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    bool fastPath = ctx->Packet()[0] != 3;
    if (m_mcsState == 0) {
        if (fastPath || (rc = McsConnectInitial(ctx)) < 0) return CRDP_E_MALFORMED;
        m_mcsState = 1;
        return CRDP_PAYLOAD_FOLLOWS;
    }
    return fastPath ? CRDP_PAYLOAD_FOLLOWS : McsDomainPdu(ctx);
}

// The Connect-Initial's elements are checked for their tags and sizes only; the
// cursor is left at the user data.
int CRDPTP::McsConnectInitial(CRDPInputCtx* ctx) {
    uint32_t length;
    if (!ctx->HasLeft(2) || ctx->Cursor()[0] != 0x7F || ctx->Cursor()[1] != 0x65) return CRDP_E_MALFORMED;
    ctx->Skip(2);
    if (!ber_length(ctx, &length) || !ctx->HasLeft(length)) return CRDP_E_MALFORMED;
    for (uint8_t tag : {0x04, 0x04, 0x01, 0x30, 0x30, 0x30}) {
        if (!ber_element(ctx, tag, &length)) return CRDP_E_MALFORMED;
        ctx->Skip(length);
    }
    return ber_element(ctx, 0x04, &length) ? 0 : CRDP_E_MALFORMED;
}

int CRDPTP::McsDomainPdu(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(1)) return CRDP_E_MALFORMED;
    const uint8_t* p = ctx->Cursor();
    uint32_t more = ctx->Left() - 1;
    switch (p[0] >> 2) {
    case 1:  // Erect Domain Request
        return more == 4 ? 0 : CRDP_E_MALFORMED;
    case 10: {  // Attach User Request
        if (more != 0) return CRDP_E_MALFORMED;
        static const uint8_t confirm[4] = {0x2E, 0x00, 0x00, 0x01};
        memcpy(ctx->Reserve(sizeof confirm), confirm, sizeof confirm);
        return IsoSend(3, ctx);
    }
    case 14: {  // Channel Join Request: every channel is confirmed
        if (more != 4) return CRDP_E_MALFORMED;
        uint8_t confirm[8] = {0x3E, 0x00, 0x00, 0x01, p[3], p[4], p[3], p[4]};
        memcpy(ctx->Reserve(sizeof confirm), confirm, sizeof confirm);
        return IsoSend(3, ctx);
    }
    case 25: {  // Send Data Request
        if (more < 6) return CRDP_E_MALFORMED;
        uint32_t header = p[6] & 0x80 ? 8 : 7;
        if (more < header - 1) return CRDP_E_MALFORMED;
        ctx->SetPacketChannel(crdpGetU16BE(p + 3));
        ctx->Skip(header);
        return CRDP_PAYLOAD_FOLLOWS;
    }
    default: return CRDP_E_MALFORMED;
    }
}

int CRDPTP::McsSend(uint8_t header, CRDPCtx* ctx) {
    if (header == 3) {
        uint32_t length = ctx->Length();
        uint32_t cbLength = length < 128 ? 1 : 2;
        uint8_t* p = ctx->Reserve(6 + cbLength);
        if (!p) {
            ctx->DiscardSend();
            return CRT_E_BUFFER_OVERFLOW;
        }
        uint16_t channel = ctx->ChannelId();
        const uint8_t indication[6] = {0x68, 0x00, 0x01, uint8_t(channel >> 8), uint8_t(channel), 0x70};
        memcpy(p, indication, sizeof indication);
        if (cbLength == 1) {
            p[6] = uint8_t(length);
        } else {
            p[6] = uint8_t(0x80 | length >> 8);
            p[7] = uint8_t(length);
        }
    }
    return IsoSend(header, ctx);
}

int CRDPTP::McsSendDisconnect(CRDPCtx* ctx) {
    uint8_t* p = ctx->Reserve(2);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    p[0] = 0x20;  // Disconnect Provider Ultimatum
    p[1] = 0x80;  // reason: user requested
    return IsoSend(3, ctx);
}

// GCC client data.

int CRDPTP::ProcessClientData(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(23)) return CRDP_E_MALFORMED;
    ctx->Skip(23);  // the Conference Create Request header
    while (ctx->Left() > 0) {
        if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
        const uint8_t* block = ctx->Cursor();
        uint16_t type = crdpGetU16(block), length = crdpGetU16(block + 2);
        if (length < 4 || !ctx->HasLeft(length)) return CRDP_E_MALFORMED;
        int rc = 0;
        switch (type) {
        case 0xC001: rc = ProcessCoreData(block, length); break;
        case 0xC002: {
            if (length < 12) return CRDP_E_MALFORMED;
            uint32_t methods = crdpGetU32(block + 4);
            crdpLog("Methods 0x%08x\n", methods);
            rc = m_sec.SelectMethod(m_data.TLSActive() ? 0 : methods);
            if (rc < 0) {
                crdpLog("Failed to enable secure connection %Rrc.\n", rc);
                return rc;
            }
            break;
        }
        case 0xC003: rc = ProcessNetworkData(block, length); break;
        case 0xC004:
            if (length < 12) return CRDP_E_MALFORMED;
            m_clusterFlags = crdpGetU32(block + 4);
            break;
        case 0xC005: rc = ProcessMonitorData(block, length); break;
        default: crdpLog("Unsupported SEC_TAG: 0x%04X/%d. Skipping.\n", type, length); break;
        }
        if (rc < 0) return rc;
        ctx->Skip(length);
    }
    return CheckLogonProtected();
}

int CRDPTP::ProcessCoreData(const uint8_t* b, uint32_t length) {
    if (length < 132) return CRDP_E_MALFORMED;
    uint32_t version = crdpGetU32(b + 4);
    if (version >> 16 != 8) {
        crdpLog("Unsupported protocol version: 0x%08X\n", version);
        return CRDP_E_MALFORMED;
    }
    m_data.SetDesktopWidth(crdpGetU16(b + 8));
    m_data.SetDesktopHeight(crdpGetU16(b + 10));
    m_keyboardLayout = crdpGetU32(b + 16);
    char* name = nullptr;
    crdpUtf16LeToUtf8(b + 24, 32, &name);
    crdpCritSectEnter(m_infoLock);
    m_clientBuild = crdpGetU32(b + 20);
    CrtStrCopy(m_clientName, sizeof m_clientName, name ? name : "");
    crdpCritSectLeave(m_infoLock);
    CrtMemFree(name);
    m_keyboardType = crdpGetU32(b + 56);
    m_keyboardSubType = crdpGetU32(b + 60);

    // The depth comes from highColorDepth when present, else from postBeta2ColorDepth;
    // only the depths the server can convert to are taken.
    uint16_t postBeta2 = length >= 134 ? crdpGetU16(b + 132) : 0;
    uint16_t high = length >= 142 ? crdpGetU16(b + 140) : 0;
    uint8_t bpp = 0;
    if (length >= 142) {
        uint8_t depth = uint8_t(high);
        if (depth == 8 || depth == 15 || depth == 16 || depth == 24) bpp = depth;
    } else if (length >= 134) {
        static const uint8_t kDepths[4] = {8, 15, 16, 24};
        if (postBeta2 >= 0xCA01 && postBeta2 <= 0xCA04) bpp = kDepths[postBeta2 - 0xCA01];
    }
    if (bpp == 0) {
        crdpLog("Unsupported client color depth code: 0x%04X\n", postBeta2);
        return CRDP_E_MALFORMED;
    }
    m_colorDepthCode = length >= 142 ? high : postBeta2;
    m_bitsPerPixel = bpp;
    if (length >= 146) m_data.SetEarlyCapabilityFlags(crdpGetU16(b + 144));
    if (length >= 210) m_data.SetProductId(b + 146);
    return 0;
}

int CRDPTP::ProcessNetworkData(const uint8_t* b, uint32_t length) {
    if (length < 8) return CRDP_E_MALFORMED;
    uint32_t count = crdpGetU32(b + 4);
    if (count > 31 || !crdpFits(8, uint64_t(count) * 12, length)) return CRDP_E_MALFORMED;
    m_channelCount = uint8_t(count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* def = b + 8 + 12 * i;
        char name[9] = {};
        memcpy(name, def, 8);
        RegisterChannel(name, crdpGetU32(def + 8), uint16_t(1004 + i));
    }
    return 0;
}

int CRDPTP::ProcessMonitorData(const uint8_t* b, uint32_t length) {
    if (length < 12) return CRDP_E_MALFORMED;
    uint32_t count = crdpGetU32(b + 8);
    if (count > CRDP_MAX_MONITORS || !crdpFits(12, uint64_t(count) * 20, length)) return CRDP_E_MALFORMED;
    m_data.SetMonitorLayout(true);
    m_data.SetMonitorCount(count);
    for (uint32_t i = 0; i < count; i++) m_data.SetMonitor(i, b + 12 + 20 * i);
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
        m_channels[i]->Setup(options, id);
        crdpLog("Channel: [%s] [%d]. %s.\n", name, id, "Accepted");
        return 0;
    }
    crdpLog("Channel: [%s] [%d]. %s.\n", name, id, "Not supported");
    return CRDP_E_UNSUPPORTED;
}

// Server data.

int CRDPTP::SecSendConnectResponse(CRDPInputCtx* ctx) {
    uint32_t before = ctx->Length();
    int rc = m_sec.BuildServerData(ctx);
    if (rc < 0) {
        ctx->DiscardSend();
        return rc;
    }

    uint32_t count = m_channelCount;
    uint32_t pad = count % 2 == 1 || count == 0 ? 2 : 0;
    CRDPWriter network{ctx->Reserve(8 + 2 * count + pad)};
    network.u16(0x0C03).u16(uint16_t(8 + 2 * count + pad)).u16(CRDP_MCS_IO_CHANNEL).u16(uint16_t(count));
    for (uint32_t i = 0; i < count; i++) network.u16(uint16_t(1004 + i));
    network.zero(pad);

    bool negotiation = m_data.NegotiationRequested();
    CRDPWriter core{ctx->Reserve(negotiation ? 12 : 8)};
    core.u16(0x0C01).u16(negotiation ? 12 : 8).u32(0x00080004);
    if (negotiation) core.u32(m_data.RequestedProtocols());

    uint32_t userData = ctx->Length() - before;
    static const uint8_t kGccHeader[21] = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x2A, 0x14, 0x76, 0x0A,
                                           0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 'M',  'c',  'D',  'n'};
    CRDPWriter gcc{ctx->Reserve(23)};
    gcc.bytes(kGccHeader, sizeof kGccHeader).u8(uint8_t(0x80 | userData >> 8)).u8(uint8_t(userData));

    static const uint8_t kOctetString = 0x04;
    ber_prepend(ctx, &kOctetString, 1, ctx->Length() - before);
    static const uint8_t kHead[] = {
        0x0A, 0x01, 0x00,                                // result: successful
        0x02, 0x01, 0x00,                                // calledConnectId
        0x30, 0x1A,                                      // domainParameters
        0x02, 0x01, 0x22, 0x02, 0x01, 0x03,              // maxChannelIds 34, maxUserIds 3
        0x02, 0x01, 0x00, 0x02, 0x01, 0x01,              // maxTokenIds 0, numPriorities 1
        0x02, 0x01, 0x00, 0x02, 0x01, 0x01,              // minThroughput 0, maxHeight 1
        0x02, 0x03, 0x00, 0xFF, 0xF8, 0x02, 0x01, 0x02,  // maxMCSPDUsize 65528, protocolVersion 2
    };
    memcpy(ctx->Reserve(sizeof kHead), kHead, sizeof kHead);
    static const uint8_t kConnectResponse[2] = {0x7F, 0x66};
    ber_prepend(ctx, kConnectResponse, 2, ctx->Length() - before);
    return IsoSend(3, ctx);
}

// The licensing answer "valid client, no transition", with its own security header.
int CRDPTP::SendLicense(CRDPInputCtx* ctx) {
    static const uint8_t kValidClient[20] = {0x80, 0x02, 0x10, 0x00, 0xFF, 0x03, 0x10, 0x00, 0x07, 0x00,
                                             0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    memcpy(ctx->Reserve(sizeof kValidClient), kValidClient, sizeof kValidClient);
    return McsSend(3, ctx);
}
