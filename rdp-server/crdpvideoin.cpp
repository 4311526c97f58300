/*
 * Negotiates a version with each client over its own dynamic channel, tells the host which devices
 * the client reports, and relays requests and answers between the two. A request waits on the
 * pending list under a numeric id; the id travels in the message, and the client's answer brings
 * it back to find the request again. One lock guards the client, device and I/O lists and the
 * host's callback table. The callbacks are copied under that lock and called after it is dropped,
 * so a callback may call back into this service.
 */
#include "crdpvideoin.h"

#include "crdpclient.h"
#include "desktop.h"
#include "drdynvc.h"
#include "interfaces.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <cstring>

namespace {

// Message types in the channel header. kQuery and kCommand serve both directions: the request goes
// out with the type, and the client's answer comes back with the same one.
enum : uint16_t { kNegotiate = 0, kNotify = 1, kQuery = 2, kCommand = 3, kNotification = 4, kData = 5 };
// Events carried by a kNotify message. kAttached and kDetached are also the event values passed to
// the host's Notify; kRenegotiate is handled inside the service.
enum : uint32_t { kAttached = 0, kDetached = 1, kRenegotiate = 2 };
// A client moves from none to negotiating once its negotiate message went out, and to ready when
// an acceptable answer arrives. kRenegotiate takes it back to negotiating. Devices, replies and
// data are accepted in the ready state only.
enum : uint32_t { kStateNone = 0, kStateNegotiating = 1, kStateReady = 2 };
// Bytes before the payload: length, device id and request id of 4 bytes each, then type and status
// of 2 bytes each, so 4 + 4 + 4 + 2 + 2 = 16.
constexpr uint32_t kHeader = 16;
// Both the version offered to a client and the highest one accepted from it.
constexpr uint32_t kVersion = 1;
constexpr int kStatusCancelled = CRT_E_INTERRUPTED;  // -39: the client went away
constexpr int kStatusUnknownRequest = -78;

CRDPVideoIn& service_of(CRDPClient* client) { return client->Server()->VideoIn(); }

// The host's entries: the server handle first.
int entry_attach(HCRDESERVER h, const CRDEVideoInDevice* device, void* deviceCtx) {
    return h ? crdpDesktop(h)->VideoIn().DeviceAttach(device, deviceCtx) : 0;
}
int entry_detach(HCRDESERVER h, const CRDEVideoInDevice* device) {
    return h ? crdpDesktop(h)->VideoIn().DeviceDetach(device) : 0;
}
int entry_query(HCRDESERVER h, void* requestCtx, const CRDEVideoInDevice* device) {
    return h ? crdpDesktop(h)->VideoIn().Query(requestCtx, device) : 0;
}
int entry_command(HCRDESERVER h, void* requestCtx, const CRDEVideoInDevice* device, const void* data, uint32_t cb) {
    return h ? crdpDesktop(h)->VideoIn().Command(requestCtx, device, data, cb) : 0;
}

}  // namespace

// One per client with an open channel. The client list holds one count, and so do each device and
// each request that point here, so the record outlives its place on the list until the last of
// them is released.
struct CRDPVideoIn::ClientRecord {
    std::atomic<int32_t> refs;
    ClientRecord* next;
    // Not counted. ChannelClosed compares this pointer to find the record of the channel that went
    // away.
    VideoInClient* vic;
    uint32_t clientId;
    uint32_t version, capabilities, state;
};

// A device the client reported. It is listed before the host has taken it: attached stays false
// until the host calls DeviceAttach, and until then no replies or data are passed on for it.
struct CRDPVideoIn::DeviceRecord {
    std::atomic<int32_t> refs;
    DeviceRecord* next;
    CRDEVideoInDevice handle;
    bool attached;
    void* hostCtx;
    ClientRecord* client;  // counted
};

// One message on its way to a client, allocated with the whole wire message at its end. It has no
// count of its own: the I/O record owns it while pending, and whoever takes it off that record
// must release it.
struct CRDPVideoIn::Request {
    ClientRecord* client;  // counted
    void* requestCtx;
    CRDEVideoInDevice device;
    uint16_t type;
    uint32_t cb;  // of the message
    uint8_t message[1];
};

// A slot that gives a request its id on the wire. Slots move between the pending and the free list
// and keep their id when reused, so the number of ids grows only with the most requests
// outstanding at once.
struct CRDPVideoIn::IoRecord {
    IoRecord* next;
    uint32_t id;
    Request* request;  // null when free
};

