// The share layer of the protocol object: the Client Info PDU and the logon towards the
// host, the capability exchange, the data PDUs of the active share, the PDUs the server
// sends on its own (monitor layout, logoff, redirection), and the static channel data
// in both directions.
#include "crdp.h"

#include "crdpclient.h"
#include "crdpdmap.h"
#include "output.h"
#include "server.h"
#include "shadowbuffer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {

constexpr uint16_t kPduDemandActive = 0x11;
constexpr uint16_t kPduDeactivateAll = 0x16;
constexpr uint16_t kPduData = 0x17;
constexpr uint32_t kShareHeaders = 18;  // share control and share data headers

enum : uint8_t {
    kPdu2Control = 20,
    kPdu2Input = 28,
    kPdu2Synchronize = 31,
    kPdu2RefreshRect = 33,
    kPdu2SuppressOutput = 35,
    kPdu2ShutdownRequest = 36,
    kPdu2FontList = 39,
    kPdu2FontMap = 40,
    kPdu2SetErrorInfo = 47,
    kPdu2MonitorLayout = 55,
};

enum : uint32_t { kChannelFirst = 0x1, kChannelLast = 0x2, kChannelShowProtocol = 0x10 };
constexpr uint32_t kChannelOptionShowProtocol = 0x00200000;
constexpr uint32_t kChannelChunk = 1600;

// Releases a text that held a secret: wiped, then freed.
struct SecretText {
    char* text = nullptr;
    ~SecretText() {
        if (text) crdpWipe(text, strlen(text));
        CrtMemFree(text);
    }
};

// A text of the Client Info PDU: cb bytes of UTF-16 and a zero unit. The source bytes
// are wiped when they held a secret.
int read_info_text(CRDPInputCtx* ctx, uint32_t cb, char** out, bool secret) {
    if (cb % 2 || !ctx->HasLeft(uint64_t(cb) + 2)) return CRDP_E_MALFORMED;
    uint8_t* p = ctx->Cursor();
    if (p[cb] || p[cb + 1]) return CRDP_E_MALFORMED;
    int rc = crdpUtf16LeToUtf8(p, cb, out);
    if (secret) crdpWipe(p, cb);
    ctx->Skip(cb + 2);
    return rc < 0 ? CRDP_E_MALFORMED : 0;
}

// An optional text of the extended info: 0 bytes for none, else UTF-16 that may end early.
int read_optional_text(CRDPInputCtx* ctx, uint32_t cb, char** out) {
    if (cb == 0) return 0;
    int rc = crdpUtf16LeToUtf8(ctx->Cursor(), cb, out);
    ctx->Skip(cb);
    return rc < 0 ? CRDP_E_MALFORMED : 0;
}

// "lab@2" selects screen 1 and leaves "lab"; digits are needed right up to the end.
uint32_t take_screen_suffix(char* domain) {
    char* at = domain ? strrchr(domain, '@') : nullptr;
    if (!at || !at[1]) return 0;
    for (const char* c = at + 1; *c; c++)
        if (!isdigit(uint8_t(*c))) return 0;
    uint32_t n = 0;
    if (CrtStrToUInt32Full(at + 1, 10, &n) < 0) n = UINT32_MAX;
    *at = 0;
    return n ? n - 1 : 0;
}

void put_share_control(CRDPWriter& w, uint16_t total, uint16_t type) { w.u16(total).u16(type).u16(0); }

}  // namespace

// The Client Info PDU and the logon.

int CRDPTP::ProcessLogonInfo(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(8)) return CRDP_E_MALFORMED;
    uint32_t codePage = crdpGetU32(ctx->Cursor());
    m_infoFlags = crdpGetU32(ctx->Cursor() + 4);
    ctx->Skip(8);
    SecretText password;
    int rc = ReadLogonTexts(ctx, &password.text);
    if (rc == 0) rc = ReadExtendedInfo(ctx);
    if (rc < 0) return rc;
    ClassifyClient(codePage);
    delete m_map;
    m_map = nullptr;
    rc = CRDPClientDesktopMap::Create(&m_map, this, m_screenId);
    if (rc < 0) return rc;
    return Logon(password.text);
}

