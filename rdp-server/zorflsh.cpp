/*
 * Sends video streams to a client as JPEG frames over one static channel and holds frames back
 * until their presentation time. The channel half goes from Setup through Start to Open, which
 * raises event 0 and sends the version message; the client's messages come back as event 1. The
 * video half takes streams only after an accepted version reply and gives each one a slot, whose
 * 16-bit handle names the stream on the wire. Frames wait in one array shared by the streams, and
 * an entry holds a reference until it is sent, dropped or cleared.
 */
#include "zorflsh.h"

#include "crdp.h"
#include "crdpclient.h"
#include "crdpdmap.h"
#include "desktop.h"
#include "log.h"
#include "shadowbuffer.h"
#include "wire.h"

#include <utility>

int CRDPChannelZorFlsh::Setup(uint32_t options, uint16_t id) {
    uint32_t allowed = 0;
    void* value = &allowed;
    CRDPDesktop* owner = m_tp->Owner();
    // The property must be answered and non-zero; otherwise the base class Setup is not reached.
    if (!owner || owner->QueryPropertyCode(CRDE_PROP_ZORFLSH_ALLOWED, &value, 4, nullptr) < 0 || !allowed)
        return CRT_E_NOT_SUPPORTED;
    CRDPChannel::Setup(options, id);
    return 0;
}

void CRDPChannelZorFlsh::Start() {
    if (Joined() && ChannelId() != 0) m_started = true;
}

void CRDPChannelZorFlsh::SetCallback(PFNZORFLSHEVENT callback, void* ctx) {
    m_callback = callback;
    m_callbackCtx = ctx;
}

void CRDPChannelZorFlsh::Open() {
    if (!m_started) {
        CRDP_LOG_LIMITED(16, "ZorFlsh disabled.\n");
        return;
    }
    // The exchange lets one call through: a second Open returns before the callback and the
    // version message. The flag is set ahead of the send because SendMessage drops messages while
    // it is false.
    if (m_opened.exchange(true)) return;
    if (m_callback) m_callback(m_callbackCtx, 0, nullptr, 0);
    crdpLog("ZORFLSH: init V%d.%d\n", 1, 0);
    uint8_t init[9];
    CRDPWriter w(init);
    // The length 4 counts the two version words behind it; 1 + 4 + 4 bytes fill the buffer.
    w.U8(ZORFLSH_INIT).U32(4).U16(1).U16(0);
    CRDPBUFFER b{init, sizeof init};
    SendMessage(&b, 1);
}

int CRDPChannelZorFlsh::SendMessage(const CRDPBUFFER* buffers, int count) {
    if (!m_opened) return 0;
    CRDPLockGuard guard(m_lock);
    return m_tp->SendToChannel(this, ChannelId(), Options(), count, buffers, false);
}

int CRDPChannelZorFlsh::ProcessChannel(const uint8_t* data, uint32_t cb) {
    if (m_callback) m_callback(m_callbackCtx, 1, data, cb);
    return 0;
}

void CRDPChannelZorFlsh::ResetChannel() {
    m_started = m_opened = false;
    m_callback = nullptr;
    m_callbackCtx = nullptr;
    CRDPChannel::ResetChannel();
}

void VideoChannelZorFlsh::ChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    static_cast<VideoChannelZorFlsh*>(ctx)->OnChannelData(event, data, cb);
}

void VideoChannelZorFlsh::ReleasePending() {
    for (uint32_t i = 0; i < m_pendingCount; i++) videoFrameRelease(m_pending[i].frame);
    m_pendingCount = 0;
}

int VideoChannelZorFlsh::Init() {
    ReleasePending();
    // m_lastHandle is left alone, so handles go on counting across an Init.
    for (Slot& slot : m_slots) slot = {};
    m_enabled = false;
    m_lastSent = 0;
    return 0;
}

