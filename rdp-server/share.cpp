// The share layer of the protocol object: the Client Info PDU and the logon towards the
// host, the capability exchange, the data PDUs of the active share, the PDUs the server
// sends on its own (monitor layout, logoff, redirection), and the static channel data
// in both directions.
#include "crdp.h"

#include "bmpcomp.h"
#include "crdpclient.h"
#include "crdpdmap.h"
#include "log.h"
#include "output.h"
#include "desktop.h"
#include "shadowbuffer.h"
#include "stream.h"
#include "utils.h"
#include "wire.h"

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
    CRDPReader r = ctx->In();
    const uint8_t* text;
    uint16_t terminator;
    if (cb % 2 || !r.Bytes(cb, &text) || !r.U16(&terminator) || terminator != 0) return CRDP_E_MALFORMED;
    int rc = crdpUtf16LeToUtf8(text, cb, out);
    if (secret) crdpWipe(ctx->Writable(text, cb), cb);
    ctx->In() = r;
    return rc < 0 ? CRDP_E_MALFORMED : 0;
}

// An optional text of the extended info: 0 bytes for none, else UTF-16 that may end early.
int read_optional_text(CRDPReader& in, uint32_t cb, char** out) {
    const uint8_t* text;
    if (!in.Bytes(cb, &text)) return CRDP_E_MALFORMED;
    return cb == 0 || crdpUtf16LeToUtf8(text, cb, out) >= 0 ? 0 : CRDP_E_MALFORMED;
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

// Capability set types.
enum : uint16_t {
    kCapsGeneral = 1,
    kCapsBitmap = 2,
    kCapsOrder = 3,
    kCapsPointer = 8,
    kCapsShare = 9,
    kCapsColorCache = 10,
    kCapsInput = 13,
    kCapsVirtualChannel = 20,
    kCapsLargePointer = 27,
};
constexpr uint32_t kShareId = 0x00010001;
constexpr uint16_t kFastPathOutputSupported = 0x0001;    // general: extraFlags
constexpr uint16_t kOrderFlagsExtraFlags = 0x0080;       // order: orderFlags
enum : uint8_t { kOrderMemBlt = 3, kOrderMem3Blt = 4 };  // order: orderSupport indices

// The share control header of a PDU whose total length is filled in later.
void put_share_control(CRDPWriter& w, uint16_t type) { w.U16(0).U16(type).U16(0); }

// One capability set: its type, then its length once the body is written.
template <typename Body>
void put_capability(CRDPWriter& w, uint16_t* count, uint16_t type, Body body) {
    size_t start = w.Length();
    w.U16(type).U16(0);
    body(w);
    w.PatchU16(start + 2, uint16_t(w.Length() - start));
    ++*count;
}

// The capability sets of the Confirm Active that the server keeps something of. Each
// is read from its body (behind type and length) and only when the set holds it whole.
void read_general(CRDPReader set, bool* fastPathOutput) {
    uint16_t extraFlags;
    // osMajorType, osMinorType, protocolVersion, pad, compressionTypes.
    if (set.HasLeft(20) && set.Skip(10) && set.U16(&extraFlags))
        *fastPathOutput = extraFlags & kFastPathOutputSupported;
}

void read_bitmap(CRDPReader set, bool* compression) {
    uint16_t flag;
    // preferredBitsPerPixel, receive1/4/8BitPerPixel, desktop size, pad, desktopResizeFlag.
    if (set.HasLeft(24) && set.Skip(16) && set.U16(&flag)) *compression = flag != 0;
}

void read_order(CRDPReader set, CRDPClientData* data) {
    uint16_t orderFlags, textFlags, exFlags;
    const uint8_t* support;
    // terminalDescriptor, pad, granularities, pad, maxOrderLevel, numberFonts.
    if (!set.HasLeft(84) || !set.Skip(16 + 4 + 2 + 2 + 2 + 2 + 2) || !set.U16(&orderFlags) ||
        !set.Bytes(32, &support) || !set.U16(&textFlags) || !set.U16(&exFlags))
        return;
    data->SetOrderSupportExFlags(orderFlags & kOrderFlagsExtraFlags ? exFlags : 0);
    data->SetColorTableOrders(support[kOrderMemBlt] || support[kOrderMem3Blt]);
}

// The colour pointer cache size, replaced by the pointer cache size when the client
// gives one (it then takes the new pointer updates); the server keeps one slot less.
void read_pointer(CRDPReader set, CRDPClientData* data, uint32_t* cacheSize) {
    uint16_t colorFlag, colorSize = 0, size = 0;
    uint32_t chosen = set.U16(&colorFlag) && set.U16(&colorSize) ? colorSize : 0;
    if (set.U16(&size) && size) {
        chosen = size;
        data->SetNewPointerSupported(true);
    }
    *cacheSize = chosen ? chosen - 1 : 0;
}

void read_large_pointer(CRDPReader set, CRDPClientData* data) {
    uint16_t flags;
    if (set.U16(&flags)) data->SetLargePointerFlags(uint8_t(flags & 0x1));
}

// A rectangle as four 16-bit edges, right and bottom inclusive.
bool read_rect(CRDPReader& in, int32_t edges[4]) {
    uint16_t v[4];
    if (!in.HasLeft(8)) return false;
    for (uint16_t& e : v) in.U16(&e);
    for (int i = 0; i < 4; i++) edges[i] = v[i];
    return true;
}

}  // namespace