int CRDPTP::ReadLogonTexts(CRDPInputCtx* ctx, char** password) {
    if (!ctx->HasLeft(10)) return CRDP_E_MALFORMED;
    uint16_t cb[5];
    for (int i = 0; i < 5; i++) cb[i] = crdpGetU16(ctx->Cursor() + 2 * i);
    ctx->Skip(10);
    char* texts[5] = {};
    int rc = 0;
    for (int i = 0; i < 5 && rc >= 0; i++) rc = read_info_text(ctx, cb[i], &texts[i], i == 2);
    *password = texts[2];
    m_screenId = take_screen_suffix(texts[0]);
    char** fields[5] = {&m_domain, &m_user, nullptr, &m_alternateShell, &m_workingDir};
    for (int i : {0, 1, 3, 4}) Publish(fields[i], texts[i]);
    return rc;
}

int CRDPTP::ReadExtendedInfo(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
    uint16_t cbAddress = crdpGetU16(ctx->Cursor() + 2);  // behind clientAddressFamily
    ctx->Skip(4);
    if (cbAddress == 1) {
        crdpLog("Recv logon info: incorrect client address length.\n");
        return CRDP_E_MALFORMED;
    }
    char* address = nullptr;
    if (!ctx->HasLeft(cbAddress) || read_optional_text(ctx, cbAddress, &address) < 0) return CRDP_E_MALFORMED;
    Publish(&m_clientAddress, address);

    if (!ctx->HasLeft(2)) return CRDP_E_MALFORMED;
    uint16_t cbDir = crdpGetU16(ctx->Cursor());
    ctx->Skip(2);
    if (cbDir == 1) {
        crdpLog("Recv logon info: incorrect working directory length.\n");
        return CRDP_E_MALFORMED;
    }
    if (!ctx->HasLeft(cbDir)) {
        crdpLog("Recv logon info failed to read the dllname = %d!!!\n", cbDir);
        return CRDP_E_MALFORMED;
    }
    if (read_optional_text(ctx, cbDir, &m_clientDir) < 0) return CRDP_E_MALFORMED;

    // Bias, the standard and daylight names, dates and biases, clientSessionId and
    // performanceFlags; anything behind them is not read.
    if (!ctx->HasLeft(4 + 168 + 4 + 4)) return CRDP_E_MALFORMED;
    m_timeZoneBias = crdpGetU32(ctx->Cursor());
    m_performanceFlags = crdpGetU32(ctx->Cursor() + 4 + 168 + 4);
    ctx->Skip(4 + 168 + 4 + 4);
    return 0;
}

// rdesktop-like clients identify themselves by an old build, no code page and the
// client directory of a classic client; they keep the security header on every PDU.
void CRDPTP::ClassifyClient(uint32_t codePage) {
    bool rdesktop = m_infoFlags < 0x4000 && m_clientDir &&
                    strcmp(m_clientDir, "C:\\WINNT\\System32\\mstscax.dll") == 0 && m_clientBuild <= 2600 &&
                    codePage == 0;
    m_clientKind = rdesktop ? 0 : 1;
    if (rdesktop) m_sec.SetHeaderFlag(true);
    crdpLog("Client seems to be %s.\n", rdesktop ? "rdesktop" : "MSFT");
}

// The password is wiped as soon as the host has answered, whatever it answered.
int CRDPTP::Logon(char* password) {
    crdpLog("Logon: %s (%s) build %d. User: [%s] Domain: [%s] Screen: %d\n", m_clientName, ClientAddress(),
            int(m_clientBuild), UserName(), Domain(), int(m_screenId));
    if (!shadowBufferIsScreenValid(m_screenId)) {
        crdpLog("Invalid screen. Disconnecting the client!!!.\n");
        return CRDP_DISCONNECT;
    }
    int rc = m_owner->ClientLogon(m_client, UserName(), password ? password : "", Domain());
    if (password) crdpWipe(password, strlen(password));
    if (rc < 0) {
        crdpLog("The host refused the logon (%Rrc). Disconnecting the client.\n", rc);
        return CRDP_DISCONNECT;
    }
    if (m_client) m_client->QueryDisableFlags();
    return 0;
}

// The capability exchange.

