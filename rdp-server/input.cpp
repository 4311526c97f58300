// The client registry: the connected clients by id and connection, with their use
// flags taken on lookup.
#include "input.h"

#include "crdpclient.h"
#include "lock.h"
#include "log.h"
#include "utils.h"

#include <new>

ClientArray::ClientArray() = default;

// Frees only the arrays; the clients they point to are not owned by the registry.
ClientArray::~ClientArray() {
    CrtMemFree(m_byConnection);
    CrtMemFree(m_byId);
}

// The first entry whose key is not smaller than `key`.
int32_t ClientArray::Find(const Entry* a, int32_t n, int64_t key) {
    // Searches the half-open range lo to hi. With keys 3, 5, 9 and key 6, mid 1 moves lo to 2,
    // then mid 2 moves hi to 2, and the result is 2. It is n when every key is smaller, so callers
    // test the bound before they compare the key.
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
    // Both arrays are allocated before either old one is freed, so a failure leaves the registry
    // intact.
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
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return CRT_E_SEM_DESTROYED;
    // A client must enter with both flags disabled, so that no other thread can take it through
    // Lookup or NextLocked before its flags are opened.
    if (client->UseFlag(CRDP_CONTEXT_INPUT) != CRDP_USE_DISABLED ||
        client->UseFlag(CRDP_CONTEXT_OUTPUT) != CRDP_USE_DISABLED)
        return CRT_E_SEM_DESTROYED;
    if (m_count == m_capacity) {
        int rc = Grow();
        if (rc < 0) return rc;
    }
    int32_t at1 = Find(m_byConnection, m_count, id);
    int32_t at2 = Find(m_byId, m_count, client->Id());
    // Neither key may occur twice; the check precedes the moves, so a refused client changes
    // neither array.
    if ((at1 < m_count && m_byConnection[at1].key == id) || (at2 < m_count && m_byId[at2].key == client->Id()))
        return CRT_E_SEM_DESTROYED;
    // Shifts the tail up by one to keep the array sorted for Find; the ranges overlap, hence
    // memmove.
    memmove(m_byConnection + at1 + 1, m_byConnection + at1, sizeof(Entry) * size_t(m_count - at1));
    memmove(m_byId + at2 + 1, m_byId + at2, sizeof(Entry) * size_t(m_count - at2));
    m_byConnection[at1] = {client, id};
    m_byId[at2] = {client, client->Id()};
    m_count++;
    // Unlike m_count, this total never goes down: Count reports it, Active reports m_count.
    m_total++;
    crdpTimeNow(&m_beginTime);
    m_last = client;
    return CRT_OK;
}

int ClientArray::Remove(CRDPClient* client) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return CRT_E_SEM_DESTROYED;
    // The connection id is the registry's own key: the client may not know it yet.
    int32_t at1 = 0;
    while (at1 < m_count && m_byConnection[at1].client != client) at1++;
    int32_t at2 = Find(m_byId, m_count, client->Id());
    // Both positions are verified before either array is changed, so the two always list the same
    // clients.
    if (at1 >= m_count || at2 >= m_count || m_byId[at2].client != client) return CRT_E_INVALID_PARAMETER;
    memmove(m_byConnection + at1, m_byConnection + at1 + 1, sizeof(Entry) * size_t(m_count - at1 - 1));
    memmove(m_byId + at2, m_byId + at2 + 1, sizeof(Entry) * size_t(m_count - at2 - 1));
    m_count--;
    // The information queries dereference m_last, so it must not outlive the client's
    // registration.
    if (m_last == client) m_last = nullptr;
    crdpTimeNow(&m_endTime);
    return CRT_OK;
}

CRDPClient* ClientArray::FindByConnection(CRDPTRANSPORTID id) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return nullptr;
    int32_t at = Find(m_byConnection, m_count, id);
    return at < m_count && m_byConnection[at].key == id ? m_byConnection[at].client : nullptr;
}

