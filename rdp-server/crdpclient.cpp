#include "crdpclient.h"

#include "output.h"
#include "server.h"

#include <algorithm>
#include <cstring>

CRDPClient::CRDPClient(CRDPServer* server, uint32_t id)
    : m_server(server), m_tp(server, this), m_stream(&m_tp), m_id(id) {
    m_input.SetClientData(&m_tp.Data());
    m_stream.SetClientData(&m_tp.Data());
}

int CRDPClient::Attach(CRDPTransport* transport, CRDPTRANSPORTID id) {
    m_connectionId = id;
    m_input.Bind(transport, id);
    m_stream.Bind(transport, id);
    m_stream.SetChannelId(CRDP_MCS_IO_CHANNEL);
    return 0;
}

void CRDPClient::NotifyConnected() {
    m_connected = true;
    m_server->ClientConnect(this);
}

int32_t CRDPClient::UseFlag(int context) const {
    return context == CRDP_CONTEXT_INPUT ? m_useInput.load() : m_useOutput.load();
}

bool CRDPClient::ThreadContextTake(int context) {
    std::atomic<int32_t>& flag = context == CRDP_CONTEXT_INPUT ? m_useInput : m_useOutput;
    int32_t expected = CRDP_USE_FREE;
    return flag.compare_exchange_strong(expected, CRDP_USE_TAKEN);
}

void CRDPClient::ThreadContextRelease(int context) {
    std::atomic<int32_t>* flag = context == CRDP_CONTEXT_INPUT    ? &m_useInput
                                 : context == CRDP_CONTEXT_OUTPUT ? &m_useOutput
                                                                  : nullptr;
    int32_t expected = CRDP_USE_TAKEN;
    if (flag && flag->compare_exchange_strong(expected, CRDP_USE_FREE)) return;
    crdpLog("Failed to release the client. Status 0x%x, Context 0x%x!!!\n", flag ? unsigned(expected) : 0u,
            unsigned(context));
    CrtAssertFailed("client use flag released without being held");
}

int CRDPClient::WaitContextFree(int context) {
    std::atomic<int32_t>& flag = context == CRDP_CONTEXT_INPUT ? m_useInput : m_useOutput;
    for (int i = 0; i < 10001; i++) {
        int32_t expected = CRDP_USE_FREE;
        if (flag.compare_exchange_strong(expected, CRDP_USE_DISABLED) || expected == CRDP_USE_DISABLED) return 0;
        crdpThreadSleep(1);
    }
    crdpLog("DisableStatus timed out %d!!!\n", 10000);
    return CRT_E_TIMEOUT;
}

void CRDPClient::ThreadContextDisable() {
    int32_t expected = CRDP_USE_TAKEN;
    m_useOutput.compare_exchange_strong(expected, CRDP_USE_DISABLED);
    for (;;) {
        expected = CRDP_USE_FREE;
        if (m_useInput.compare_exchange_strong(expected, CRDP_USE_DISABLED) || expected == CRDP_USE_DISABLED) break;
        crdpThreadSleep(1);
    }
    m_reactivate.exchange(1);
}

int CRDPClient::Disable() {
    int rc = WaitContextFree(CRDP_CONTEXT_INPUT);
    if (rc >= 0) rc = WaitContextFree(CRDP_CONTEXT_OUTPUT);
    m_tp.Reset();
    if (m_connected) {
        m_server->ClientDisconnect(this);
        m_connected = false;
    }
    return rc;
}

int CRDPClient::ProcessIncoming(uint32_t events) {
    uint32_t requests = m_requests.exchange(0);
    if (requests & CRDP_REQUEST_RECONNECT) m_input.Reset();
    if (requests & CRDP_REQUEST_DISCONNECT) {
        if (WaitContextFree(CRDP_CONTEXT_INPUT) >= 0) WaitContextFree(CRDP_CONTEXT_OUTPUT);
        m_input.Reset();
        return CRDP_DISCONNECT;
    }
    if (events & CRDP_TRANSPORT_EVENT_READ) {
        int rc = m_tp.ProcessPacket(&m_input);
        if (rc < 0) {
            crdpLog("Failed to process incoming RDP packet: %Rrc!!!\n", rc);
            m_input.DumpRead();
            return rc;
        }
        if (rc == CRDP_DISCONNECT) return rc;
    }
    return 0;
}

void CRDPClient::AddRedrawRect(const CRDPRect* rect, bool screenFlag, uint32_t screen) {
    auto merge = [](CRDPRect& into, const CRDPRect& r) {
        int32_t x0 = std::min(into.x, r.x), y0 = std::min(into.y, r.y);
        int32_t x1 = std::max(into.x + into.width, r.x + r.width), y1 = std::max(into.y + into.height, r.y + r.height);
        into = {x0, y0, x1 - x0, y1 - y0};
    };
    if (m_server->Lock() < 0) return;
    if (screenFlag && rect) {
        if (m_redraw.screenCount < 32)
            m_redraw.screens[m_redraw.screenCount++] = {*rect, screen};
        else
            merge(m_redraw.screens[31].rect, *rect);
    } else if (rect) {
        if (m_redraw.clientCount < 8)
            m_redraw.client[m_redraw.clientCount++] = *rect;
        else
            merge(m_redraw.client[7], *rect);
    } else {
        m_redraw.redrawAll = 1;
    }
    m_server->Unlock();
}

int CRDPClient::TakeRedrawRects(CRDPRedrawRecord* out) {
    int rc = m_server->Lock();
    if (rc < 0) return rc;
    *out = m_redraw;
    m_redraw.clientCount = m_redraw.screenCount = m_redraw.redrawAll = 0;
    m_server->Unlock();
    return 0;
}

void CRDPClient::OutputEvent(const ::OutputEvent* ev) {
    switch (ev->type) {
    case CRDP_OUT_PALETTE: m_stream.WritePalette(); break;
    case CRDP_OUT_SYNCHRONIZE: m_stream.WriteSynchronize(); break;
    case CRDP_OUT_CALL: {
        PFNCRDPOUTPUTCALL fn = nullptr;
        if (ev->data && ev->cbData >= sizeof fn) memcpy(&fn, ev->data, sizeof fn);
        if (fn) fn(this, ev->data);
        break;
    }
    default: break;  // the channels these events are meant for are not served on this build
    }
}