int CRDPTP::SendDemandActive(CRDPInputCtx* ctx) {
    CRDPRect desktop = m_map ? m_map->ClientRect() : CRDPRect{};
    ResetOrderState();
    constexpr uint32_t kCapabilities = 8 + 24 + 28 + 88 + 8 + 6 + 10 + 88 + 8;
    constexpr uint32_t kTotal = 6 + 4 + 2 + 2 + 4 + 4 + kCapabilities + 4;
    CRDPWriter w{ctx->Reserve(kTotal)};
    put_share_control(w, kTotal, kPduDemandActive);
    w.u32(0x00010001).u16(4).u16(kCapabilities + 4).bytes("RDP", 4).u16(9).u16(0);
    w.u16(9).u16(8).u16(1002).u16(0);                                                                       // share
    w.u16(1).u16(24).u16(1).u16(3).u16(0x0200).u16(0).u16(0).u16(0x0001).u16(0).u16(0).u16(0).u8(1).u8(1);  // general
    w.u16(2)
        .u16(28)
        .u16(m_bitsPerPixel)
        .u16(1)
        .u16(1)
        .u16(1)
        .u16(uint16_t(desktop.width))
        .u16(uint16_t(desktop.height))
        .u16(0)
        .u16(1)
        .u16(1)
        .u8(0)
        .u8(0)
        .u16(1)
        .u16(0);  // bitmap
    uint8_t orderSupport[32] = {};
    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27}) orderSupport[i] = 1;
    w.u16(3).u16(88).zero(16).u32(1000000).u16(1).u16(20).u16(0).u16(1).u16(0).u16(0x00AA);  // order
    w.bytes(orderSupport, 32).u16(0x06A1).u16(0x0004).u32(1000000).u32(1000000).u16(1).u16(0).u16(0).u16(0);
    w.u16(10).u16(8).u16(6).u16(0);           // colour cache
    w.u16(27).u16(6).u16(1);                  // large pointer
    w.u16(8).u16(10).u16(1).u16(64).u16(64);  // pointer
    w.u16(13)
        .u16(88)
        .u16(0x0001)
        .u16(0)
        .u32(m_keyboardLayout)
        .u32(m_keyboardType)
        .u32(m_keyboardSubType)
        .u32(0)
        .zero(64);            // input: scancodes only
    w.u16(20).u16(8).u32(0);  // virtual channel
    w.u32(0);                 // sessionId
    return SecSend(3, ctx, 0);
}

int CRDPTP::ProcessConfirmActive(CRDPInputCtx* ctx) {
    // totalLength, pduType, pduSource, shareId, originatorId and the two lengths.
    if (!ctx->HasLeft(16)) return CRDP_E_MALFORMED;
    uint16_t cbSource = crdpGetU16(ctx->Cursor() + 12);
    ctx->Skip(16);
    if (!ctx->HasLeft(uint64_t(cbSource) + 4)) return CRDP_E_MALFORMED;
    ctx->Skip(cbSource);
    uint16_t count = crdpGetU16(ctx->Cursor());
    ctx->Skip(4);
    for (uint32_t i = 0; i < count; i++) {
        if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
        const uint8_t* set = ctx->Cursor();
        uint16_t type = crdpGetU16(set), length = crdpGetU16(set + 2);
        if (type == 0 && length == 0) {
            ctx->Skip(4);
            continue;
        }
        if (length < 4 || !ctx->HasLeft(length)) return CRDP_E_MALFORMED;
        switch (type) {
        case 1:
            if (length >= 24) m_fastPathOutput = crdpGetU16(set + 14) & 0x0001;
            break;
        case 2:
            if (length >= 28) m_bitmapCompression = crdpGetU16(set + 20) != 0;
            break;
        case 3:
            if (length >= 88) {
                m_data.SetOrderSupportExFlags(crdpGetU16(set + 34) & 0x80 ? crdpGetU16(set + 70) : 0);
                m_data.SetColorTableOrders(set[36 + 3] || set[36 + 4]);  // orderSupport: MemBlt, Mem3Blt
            }
            break;
        case 8: {
            uint32_t size = length >= 8 ? crdpGetU16(set + 6) : 0;
            if (length >= 10 && crdpGetU16(set + 8)) {
                size = crdpGetU16(set + 8);
                m_data.SetNewPointerSupported(true);
            }
            m_pointerCacheSize = size ? size - 1 : 0;
            break;
        }
        case 27:
            if (length >= 6) m_data.SetLargePointerFlags(uint8_t(crdpGetU16(set + 4) & 0x1));
            break;
        default: break;  // bitmap cache, brush and the rest need nothing kept
        }
        ctx->Skip(length);
    }
    return 0;
}

