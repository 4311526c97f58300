/*
 * Translates between clipboard PDUs with short format names and the host's format bits, in both
 * directions. The client's PDUs enter through ProcessChannel, which leads to reports to the host
 * or to stored data that ReadData hands out. Outgoing PDUs are framed by SendPdu; those without a
 * body are first queued by PostPacket and come back through SendPacket. A data answer does not
 * name its format, so m_requestedFormat, set when a request goes out, decides how the answer is
 * read. Start has to succeed before SendFormatsIfNeeded sends anything.
 */
#include "clipboard.h"

#include "crdp.h"
#include "crdpapi.h"
#include "desktop.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <cstring>

namespace {

enum : uint16_t {
    kMonitorReady = 1,
    kFormatList = 2,
    kFormatListResponse = 3,
    kFormatDataRequest = 4,
    kFormatDataResponse = 5,
};
enum : uint16_t { kResponseOk = 1, kResponseFail = 2 };

// kServerHtml is the id our own list gives to HTML; the client's lists may use another id from
// kFirstRegistered up, which is kept in m_clientHtmlId.
constexpr uint32_t kUnicodeText = 13, kDib = 8, kServerHtml = 0xC0F0, kFirstRegistered = 0xC000;
// A 4-byte format id and a 32-byte name field.
constexpr uint32_t kShortEntry = 36;
constexpr uint32_t kHeader = 8;
// The client's own format list right after ours is only its echo.
constexpr uint64_t kEchoWindowMs = 1000;

// "HTML Format" as UTF-16 with its terminating zero unit, as the short names carry it.
constexpr uint8_t kHtmlName[] = {'H', 0, 'T', 0, 'M', 0, 'L', 0, ' ', 0, 'F', 0,
                                 'o', 0, 'r', 0, 'm', 0, 'a', 0, 't', 0, 0,   0};
static_assert(sizeof kHtmlName <= 32);

// The client asks with the ids of our list, so HTML is matched by kServerHtml and not by the
// client's own id. The result 0 makes ProcessDataRequest refuse the format.
uint32_t bit_of_request(uint32_t format) {
    return format == kUnicodeText  ? CRDP_CLIP_TEXT
           : format == kDib        ? CRDP_CLIP_BITMAP
           : format == kServerHtml ? CRDP_CLIP_HTML
                                   : 0;
}

}  // namespace

CRDPChannelClipboard::~CRDPChannelClipboard() { ClearData(); }

void CRDPChannelClipboard::Start() {
    if (!Joined() || !m_tp->Owner() || !m_tp->Client()) return;
    if (m_tp->Owner()->InterceptRequest(m_tp->Client(), CRDE_INTERCEPT_CLIPBOARD, &m_clipCtx) >= 0) m_started = true;
}

void CRDPChannelClipboard::SendFormatsIfNeeded() {
    // m_started is tested first, so a call before Start has succeeded does not use up the one
    // Monitor Ready; the exchange lets only one caller through.
    if (!m_started || m_monitorReadySent.exchange(true)) return;
    PostPacket(m_tp->Owner(), m_tp->ClientId(), kMonitorReady, 0);
}

// The PDUs without a body: CRDP-OUT sends them (SendPacket) in the order posted.
int CRDPChannelClipboard::PostPacket(CRDPDesktop* owner, uint32_t clientId, uint16_t type, uint16_t flags) {
    uint8_t pdu[kHeader];
    CRDPWriter w(pdu);
    w.U16(type).U16(flags).U32(0);
    return owner ? owner->PostOutputAndWake(CRDP_OUT_CLIPBOARD_PACKET, clientId, pdu, sizeof pdu) : 0;
}

int CRDPChannelClipboard::PostFailure(CRDPDesktop* owner, uint32_t clientId) {
    return PostPacket(owner, clientId, kFormatDataResponse, kResponseFail);
}

int CRDPChannelClipboard::ProcessChannel(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint16_t type, flags;
    uint32_t dataLen;
    if (!in.U16(&type) || !in.U16(&flags) || !in.U32(&dataLen)) return CRDP_E_MALFORMED;
    // Tested before the type, so a failed data response stores nothing.
    if (flags == kResponseFail) return 0;
    switch (type) {
    case kFormatList:
        if (!in.HasLeft(dataLen)) return CRDP_E_MALFORMED;
        return ProcessFormatList(dataLen, in.Cursor());
    case kFormatListResponse: return 0;
    case kFormatDataRequest: return ProcessDataRequest(in.Cursor(), uint32_t(in.Left()));
    case kFormatDataResponse:
        if (!in.HasLeft(dataLen)) return CRDP_E_MALFORMED;
        return ProcessDataResponse(in.Cursor(), dataLen);
    default: crdpLogRaw("Clipboard: Unsupported packet type 0x%04X!!!\n", unsigned(type)); return CRDP_E_MALFORMED;
    }
}