CRDPVideoIn::~CRDPVideoIn() {
    CRDPLockGuard guard(m_lock);
    // Records on the free list have a null request, so one loop serves both lists. Requests and
    // devices go before the clients because each gives back a count on its client.
    for (IoRecord** list : {&m_freeIo, &m_pendingIo})
        while (IoRecord* io = *list) {
            *list = io->next;
            if (io->request) Release(io->request);
            CrtMemFree(io);
        }
    while (DeviceRecord* d = m_devices) {
        m_devices = d->next;
        Release(d);
    }
    while (ClientRecord* c = m_clients) {
        m_clients = c->next;
        Release(c);
    }
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. Null
// is accepted, which lets callers release the result of a failed search.
void CRDPVideoIn::Release(ClientRecord* record) {
    if (record && record->refs.fetch_sub(1) == 1) CrtMemFree(record);
}
void CRDPVideoIn::Release(DeviceRecord* device) {
    if (!device || device->refs.fetch_sub(1) != 1) return;
    Release(device->client);
    CrtMemFree(device);
}
void CRDPVideoIn::Release(Request* request) {
    if (!request) return;
    Release(request->client);
    CrtMemFree(request);
}

int CRDPVideoIn::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    // The host's table must be 48 bytes: the 16-byte header and four 8-byte entries. A failed
    // check returns before the callbacks or the table are touched.
    int rc = crdpCheckInterface(iface, 1, 48, callbacks, 1, sizeof(CRDEVideoInCallbacks));
    if (rc < 0) return rc;
    {
        CRDPLockGuard guard(m_lock);
        memcpy(&m_callbacks, callbacks, sizeof m_callbacks);
        m_hostCtx = hostCtx;
    }
    m_offered = true;
    auto* table = reinterpret_cast<CRDEInterfaceTable*>(iface);
    table->entries[0] = reinterpret_cast<void*>(entry_attach);
    table->entries[1] = reinterpret_cast<void*>(entry_detach);
    table->entries[2] = reinterpret_cast<void*>(entry_query);
    table->entries[3] = reinterpret_cast<void*>(entry_command);
    return 0;
}

// The caller must hold m_lock for the walk and owes a Release for the record it gets. The added
// count keeps the record valid after the lock is dropped.
CRDPVideoIn::ClientRecord* CRDPVideoIn::FindClient(uint32_t clientId) {
    for (ClientRecord* c = m_clients; c; c = c->next)
        if (c->clientId == clientId) {
            c->refs++;
            return c;
        }
    return nullptr;
}

// Works under the same terms as FindClient: m_lock held by the caller, and one Release owed for
// the result. Device ids are unique only within a client, so both numbers must match.
CRDPVideoIn::DeviceRecord* CRDPVideoIn::FindDevice(uint32_t clientId, uint32_t deviceId) {
    for (DeviceRecord* d = m_devices; d; d = d->next)
        if (d->handle.clientId == clientId && d->handle.deviceId == deviceId) {
            d->refs++;
            return d;
        }
    return nullptr;
}

// The host's entries.

int CRDPVideoIn::DeviceAttach(const CRDEVideoInDevice* device, void* deviceCtx) {
    CRDPLockGuard guard(m_lock);
    DeviceRecord* d = device && guard.Held() ? FindDevice(device->clientId, device->deviceId) : nullptr;
    if (!d) return CRT_E_INVALID_PARAMETER;
    d->attached = true;
    // This context is handed back with each later reply and data callback for the device.
    d->hostCtx = deviceCtx;
    // Gives back only the count FindDevice added; the list still holds its own, so the device is
    // not freed here.
    Release(d);
    return 0;
}

int CRDPVideoIn::DeviceDetach(const CRDEVideoInDevice* device) {
    CRDPLockGuard guard(m_lock);
    DeviceRecord* d = device && guard.Held() ? FindDevice(device->clientId, device->deviceId) : nullptr;
    if (!d) return CRT_E_INVALID_PARAMETER;
    d->attached = false;
    d->hostCtx = nullptr;
    Release(d);
    return 0;
}

int CRDPVideoIn::Query(void* requestCtx, const CRDEVideoInDevice* device) {
    return SendRequest(kQuery, device, nullptr, 0, requestCtx);
}