void VideoChannelZorFlsh::OnChannelData(uint32_t event, const uint8_t* data, uint32_t cb) {
    VideoHandler* handler = m_client->Server()->Shadow().GetVideoHandler();
    if (!handler) return;
    if (event == 0) {
        SendToClient(0);
        return;
    }
    if (event != 1) return;
    CRDPReader in(data, cb);
    uint8_t type = 0;
    uint32_t length = 0, caps = 0;
    uint16_t major = 0, minor = 0, status = 0;
    // The smallest full reply is 1 + 4 + 2 + 2 + 2 + 4 = 15 bytes; bytes beyond that are ignored.
    if (cb < 15 || !in.U8(&type) || type != ZORFLSH_VERSION_REPLY || !in.U32(&length) || !in.U16(&major) ||
        !in.U16(&minor) || !in.U16(&status) || !in.U32(&caps))
        return;
    crdpLog("ZORFLSH: V%d.%d, status %d, caps 0x%08X\n", major, minor, status, caps);
    if (status == 0 && (caps & 3) == 3) {
        // A repeated reply finds the flag set and takes no second reference on the handler.
        if (!m_enabled.exchange(true)) {
            videoHandlerAddRef(handler);
            SendToClient(1);
        }
        return;
    }
    CRDP_LOG_LIMITED(16, "ZorFlsh video redirection channel not enabled: caps %x, result %x\n", caps, status);
}

VideoChannelZorFlsh::Slot* VideoChannelZorFlsh::FindSlot(uint32_t streamId) {
    for (Slot& slot : m_slots)
        if (slot.handle && slot.streamId == streamId) return &slot;
    return nullptr;
}

int VideoChannelZorFlsh::Send(const uint8_t* head, uint32_t cb, const VideoFrame* frame) {
    CRDPBUFFER buffers[2] = {{head, cb}, {frame ? frame->jpeg : nullptr, frame ? frame->size : 0}};
    return m_client->Protocol().Zorflsh().SendMessage(buffers, frame ? 2 : 1);
}

// Streams are shown unscaled, four at most and 786432 pixels in all; only a client that
// answered the version takes them, so that no other client loses the area's bitmaps.
int VideoChannelZorFlsh::VideoStreamStart(const VideoStreamInfo& info) {
    if (!m_enabled) return CRT_E_NOT_SUPPORTED;
    if (info.scaledWidth != uint32_t(info.rect.width) || info.scaledHeight != uint32_t(info.rect.height))
        return CRT_E_NOT_SUPPORTED;
    if (FindSlot(info.id)) return 28;
    // The budget covers the new stream and those already in slots: two of 640 x 480 make 614400
    // pixels and fit, a third would make 921600 and is refused.
    uint64_t pixels = uint64_t(info.scaledWidth) * info.scaledHeight;
    Slot* free = nullptr;
    for (Slot& slot : m_slots) {
        if (slot.handle)
            pixels += uint64_t(slot.scaledWidth) * slot.scaledHeight;
        else if (!free)
            free = &slot;
    }
    if (pixels > kMaxPixels) return CRT_E_NOT_SUPPORTED;
    if (!free) return CRT_E_NO_MEMORY;
    uint16_t handle = m_lastHandle;
    // Counts on from the last handle, so a freed one is not reused at once, goes from 0xFFFF to 1
    // because 0 marks a free slot, and passes over handles in use.
    do {
        handle = handle == 0xFFFF ? 1 : uint16_t(handle + 1);
    } while ([&] {
        for (const Slot& slot : m_slots)
            if (slot.handle == handle) return true;
        return false;
    }());
    m_lastHandle = handle;
    Slot& s = *free;
    // The client rectangle starts as a copy of the screen rectangle and stays so without a desktop
    // map.
    s = {uint32_t(&s - m_slots), info.id,           info.screen, handle, info.rect, info.rect,
         info.scaledWidth,       info.scaledHeight, 0,           false,  0};
    if (CRDPClientDesktopMap* map = m_client->Protocol().DesktopMap())
        map->ScreenToClientRect(s.screen, s.rect, &s.clientRect);
    s.clientScaling = uint32_t(s.clientRect.width) != s.scaledWidth || uint32_t(s.clientRect.height) != s.scaledHeight;
    uint8_t start[15];
    CRDPWriter w(start);
    w.U8(ZORFLSH_STREAM_START).U32(10).U16(handle).U16(uint16_t(s.clientRect.x)).U16(uint16_t(s.clientRect.y));
    w.U16(uint16_t(s.clientRect.width)).U16(uint16_t(s.clientRect.height));
    Send(start, sizeof start);
    s.msb = m_client->Server()->Shadow().CreateMSB(s.screen, s.rect);
    return 0;
}

