/*
 * Runs one client's device channel as two flows that meet in a pending list. Start and then Open
 * send the announce directly; parsed client PDUs lead to replies that PostPDU queues and
 * SendIoRequest later sends. Device control requests enter through SendIoControl, which registers
 * them with createIO before sending, and leave through FindIO when the client completes them, or
 * through CancelDeviceIO or ResetChannel when it no longer can. Taking an entry off the list under
 * the lock decides who ends the request, and CompleteToSink then reports the result with the lock
 * released.
 */
#include "rdpdr.h"

#include "crdp.h"
#include "desktop.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr uint16_t RDPDR_CTYP_CORE = 0x4472;
constexpr uint16_t RDPDR_CTYP_PRN = 0x5052;
constexpr uint16_t PAKID_CORE_SERVER_ANNOUNCE = 0x496E;
constexpr uint16_t PAKID_CORE_CLIENTID_CONFIRM = 0x4343;
constexpr uint16_t PAKID_CORE_CLIENT_NAME = 0x434E;
constexpr uint16_t PAKID_CORE_CLIENT_CAPABILITY = 0x4350;
constexpr uint16_t PAKID_CORE_SERVER_CAPABILITY = 0x5350;
constexpr uint16_t PAKID_CORE_DEVICELIST_ANNOUNCE = 0x4441;
constexpr uint16_t PAKID_CORE_DEVICE_REPLY = 0x6472;
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 12;
constexpr uint16_t CAP_GENERAL_TYPE = 1;
constexpr uint16_t CAP_SMARTCARD_TYPE = 5;
constexpr uint32_t RDPDR_DTYP_SMARTCARD = 0x20;
constexpr uint16_t PAKID_CORE_DEVICE_IOREQUEST = 0x4952;
constexpr uint16_t PAKID_CORE_DEVICE_IOCOMPLETION = 0x4943;
constexpr uint32_t IRP_MJ_DEVICE_CONTROL = 14;
constexpr uint32_t kControlRequestHeader = 56;
constexpr uint32_t kCompletionHeader = 16;
// More completion ids than this in use means requests are not being answered.
constexpr uint32_t kIoCountWarning = 65536;
constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr uint32_t kDeviceHeader = 20;
// 8 bytes of PDU header and counts, 44 of general capability and 8 of smart card capability.
// SendServerCapability fills exactly this much, so a change to either set must change this value
// too.
constexpr uint32_t kServerCapabilityLength = 60;
// The server's own PDUs are at most its capability request.
constexpr uint32_t kLargestPDU = kServerCapabilityLength;
constexpr uint16_t kGeneralCapabilityMin = 40;
constexpr uint16_t kSmartCardCapabilityMin = 8;
// The notice for a client whose channel is off is written a bounded number of times.
constexpr int kDisabledNotices = 16;
// Shared by the channels of all clients, so the 16 notices are a limit for the whole process, not
// for each connection.
std::atomic<int> g_disabledNotices{0};

}  // namespace

void rdpdrItemRetain(RdpdrIoItem* item) { item->refs.fetch_add(1, std::memory_order_relaxed); }