int CRDPVideoIn::Command(void* requestCtx, const CRDEVideoInDevice* device, const void* data, uint32_t cb) {
    // A null request context is reserved: OnDeviceMessage passes null to the same Command callback
    // for an unsolicited notification, and that is how the host can tell it from the answer to a
    // command.
    if (!requestCtx) return CRT_E_INVALID_PARAMETER;
    return SendRequest(kCommand, device, data, cb, requestCtx);
}

namespace {

struct IoCall {
    PFNCRDPOUTPUTCALL fn;
    uint32_t ioId;
};

}  // namespace

// Works in three steps: take a count on the device's client, build the request outside the lock,
// then put it on the pending list and post only its id to the output thread. A result of 0 or more
// means the request was queued; the answer comes later through the Query or Command callback.
int CRDPVideoIn::SendRequest(uint16_t type, const CRDEVideoInDevice* device, const void* payload, uint32_t cb,
                             void* requestCtx) {
    if (!device || cb > CRDP_MAX_CHANNEL_MESSAGE) return CRT_E_INVALID_PARAMETER;
    ClientRecord* client = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return CRT_E_NOT_SUPPORTED;
        DeviceRecord* d = FindDevice(device->clientId, device->deviceId);
        if (!d) return CRT_E_INVALID_PARAMETER;
        client = d->client;
        // The count is taken before the device is released, since the device's own count may be
        // what keeps the client alive. It passes to the request below and is dropped with it.
        client->refs++;
        Release(d);
    }
    // The message is stored in the same block, starting at Request::message. A payload of 100
    // bytes gives a message of 16 + 100 = 116 bytes.
    auto* r = static_cast<Request*>(CrtMemAllocZTag(sizeof(Request) + kHeader + cb, CRT_MEM_TAG));
    if (!r) {
        Release(client);
        return CRT_E_NO_MEMORY;
    }
    *r = {client, requestCtx, *device, type, kHeader + cb, {}};
    uint32_t ioId = 0;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) {
            Release(r);
            return CRT_E_NOT_SUPPORTED;
        }
        IoRecord* io = m_freeIo;
        if (io) {
            m_freeIo = io->next;
        } else {
            io = static_cast<IoRecord*>(CrtMemAllocZTag(sizeof(IoRecord), CRT_MEM_TAG));
            if (!io) {
                Release(r);
                return CRT_E_NO_MEMORY;
            }
            // A new slot takes the next number, and it keeps that number for the life of the
            // service.
            io->id = m_lastIoId.fetch_add(1) + 1;
            // Only logged, the request still goes on: the first 65535 slots are silent and the
            // 65536th writes the line.
            if (++m_ioCount > 0xFFFF) crdpLog("VIDEOIN: I/O record count %u is not below 65536!!!\n", m_ioCount);
        }
        // The request must be pending before the post below, because the output thread looks it up
        // by id and sends nothing when it is not found.
        io->request = r;
        io->next = m_pendingIo;
        m_pendingIo = io;
        ioId = io->id;
    }
    CRDPWriter w(r->message, r->cb);
    // The length field counts the header too, and the request id is the slot's id, which OnReply
    // searches for.
    w.U32(r->cb).U32(device->deviceId).U32(ioId).U16(type).U16(0).Bytes(payload, cb);
    // The function to run stands first in the record, as in each CRDP_OUT_CALL post made here.
    IoCall call{SendIoOnOutput, ioId};
    int rc = m_server->PostOutputAndWake(CRDP_OUT_CALL, device->clientId, &call, sizeof call);
    // The post was refused, so the slot is searched for again and returned to the free list. The
    // search starts from the head because other threads may have changed the list since the lock
    // was dropped.
    if (rc < 0) {
        CRDPLockGuard guard(m_lock);
        for (IoRecord** p = &m_pendingIo; *p; p = &(*p)->next)
            if ((*p)->id == ioId) {
                IoRecord* io = *p;
                *p = io->next;
                Release(io->request);
                io->request = nullptr;
                io->next = m_freeIo;
                m_freeIo = io;
                break;
            }
    }
    return rc;
}