void CRDPClientHandle::Release() {
    // The handle is emptied before the flag is released, so a later Release, such as the
    // destructor's, does nothing.
    if (m_client) std::exchange(m_client, nullptr)->ThreadContextRelease(m_context);
}

void CRDPClientHandle::Disable() {
    // Emptying the handle also keeps the destructor from releasing a flag that has just been
    // disabled.
    if (m_client) std::exchange(m_client, nullptr)->ThreadContextDisable();
}

// Walks by id rather than by index, so clients may come and go between calls. Start with *clientId
// at 0 and pass it back each time; clients whose flag cannot be taken are skipped, and 0 comes
// back at the end.
CRDPClientHandle ClientArray::NextLocked(uint32_t* clientId, int context) {
    CRDPLockGuard lock(m_lock);
    if (lock.Held()) {
        // The sum is made in 64 bits, so the highest 32-bit id does not wrap to 0 and restart the
        // walk.
        for (int32_t i = Find(m_byId, m_count, int64_t(*clientId) + 1); i < m_count; i++) {
            if (m_byId[i].client->ThreadContextTake(context)) {
                *clientId = uint32_t(m_byId[i].key);
                return {m_byId[i].client, context};
            }
        }
    }
    *clientId = 0;
    return {};
}

CRDPClientHandle ClientArray::Lookup(uint32_t clientId, int context) {
    if (context != CRDP_CONTEXT_INPUT && context != CRDP_CONTEXT_OUTPUT) return {};
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return {};
    int32_t at = Find(m_byId, m_count, clientId);
    if (at >= m_count || m_byId[at].key != clientId) return {};
    CRDPClient* client = m_byId[at].client;
    // The flag is taken while the registry lock is still held; otherwise the client could be
    // removed and deleted between being found and being taken.
    return client->ThreadContextTake(context) ? CRDPClientHandle(client, context) : CRDPClientHandle();
}

bool ClientArray::OutputPaused(uint32_t clientId) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return false;
    int32_t at = Find(m_byId, m_count, clientId);
    return at < m_count && m_byId[at].key == clientId &&
           m_byId[at].client->UseFlag(CRDP_CONTEXT_OUTPUT) == CRDP_USE_DISABLED;
}

CRDPClient* ClientArray::Next(CRDPClient* client) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return nullptr;
    int32_t at = client ? Find(m_byId, m_count, int64_t(client->Id()) + 1) : 0;
    return at < m_count ? m_byId[at].client : nullptr;
}

uint32_t ClientArray::Active() {
    CRDPLockGuard lock(m_lock);
    return uint32_t(m_count);
}

uint32_t ClientArray::Count() {
    CRDPLockGuard lock(m_lock);
    return m_total;
}

int64_t ClientArray::BeginTime() { return m_beginTime.load(); }

int64_t ClientArray::EndTime() {
    CRDPLockGuard lock(m_lock);
    // While the last client is registered the session is still running, so the end is the present
    // moment; afterwards it is the time stored by Remove.
    return m_last ? crdpTimeNowMs() : m_endTime.load();
}

uint64_t ClientArray::BytesSent(CRDPTransport* transport) {
    CRDPLockGuard lock(m_lock);
    return m_last && transport ? transport->BytesSent(m_last->ConnectionId()) : 0;
}

uint64_t ClientArray::BytesReceived(CRDPTransport* transport) {
    CRDPLockGuard lock(m_lock);
    return m_last && transport ? transport->BytesReceived(m_last->ConnectionId()) : 0;
}

uint32_t ClientArray::StringInfo(uint32_t index, char* buf, uint32_t cb) {
    CRDPLockGuard lock(m_lock);
    if (!m_last) return 0;
    return m_last->Protocol().InfoText(index, buf, cb);
}

uint32_t ClientArray::ClientBuild() {
    CRDPLockGuard lock(m_lock);
    return m_last ? m_last->Protocol().InfoBuild() : 0;
}

uint32_t ClientArray::EncryptionStyle() {
    CRDPLockGuard lock(m_lock);
    return m_last && m_last->Protocol().InfoTLS() ? 1 : 0;
}