// The active share.

int CRDPTP::ProcessShare(CRDPInputCtx* ctx) {
    if (ctx->Packet()[0] != 3) return CRDP_PACKET_IGNORED;  // fast-path input is not offered
    if (ctx->PacketChannel() != CRDP_MCS_IO_CHANNEL) {
        if (!ctx->HasLeft(8)) return CRDP_E_MALFORMED;
        uint32_t total = crdpGetU32(ctx->Cursor()), flags = crdpGetU32(ctx->Cursor() + 4);
        ctx->Skip(8);
        return ProcessChannelData(ctx, total, flags);
    }
    if (!ctx->HasLeft(4) || crdpGetU16(ctx->Cursor()) > ctx->Left()) return CRDP_E_MALFORMED;
    switch (crdpGetU16(ctx->Cursor() + 2) & 0xF) {
    case 3: return ProcessConfirmActive(ctx);
    case 7: return ProcessDataPdu(ctx);
    default: return CRDP_PACKET_IGNORED;
    }
}

int CRDPTP::ProcessDataPdu(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(kShareHeaders)) return CRDP_E_MALFORMED;
    const uint8_t* h = ctx->Cursor();
    uint8_t pduType2 = h[14];
    if (h[15] || crdpGetU16(h + 16)) return CRDP_E_UNSUPPORTED;  // compressed
    if (pduType2 == kPdu2Input) ctx->MarkSensitive();            // keystrokes
    ctx->Skip(kShareHeaders);
    switch (pduType2) {
    case kPdu2Control: return ProcessControl(ctx);
    case kPdu2Input: return ProcessInput(ctx);
    case kPdu2Synchronize: return ProcessSynchronize(ctx);
    case kPdu2RefreshRect: return ProcessRefreshRect(ctx);
    case kPdu2SuppressOutput: return ProcessSuppressOutput(ctx);
    case kPdu2ShutdownRequest: SendLogoff(ctx, 0); return CRDP_DISCONNECT;
    case kPdu2FontList: return ProcessFontList(ctx);
    default: return CRDP_PACKET_IGNORED;
    }
}

int CRDPTP::SendDataPdu(CRDPCtx* ctx, uint8_t pduType2, const uint8_t* body, uint32_t cb) {
    uint8_t* p = ctx->Reserve(kShareHeaders + cb);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    auto total = uint16_t(kShareHeaders + cb);
    CRDPWriter w{p};
    put_share_control(w, total, kPduData);
    w.u32(0).u8(0).u8(1).u16(total).u8(pduType2).u8(0).u16(0).bytes(body, cb);
    return SecSend(3, ctx, 0);
}

int CRDPTP::ProcessControl(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(8)) return CRDP_E_MALFORMED;
    uint16_t action = crdpGetU16(ctx->Cursor());
    if (action != 1 && action != 4) return CRDP_PACKET_IGNORED;
    uint8_t reply[8] = {};
    crdpPutU16(reply, action == 1 ? 2 : 4);  // request control is granted; cooperate echoes
    return SendDataPdu(ctx, kPdu2Control, reply, sizeof reply);
}

int CRDPTP::ProcessSynchronize(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
    uint8_t reply[4];
    memcpy(reply, ctx->Cursor(), 4);
    return SendDataPdu(ctx, kPdu2Synchronize, reply, sizeof reply);
}

