/*
 * Carries raw channel traffic between the host's calls and one client's dynamic channels. A host
 * call makes or looks up a channel record and posts an output item; TSMFClient::Send takes the
 * item apart, then claims a slot and registers a dynamic channel, or finds the slot and closes or
 * feeds its channel. Channel events come back through OnDVC, which reports them to the host's
 * callback. The record list is changed under m_lock, while slots change hands by their atomic
 * state.
 */
#include "tsmf.h"

#include "crdpclient.h"
#include "desktop.h"
#include "drdynvc.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <cstring>
#include <new>

// One raw channel, in the service's list from Create until Remove. It has two handles: the host
// names the channel by handle, while slotHandle tells the client's side which slot carries it.
struct TSMFRawChannel {
    TSMFRawChannel* prev;
    TSMFRawChannel* next;
    void* hostCtx;
    uint32_t flags;  // as the host gave them
    uint32_t handle;
    uint32_t clientId;
    uint32_t slotHandle;  // set when the channel opened
};

namespace {

enum : uint32_t { kItemCreate = 1, kItemData = 2, kItemClose = 3 };
// A slot goes from free to opening when a create item claims it, to open and closing as its
// channel does, and back to free when the channel ends. BusySlot counts each state but free as in
// use.
enum : uint32_t { kSlotFree = 0, kSlotOpening = 1, kSlotOpen = 3, kSlotClosing = 4 };
// Sizes in bytes. The head is type, size and the record's address in two halves: 4 + 4 + 8 = 16. A
// close item adds the slot handle and a zero word (24); a data item adds slot handle, offset,
// length and a zero word (32).
constexpr uint32_t kItemHead = 16, kCloseItem = 24, kDataHead = 32;
// The host's statuses: nobody serves raw channels; no channel has the handle.
constexpr int kNoServingClient = -22403, kUnknownHandle = -78;

using PFNTSMFRAWEVENT = void (*)(void* hostCtx, uint32_t event, void* channelCtx, const void* data, uint32_t cb);

CRDPTSMF* service_of(void* server) { return &crdpDesktop(server)->RawTsmf(); }

int entry_create(void* server, void* channelCtx, uint32_t flags) {
    return service_of(server)->Create(channelCtx, flags);
}
int entry_close(void* server, uint32_t handle) { return service_of(server)->Close(handle); }
int entry_send(void* server, uint32_t handle, const void* data, uint32_t cb) {
    return service_of(server)->Send(handle, data, cb);
}

// An item for the client: type, size, the record, then the type's own fields.
void put_head(CRDPWriter& w, uint32_t type, uint32_t size, const TSMFRawChannel* channel) {
    w.U32(type).U32(size);
    // The address is widened to 64 bits and written low half first, so the item has one layout for
    // any pointer size. TSMFClient::Send joins the halves again.
    auto ref = uint64_t(reinterpret_cast<uintptr_t>(channel));
    w.U32(uint32_t(ref)).U32(uint32_t(ref >> 32));
}

}  // namespace

int CRDPTSMF::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 40, callbacks, 1, 24);
    // A failed check returns before the callbacks are kept or the table is filled.
    if (rc < 0) return rc;
    m_host.Keep(callbacks, 24, hostCtx);
    auto* table = reinterpret_cast<CRDEInterfaceTable*>(iface);
    table->entries[0] = reinterpret_cast<void*>(entry_create);
    table->entries[1] = reinterpret_cast<void*>(entry_close);
    table->entries[2] = reinterpret_cast<void*>(entry_send);
    return 0;
}

// Without a callback the event is dropped. Callers hold no lock here, so the host may call Close
// or Send, which take m_lock, from inside its callback.
void CRDPTSMF::Report(TSMFRawChannel* channel, uint32_t event, const void* data, uint32_t cb) {
    auto fn = reinterpret_cast<PFNTSMFRAWEVENT>(m_host.callbacks.entries[0]);
    if (fn) fn(m_host.hostCtx, event, channel->hostCtx, data, cb);
}

void CRDPTSMF::Remove(TSMFRawChannel* channel) {
    {
        // A record without a predecessor is the head, so m_channels itself moves on to the next
        // one.
        CRDPLockGuard guard(m_lock);
        (channel->prev ? channel->prev->next : m_channels) = channel->next;
        if (channel->next) channel->next->prev = channel->prev;
    }
    CrtMemFree(channel);
}

void CRDPTSMF::Shutdown() {
    for (;;) {
        TSMFRawChannel* channel;
        {
            // The lock covers only the look at the head, not the host callback. Remove takes that
            // head out, so each round brings the list nearer to empty.
            CRDPLockGuard guard(m_lock);
            channel = m_channels;
        }
        if (!channel) return;
        Report(channel, TSMFRAW_CLOSED, nullptr, 0);
        Remove(channel);
    }
}

void CRDPTSMF::SetServingClient(uint32_t clientId) {
    uint32_t none = 0;
    // The exchange succeeds only while the value is 0: the first client stays, and a later one
    // changes nothing.
    m_servingClient.compare_exchange_strong(none, clientId);
}