// The Client Info PDU and the logon.

int CRDPTP::ProcessLogonInfo(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint32_t codePage;
    if (!in.HasLeft(8)) return CRDP_E_MALFORMED;
    in.U32(&codePage), in.U32(&m_infoFlags);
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
    CRDPReader& in = ctx->In();
    if (!in.HasLeft(10)) return CRDP_E_MALFORMED;
    uint16_t cb[5];
    for (uint16_t& n : cb) in.U16(&n);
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
    CRDPReader& in = ctx->In();
    uint16_t family, cbAddress, cbDir;
    if (!in.HasLeft(4)) return CRDP_E_MALFORMED;
    in.U16(&family), in.U16(&cbAddress);
    if (cbAddress == 1) {
        crdpLog("Recv logon info: incorrect client address length.\n");
        return CRDP_E_MALFORMED;
    }
    char* address = nullptr;
    if (read_optional_text(in, cbAddress, &address) < 0) return CRDP_E_MALFORMED;
    Publish(&m_clientAddress, address);

    if (!in.U16(&cbDir)) return CRDP_E_MALFORMED;
    if (cbDir == 1) {
        crdpLog("Recv logon info: incorrect working directory length.\n");
        return CRDP_E_MALFORMED;
    }
    if (!in.HasLeft(cbDir)) {
        crdpLog("Recv logon info failed to read the dllname = %d!!!\n", cbDir);
        return CRDP_E_MALFORMED;
    }
    if (read_optional_text(in, cbDir, &m_clientDir) < 0) return CRDP_E_MALFORMED;

    // Bias, the standard and daylight names, dates and biases, clientSessionId and
    // performanceFlags; anything behind them is not read.
    if (!in.HasLeft(4 + 168 + 4 + 4)) return CRDP_E_MALFORMED;
    in.U32(&m_timeZoneBias), in.Skip(168 + 4), in.U32(&m_performanceFlags);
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
    if (!m_owner || !m_owner->Shadow().IsScreenValid(m_screenId)) {
        crdpLog("Invalid screen. Disconnecting the client!!!.\n");
        return CRDP_DISCONNECT;
    }
    int rc = m_owner->ClientLogon(m_client, UserName(), password ? password : "", Domain());
    if (password) crdpWipe(password, strlen(password));
    if (rc < 0) {
        crdpLog("The host refused the logon (%Rrc). Disconnecting the client.\n", rc);
        return CRDP_DISCONNECT;
    }
    // A positive answer is a success too: the sequence goes on.
    if (m_client) {
        m_client->LogonDone();
        m_client->QueryDisableFlags();
        m_client->StartChannels();
    }
    return 0;
}

// The capability exchange.