void rdpdrItemRelease(RdpdrIoItem* item) {
    // Acquire-release ordering lets the last holder see what the other holders wrote to the item
    // before it runs the release function and deletes it. A null item is accepted, which lets
    // rdpdrFreeEventItem pass on events of another kind.
    if (!item || item->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (item->release) item->release(item);
    delete item;
}

// Adds no reference: the one the caller holds moves into the bytes, and rdpdrFreeEventItem later
// drops it. The bytes carry a raw pointer, so they mean something only inside this process.
void rdpdrIoItemEvent(RdpdrIoItem* item, uint8_t (&event)[kRdpdrIoItemEvent]) {
    CRDPWriter w(event);
    w.U32(kRdpdrItemIoControl).U32(kRdpdrIoItemEvent);
    memcpy(event + kRdpdrItemHeader, &item, sizeof item);
}

namespace {

// Returns the pointer without taking a reference; it stays valid only as long as the event's own
// reference does. It is copied out with memcpy because the event bytes need not be aligned for a
// pointer.
RdpdrIoItem* eventItem(const uint8_t* event, uint32_t cb) {
    if (!event || cb < kRdpdrIoItemEvent || crdpGetU32(event) != kRdpdrItemIoControl) return nullptr;
    RdpdrIoItem* item;
    memcpy(&item, event + kRdpdrItemHeader, sizeof item);
    return item;
}

}  // namespace

void rdpdrFreeEventItem(const uint8_t* event, uint32_t cb) { rdpdrItemRelease(eventItem(event, cb)); }

// The reset may still call the sink and m_tp, to fail pending requests and remove the device, so
// both must outlive the channel.
CRDPChannelRDPDR::~CRDPChannelRDPDR() { ResetChannel(); }

// Overwrites the entry's next pointer, so the entry must already be off its former list, and a
// caller walking that list must have read next beforehand. Lists that are members need m_ioLock;
// local ones do not.
void CRDPChannelRDPDR::IoList::Append(IoEntry* entry) {
    entry->next = nullptr;
    if (last)
        last->next = entry;
    else
        first = entry;
    last = entry;
}

void CRDPChannelRDPDR::Start() {
    // Without a channel id the flag stays false, and Open then only logs its notice.
    if (ChannelId() != 0) m_started = true;
}

void CRDPChannelRDPDR::Open() {
    if (!m_started) {
        if (g_disabledNotices.fetch_add(1) < kDisabledNotices) crdpLogRaw("RDPDR disabled.\n");
        return;
    }
    // The exchange lets one caller through even when Open is called again or from two threads. It
    // comes after the started check, so an Open that was too early does not use up the single
    // announce.
    if (m_announced.exchange(true)) return;
    uint8_t pdu[12];
    CRDPWriter w(pdu);
    w.U16(RDPDR_CTYP_CORE).U16(PAKID_CORE_SERVER_ANNOUNCE).U16(kVersionMajor).U16(kVersionMinor).U32(m_tp->ClientId());
    const CRDPBUFFER buffer{pdu, uint32_t(w.Length())};
    m_tp->SendToChannel(this, ChannelId(), Options(), 1, &buffer, false);
}

int CRDPChannelRDPDR::ProcessChannel(const uint8_t* data, uint32_t cb) {
    if (crdpLogEnabled(CRDP_LOG_DETAIL)) crdpLogDetail("RDPDR recv %d:\n%.*Rhxd\n", int(cb), int(cb), data);
    CRDPReader in(data, cb);
    uint16_t component, packet;
    if (!in.U16(&component) || !in.U16(&packet)) return CRDP_E_MALFORMED;
    if (component == RDPDR_CTYP_PRN) return CRT_E_NOT_SUPPORTED;
    if (component != RDPDR_CTYP_CORE) return CRDP_E_MALFORMED;
    switch (packet) {
    case PAKID_CORE_CLIENTID_CONFIRM:
        // The client's version fields are not looked at.
        if (!in.Skip(4) || !in.U32(&m_clientId)) return CRDP_E_MALFORMED;
        return 0;
    case PAKID_CORE_CLIENT_NAME:
        // Both PDUs pass through the output queue, capabilities posted first. The confirm carries
        // 0 if the client sends its name before its announce reply.
        SendServerCapability();
        SendClientIdConfirm();
        return 0;
    // The handlers get a fresh reader over the whole PDU, which is why each of them skips the 4
    // header bytes again.
    case PAKID_CORE_CLIENT_CAPABILITY: return ProcessClientCapability(CRDPReader(data, cb));
    case PAKID_CORE_DEVICELIST_ANNOUNCE: return ProcessDeviceListAnnounce(CRDPReader(data, cb));
    case PAKID_CORE_DEVICE_IOCOMPLETION: return ProcessIoCompletion(CRDPReader(data, cb));
    default: return 0;
    }
}

int CRDPChannelRDPDR::ProcessClientCapability(CRDPReader in) {
    uint16_t count;
    if (!in.Skip(4) || !in.U16(&count) || !in.Skip(2)) return CRDP_E_MALFORMED;
    for (uint16_t i = 0; i < count; i++) {
        uint16_t type, length;
        // The copy reads type and length without moving the main reader, because the length counts
        // from the type field: Sub then steps over the whole set, header included.
        CRDPReader peek = in, set;
        if (!in.HasLeft(8) || !peek.U16(&type) || !peek.U16(&length) || !in.Sub(length, &set)) return CRDP_E_MALFORMED;
        if (type == CAP_SMARTCARD_TYPE) {
            if (length < kSmartCardCapabilityMin) return CRDP_E_MALFORMED;
            m_smartCardCapable = true;
        } else if (type == CAP_GENERAL_TYPE && length < kGeneralCapabilityMin) {
            return CRDP_E_MALFORMED;
        }
    }
    return 0;
}

int CRDPChannelRDPDR::ProcessDeviceListAnnounce(CRDPReader in) {
    uint32_t count;
    if (!in.Skip(4) || !in.U32(&count)) return CRDP_E_MALFORMED;
    for (uint32_t i = 0; i < count; i++) {
        CRDPReader head = in, device;
        uint32_t type, id, dataLength;
        if (!head.U32(&type) || !head.U32(&id) || !head.Skip(8) || !head.U32(&dataLength) ||
            !in.Sub(uint64_t(kDeviceHeader) + dataLength, &device))
            return CRDP_E_MALFORMED;
        uint32_t result = STATUS_NOT_SUPPORTED;
        if (type == RDPDR_DTYP_SMARTCARD) {
            // Must run before the new id is stored, since the old device's requests are found by
            // the old id. A client announcing the same id again also has its pending requests
            // failed.
            if (m_smartCardPresent) CancelDeviceIO(m_smartCardDevice);
            m_smartCardPresent = true;
            m_smartCardDevice = id;
            if (m_sink) m_sink->ClientEnable(m_tp->ClientId(), id);
            result = 0;
        }
        uint8_t reply[12];
        CRDPWriter w(reply);
        w.U16(RDPDR_CTYP_CORE).U16(PAKID_CORE_DEVICE_REPLY).U32(id).U32(result);
        PostPDU(reply, uint32_t(w.Length()));
    }
    return 0;
}

void CRDPChannelRDPDR::SendServerCapability() {
    uint8_t pdu[kServerCapabilityLength];
    CRDPWriter w(pdu);
    w.U16(RDPDR_CTYP_CORE).U16(PAKID_CORE_SERVER_CAPABILITY).U16(2).U16(0);
    // General: version 2, no OS, protocol 1.12, the fourteen major functions from
    // create to lock control, device remove, display name and logged-on PDUs, and the
    // special device type capability.
    w.U16(CAP_GENERAL_TYPE).U16(44).U32(2).U32(0).U32(0).U16(kVersionMajor).U16(kVersionMinor);
    w.U32(0x3FFF).U32(0).U32(7).U32(0).U32(0).U32(1);
    w.U16(CAP_SMARTCARD_TYPE).U16(8).U32(1);
    PostPDU(pdu, uint32_t(w.Length()));
}

void CRDPChannelRDPDR::SendClientIdConfirm() {
    uint8_t pdu[12];
    CRDPWriter w(pdu);
    w.U16(RDPDR_CTYP_CORE).U16(PAKID_CORE_CLIENTID_CONFIRM).U16(kVersionMajor).U16(kVersionMinor).U32(m_clientId);
    PostPDU(pdu, uint32_t(w.Length()));
}

void CRDPChannelRDPDR::PostPDU(const uint8_t* pdu, uint32_t cb) {
    CRDPDesktop* owner = m_tp->Owner();
    if (!owner) return;
    // Room for the largest PDU the server builds. The size written to the item counts its own
    // header, so a 12-byte device reply becomes an item of 20.
    uint8_t item[kRdpdrItemHeader + kLargestPDU];
    CRDPWriter w(item);
    w.U32(kRdpdrItemPDU).U32(kRdpdrItemHeader + cb).Bytes(pdu, cb);
    if (w.Ok()) owner->PostOutputAndWake(CRDP_OUT_RDPDR_IO, m_tp->ClientId(), item, uint32_t(w.Length()));
}

int CRDPChannelRDPDR::SendIoRequest(const uint8_t* item, uint32_t cb) {
    CRDPReader in(item, cb);
    uint32_t kind, size;
    if (!item || !in.U32(&kind) || !in.U32(&size)) return CRT_E_INVALID_PARAMETER;
    if (kind == kRdpdrItemIoControl) return SendIoControl(item, cb);
    if (kind != kRdpdrItemPDU) return CRT_E_NOT_SUPPORTED;
    // A PDU for a channel without an id is dropped and reported as success.
    if (ChannelId() == 0) return 0;
    const CRDPBUFFER buffer{in.Cursor(), uint32_t(in.Left())};
    return m_tp->SendToChannel(this, ChannelId(), Options(), 1, &buffer, false);
}

int CRDPChannelRDPDR::SendIoControl(const uint8_t* event, uint32_t cb) {
    RdpdrIoItem* item = eventItem(event, cb);
    if (!item) return CRT_E_INVALID_PARAMETER;
    // This second reference belongs to the pending list, and createIO drops it itself on failure,
    // so the early return below must not. Once registered, the request may be completed or failed
    // by another thread before the send is over; the event's own reference keeps the item and its
    // input alive here.
    rdpdrItemRetain(item);
    uint32_t id;
    int rc = createIO(&id, item, IRP_MJ_DEVICE_CONTROL, item->deviceId);
    if (rc < 0) return rc;
    // The fields written below take 36 bytes; the remaining 20 of the 56 are padding and go out as
    // the zeros set here.
    uint8_t header[kControlRequestHeader] = {};
    CRDPWriter w(header);
    w.U16(RDPDR_CTYP_CORE).U16(PAKID_CORE_DEVICE_IOREQUEST).U32(item->deviceId).U32(0).U32(id);
    w.U32(IRP_MJ_DEVICE_CONTROL).U32(0).U32(item->outputBufferLength).U32(item->inputLength).U32(item->ioControlCode);
    // The input is sent from the item's own memory as a second buffer, which is left out when
    // there is no input.
    const CRDPBUFFER buffers[2] = {{header, kControlRequestHeader}, {item->input, item->inputLength}};
    return m_tp->SendToChannel(this, ChannelId(), Options(), item->inputLength ? 2 : 1, buffers, false);
}

int CRDPChannelRDPDR::createIO(uint32_t* id, RdpdrIoItem* item, uint32_t majorFunction, uint32_t deviceId) {
    CRDPLockGuard lock(m_ioLock);
    if (!lock.Held()) {
        rdpdrItemRelease(item);
        return CRT_E_NOT_SUPPORTED;
    }
    // A recycled record keeps its completion id. Records are taken from the front and returned to
    // the back, so the id unused for longest comes first: with 1 and then 2 completed, the next
    // request gets 1.
    IoEntry* entry = m_ioFree.first;
    if (entry) {
        m_ioFree.first = entry->next;
        if (!m_ioFree.first) m_ioFree.last = nullptr;
    } else {
        entry = new (std::nothrow) IoEntry{};
        if (!entry) {
            rdpdrItemRelease(item);
            return CRT_E_NO_MEMORY;
        }
        // Ids start at 1 after each reset, as the counter is raised before use.
        entry->id = ++m_nextIoId;
        // Counts the records made since the last reset, including those on the free list. Reaching
        // the limit is only logged; the request goes ahead.
        if (++m_ioCount >= kIoCountWarning)
            crdpLog("RDPDR: assertion failed: I/O record count %u not below 65536\n", m_ioCount);
    }
    entry->item = item;
    entry->majorFunction = majorFunction;
    entry->deviceId = deviceId;
    m_ioPending.Append(entry);
    *id = entry->id;
    return 0;
}

// On success the list's reference passes to the caller, who must release it. As the entry is
// unlinked under the lock, a second completion with the same id finds nothing, unless the id has
// since been given to a new request.
bool CRDPChannelRDPDR::FindIO(uint32_t id, RdpdrIoItem** item, uint32_t* majorFunction, uint32_t* deviceId) {
    CRDPLockGuard lock(m_ioLock);
    if (!lock.Held()) return false;
    IoEntry* prev = nullptr;
    IoEntry* entry = m_ioPending.first;
    while (entry && entry->id != id) prev = entry, entry = entry->next;
    if (!entry) return false;
    (prev ? prev->next : m_ioPending.first) = entry->next;
    // When the entry was the only one, prev is null and the list is properly empty again; a stale
    // last would make Append write to a record that has moved to the free list.
    if (m_ioPending.last == entry) m_ioPending.last = prev;
    *item = entry->item;
    *majorFunction = entry->majorFunction;
    *deviceId = entry->deviceId;
    entry->item = nullptr;
    entry->majorFunction = entry->deviceId = 0;
    m_ioFree.Append(entry);
    return true;
}

int CRDPChannelRDPDR::ProcessIoCompletion(CRDPReader in) {
    uint32_t deviceId, id, status;
    if (!in.HasLeft(kCompletionHeader) || !in.Skip(4) || !in.U32(&deviceId) || !in.U32(&id) || !in.U32(&status))
        return CRDP_E_MALFORMED;
    RdpdrIoItem* item;
    uint32_t majorFunction, pendingDevice;
    // An id that is not pending, such as one already answered or cancelled, ends here without
    // reaching the sink.
    if (!FindIO(id, &item, &majorFunction, &pendingDevice)) return CRT_E_INVALID_STATE;
    // Every request ends at the sink under the device it was sent to, so that its one
    // answer comes also when the client names another device, or when the device is
    // no longer the smart card (it was replaced while the request was on its way):
    // such a completion, or one that is cut short, is not believed and fails it.
    const bool believed = deviceId == pendingDevice && m_smartCardPresent && pendingDevice == m_smartCardDevice;
    if (majorFunction == IRP_MJ_DEVICE_CONTROL) {
        uint32_t outputLength;
        // The stated length may be smaller than what is left but not larger: 10 stated with 12
        // left passes and gives outputAvailable 12, while 13 stated fails the request.
        if (!in.U32(&outputLength) || outputLength > in.Left()) {
            CompleteToSink(pendingDevice, kRdpdrStatusUnsuccessful, item);
            rdpdrItemRelease(item);
            return CRDP_E_MALFORMED;
        }
        item->outputLength = outputLength;
        item->output = in.Cursor();
        item->outputAvailable = uint32_t(in.Left());
    }
    CompleteToSink(pendingDevice, believed ? status : kRdpdrStatusUnsuccessful, item);
    // Drops the reference taken over from the pending list; the sink has received its own from
    // CompleteToSink.
    rdpdrItemRelease(item);
    return 0;
}

void CRDPChannelRDPDR::CompleteToSink(uint32_t deviceId, uint32_t status, RdpdrIoItem* item) {
    if (!m_sink) return;
    // Taken only when there is a sink to receive it, so callers release their own reference in
    // either case.
    rdpdrItemRetain(item);
    m_sink->IoCompletion(m_tp->ClientId(), deviceId, status, item);
}

// Splits the pending list in two, keeping the order in each: with devices 3, 7, 3 pending,
// cancelling 3 leaves the one for 7. The sink is called after the lock is released, so its work
// cannot hold up createIO or FindIO.
void CRDPChannelRDPDR::CancelDeviceIO(uint32_t deviceId) {
    IoList cancelled;
    {
        CRDPLockGuard lock(m_ioLock);
        if (!lock.Held()) return;
        IoList keep;
        for (IoEntry* entry = m_ioPending.first; entry;) {
            IoEntry* next = entry->next;
            (entry->deviceId == deviceId ? cancelled : keep).Append(entry);
            entry = next;
        }
        m_ioPending = keep;
    }
    FailRequests(cancelled.first);
}

// The entries must already be off the shared lists, as they are walked without the lock. They are
// deleted rather than recycled, so a late completion cannot match a cancelled request.
void CRDPChannelRDPDR::FailRequests(IoEntry* entries) {
    while (IoEntry* entry = entries) {
        entries = entry->next;
        CompleteToSink(entry->deviceId, kRdpdrStatusUnsuccessful, entry->item);
        rdpdrItemRelease(entry->item);
        delete entry;
    }
}

void CRDPChannelRDPDR::ResetChannel() {
    IoList pending, free;
    {
        CRDPLockGuard lock(m_ioLock);
        if (lock.Held()) {
            pending = m_ioPending;
            free = m_ioFree;
            // Emptying the members under the lock makes this call the only owner of the old
            // entries; a completion arriving now finds nothing.
            m_ioPending = m_ioFree = IoList{};
            m_nextIoId = m_ioCount = 0;
        }
    }
    // Free records hold no item, as FindIO cleared it, so there is nothing to report for them.
    while (IoEntry* entry = free.first) {
        free.first = entry->next;
        delete entry;
    }
    // Requests are failed before the device is removed, so the sink gets their answers while it
    // still knows the device.
    FailRequests(pending.first);
    if (m_smartCardPresent) {
        m_smartCardPresent = false;
        if (m_sink) m_sink->RemoveDevice(m_tp->ClientId(), m_smartCardDevice);
    }
    // With both flags cleared, Start and Open have to run again, in that order, before another
    // announce goes out.
    m_started = m_announced = false;
    m_clientId = 0;
    m_smartCardCapable = false;
    m_smartCardDevice = 0;
    CRDPChannel::ResetChannel();
}
