// The client registry, the server's transport callbacks and the translation of client
// input into the host's InputEvent callback. The transport callbacks and all input run
// on CRDP-IN.
#include "input.h"

#include "crdpclient.h"
#include "lock.h"
#include "log.h"
#include "server.h"
#include "shadowbuffer.h"
#include "tcp_crdp.h"
#include "utils.h"

#include <new>

namespace {

struct RegistryLock {
    bool ok;
    CRDPCRITSECT lock;
    explicit RegistryLock(CRDPCRITSECT l) : ok(crdpCritSectEnter(l) >= 0), lock(l) {}
    ~RegistryLock() {
        if (ok) crdpCritSectLeave(lock);
    }
};

}  // namespace

ClientArray::ClientArray() { crdpCritSectCreate("ClientArray", &m_lock); }

ClientArray::~ClientArray() {
    CrtMemFree(m_byConnection);
    CrtMemFree(m_byId);
    crdpCritSectDelete(&m_lock);
}

// The first entry whose key is not smaller than `key`.
int32_t ClientArray::Find(const Entry* a, int32_t n, int64_t key) {
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        int32_t mid = (lo + hi) / 2;
        if (a[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int ClientArray::Grow() {
    int32_t capacity = m_capacity + 8;
    auto* byConnection = static_cast<Entry*>(CrtMemAllocTag(sizeof(Entry) * size_t(capacity), CRT_MEM_TAG));
    auto* byId = static_cast<Entry*>(CrtMemAllocTag(sizeof(Entry) * size_t(capacity), CRT_MEM_TAG));
    if (!byConnection || !byId) {
        CrtMemFree(byConnection);
        CrtMemFree(byId);
        return CRT_E_NO_MEMORY;
    }
    if (m_count) {
        memcpy(byConnection, m_byConnection, sizeof(Entry) * size_t(m_count));
        memcpy(byId, m_byId, sizeof(Entry) * size_t(m_count));
    }
    CrtMemFree(m_byConnection);
    CrtMemFree(m_byId);
    m_byConnection = byConnection;
    m_byId = byId;
    m_capacity = capacity;
    return CRT_OK;
}

int ClientArray::Insert(CRDPClient* client, CRDPTRANSPORTID id) {
    RegistryLock lock(m_lock);
    if (!lock.ok) return CRT_E_SEM_DESTROYED;
    if (client->UseFlag(CRDP_CONTEXT_INPUT) != CRDP_USE_DISABLED ||
        client->UseFlag(CRDP_CONTEXT_OUTPUT) != CRDP_USE_DISABLED)
        return CRT_E_SEM_DESTROYED;
    if (m_count == m_capacity) {
        int rc = Grow();
        if (rc < 0) return rc;
    }
    int32_t at1 = Find(m_byConnection, m_count, id);
    int32_t at2 = Find(m_byId, m_count, client->Id());
    if ((at1 < m_count && m_byConnection[at1].key == id) || (at2 < m_count && m_byId[at2].key == client->Id()))
        return CRT_E_SEM_DESTROYED;
    memmove(m_byConnection + at1 + 1, m_byConnection + at1, sizeof(Entry) * size_t(m_count - at1));
    memmove(m_byId + at2 + 1, m_byId + at2, sizeof(Entry) * size_t(m_count - at2));
    m_byConnection[at1] = {client, id};
    m_byId[at2] = {client, client->Id()};
    m_count++;
    m_total++;
    crdpTimeNow(&m_beginTime);
    m_last = client;
    return CRT_OK;
}

int ClientArray::Remove(CRDPClient* client) {
    RegistryLock lock(m_lock);
    if (!lock.ok) return CRT_E_SEM_DESTROYED;
    // The connection id is the registry's own key: the client may not know it yet.
    int32_t at1 = 0;
    while (at1 < m_count && m_byConnection[at1].client != client) at1++;
    int32_t at2 = Find(m_byId, m_count, client->Id());
    if (at1 >= m_count || at2 >= m_count || m_byId[at2].client != client) return CRT_E_INVALID_PARAMETER;
    memmove(m_byConnection + at1, m_byConnection + at1 + 1, sizeof(Entry) * size_t(m_count - at1 - 1));
    memmove(m_byId + at2, m_byId + at2 + 1, sizeof(Entry) * size_t(m_count - at2 - 1));
    m_count--;
    if (m_last == client) m_last = nullptr;
    crdpTimeNow(&m_endTime);
    return CRT_OK;
}

CRDPClient* ClientArray::FindByConnection(CRDPTRANSPORTID id) {
    RegistryLock lock(m_lock);
    if (!lock.ok) return nullptr;
    int32_t at = Find(m_byConnection, m_count, id);
    return at < m_count && m_byConnection[at].key == id ? m_byConnection[at].client : nullptr;
}

CRDPClient* ClientArray::NextLocked(uint32_t* clientId, int context) {
    RegistryLock lock(m_lock);
    if (lock.ok) {
        for (int32_t i = Find(m_byId, m_count, int64_t(*clientId) + 1); i < m_count; i++) {
            if (m_byId[i].client->ThreadContextTake(context)) {
                *clientId = uint32_t(m_byId[i].key);
                return m_byId[i].client;
            }
        }
    }
    *clientId = 0;
    return nullptr;
}

CRDPClient* ClientArray::Lookup(uint32_t clientId, int context) {
    if (context != CRDP_CONTEXT_INPUT && context != CRDP_CONTEXT_OUTPUT) return nullptr;
    RegistryLock lock(m_lock);
    if (!lock.ok) return nullptr;
    int32_t at = Find(m_byId, m_count, clientId);
    if (at >= m_count || m_byId[at].key != clientId) return nullptr;
    CRDPClient* client = m_byId[at].client;
    return client->ThreadContextTake(context) ? client : nullptr;
}

CRDPClient* ClientArray::Next(CRDPClient* client) {
    RegistryLock lock(m_lock);
    if (!lock.ok) return nullptr;
    int32_t at = client ? Find(m_byId, m_count, int64_t(client->Id()) + 1) : 0;
    return at < m_count ? m_byId[at].client : nullptr;
}

uint32_t ClientArray::Active() {
    RegistryLock lock(m_lock);
    return uint32_t(m_count);
}

uint32_t ClientArray::Count() {
    RegistryLock lock(m_lock);
    return m_total;
}

int64_t ClientArray::BeginTime() { return m_beginTime.load(); }

int64_t ClientArray::EndTime() {
    RegistryLock lock(m_lock);
    return m_last ? crdpTimeNowMs() : m_endTime.load();
}

uint64_t ClientArray::BytesSent(CRDPTransport* transport) {
    RegistryLock lock(m_lock);
    return m_last && transport ? transport->BytesSent(m_last->ConnectionId()) : 0;
}

uint64_t ClientArray::BytesReceived(CRDPTransport* transport) {
    RegistryLock lock(m_lock);
    return m_last && transport ? transport->BytesReceived(m_last->ConnectionId()) : 0;
}

uint32_t ClientArray::StringInfo(uint32_t index, char* buf, uint32_t cb) {
    RegistryLock lock(m_lock);
    if (!m_last) return 0;
    return m_last->Protocol().InfoText(index, buf, cb);
}

uint32_t ClientArray::ClientBuild() {
    RegistryLock lock(m_lock);
    return m_last ? m_last->Protocol().InfoBuild() : 0;
}

uint32_t ClientArray::EncryptionStyle() {
    RegistryLock lock(m_lock);
    return m_last && m_last->Protocol().InfoTLS() ? 1 : 0;
}

// Transport callbacks of the server.

int CRDPServer::TransportConnect(CRDPTRANSPORTID id) {
    crdpLog("New connection: %s\n", m_transport ? Transport()->ConnectionInfo(id) : "");
    uint32_t clientId = m_lastClientId.fetch_add(1) + 1;
    if (clientId == 0) clientId = m_lastClientId.fetch_add(1) + 1;
    auto* client = new (std::nothrow) CRDPClient(this, clientId);
    if (!client) return CRT_E_NO_MEMORY;
    int rc = m_clients.Insert(client, id);
    if (rc >= 0) {
        rc = client->Attach(Transport(), id);
        if (rc < 0) m_clients.Remove(client);
    }
    if (rc < 0) delete client;
    return rc;
}

void CRDPServer::TransportDisconnect(CRDPTRANSPORTID id) {
    CRDPClient* client = m_clients.FindByConnection(id);
    if (!client) return;
    m_clients.Remove(client);
    if (client->Disable() >= 0) delete client;
}

int CRDPServer::TransportEvent(CRDPTRANSPORTID id, uint32_t events) {
    CRDPClient* client = m_clients.FindByConnection(id);
    if (!client) return CRT_E_NOT_SUPPORTED;
    if (events & CRDP_TRANSPORT_EVENT_IDLE) PostOutput(CRDP_OUT_SYNCHRONIZE, client->Id(), nullptr, 0);
    if (!(events & CRDP_TRANSPORT_EVENT_READ)) return client->ProcessIncoming(events);
    int rc = client->InputCtx().Receive();
    if (rc != CRDP_PAYLOAD_FOLLOWS) return rc;
    rc = client->ProcessIncoming(events);
    client->InputCtx().Reset();
    return rc;
}

// Input translation.

void CRDPServer::SendInput(uint32_t type, const void* data, uint32_t cb) {
    if (m_callbacks && m_callbacks->InputEvent) m_callbacks->InputEvent(m_hostCtx, type, data, cb);
}

void CRDPServer::SendScancode(uint32_t code) { SendInput(CRDE_INPUT_SCANCODE, &code, 4); }

void CRDPServer::ProcessPointer(uint32_t screen, const CRDPInputEvent& ev) {
    if (ev.flags & (0x0800 | 0x8000)) {
        m_pointerX = ev.param1;
        m_pointerY = ev.param2;
    }
    uint32_t bits = (ev.flags & 0x1000 ? 1u : 0) | (ev.flags & 0x2000 ? 2u : 0) | (ev.flags & 0x4000 ? 4u : 0);
    if (ev.flags & 0x8000)
        m_buttons |= bits;
    else
        m_buttons &= ~bits;
    m_buttons &= ~(8u | 16u);
    if ((ev.flags & 0x0300) == 0x0200) m_buttons |= 8;
    if ((ev.flags & 0x0300) == 0x0300) m_buttons |= 16;
    int32_t x = int32_t(m_pointerX), y = int32_t(m_pointerY);
    shadowBufferScreenOrigin(screen, &x, &y);
    int32_t data[3] = {x, y, int32_t(m_buttons)};
    SendInput(CRDE_INPUT_POINTER, data, sizeof data);
}

void CRDPServer::ProcessKeyboard(const CRDPInputEvent& ev) {
    bool extended = ev.flags & 0x0100, release = ev.flags & 0x8000;
    uint8_t state = release ? 0 : 1;
    switch (ev.param1) {
    case 0x1D: m_keys[extended ? 4 : 1] = state; break;
    case 0x2A: m_keys[0] = state; break;
    case 0x36: m_keys[3] = state; break;
    case 0x38: m_keys[extended ? 5 : 2] = state; break;
    default: break;
    }
    if (m_keyboardExt && m_keys[4]) {
        if (ev.param1 == 0x13) SendInput(CRDE_INPUT_CTRL_R, nullptr, 0);
        if (ev.param1 == 0x53) SendInput(CRDE_INPUT_CTRL_DEL, nullptr, 0);
    }
    if (extended) SendScancode(0xE0);
    if (ev.flags & 0x0200) SendScancode(0xE1);
    SendScancode((ev.param1 & 0xFF) | (release ? 0x80u : 0));
}

void CRDPServer::ProcessSync(const CRDPInputEvent& ev) {
    uint32_t toggles = ev.param1 & 7;  // the toggle flags arrive in the first parameter slot
    SendInput(CRDE_INPUT_SYNC, &toggles, 4);
    // Keys the guest still believes held are released, in a fixed order.
    static const struct {
        int key;
        bool e0;
        uint32_t code;
    } kRelease[6] = {{0, false, 0xAA}, {1, false, 0x9D}, {2, false, 0xB8},
                     {3, false, 0xB6}, {4, true, 0x9D},  {5, true, 0xB8}};
    for (auto& r : kRelease) {
        if (!m_keys[r.key]) continue;
        if (r.e0) SendScancode(0xE0);
        SendScancode(r.code);
        m_keys[r.key] = 0;
    }
}

void CRDPServer::ProcessInput(uint32_t screen, const CRDPInputEvent& ev) {
    switch (ev.messageType) {
    case 0x8001:
        ProcessPointer(screen, ev);
        NotifyOutput();
        break;
    case 0x0004:
        ProcessKeyboard(ev);
        NotifyOutput();
        break;
    case 0x0000: ProcessSync(ev); break;
    default: break;
    }
}