int CRDPTP::ProcessInput(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
    uint16_t count = crdpGetU16(ctx->Cursor());
    ctx->Skip(4);
    bool trace = crdpLogEnabled(CRDP_LOG_DETAIL);
    if (trace) crdpLogDetail("DATA_PDU_INPUT recv %d event(s):\n", count);
    bool disabled = m_client && m_client->InputDisabled();
    for (uint32_t i = 0; i < count; i++) {
        if (!ctx->HasLeft(12)) {
            crdpLog("DATA_PDU_INPUT [%d] no data!!!\n", i);
            return CRDP_E_MALFORMED;
        }
        const uint8_t* e = ctx->Cursor();
        CRDPInputEvent ev{crdpGetU32(e), crdpGetU16(e + 4), crdpGetU16(e + 6), crdpGetU16(e + 8), crdpGetU16(e + 10)};
        ctx->Skip(12);
        // The trace never shows which key was typed.
        bool key = ev.messageType == 0x0004 || ev.messageType == 0x0005;
        if (trace)
            crdpLogDetail("DATA_PDU_INPUT [%d]: 0x%08X 0x%04X 0x%04X 0x%04X 0x%04X\n", i, ev.time, ev.messageType,
                          ev.flags, key ? 0 : ev.param1, ev.param2);
        if (disabled || !m_owner) continue;
        uint32_t screen = m_screenId;
        if (ev.messageType == 0x8001 && m_map) {
            int32_t x = ev.param1, y = ev.param2;
            m_map->ClientToScreenPoint(&screen, &x, &y);
            // A point in the border around a centred screen goes to the nearest edge.
            CRDPRect surface;
            shadowBufferScreenRect(screen, &surface);
            x = std::clamp(x, 0, std::max(surface.width - 1, 0));
            y = std::clamp(y, 0, std::max(surface.height - 1, 0));
            shadowBufferTransformPointBack(screen, &x, &y);
            ev.param1 = uint16_t(x);
            ev.param2 = uint16_t(y);
        }
        m_owner->ProcessInput(screen, ev);
    }
    return 0;
}

int CRDPTP::ProcessRefreshRect(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(12)) return CRDP_E_MALFORMED;
    const uint8_t* p = ctx->Cursor();
    if (crdpGetU32(p) != 1) return CRDP_PACKET_IGNORED;  // numberOfAreas with its pad
    int32_t left = crdpGetU16(p + 4), top = crdpGetU16(p + 6), right = crdpGetU16(p + 8), bottom = crdpGetU16(p + 10);
    if (right < left || bottom < top) return CRDP_PACKET_IGNORED;
    CRDPRect rect{left, top, right - left + 1, bottom - top + 1};
    if (m_client) m_client->AddRedrawRect(&rect, false, 0);
    return 0;
}

int CRDPTP::ProcessSuppressOutput(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(4)) return CRDP_E_MALFORMED;
    bool allow = ctx->Cursor()[0] != 0;
    if (!allow) {
        if (m_client) m_client->SuppressDisplay(true);
        return 0;
    }
    if (!ctx->HasLeft(12)) return CRDP_E_MALFORMED;
    const uint8_t* p = ctx->Cursor() + 4;
    int32_t left = crdpGetU16(p), top = crdpGetU16(p + 2), right = crdpGetU16(p + 4), bottom = crdpGetU16(p + 6);
    if (m_client) {
        m_client->SuppressDisplay(false);
        if (right >= left && bottom >= top) {
            CRDPRect rect{left, top, right - left + 1, bottom - top + 1};
            m_client->AddRedrawRect(&rect, false, 0);
        }
    }
    return 0;
}

int CRDPTP::ProcessFontList(CRDPInputCtx* ctx) {
    if (!ctx->HasLeft(8)) return CRDP_E_MALFORMED;
    const uint8_t* p = ctx->Cursor();
    uint16_t count = crdpGetU16(p), listFlags = crdpGetU16(p + 4), entrySize = crdpGetU16(p + 6);
    if (!crdpFits(8, uint64_t(count) * entrySize, ctx->Left())) return CRDP_E_MALFORMED;
    if (listFlags < 2) return 0;
    int rc = SendDataPdu(ctx, kPdu2FontMap, nullptr, 0);
    return rc < 0 ? rc : CRDP_CONNECTION_READY;
}

int CRDPTP::SendShareData(bool fastPath, CRDPOutputCtx* ctx) {
    if (m_shareState != 2) return CRDP_E_MALFORMED;
    return SecSend(fastPath ? 0 : 3, ctx, 0);
}

// PDUs the server sends on its own.

