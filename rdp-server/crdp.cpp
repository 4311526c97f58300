#include "crdp.h"

#include "crdpclient.h"
#include "server.h"

#include <cstring>

CRDPTP::CRDPTP(CRDPDesktop* owner, CRDPClient* client) : m_owner(owner), m_client(client) {
    m_data.SetProtocolObject(this);
    Reset();
}

CRDPTP::~CRDPTP() { FreeTexts(); }

void CRDPTP::FreeTexts() {
    CrtMemFree(m_user);
    CrtMemFree(m_domain);
    CrtMemFree(m_clientAddress);
    m_user = m_domain = m_clientAddress = nullptr;
}

void CRDPTP::Reset() {
    FreeTexts();
    memset(m_clientName, 0, sizeof m_clientName);
    m_fastPathOutput = false;
    m_clientKind = 1;
    m_shareState = 0;
    m_isoState = 0;
    m_mcsState = 0;
    m_screenId = 0;
    m_clientBuild = 0;
    m_data.Clear();
}

int CRDPTP::ProcessPacket(CRDPInputCtx* ctx) {
    // From the Client Info PDU on, a packet may carry the password or keystrokes.
    if (m_shareState >= 1) ctx->MarkSensitive();
    int rc = IsoRecv(ctx);
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    crdpLog("The MCS connection sequence is not served by this build.\n");
    return CRDP_E_UNSUPPORTED;
}

int CRDPTP::SendShareData(bool, CRDPOutputCtx*) {
    return m_shareState == 2 ? int(CRT_E_NOT_SUPPORTED) : int(CRDP_E_MALFORMED);
}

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
        m_data.SetTLSActive(true);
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