int CRDPTP::SendDemandActive(CRDPInputCtx* ctx) {
    CRDPRect desktop = m_map ? m_map->ClientRect() : CRDPRect{};
    ResetOrderState();
    uint8_t pdu[512];
    CRDPWriter w(pdu);
    put_share_control(w, kPduDemandActive);
    w.U32(kShareId).U16(4);
    size_t combinedLength = w.Length();
    w.U16(0).Bytes("RDP", 4);
    size_t combined = w.Length(), countAt = combined;
    uint16_t count = 0;
    w.U16(0).U16(0);                                                                   // numberCapabilities, pad
    put_capability(w, &count, kCapsShare, [](CRDPWriter& c) { c.U16(1002).U16(0); });  // nodeId: the server channel
    put_capability(w, &count, kCapsGeneral, [](CRDPWriter& c) {
        // OS major and minor type, protocol version, pad, compression types, extra flags
        // (fast-path output), update capability, remote unshare, compression level,
        // refresh rect and suppress output supported.
        c.U16(1).U16(3).U16(0x0200).U16(0).U16(0).U16(kFastPathOutputSupported).U16(0).U16(0).U16(0).U8(1).U8(1);
    });
    put_capability(w, &count, kCapsBitmap, [&](CRDPWriter& c) {
        // preferred depth, receive 1/4/8 bpp, desktop size, pad, desktop resize,
        // compression, high colour flags, drawing flags, multiple rectangles, pad.
        c.U16(m_bitsPerPixel).U16(1).U16(1).U16(1).U16(uint16_t(desktop.width)).U16(uint16_t(desktop.height));
        c.U16(0).U16(1).U16(1).U8(0).U8(0).U16(1).U16(0);
    });
    put_capability(w, &count, kCapsOrder, [](CRDPWriter& c) {
        uint8_t orderSupport[32] = {};
        for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27})
            orderSupport[i] = 1;
        // terminal descriptor, pad, granularities, pad, max order level, fonts, flags.
        c.Zero(16).U32(1000000).U16(1).U16(20).U16(0).U16(1).U16(0).U16(0x00AA);
        // order support, text flags, extra flags, pad, desktop save size, pads, code page.
        c.Bytes(orderSupport, 32).U16(0x06A1).U16(0x0004).U32(1000000).U32(1000000).U16(1).U16(0).U16(0).U16(0);
    });
    put_capability(w, &count, kCapsColorCache, [](CRDPWriter& c) { c.U16(6).U16(0); });
    put_capability(w, &count, kCapsLargePointer, [](CRDPWriter& c) { c.U16(1); });
    put_capability(w, &count, kCapsPointer, [](CRDPWriter& c) { c.U16(1).U16(64).U16(64); });
    put_capability(w, &count, kCapsInput, [&](CRDPWriter& c) {  // scancodes only
        c.U16(0x0001).U16(0).U32(m_keyboardLayout).U32(m_keyboardType).U32(m_keyboardSubType).U32(0).Zero(64);
    });
    put_capability(w, &count, kCapsVirtualChannel, [](CRDPWriter& c) { c.U32(0); });
    w.PatchU16(countAt, count);
    w.PatchU16(combinedLength, uint16_t(w.Length() - combined));
    w.U32(0);  // sessionId
    w.PatchU16(0, uint16_t(w.Length()));
    if (!ctx->Prepend(w)) return CRT_E_BUFFER_OVERFLOW;
    return SecSend(3, ctx, 0);
}

int CRDPTP::ProcessConfirmActive(CRDPInputCtx* ctx) {
    // totalLength, pduType, pduSource, shareId, originatorId and the two lengths.
    CRDPReader& in = ctx->In();
    uint16_t cbSource, cbCombined, count, pad;
    if (!in.HasLeft(16)) return CRDP_E_MALFORMED;
    in.Skip(12), in.U16(&cbSource), in.U16(&cbCombined);
    if (!in.HasLeft(uint64_t(cbSource) + 4)) return CRDP_E_MALFORMED;
    in.Skip(cbSource), in.U16(&count), in.U16(&pad);
    for (uint32_t i = 0; i < count; i++) {
        uint16_t type, length;
        CRDPReader header = in, set;
        if (!header.U16(&type) || !header.U16(&length)) return CRDP_E_MALFORMED;
        if (type == 0 && length == 0) {
            in = header;
            continue;
        }
        if (length < 4 || !in.Sub(length, &set)) return CRDP_E_MALFORMED;
        set.Skip(4);
        switch (type) {
        case kCapsGeneral: read_general(set, &m_fastPathOutput); break;
        case kCapsBitmap: read_bitmap(set, &m_bitmapCompression); break;
        case kCapsOrder: read_order(set, &m_data); break;
        case kCapsPointer: read_pointer(set, &m_data, &m_pointerCacheSize); break;
        case kCapsLargePointer: read_large_pointer(set, &m_data); break;
        default: break;  // bitmap cache, brush and the rest need nothing kept
        }
    }
    return 0;
}