int CRDPTP::SendMonitorLayout(CRDPInputCtx* ctx) {
    uint32_t count = m_data.MonitorCount();
    if (count < 1 || count > CRDP_MAX_MONITORS) return CRT_E_INVALID_PARAMETER;
    uint8_t body[4 + 20 * CRDP_MAX_MONITORS] = {};
    crdpPutU32(body, count);
    for (uint32_t i = 0; i < count; i++)
        if (const uint8_t* def = m_data.Monitor(i)) memcpy(body + 4 + 20 * i, def, 20);
    return SendDataPdu(ctx, kPdu2MonitorLayout, body, 4 + 20 * count);
}

// Tells the client why it goes, deactivates the share and leaves the MCS domain; a
// connection that has not got that far simply refuses the sends.
void CRDPTP::SendLogoff(CRDPInputCtx* ctx, uint32_t reason) {
    crdpLog("Logoff: %s (%s) build %d. User: [%s] Domain: [%s] Reason 0x%04X.\n", m_clientName, ClientAddress(),
            int(m_clientBuild), UserName(), Domain(), reason);
    uint8_t errorInfo[4];
    crdpPutU32(errorInfo, reason);
    SendDataPdu(ctx, kPdu2SetErrorInfo, errorInfo, sizeof errorInfo);
    CRDPWriter w{ctx->Reserve(4)};
    w.u16(4).u16(kPduDeactivateAll);  // the short form: no source, share id or descriptor
    SecSend(3, ctx, 0);
    McsSendDisconnect(ctx);
}

int CRDPTP::SendRedirection(CRDPInputCtx* ctx, const CRDPRedirection& r) {
    const std::pair<uint32_t, const CRDPRedirection::Field*> fields[5] = {
        {0x1, &r.address}, {0x2, &r.loadBalanceInfo}, {0x4, &r.user}, {0x8, &r.domain}, {0x10, &r.password}};
    uint32_t flags = 0, length = 12;
    for (auto& [flag, field] : fields) {
        if (!field->cb) continue;
        flags |= flag;
        length += 4 + field->cb;
    }
    if (length > 0x2000) return CRT_E_BUFFER_OVERFLOW;
    CRDPWriter w{ctx->Reserve(length)};
    w.u16(CRDP_SEC_REDIRECTION_PKT).u16(uint16_t(length)).u32(r.sessionId).u32(flags);
    for (auto& [flag, field] : fields)
        if (field->cb) w.u32(field->cb).bytes(field->data, field->cb);
    return SecSend(3, ctx, CRDP_SEC_REDIRECTION_PKT);
}

int CRDPTP::SendEmptyRedirection(CRDPInputCtx* ctx) { return SendRedirection(ctx, CRDPRedirection{}); }

// Static channel data in and out.

int CRDPTP::ProcessChannelData(CRDPInputCtx* ctx, uint32_t total, uint32_t flags) {
    CRDPChannel* channel = nullptr;
    for (auto* c : m_channels)
        if (c->Joined() && c->ChannelId() == ctx->PacketChannel()) {
            channel = c;
            break;
        }
    if (!channel) return 0;
    if ((flags & (kChannelFirst | kChannelLast)) == (kChannelFirst | kChannelLast)) {
        if (int32_t(total) >= 0 && ctx->HasLeft(total)) channel->ProcessChannel(ctx->Cursor(), total);
        return 0;
    }
    if (flags & kChannelFirst) {
        if (total == 0 || total > CRDP_MAX_CHANNEL_MESSAGE) {
            CRDP_LOG_LIMITED(16, "Static channel message of %u bytes refused.\n", total);
            channel->ReassemblyDone();
            return 0;
        }
        if (!channel->ReassemblyBegin(total)) return 0;
    } else if (!channel->ReassemblyActive()) {
        return 0;  // a chunk of a message whose start was never seen
    }
    channel->ReassemblyAppend(ctx);
    if (flags & kChannelLast) {
        uint32_t filled;
        const uint8_t* data = channel->ReassemblyData(&filled);
        channel->ProcessChannel(data, filled);
        channel->ReassemblyDone();
    }
    return 0;
}