// CRDP-OUT: the pending request goes out; it stays pending until its reply.
void CRDPVideoIn::SendIoOnOutput(CRDPClient* client, const void* record) {
    IoCall call;
    memcpy(&call, record, sizeof call);
    CRDPVideoIn& self = service_of(client);
    uint8_t* copy = nullptr;
    uint32_t cb = 0;
    {
        CRDPLockGuard guard(self.m_lock);
        for (IoRecord* io = self.m_pendingIo; io; io = io->next)
            if (io->id == call.ioId && io->request) {
                cb = io->request->cb;
                // The bytes are copied so that sending happens without the lock. Once it is
                // dropped, a detach may release the request and its message.
                copy = static_cast<uint8_t*>(CrtMemDupTag(io->request->message, cb, CRT_MEM_TAG));
                break;
            }
    }
    // Reached without a copy when the request was cancelled before the output thread got to it, or
    // when memory ran out; nothing is sent then.
    if (!copy) return;
    // The channel id is read at the moment of sending, as the channel may have closed while the
    // call was queued; 0 means there is none.
    if (uint8_t id = client->VideoIn().ChannelId()) client->Protocol().Dvc().SendData(id, copy, cb);
    CrtMemFree(copy);
}

namespace {

// Carries a short message by value through the output queue. The 24 bytes are exactly a negotiate
// message: the 16-byte header, the version and the capabilities.
struct MessageCall {
    PFNCRDPOUTPUTCALL fn;
    uint32_t cb;
    uint8_t message[24];
};

void send_message_on_output(CRDPClient* client, const void* record) {
    MessageCall call;
    memcpy(&call, record, sizeof call);
    if (uint8_t id = client->VideoIn().ChannelId()) client->Protocol().Dvc().SendData(id, call.message, call.cb);
}

void close_on_output(CRDPClient* client, const void*) {
    if (uint8_t id = client->VideoIn().ChannelId()) client->Protocol().Dvc().CloseChannel(id);
}

}  // namespace

// Sends at once on the output thread; from any other thread it posts a copy. In the posted case
// the result tells only whether the queue took the message, not whether it was sent.
int CRDPVideoIn::SendMessage(VideoInClient* vic, const uint8_t* message, uint32_t cb) {
    CRDPClient* client = vic->Client();
    if (m_server->IsOutputThread()) return client->Protocol().Dvc().SendData(vic->ChannelId(), message, cb);
    MessageCall call{send_message_on_output, cb, {}};
    if (cb > sizeof call.message) return CRT_E_INVALID_PARAMETER;
    memcpy(call.message, message, cb);
    return m_server->PostOutputAndWake(CRDP_OUT_CALL, client->Id(), &call, sizeof call);
}

// The close is queued to the output thread, so the channel is still open when this returns.
void CRDPVideoIn::CloseChannel(VideoInClient* vic) {
    const PFNCRDPOUTPUTCALL fn = close_on_output;
    m_server->PostOutputAndWake(CRDP_OUT_CALL, vic->Client()->Id(), &fn, sizeof fn);
}

int CRDPVideoIn::SendNegotiate(VideoInClient* vic) {
    uint8_t message[24];
    CRDPWriter(message).U32(sizeof message).U32(0).U32(0).U16(kNegotiate).U16(0).U32(kVersion).U32(0);
    return SendMessage(vic, message, sizeof message);
}

// Channel events.

int CRDPVideoIn::OnChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    // The context is the VideoInClient that Open registered with the channel.
    auto* vic = static_cast<VideoInClient*>(ctx);
    CRDPVideoIn& self = service_of(vic->Client());
    int id = int(vic->Client()->Id());
    switch (event) {
    case CRDP_DVC_OPENED:
        crdpLog("VideoIn[%d] enabled: %d\n", id, int(vic->ChannelId()));
        return self.ChannelCreated(vic);
    case CRDP_DVC_MESSAGE: return self.OnMessage(vic, data, cb);
    case CRDP_DVC_CLOSED:
        // Logged before ForgetChannel, while the channel id is still there to print.
        crdpLog("VideoIn[%d] closed: %d\n", id, int(vic->ChannelId()));
        vic->ForgetChannel();
        return self.ChannelClosed(vic);
    case CRDP_DVC_REFUSED: vic->ForgetChannel(); return 0;
    default: return 0;
    }
}