int CRDPChannelClipboard::ProcessFormatList(uint32_t dataLen, const uint8_t* body) {
    CRDPReader in(body, dataLen);
    uint32_t bits = 0;
    // Only whole entries are counted, so the reads in the loop cannot run short: 80 bytes give 2
    // entries and the last 8 are ignored.
    for (uint32_t i = 0; i < dataLen / kShortEntry; i++) {
        uint32_t id;
        const uint8_t* name;
        in.U32(&id), in.Bytes(32, &name);
        if (id == kUnicodeText) {
            bits |= CRDP_CLIP_TEXT;
        } else if (id == kDib) {
            bits |= CRDP_CLIP_BITMAP;
        } else if (id >= kFirstRegistered && memcmp(name, kHtmlName, sizeof kHtmlName) == 0) {
            bits |= CRDP_CLIP_HTML;
            m_clientHtmlId = id;
        }
    }
    CRDPDesktop* owner = m_tp->Owner();
    // Posted before the checks below, so a list that is then ignored is still acknowledged.
    PostPacket(owner, m_tp->ClientId(), kFormatListResponse, kResponseOk);
    uint64_t now = CrtTimeMilliTS(), ours = m_serverListTime.load();
    // A zero time means that no list of ours went out on this connection. With ours sent at 5000,
    // a list at 5900 is ignored and one at 6001 is taken.
    if ((ours && now - ours <= kEchoWindowMs) || bits == 0) return 0;
    // The time is stored before the bits because AnnouncedAt reads them in the opposite order: a
    // reader that sees the new bits also sees a time at least as new.
    m_listTime = now;
    m_listBits = bits;
    if (!owner) return 0;
    // The guest takes the new formats: the request waiting for its old clipboard ends
    // now, as its answer would no longer find it.
    if (uint32_t waiting = owner->ReleaseClipboardRequest()) PostFailure(owner, waiting);
    owner->ReportClipboard(m_clipCtx, m_tp->ClientId(), CRDP_CLIP_ANNOUNCE, bits, nullptr, 0);
    return 0;
}

int CRDPChannelClipboard::ProcessDataRequest(const uint8_t* body, uint32_t left) {
    CRDPReader in(body, left);
    uint32_t format;
    if (!in.U32(&format)) return CRDP_E_MALFORMED;
    uint32_t bit = bit_of_request(format);
    CRDPDesktop* owner = m_tp->Owner();
    uint32_t id = m_tp->ClientId();
    // The guest answers later (the host entry's answer); one client request waits at a
    // time, and every other case is refused at once.
    if (bit && owner && owner->ClaimClipboardRequest(id) &&
        owner->ReportClipboard(m_clipCtx, id, CRDP_CLIP_REQUEST, bit, nullptr, 0) >= 0)
        return 0;
    PostFailure(owner, id);
    return 0;
}

int CRDPChannelClipboard::ProcessDataResponse(const uint8_t* body, uint32_t dataLen) {
    // Without the test for a nonzero request, an unrequested answer would pass as HTML while
    // m_clientHtmlId is still 0; instead it ends as malformed.
    uint32_t requested = m_requestedFormat.load();
    uint32_t bit = requested == kUnicodeText                         ? CRDP_CLIP_TEXT
                   : requested == kDib                               ? CRDP_CLIP_BITMAP
                   : requested && requested == m_clientHtmlId.load() ? CRDP_CLIP_HTML
                                                                     : 0;
    if (!bit) return CRDP_E_MALFORMED;
    // Copied before the lock is taken, which keeps the locked part short and leaves the earlier
    // data in place when memory runs out. An empty answer is stored as null with length 0.
    uint8_t* copy = dataLen ? static_cast<uint8_t*>(CrtMemDupTag(body, dataLen, CRT_MEM_TAG)) : nullptr;
    if (dataLen && !copy) return CRT_E_NO_MEMORY;
    {
        CRDPLockGuard guard(m_dataLock);
        CrtMemFree(m_data);
        m_data = copy;
        m_dataBit = bit;
        m_dataLength = dataLen;
    }
    // The request is used up: another answer without a new request is malformed.
    m_requestedFormat = 0;
    return 0;
}