int CRDPTP::SendToChannel(CRDPOutputCtx* ctx, uint16_t channelId, uint32_t options, int count,
                          const CRDPBUFFER* buffers, bool lengthPrefix) {
    uint64_t sum = 0;
    for (int i = 0; i < count; i++) sum += buffers[i].cb;
    uint64_t total = sum + (lengthPrefix ? 4 : 0);
    if (total == 0) return 0;
    if (total > UINT32_MAX) return CRT_E_INVALID_PARAMETER;
    ctx->SetChannelId(channelId);
    uint8_t local[64 + 8 + kChannelChunk];
    int at = 0;
    uint32_t offset = 0;
    for (uint64_t sent = 0; sent < total;) {
        auto chunk = uint32_t(std::min<uint64_t>(kChannelChunk, total - sent));
        uint8_t* data = local + 64 + 8;
        uint32_t filled = 0;
        if (sent == 0 && lengthPrefix) {
            crdpPutU32(data, uint32_t(sum));
            filled = 4;
        }
        while (filled < chunk) {
            const CRDPBUFFER& b = buffers[at];
            uint32_t n = std::min(chunk - filled, b.cb - offset);
            if (n) memcpy(data + filled, static_cast<const uint8_t*>(b.pv) + offset, n);
            filled += n;
            offset += n;
            if (offset == b.cb) {
                at++;
                offset = 0;
            }
        }
        uint32_t flags = (sent == 0 ? kChannelFirst : 0) | (sent + chunk == total ? kChannelLast : 0) |
                         (options & kChannelOptionShowProtocol ? kChannelShowProtocol : 0);
        crdpPutU32(local + 64, uint32_t(total));
        crdpPutU32(local + 68, flags);
        ctx->SetData(local + 64, local, uint16_t(8 + chunk));
        int rc = SecSend(3, ctx, 0);
        if (rc < 0) return rc;
        sent += chunk;
    }
    return 0;
}

// Redirection records.

int crdpRedirectionCreate(const char* server, const char* user, const char* domain, const char* password,
                          uint32_t sessionId, const char* cookie, CRDPRedirection** out) {
    *out = nullptr;
    const char* texts[4] = {server, user, domain, password};
    uint16_t* wide[4] = {};
    size_t units[4] = {};
    int rc = 0;
    for (int i = 0; i < 4 && rc >= 0; i++)
        if (texts[i] && *texts[i]) rc = CrtStrToUtf16Ex(texts[i], strlen(texts[i]), &wide[i], &units[i]);
    size_t cbCookie = cookie ? strlen(cookie) : 0;
    size_t size = sizeof(CRDPRedirection) + cbCookie;
    for (size_t n : units) size += n ? (n + 1) * 2 : 0;
    // The whole packet must fit in one PDU.
    if (rc >= 0 && size > sizeof(CRDPRedirection) + 0x1000) rc = CRT_E_INVALID_PARAMETER;
    auto* r = rc >= 0 ? static_cast<CRDPRedirection*>(CrtMemAllocZTag(size, CRT_MEM_TAG)) : nullptr;
    if (rc >= 0 && !r) rc = CRT_E_NO_MEMORY;
    if (r) {
        r->sessionId = sessionId;
        auto* p = reinterpret_cast<uint8_t*>(r + 1);
        CRDPRedirection::Field* fields[4] = {&r->address, &r->user, &r->domain, &r->password};
        for (int i = 0; i < 4; i++) {
            if (!units[i]) continue;
            auto cb = uint32_t((units[i] + 1) * 2);
            for (size_t k = 0; k <= units[i]; k++) crdpPutU16(p + 2 * k, wide[i][k]);
            *fields[i] = {p, cb};
            p += cb;
        }
        if (cbCookie) {
            memcpy(p, cookie, cbCookie);
            r->loadBalanceInfo = {p, uint32_t(cbCookie)};
        }
        *out = r;
    }
    for (int i = 0; i < 4; i++) {
        if (wide[i]) crdpWipe(wide[i], (units[i] + 1) * 2);
        CrtUtf16Free(wide[i]);
    }
    return rc < 0 ? CRT_E_INVALID_PARAMETER : 0;
}

void crdpRedirectionFree(CRDPRedirection* r) {
    if (!r) return;
    if (r->password.cb) crdpWipe(const_cast<uint8_t*>(r->password.data), r->password.cb);
    CrtMemFree(r);
}
