// The output queue and the CRDP-OUT thread: queued events, display updates from the
// shadow buffer, the flush pace of the clients' streams, audio and video deadlines.
#include "output.h"

#include "bmpcomp.h"
#include "crdpclient.h"
#include "lock.h"
#include "server.h"
#include "shadowbuffer.h"
#include "utils.h"
#include "videohandler.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

OutputQueue::OutputQueue() { crdpCritSectCreate("OutputQueue", &m_lock); }

// CRDP-OUT frees what is queued when it ends; a server whose output thread never ran
// leaves the rest here.
OutputQueue::~OutputQueue() {
    while (OutputEvent* ev = Pop()) FreeEvent(ev);
    crdpCritSectDelete(&m_lock);
}

OutputEvent* OutputQueue::CreateEvent(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    auto* ev = static_cast<OutputEvent*>(CrtMemAllocZTag(sizeof(OutputEvent) + cb, CRT_MEM_TAG));
    if (!ev) return nullptr;
    ev->type = type;
    ev->clientId = clientId;
    if (data) {
        ev->data = ev + 1;
        ev->cbData = cb;
        memcpy(ev->data, data, cb);
    }
    return ev;
}

void OutputQueue::FreeEvent(OutputEvent* ev) {
    if (!ev) return;
    // A clipboard event owns the buffer named by the second word of its record.
    if (ev->type == CRDP_OUT_CLIPBOARD && ev->data && ev->cbData >= 16) {
        void* owned;
        memcpy(&owned, static_cast<uint8_t*>(ev->data) + 8, sizeof owned);
        CrtMemFree(owned);
    }
    CrtMemFree(ev);
}

void OutputQueue::Push(OutputEvent* ev) {
    if (crdpCritSectEnter(m_lock) < 0) {
        FreeEvent(ev);
        return;
    }
    ev->next = nullptr;
    ev->prev = m_last;
    if (m_last)
        m_last->next = ev;
    else
        m_first = ev;
    m_last = ev;
    crdpCritSectLeave(m_lock);
}

OutputEvent* OutputQueue::Pop() {
    if (crdpCritSectEnter(m_lock) < 0) return nullptr;
    OutputEvent* ev = m_first;
    if (ev) {
        m_first = ev->next;
        if (m_first)
            m_first->prev = nullptr;
        else
            m_last = nullptr;
        ev->next = ev->prev = nullptr;
    }
    crdpCritSectLeave(m_lock);
    return ev;
}

int CRDPServer::PostOutput(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    if (IsShutdown()) return CRT_E_NOT_SUPPORTED;
    OutputEvent* ev = OutputQueue::CreateEvent(type, clientId, data, cb);
    if (!ev) return CRT_E_NO_MEMORY;
    m_queue.Push(ev);
    return 0;
}

int CRDPServer::PostOutputAndWake(int32_t type, uint32_t clientId, const void* data, uint32_t cb) {
    int rc = PostOutput(type, clientId, data, cb);
    if (rc >= 0) WakeOutputThread();
    return rc;
}

void CRDPServer::WakeOutputThread() {
    if (m_outputEvent) CrtSemEventMultiSignal(m_outputEvent);
}

void CRDPServer::NotifyOutput() {
    m_lastOutput.exchange(CrtTimeMilliTS());
    WakeOutputThread();
}

bool CRDPServer::IsOutputRecent(uint64_t timeMs) const {
    uint64_t last = m_lastOutput.load();
    return last && timeMs >= last && timeMs - last < 100;
}

void CRDPServer::FlushClients() {
    uint32_t id = 0;
    while (CRDPClient* client = m_clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        client->Stream().Flush();
        client->ThreadContextRelease(CRDP_CONTEXT_OUTPUT);
    }
}

void CRDPServer::CarryOut(OutputEvent* ev) {
    if (ev->type >= CRDP_OUT_VIDEO_FIRST && ev->type <= CRDP_OUT_VIDEO_LAST) {
        if (m_video) videoHandlerOutputEvent(m_video, this, ev);
        return;
    }
    if (ev->clientId) {
        if (CRDPClient* client = m_clients.Lookup(ev->clientId, CRDP_CONTEXT_OUTPUT)) {
            client->OutputEvent(ev);
            client->ThreadContextRelease(CRDP_CONTEXT_OUTPUT);
        }
        return;
    }
    uint32_t id = 0;
    while (CRDPClient* client = m_clients.NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        client->OutputEvent(ev);
        client->ThreadContextRelease(CRDP_CONTEXT_OUTPUT);
    }
}