int CRDPVideoIn::ChannelCreated(VideoInClient* vic) {
    uint32_t clientId = vic->Client()->Id();
    auto* record = static_cast<ClientRecord*>(CrtMemAllocZTag(sizeof(ClientRecord), CRT_MEM_TAG));
    if (!record) return CRT_E_NO_MEMORY;
    record->refs = 1;
    record->vic = vic;
    record->clientId = clientId;
    {
        CRDPLockGuard guard(m_lock);
        // A client may have one record only. A second open for the same client is refused and
        // leaves the first record as it was.
        ClientRecord* existing = guard.Held() ? FindClient(clientId) : nullptr;
        if (existing || !guard.Held()) {
            Release(existing);
            CrtMemFree(record);
            return CRT_E_NOT_SUPPORTED;
        }
        record->next = m_clients;
        m_clients = record;
    }
    // Sent with the lock dropped and the record already listed, so that the client's answer can
    // find it.
    int rc = SendNegotiate(vic);
    CRDPLockGuard guard(m_lock);
    if (rc >= 0) {
        record->state = kStateNegotiating;
        crdpLog("VIDEOIN created for %d\n", int(clientId));
        return 0;
    }
    // The negotiate message could not be sent, so the record is unlinked and the list's count
    // dropped. If it is no longer on the list, that count has been taken already and must not be
    // dropped twice.
    for (ClientRecord** p = &m_clients; *p; p = &(*p)->next)
        if (*p == record) {
            *p = record->next;
            Release(record);
            break;
        }
    return rc;
}

// Unlinks the client first, so that new messages no longer find it, then cancels its requests and
// detaches its devices. A second call for the same channel finds no record and returns an error
// without calling the host.
int CRDPVideoIn::ChannelClosed(VideoInClient* vic) {
    ClientRecord* record = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        for (ClientRecord** p = &m_clients; guard.Held() && *p; p = &(*p)->next)
            if ((*p)->vic == vic) {
                record = *p;
                *p = record->next;  // the list's count is now ours
                break;
            }
    }
    if (!record) return CRT_E_INVALID_PARAMETER;
    DetachAll(record);
    record->state = kStateNone;
    Release(record);
    return 0;
}

// Parses the header, then lets the client's state decide which types are valid. A type that does
// not fit the state, such as a negotiate from a ready client, gives CRT_E_NOT_SUPPORTED.
int CRDPVideoIn::OnMessage(VideoInClient* vic, const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint32_t length, deviceId, requestId;
    uint16_t type, status;
    if (!in.U32(&length) || !in.U32(&deviceId) || !in.U32(&requestId) || !in.U16(&type) || !in.U16(&status))
        return CRT_E_NOT_SUPPORTED;
    uint32_t clientId = vic->Client()->Id();
    ClientRecord* record;
    {
        CRDPLockGuard guard(m_lock);
        record = guard.Held() ? FindClient(clientId) : nullptr;
    }
    if (!record) return CRT_E_NOT_SUPPORTED;
    int rc = CRT_E_NOT_SUPPORTED;
    // What is left after the 16 header bytes: a message of 40 bytes has a payload of 24.
    auto payload = uint32_t(in.Left());
    if (record->state == kStateNegotiating) {
        uint32_t version, caps;
        if (type == kNegotiate && in.U32(&version) && in.U32(&caps)) {
            crdpLog("VIDEOIN for %d: status %d, ver %d, caps 0x%08X\n", int(clientId), int(status), int(version), caps);
            // Versions up to 1 pass; a client that answers 2, or any status other than 0, loses
            // its channel.
            if (status != 0 || version > kVersion) {
                crdpLog("VIDEOIN closing for %d\n", int(clientId));
                CloseChannel(vic);
                // Drops only the count from FindClient. ChannelClosed finds the record through vic
                // and gives up the list's count.
                Release(record);
                return ChannelClosed(vic);
            }
            record->version = version, record->capabilities = caps, record->state = kStateReady;
            rc = 0;
        }
    } else if (record->state == kStateReady) {
        uint32_t event;
        switch (type) {
        case kNotify: rc = in.U32(&event) ? OnNotify(vic, record, deviceId, event) : CRT_E_NOT_SUPPORTED; break;
        case kQuery:
        case kCommand: rc = OnReply(type, requestId, status, in.Cursor(), payload); break;
        case kNotification:
        case kData: rc = OnDeviceMessage(type, clientId, deviceId, status, in.Cursor(), payload); break;
        default: break;
        }
    }
    Release(record);
    return rc;
}