// The client's dynamic channels are gone without telling their owners: every channel
// of the client ends for the host, so that none waits for ever.
void CRDPTSMF::ClearServingClient(uint32_t clientId) {
    uint32_t expected = clientId;
    // Only the serving client's own id is replaced by 0; the reset of another client leaves the
    // serving one in place. This comes before the walk, so that Create stops adding records for a
    // client that is going.
    m_servingClient.compare_exchange_strong(expected, 0);
    for (;;) {
        TSMFRawChannel* channel = nullptr;
        {
            CRDPLockGuard guard(m_lock);
            // The search starts from the head each time, because the list may have changed while
            // the lock was released for the report.
            for (channel = m_channels; channel && channel->clientId != clientId; channel = channel->next) {}
        }
        if (!channel) return;
        // A slotHandle of 0 means the channel never opened, so the host hears of a failure and not
        // of a close.
        Report(channel, channel->slotHandle ? TSMFRAW_CLOSED : TSMFRAW_FAILED, nullptr, 0);
        Remove(channel);
    }
}

TSMFRawChannel* CRDPTSMF::Find(uint32_t handle) {
    for (TSMFRawChannel* c = m_channels; c; c = c->next)
        if (c->handle == handle) return c;
    return nullptr;
}

int CRDPTSMF::Create(void* hostChannelCtx, uint32_t flags) {
    uint32_t client = m_servingClient.load();
    if (!client) return kNoServingClient;
    auto* channel = static_cast<TSMFRawChannel*>(CrtMemAllocZTag(sizeof(TSMFRawChannel), CRT_MEM_TAG));
    if (!channel) return CRT_E_NO_MEMORY;
    // Handles start at 1. When the counter wraps, 0xFFFFFFFF + 1 gives 0, which is skipped, and
    // the next round gives 1.
    uint32_t handle = m_lastHandle.fetch_add(1) + 1;
    while (handle == 0) handle = m_lastHandle.fetch_add(1) + 1;
    *channel = {nullptr, nullptr, hostChannelCtx, flags, handle, client, 0};
    {
        // The record is linked before its item is posted, since the output side may refuse the
        // channel and call Remove, which expects a linked record.
        CRDPLockGuard guard(m_lock);
        channel->next = m_channels;
        if (m_channels) m_channels->prev = channel;
        m_channels = channel;
    }
    uint8_t item[kItemHead];
    CRDPWriter w(item);
    put_head(w, kItemCreate, kItemHead, channel);
    int rc = m_server->PostOutputAndWake(CRDP_OUT_TSMF_RAW, client, item, sizeof item);
    // With no item posted, no slot will ever take the record, so it goes here and the host gets
    // the return code without an event. On success the host learns its handle later, with
    // TSMFRAW_OPENED.
    if (rc < 0) Remove(channel);
    return rc;
}

// Only asks for the close. The record stays in the list until the channel's end is reported.
int CRDPTSMF::Close(uint32_t handle) {
    uint8_t item[kCloseItem];
    uint32_t client;
    {
        CRDPLockGuard guard(m_lock);
        TSMFRawChannel* channel = Find(handle);
        if (!channel) return kUnknownHandle;
        CRDPWriter w(item);
        put_head(w, kItemClose, kCloseItem, channel);
        w.U32(channel->slotHandle).U32(0);
        client = channel->clientId;
    }
    return m_server->PostOutputAndWake(CRDP_OUT_TSMF_RAW, client, item, sizeof item);
}

int CRDPTSMF::Send(uint32_t handle, const void* data, uint32_t cb) {
    // The limit keeps kDataHead + cb from wrapping: 0xFFFFFFDF is the largest cb allowed, and one
    // more would make the sum 0. Null data is accepted only with a cb of 0.
    if (cb > UINT32_MAX - kDataHead || (cb && !data)) return CRT_E_INVALID_PARAMETER;
    uint32_t client, slotHandle;
    const TSMFRawChannel* ref;
    {
        CRDPLockGuard guard(m_lock);
        TSMFRawChannel* channel = Find(handle);
        if (!channel) return kUnknownHandle;
        // What the item needs is copied out, so that allocating and posting run without the lock.
        // The pointer is only written into the item as a number, not followed.
        client = channel->clientId, slotHandle = channel->slotHandle, ref = channel;
    }
    auto* item = static_cast<uint8_t*>(CrtMemAllocTag(kDataHead + cb, CRT_MEM_TAG));
    if (!item) return CRT_E_NO_MEMORY;
    CRDPWriter w(item, kDataHead + cb);
    put_head(w, kItemData, kDataHead + cb, ref);
    // The offset counts from the start of the item: five bytes of data make a 37-byte item with
    // offset 32 and length 5.
    w.U32(slotHandle).U32(kDataHead).U32(cb).U32(0).Bytes(data, cb);
    int rc = m_server->PostOutputAndWake(CRDP_OUT_TSMF_RAW, client, item, kDataHead + cb);
    CrtMemFree(item);
    return rc;
}