int CRDPChannelClipboard::SendPdu(uint16_t type, uint16_t flags, const void* body, uint32_t cb) {
    uint8_t header[kHeader];
    CRDPWriter w(header);
    w.U16(type).U16(flags).U32(cb);
    // Every PDU ends with 4 zero bytes that its length does not count.
    static const uint8_t tail[4] = {};
    // Without a body, cb is 0 and the tail only lends the second piece a valid pointer.
    CRDPBUFFER buffers[3] = {{header, sizeof header}, {body ? body : tail, cb}, {tail, sizeof tail}};
    return m_tp->SendToChannel(this, ChannelId(), Options(), 3, buffers, false);
}

int CRDPChannelClipboard::OutputEvent(const CRDPClipboardEvent& ev) {
    // The channel id is 0 after ResetChannel and until the client joins, so events still queued
    // then are dropped without an error.
    if (ChannelId() == 0) return 0;
    switch (ev.function) {
    case CRDP_CLIP_ANNOUNCE: {
        // Room for all three formats: 3 x 36 = 108 bytes.
        uint8_t list[3 * kShortEntry];
        CRDPWriter w(list);
        if (ev.format & CRDP_CLIP_TEXT) w.U32(kUnicodeText).Zero(32);
        if (ev.format & CRDP_CLIP_BITMAP) w.U32(kDib).Zero(32);
        if (ev.format & CRDP_CLIP_HTML)
            w.U32(kServerHtml).Bytes(kHtmlName, sizeof kHtmlName).Zero(32 - sizeof kHtmlName);
        if (w.Length() == 0) return CRT_E_INVALID_PARAMETER;
        // Stamped before sending, so that ProcessFormatList on the other thread already knows the
        // time when the echo arrives.
        m_serverListTime = CrtTimeMilliTS();
        return SendPdu(kFormatList, 0, list, uint32_t(w.Length()));
    }
    case CRDP_CLIP_REQUEST: {
        // Compared for equality, not by mask: a request names exactly one format, and a
        // combination such as 5 gives id 0 and is refused. HTML also gives 0 until the client has
        // listed it.
        uint32_t id = ev.format == CRDP_CLIP_TEXT     ? kUnicodeText
                      : ev.format == CRDP_CLIP_BITMAP ? kDib
                      : ev.format == CRDP_CLIP_HTML   ? m_clientHtmlId.load()
                                                      : 0;
        if (!id) return CRT_E_INVALID_PARAMETER;
        // Set before sending, as the answer is handled on the other thread and would be refused if
        // it found no request.
        m_requestedFormat = id;
        uint8_t body[4];
        crdpPutU32(body, id);
        return SendPdu(kFormatDataRequest, 0, body, sizeof body);
    }
    case CRDP_CLIP_ANSWER: return SendPdu(kFormatDataResponse, kResponseOk, ev.data, ev.size);
    default: return 0;
    }
}

int CRDPChannelClipboard::SendPacket(const uint8_t* pdu, uint32_t cb) {
    if (ChannelId() == 0 || cb < kHeader) return 0;
    CRDPReader in(pdu, cb);
    uint16_t type, flags;
    in.U16(&type), in.U16(&flags);
    // Only type and flags are taken from the queued PDU; SendPdu writes a new header with length 0
    // and adds the tail.
    return SendPdu(type, flags, nullptr, 0);
}

uint64_t CRDPChannelClipboard::AnnouncedAt(uint32_t bits) const {
    return (m_listBits.load() & bits) == bits ? m_listTime.load() : 0;
}

void CRDPChannelClipboard::ClearData() {
    CRDPLockGuard guard(m_dataLock);
    CrtMemFree(m_data);
    m_data = nullptr;
    m_dataBit = m_dataLength = 0;
}

bool CRDPChannelClipboard::ReadData(uint32_t bits, void* buf, uint32_t cb, uint32_t* size) {
    CRDPLockGuard guard(m_dataLock);
    if (m_dataBit != bits) return false;
    *size = m_dataLength;
    // Data that does not fit is still reported: 500 stored bytes with cb 100 return true and *size
    // 500 and leave buf untouched, so the caller can come back with a larger buffer.
    if (m_dataLength >= 1 && m_dataLength <= cb && buf) memcpy(buf, m_data, m_dataLength);
    return true;
}

void CRDPChannelClipboard::ResetChannel() {
    // The next connection must pass through Start again before Monitor Ready can go out.
    m_started = m_monitorReadySent = false;
    m_clipCtx = nullptr;
    m_requestedFormat = m_clientHtmlId = m_listBits = 0;
    m_listTime = m_serverListTime = 0;
    // Keeps the next connection from reading data that the previous client sent.
    ClearData();
    CRDPChannel::ResetChannel();
}