int CRDPVideoIn::OnNotify(VideoInClient* vic, ClientRecord* record, uint32_t deviceId, uint32_t event) {
    uint32_t clientId = record->clientId;
    switch (event) {
    case kAttached: return DeviceAttached(record, deviceId);
    case kDetached: {
        // Device id 0 stands for all devices of the client and also cancels the client's pending
        // requests.
        if (deviceId == 0) {
            DetachAll(record);
            return 0;
        }
        DeviceRecord* d;
        {
            CRDPLockGuard guard(m_lock);
            d = guard.Held() ? FindDevice(clientId, deviceId) : nullptr;
        }
        if (!d) return CRT_E_INVALID_PARAMETER;
        int rc = DeviceDetached(d);
        Release(d);
        return rc;
    }
    case kRenegotiate:
        // Devices and requests of the earlier negotiation are dropped first. The state changes
        // before the message goes out, so the answer is met in the negotiating state; the client
        // must then report its devices again.
        DetachAll(record);
        record->state = kStateNegotiating;
        crdpLog("VIDEOIN negotiate for %d\n", int(clientId));
        return SendNegotiate(vic);
    default: return CRT_E_NOT_SUPPORTED;
    }
}

int CRDPVideoIn::DeviceAttached(ClientRecord* record, uint32_t deviceId) {
    CRDEVideoInCallbacks callbacks;
    void* host;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return CRT_E_INVALID_PARAMETER;
        // A device that is already listed is refused, and the host is not told a second time.
        if (DeviceRecord* known = FindDevice(record->clientId, deviceId)) {
            Release(known);
            return CRT_E_INVALID_PARAMETER;
        }
        auto* d = static_cast<DeviceRecord*>(CrtMemAllocZTag(sizeof(DeviceRecord), CRT_MEM_TAG));
        if (!d) return CRT_E_NO_MEMORY;
        d->refs = 1;
        d->handle = {record->clientId, deviceId};
        d->client = record;
        // The device's count on its client, given back when the device is freed.
        record->refs++;
        d->next = m_devices;
        m_devices = d;
        callbacks = m_callbacks, host = m_hostCtx;
    }
    const uint32_t info[4] = {record->clientId, deviceId, record->version, record->capabilities};
    // The device is on the list by now, so the host may call DeviceAttach from inside this
    // callback.
    if (callbacks.Notify) callbacks.Notify(host, kAttached, info, sizeof info);
    return 0;
}

// The caller must hold its own count on the device: the list's count is dropped here, yet the
// handle is still read for the host's callback.
int CRDPVideoIn::DeviceDetached(DeviceRecord* device) {
    CRDEVideoInCallbacks callbacks;
    void* host;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return CRT_E_INVALID_PARAMETER;
        for (DeviceRecord** p = &m_devices; *p; p = &(*p)->next)
            if (*p == device) {
                *p = device->next;
                Release(device);  // the list's count
                break;
            }
        callbacks = m_callbacks, host = m_hostCtx;
    }
    if (callbacks.Notify) callbacks.Notify(host, kDetached, &device->handle, sizeof device->handle);
    return 0;
}

// Requests of the client's devices are cancelled (-39 to the host for attached devices),
// then every device of the client is detached.
void CRDPVideoIn::DetachAll(ClientRecord* record) {
    IoRecord* cancelled = nullptr;
    CRDEVideoInCallbacks callbacks;
    void* host;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return;
        // The pending slots of this client are moved to a private list, which lets the host be
        // called for each one without the lock. Only p advances past kept entries; after a removal
        // it already points at the next.
        for (IoRecord** p = &m_pendingIo; *p;) {
            IoRecord* io = *p;
            if (io->request && io->request->client == record) {
                *p = io->next;
                io->next = cancelled;
                cancelled = io;
            } else {
                p = &io->next;
            }
        }
        callbacks = m_callbacks, host = m_hostCtx;
    }
    while (IoRecord* io = cancelled) {
        cancelled = io->next;
        Request* r = io->request;
        void* deviceCtx = nullptr;
        bool attached = false;
        {
            CRDPLockGuard guard(m_lock);
            // The devices are still listed at this point, and that is why requests are cancelled
            // first: the host's device context comes from the device record.
            if (DeviceRecord* d = FindDevice(r->device.clientId, r->device.deviceId)) {
                attached = d->attached, deviceCtx = d->hostCtx;
                Release(d);
            }
            // The slot is free for reuse before the host is called; the request itself is now held
            // by r alone.
            io->request = nullptr;
            io->next = m_freeIo;
            m_freeIo = io;
        }
        // A cancelled request is answered through the callback its own kind would have used.
        auto reply = r->type == kQuery ? callbacks.Query : callbacks.Command;
        if (attached && reply) reply(host, kStatusCancelled, deviceCtx, r->requestCtx, nullptr, 0);
        Release(r);
    }
    DeviceRecord* devices = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        for (DeviceRecord** p = &m_devices; *p;) {
            DeviceRecord* d = *p;
            if (d->handle.clientId == record->clientId) {
                *p = d->next;
                d->next = devices;
                devices = d;
            } else {
                p = &d->next;
            }
        }
    }
    while (DeviceRecord* d = devices) {
        devices = d->next;
        // Each device is already off the list when the host hears of it, and the private list's
        // count keeps the handle valid during the call.
        if (callbacks.Notify) callbacks.Notify(host, kDetached, &d->handle, sizeof d->handle);
        Release(d);
    }
}