// The active share.

int CRDPTP::ProcessShare(CRDPInputCtx* ctx) {
    if (ctx->FastPath()) return CRDP_PACKET_IGNORED;  // fast-path input is not offered
    CRDPReader& in = ctx->In();
    if (ctx->PacketChannel() != CRDP_MCS_IO_CHANNEL) {
        uint32_t total, flags;
        if (!in.HasLeft(8)) return CRDP_E_MALFORMED;
        in.U32(&total), in.U32(&flags);
        return ProcessChannelData(ctx, total, flags);
    }
    uint16_t totalLength, pduType;
    CRDPReader header = in;
    if (!header.U16(&totalLength) || !header.U16(&pduType) || totalLength > in.Left()) return CRDP_E_MALFORMED;
    switch (pduType & 0xF) {
    case 3: return ProcessConfirmActive(ctx);
    case 7: return ProcessDataPdu(ctx);
    default: return CRDP_PACKET_IGNORED;
    }
}

int CRDPTP::ProcessDataPdu(CRDPInputCtx* ctx) {
    // The share control header, shareId, pad, streamId, uncompressedLength, then the
    // type and the compression fields.
    CRDPReader& in = ctx->In();
    uint8_t pduType2, compressedType;
    uint16_t compressedLength;
    if (!in.HasLeft(kShareHeaders)) return CRDP_E_MALFORMED;
    in.Skip(6 + 4 + 1 + 1 + 2), in.U8(&pduType2), in.U8(&compressedType), in.U16(&compressedLength);
    if (compressedType || compressedLength) return CRDP_E_UNSUPPORTED;
    if (pduType2 == kPdu2Input) ctx->MarkSensitive();  // keystrokes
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
    auto total = uint16_t(kShareHeaders + cb);
    uint8_t head[kShareHeaders];
    CRDPWriter w(head);
    put_share_control(w, kPduData);
    w.PatchU16(0, total);
    w.U32(0).U8(0).U8(1).U16(total).U8(pduType2).U8(0).U16(0);  // shareId, pad, stream, length, type, no compression
    if (!ctx->Prepend(body, cb) || !ctx->Prepend(w)) {
        ctx->DiscardSend();
        return CRT_E_BUFFER_OVERFLOW;
    }
    return SecSend(3, ctx, 0);
}

int CRDPTP::ProcessControl(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint16_t action;
    if (!in.HasLeft(8) || !in.U16(&action)) return CRDP_E_MALFORMED;
    if (action != 1 && action != 4) return CRDP_PACKET_IGNORED;
    uint8_t reply[8];
    CRDPWriter w(reply);
    w.U16(action == 1 ? 2 : 4).U16(0).U32(0);  // request control is granted; cooperate echoes
    return SendDataPdu(ctx, kPdu2Control, reply, uint32_t(w.Length()));
}

int CRDPTP::ProcessSynchronize(CRDPInputCtx* ctx) {
    uint8_t reply[4];
    if (!ctx->In().Copy(reply, sizeof reply)) return CRDP_E_MALFORMED;
    return SendDataPdu(ctx, kPdu2Synchronize, reply, sizeof reply);
}