namespace {

// One rectangle of a bitmap update to every client that shows the screen. Clients that
// take compressed bitmaps share one compression in the strip layout; every other
// client gets one of its own in the grid layout. False when the screen changed
// generation meanwhile: the rest of the region is stale.
bool output_rect(CRDPServer* server, uint32_t screen, uint32_t generation, const CRDPRect& r) {
    CRDPBitmapCompressed shared;
    bool sharedDone = false, current = true;
    uint32_t id = 0;
    while (CRDPClient* client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        if (current && client->ShowsScreen(screen) && !client->DisplayDisabled()) {
            bool compressed = client->Protocol().BitmapCompression();
            CRDPBitmapCompressed own;
            CRDPBitmapCompressed& bitmap = compressed ? shared : own;
            if (!compressed || !sharedDone) {
                SBBits bits;
                current = shadowBufferQueryBits(generation, &bits, screen, &r) != 0;
                if (current) {
                    bitmap.Compress(bits.bits, bits.lineSize, uint32_t(r.width), uint32_t(r.height), bits.bitsPerPixel,
                                    compressed ? CRDP_LAYOUT_STRIP : CRDP_LAYOUT_GRID);
                    shadowBufferUnlock();
                }
                sharedDone = sharedDone || compressed;
            }
            if (current) client->OutputBitmap(screen, bitmap, r.x, r.y);
        }
        client->ThreadContextRelease(CRDP_CONTEXT_OUTPUT);
    }
    return current;
}

void output_region(CRDPServer* server, const SBUpdate& update) {
    uint32_t generation = shadowBufferRegionScreen(update.screen, update.region);
    if (!generation) return;
    CRDPRect r;
    while (shadowBufferRegionNextRect(update.screen, update.region, &r))
        if (!crdpRectIsEmpty(r) && !output_rect(server, update.screen, generation, r)) return;
}

// A redraw request is filled black only on the desktop of the client that asked for
// it: its rectangle is in that client's coordinates. A released video area makes every
// client that shows the screen ask for the area again.
void output_order(CRDPServer* server, const SBUpdate& update) {
    uint32_t requester = update.length >= SB_REDRAW_RECORD_SIZE ? crdpGetU32(update.data + CRDP_FILL_RECORD_SIZE) : 0;
    uint32_t id = 0;
    while (CRDPClient* client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT)) {
        if (client->ShowsScreen(update.screen)) {
            if (update.code == SB_ORDER_REDRAW && client->Id() == requester)
                client->OutputOrder(update.screen, update.code, update.data, CRDP_FILL_RECORD_SIZE);
            else if (update.code == SB_ORDER_VIDEO_RELEASED)
                client->AddRedrawRect(&update.rect, true, update.screen);
        }
        client->ThreadContextRelease(CRDP_CONTEXT_OUTPUT);
    }
}

void process_update(CRDPServer* server, VideoHandler* video, const SBUpdate& update) {
    switch (update.kind) {
    case SB_UPDATE_BITMAP: output_region(server, update); break;
    case SB_UPDATE_ORDER: output_order(server, update); break;
    case SB_UPDATE_RESIZE: {
        if (video) videoHandlerStopAll(video, server);
        uint32_t id = 0;
        while (CRDPClient* client = server->Clients().NextLocked(&id, CRDP_CONTEXT_OUTPUT))
            client->ThreadContextDisable();
        break;
    }
    default: break;
    }
}

}  // namespace

int CRDPServer::OutputThread(CRTTHREAD self, void* startRecord) {
    m_outputThread = self;
    AudioInit();
    uint64_t audioDeadline = AudioOutput(0);
    uint64_t videoDeadline = m_video ? videoHandlerStep(m_video, this, 0) : UINT64_MAX;
    uint64_t flushDeadline = CrtTimeMilliTS() + 100;
    SignalThreadStarted(startRecord, 0);

    SBUpdate update{};
    bool pending = false;
    while (!IsShutdown()) {
        if (!pending) pending = shadowBufferGetUpdate(&update);
        OutputEvent* ev = m_queue.Pop();
        uint64_t now = CrtTimeMilliTS();
        if (!ev && !pending) {
            uint64_t next = std::min({audioDeadline, flushDeadline, videoDeadline});
            if (next > now) CrtSemEventMultiWait(m_outputEvent, uint32_t(std::min<uint64_t>(next - now, 1000)));
            CrtSemEventMultiReset(m_outputEvent);
            now = CrtTimeMilliTS();
        }
        if (now >= audioDeadline) audioDeadline = AudioOutput(audioDeadline);
        if (now >= flushDeadline) {
            FlushClients();
            flushDeadline = now + (IsOutputRecent(now) ? 20 : 100);
        }
        if (m_video && now >= videoDeadline) videoDeadline = videoHandlerStep(m_video, this, videoDeadline);
        if (ev) {
            CarryOut(ev);
            OutputQueue::FreeEvent(ev);
        } else if (pending) {
            process_update(this, m_video, update);
            shadowBufferReleaseUpdate(&update);
            pending = false;
        }
    }
    while (OutputEvent* ev = m_queue.Pop()) OutputQueue::FreeEvent(ev);
    if (pending) shadowBufferReleaseUpdate(&update);
    AudioUninit();
    return 0;
}