// Takes the pending request with the given id, frees its slot and answers the host. Since the
// request leaves the list here, a repeated reply finds nothing and returns kStatusUnknownRequest.
int CRDPVideoIn::OnReply(uint16_t type, uint32_t requestId, uint16_t status, const uint8_t* payload, uint32_t cb) {
    Request* r = nullptr;
    CRDEVideoInCallbacks callbacks;
    void* host;
    bool attached = false;
    void* deviceCtx = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        if (!guard.Held()) return CRT_E_NOT_SUPPORTED;
        for (IoRecord** p = &m_pendingIo; *p; p = &(*p)->next)
            if ((*p)->id == requestId && (*p)->request) {
                IoRecord* io = *p;
                *p = io->next;
                r = io->request;
                io->request = nullptr;
                io->next = m_freeIo;
                m_freeIo = io;
                break;
            }
        if (!r) return kStatusUnknownRequest;
        if (DeviceRecord* d = FindDevice(r->device.clientId, r->device.deviceId)) {
            attached = d->attached, deviceCtx = d->hostCtx;
            Release(d);
        }
        callbacks = m_callbacks, host = m_hostCtx;
    }
    auto reply = type == kQuery ? callbacks.Query : callbacks.Command;
    // Without a device the host has attached there is nobody to answer, and the request is just
    // released. Any status other than 0 reaches the host as CRT_E_NOT_SUPPORTED with no data.
    if (attached && reply) {
        if (status == 0)
            reply(host, 0, deviceCtx, r->requestCtx, payload, cb);
        else
            reply(host, CRT_E_NOT_SUPPORTED, deviceCtx, r->requestCtx, nullptr, 0);
    }
    Release(r);
    return 0;
}

// Passes on what a device sends unasked. Data for a device the host has not attached is dropped
// and counts as handled; an unknown device is an error.
int CRDPVideoIn::OnDeviceMessage(uint16_t type, uint32_t clientId, uint32_t deviceId, uint16_t status,
                                 const uint8_t* payload, uint32_t cb) {
    CRDEVideoInCallbacks callbacks;
    void* host;
    bool attached = false;
    void* deviceCtx = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        DeviceRecord* d = guard.Held() ? FindDevice(clientId, deviceId) : nullptr;
        if (!d) return CRT_E_NOT_SUPPORTED;
        attached = d->attached, deviceCtx = d->hostCtx;
        Release(d);
        callbacks = m_callbacks, host = m_hostCtx;
    }
    if (!attached) return 0;
    int rc = status == 0 ? 0 : CRT_E_NOT_SUPPORTED;
    const uint8_t* data = status == 0 ? payload : nullptr;
    uint32_t size = status == 0 ? cb : 0;
    // The null request context marks this as a notification rather than the answer to a command.
    if (type == kNotification && callbacks.Command) callbacks.Command(host, rc, deviceCtx, nullptr, data, size);
    if (type == kData && callbacks.Data) callbacks.Data(host, rc, deviceCtx, data, size);
    return 0;
}

// The client's side.

VideoInClient::~VideoInClient() {
    // The client's record points at this object, so a channel still open is taken down here, with
    // its requests cancelled and its devices detached, before the object is gone.
    if (m_channelId.load()) service_of(m_client).ChannelClosed(this);
}

int VideoInClient::Open() {
    uint8_t id = 0;
    int rc = m_client->Protocol().Dvc().RegisterChannel("RVIDEOIN", CRDPVideoIn::OnChannelEvent, this, &id);
    // Other code treats an id of 0 as no channel, which is also the value id starts with.
    m_channelId = id;
    return rc;
}