int VideoChannelZorFlsh::VideoStreamEnd(const VideoStreamInfo& info) {
    if (!info.id) return CRT_E_NOT_SUPPORTED;
    // Compacts the array in place: kept never passes i, so an entry moves only to a position
    // already looked at. It runs before the slot lookup, so held frames go even when no slot is
    // found.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_pendingCount; i++) {
        if (m_pending[i].streamId == info.id)
            videoFrameRelease(m_pending[i].frame);
        else
            m_pending[kept++] = m_pending[i];
    }
    m_pendingCount = kept;
    Slot* s = FindSlot(info.id);
    if (!s) return 0;
    // Copied out because the slot is cleared before the end message is built.
    uint16_t handle = s->handle;
    if (s->msb) m_client->Server()->Shadow().DeleteMSB(s->screen, s->msb);
    *s = {};
    uint8_t end[7];
    CRDPWriter w(end);
    w.U8(ZORFLSH_STREAM_END).U32(2).U16(handle);
    Send(end, sizeof end);
    return 0;
}

void VideoChannelZorFlsh::SendFrame(const Slot& slot, const VideoFrame* frame, uint64_t now) {
    // m_lastSent is shared by the streams, so one value of now lets at most one frame out; the
    // caller releases the frame either way.
    if (now <= m_lastSent) return;
    m_lastSent = now;
    auto time = uint32_t(CrtTimeNanoTS() / 1000);
    uint8_t head[25];
    CRDPWriter w(head);
    if (slot.clientScaling) {
        // The length leaves out the first five bytes: handle 2, time 4 and the closing 2 + 4 + 4
        // make 16 plus the JPEG, and the scaled form adds 4 for width and height.
        w.U8(ZORFLSH_SCALED_FRAME).U32(frame->size + 20).U16(slot.handle).U32(time);
        w.U16(uint16_t(slot.clientRect.width)).U16(uint16_t(slot.clientRect.height));
    } else {
        w.U8(ZORFLSH_FRAME).U32(frame->size + 16).U16(slot.handle).U32(time);
    }
    w.U16(1).U32(0).U32(frame->size);
    Send(head, uint32_t(w.Length()), frame);
}

// Frames wait until their presentation time; of those already past their end only the
// newest of a stream goes out.
void VideoChannelZorFlsh::VideoStreamSendFrame(VideoHandler*, const VideoStreamInfo& info, VideoFrameList& frames,
                                               uint64_t now) {
    Slot* s = FindSlot(info.id);
    if (!s) return;
    if (!s->firstCapture && frames.count) s->firstCapture = frames.frames[0]->capture;
    // Each queued frame gets its own reference. Once 32 entries wait, the rest of this list is not
    // queued.
    for (uint32_t i = 0; i < frames.count && m_pendingCount < kPendingMax; i++)
        m_pending[m_pendingCount++] = {videoFrameRetain(frames.frames[i]), info.id};
    int32_t last = -1;
    for (uint32_t i = 0; i < m_pendingCount; i++)
        if (m_pending[i].streamId == info.id) last = int32_t(i);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_pendingCount; i++) {
        Pending& p = m_pending[i];
        bool done = false;
        // With frames 0-40, 40-80 and 80-120 waiting, now = 90 releases the first two unsent and
        // sends the third; at 130 all three are past their end and again only the third goes out.
        if (p.streamId == info.id && now >= p.frame->end) {
            done = true;
            if (int32_t(i) == last) SendFrame(*s, p.frame, now);
        } else if (p.streamId == info.id && now >= p.frame->start) {
            done = true;
            SendFrame(*s, p.frame, now);
        }
        if (done)
            videoFrameRelease(p.frame);
        else
            m_pending[kept++] = p;
    }
    m_pendingCount = kept;
}