int CRDPTP::ProcessInput(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint16_t count, pad;
    if (!in.HasLeft(4)) return CRDP_E_MALFORMED;
    in.U16(&count), in.U16(&pad);
    bool trace = crdpLogEnabled(CRDP_LOG_DETAIL);
    if (trace) crdpLogDetail("DATA_PDU_INPUT recv %d event(s):\n", count);
    bool disabled = m_client && m_client->InputDisabled();
    for (uint32_t i = 0; i < count; i++) {
        CRDPInputEvent ev;
        if (!in.HasLeft(12)) {
            crdpLog("DATA_PDU_INPUT [%d] no data!!!\n", i);
            return CRDP_E_MALFORMED;
        }
        in.U32(&ev.time), in.U16(&ev.messageType), in.U16(&ev.flags), in.U16(&ev.param1), in.U16(&ev.param2);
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
            m_owner->Shadow().ScreenRect(screen, &surface);
            x = std::clamp(x, 0, std::max(surface.width - 1, 0));
            y = std::clamp(y, 0, std::max(surface.height - 1, 0));
            m_owner->Shadow().TransformPointBack(screen, &x, &y);
            ev.param1 = uint16_t(x);
            ev.param2 = uint16_t(y);
        }
        m_owner->ProcessInput(screen, ev);
    }
    return 0;
}

int CRDPTP::ProcessRefreshRect(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint32_t areas;  // numberOfAreas with its pad
    int32_t e[4];
    if (!in.HasLeft(12)) return CRDP_E_MALFORMED;
    in.U32(&areas);
    if (areas != 1) return CRDP_PACKET_IGNORED;
    read_rect(in, e);
    int32_t left = e[0], top = e[1], right = e[2], bottom = e[3];
    if (right < left || bottom < top) return CRDP_PACKET_IGNORED;
    CRDPRect rect{left, top, right - left + 1, bottom - top + 1};
    if (m_client) m_client->AddRedrawRect(&rect, false, 0);
    return 0;
}

int CRDPTP::ProcessSuppressOutput(CRDPInputCtx* ctx) {
    CRDPReader& in = ctx->In();
    uint8_t allow;
    if (!in.HasLeft(4) || !in.PeekU8(&allow)) return CRDP_E_MALFORMED;
    if (!allow) {
        if (m_client) m_client->SuppressDisplay(true);
        return 0;
    }
    int32_t e[4];
    if (!in.HasLeft(12) || !in.Skip(4) || !read_rect(in, e)) return CRDP_E_MALFORMED;
    int32_t left = e[0], top = e[1], right = e[2], bottom = e[3];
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
    CRDPReader& in = ctx->In();
    uint16_t count, total, listFlags, entrySize;
    if (!in.HasLeft(8)) return CRDP_E_MALFORMED;
    in.U16(&count), in.U16(&total), in.U16(&listFlags), in.U16(&entrySize);
    if (!in.HasLeft(uint64_t(count) * entrySize)) return CRDP_E_MALFORMED;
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
    uint8_t body[4 + CRDP_MONITOR_DEF_SIZE * CRDP_MAX_MONITORS];
    CRDPWriter w(body);
    w.U32(count);
    for (uint32_t i = 0; i < count; i++) {
        if (const uint8_t* def = m_data.Monitor(i))
            w.Bytes(def, CRDP_MONITOR_DEF_SIZE);
        else
            w.Zero(CRDP_MONITOR_DEF_SIZE);
    }
    return SendDataPdu(ctx, kPdu2MonitorLayout, body, uint32_t(w.Length()));
}

// Tells the client why it goes, deactivates the share and leaves the MCS domain; a
// connection that has not got that far simply refuses the sends.
void CRDPTP::SendLogoff(CRDPInputCtx* ctx, uint32_t reason) {
    crdpLog("Logoff: %s (%s) build %d. User: [%s] Domain: [%s] Reason 0x%04X.\n", m_clientName, ClientAddress(),
            int(m_clientBuild), UserName(), Domain(), reason);
    uint8_t errorInfo[4];
    CRDPWriter error(errorInfo);
    error.U32(reason);
    SendDataPdu(ctx, kPdu2SetErrorInfo, errorInfo, sizeof errorInfo);
    uint8_t deactivate[4];
    CRDPWriter w(deactivate);
    w.U16(sizeof deactivate).U16(kPduDeactivateAll);  // the short form: no source, share id or descriptor
    if (ctx->Prepend(w)) SecSend(3, ctx, 0);
    McsSendDisconnect(ctx);
}