// A freed slot keeps its old handle, so the state has to be checked as well.
TSMFClient::Slot* TSMFClient::BusySlot(uint32_t handle) {
    for (Slot& s : m_slots)
        if (s.state.load() != kSlotFree && s.handle == handle) return &s;
    return nullptr;
}

void TSMFClient::Send(const uint8_t* item, uint32_t cb) {
    CRDPReader in(item, cb);
    uint32_t type = 0, size = 0, lo = 0, hi = 0, slotHandle = 0;
    if (!in.U32(&type) || !in.U32(&size) || !in.U32(&lo) || !in.U32(&hi)) return;
    auto* channel = reinterpret_cast<TSMFRawChannel*>(uintptr_t(uint64_t(hi) << 32 | lo));
    CRDPTSMF& service = m_client->Server()->RawTsmf();
    if (type == kItemCreate) {
        for (uint32_t i = 0; i < kSlots; i++) {
            Slot& s = m_slots[i];
            uint32_t expected = kSlotFree;
            if (!s.state.compare_exchange_strong(expected, kSlotOpening)) continue;
            // The slot is filled before RegisterChannel, which gets it as the context for OnDVC.
            // The handle is the index plus one, so 0 never names a slot.
            s.owner = this, s.index = i, s.handle = i + 1, s.dvcId = 0, s.channel = channel;
            if (m_client->Protocol().Dvc().RegisterChannel("TSMF", OnDVC, &s, &s.dvcId) >= 0) return;
            // A failed registration gives the slot back and tries no other; the code after the
            // loop reports it just like a full table.
            s.state.store(kSlotFree);
            break;
        }
        // Not served: the host hears of it at once, whichever client it was meant for.
        service.Report(channel, TSMFRAW_FAILED, nullptr, 0);
        service.Remove(channel);
        return;
    }
    if (!in.U32(&slotHandle)) return;
    Slot* s = BusySlot(slotHandle);
    if (!s) return;
    if (type == kItemClose) {
        // The slot stays busy, and keeps its record, until OnDVC hears that the channel ended.
        s->state.store(kSlotClosing);
        m_client->Protocol().Dvc().CloseChannel(s->dvcId);
        return;
    }
    uint32_t offset = 0, length = 0;
    // A second reader starts at the item's first byte, because the offset is counted from there.
    // An offset or length beyond the item makes Skip or Bytes fail, and nothing is sent.
    CRDPReader whole(item, cb);
    const uint8_t* bytes;
    if (type == kItemData && in.U32(&offset) && in.U32(&length) && whole.Skip(offset) && whole.Bytes(length, &bytes))
        m_client->Protocol().Dvc().SendData(s->dvcId, bytes, length);
}

int TSMFClient::OnDVC(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    auto* s = static_cast<Slot*>(ctx);
    TSMFClient* self = s->owner;
    CRDPTSMF& service = self->m_client->Server()->RawTsmf();
    TSMFRawChannel* channel = s->channel;
    switch (event) {
    case CRDP_DVC_OPENED:
        crdpLog("TSMFRaw[%d] enabled: %d\n", int(s->index), int(s->dvcId));
        s->state.store(kSlotOpen);
        // ClearServingClient removes the records of a client that stops serving, so the record is
        // filled in and the host told only while this client still serves.
        if (service.ServingClient() == self->m_client->Id()) {
            channel->slotHandle = s->handle;
            uint8_t handle[4];
            crdpPutU32(handle, channel->handle);
            service.Report(channel, TSMFRAW_OPENED, handle, sizeof handle);
        }
        return 0;
    case CRDP_DVC_MESSAGE: {
        // The host gets a description of the data, not the bytes: address low half, address high
        // half, length and a zero word.
        uint8_t record[16] = {};
        auto pointer = uint64_t(reinterpret_cast<uintptr_t>(data));
        crdpPutU32(record, uint32_t(pointer));
        crdpPutU32(record + 4, uint32_t(pointer >> 32));
        crdpPutU32(record + 8, cb);
        service.Report(channel, TSMFRAW_DATA, record, sizeof record);
        return 0;
    }
    case CRDP_DVC_CLOSED:
    case CRDP_DVC_REFUSED:
        // A channel the client would not create failed; one that was open closed.
        crdpLog("TSMFRaw dvc id %d close\n", int(s->dvcId));
        service.Report(channel, event == CRDP_DVC_CLOSED ? TSMFRAW_CLOSED : TSMFRAW_FAILED, nullptr, 0);
        service.Remove(channel);
        // The pointer is cleared before the state turns free. A free slot can be claimed at once
        // on CRDP-OUT, and clearing afterwards could wipe the new channel's pointer.
        s->channel = nullptr;
        s->state.store(kSlotFree);
        return 0;
    default: return 0;
    }
}

void TSMFClient::Reset() {
    for (Slot& s : m_slots) {
        s.channel = nullptr;
        s.state.store(kSlotFree);
    }
}