int CRDPTP::SendRedirection(CRDPInputCtx* ctx, const CRDPRedirection& r) {
    const std::pair<uint32_t, const CRDPRedirection::Field*> fields[5] = {
        {0x1, &r.address}, {0x2, &r.loadBalanceInfo}, {0x4, &r.user}, {0x8, &r.domain}, {0x10, &r.password}};
    uint32_t flags = 0;
    for (auto& [flag, field] : fields)
        if (field->cb) flags |= flag;
    uint8_t pdu[0x2000];
    CRDPWriter w(pdu);
    w.U16(CRDP_SEC_REDIRECTION_PKT).U16(0).U32(r.sessionId).U32(flags);
    for (auto& [flag, field] : fields)
        if (field->cb) w.U32(field->cb).Bytes(field->data, field->cb);
    w.PatchU16(2, uint16_t(w.Length()));
    bool ok = ctx->Prepend(w);
    crdpWipe(pdu, w.Length());  // the password went through it
    if (!ok) return CRT_E_BUFFER_OVERFLOW;
    return SecSend(3, ctx, CRDP_SEC_REDIRECTION_PKT);
}

int CRDPTP::SendEmptyRedirection(CRDPInputCtx* ctx) { return SendRedirection(ctx, CRDPRedirection{}); }

// Display output on CRDP-OUT: the codec's blocks for this client.

// The record's rectangle is in the client's desktop coordinates and is taken as it is.
int CRDPTP::OutputOrder(uint32_t, CRDPStream* stream, int32_t code, const uint8_t* record) {
    if (code != -1 || !m_map) return 0;
    const CRDPRect& desktop = m_map->ClientRect();
    ordersOutputFill(&m_orders, stream, record, desktop.width, desktop.height);
    return 0;
}

int CRDPTP::OutputBitmap(uint32_t screen, CRDPStream* stream, const CRDPBitmapCompressed& bitmap, int32_t x,
                         int32_t y) {
    constexpr uint16_t kFrameMarkerSupport = 0x0004;
    CRDPBitmapTarget target{stream, m_map, m_bitsPerPixel, m_bitmapCompression,
                            (m_data.OrderSupportExFlags() & kFrameMarkerSupport) != 0};
    return bmpOutputBitmap(target, screen, bitmap, x, y);
}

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
        CRDPReader data = ctx->In();
        const uint8_t* message;
        if (int32_t(total) >= 0 && data.Bytes(total, &message)) channel->ProcessChannel(message, total);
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
    // A channel's id was set when the client joined, and CRDP-IN reads it to route
    // what arrives: it is written only when the caller names another.
    if (ctx->ChannelId() != channelId) ctx->SetChannelId(channelId);
    uint8_t local[CRDPStream::kHeadroom + 8 + kChannelChunk];
    int at = 0;
    uint32_t offset = 0;
    for (uint64_t sent = 0; sent < total;) {
        auto chunk = uint32_t(std::min<uint64_t>(kChannelChunk, total - sent));
        uint32_t flags = (sent == 0 ? kChannelFirst : 0) | (sent + chunk == total ? kChannelLast : 0) |
                         (options & kChannelOptionShowProtocol ? kChannelShowProtocol : 0);
        CRDPWriter w(local + CRDPStream::kHeadroom, 8 + chunk);
        w.U32(uint32_t(total)).U32(flags);
        if (sent == 0 && lengthPrefix) w.U32(uint32_t(sum));
        while (w.Room() > 0) {
            const CRDPBUFFER& b = buffers[at];
            auto n = uint32_t(std::min<size_t>(w.Room(), b.cb - offset));
            w.Bytes(static_cast<const uint8_t*>(b.pv) + offset, n);
            offset += n;
            if (offset == b.cb) {
                at++;
                offset = 0;
            }
        }
        ctx->SetData(local + CRDPStream::kHeadroom, local, uint16_t(w.Length()));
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
            CRDPWriter w(p, cb);
            for (size_t k = 0; k <= units[i]; k++) w.U16(wide[i][k]);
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
