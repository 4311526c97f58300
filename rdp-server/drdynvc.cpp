/*
 * Runs the server end of the dynamic channel protocol, which carries many channels, told apart by
 * a one-byte id, over one static channel. A registration takes a slot and posts an output event;
 * OnCapabilities turns waiting slots into create requests once the client has answered the
 * capabilities request, and the client's create response opens the slot. Outgoing data is cut into
 * chunks, incoming fragments are gathered per id, and the owner's callback gets the opening, whole
 * messages and the end. m_lock guards the slots and is released before a callback or a send.
 */
#include "drdynvc.h"

#include "crdp.h"
#include "crdpapi.h"
#include "desktop.h"
#include "log.h"
#include "output.h"
#include "tsmf.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace {

enum : uint8_t {
    kCmdCreate = 1,
    kCmdDataFirst = 2,
    kCmdData = 3,
    kCmdClose = 4,
    kCmdCapabilities = 5,
};

// Header bytes the server writes: the command in the high nibble, a one-byte channel
// id, and for Data First the size of the total length field (Sp).
constexpr uint8_t kCreateRequest = kCmdCreate << 4;
// The length size sits in bits 2 and 3, where ProcessChannel also reads it: 2 << 4 | 1 << 2 is
// 0x24 for a 16-bit total, and 0x28 announces a 32-bit one.
constexpr uint8_t kDataFirst16 = kCmdDataFirst << 4 | 1 << 2;
constexpr uint8_t kDataFirst32 = kCmdDataFirst << 4 | 2 << 2;
constexpr uint8_t kData = kCmdData << 4;
constexpr uint8_t kCloseRequest = kCmdClose << 4;
constexpr uint8_t kCapabilitiesRequest = kCmdCapabilities << 4;

constexpr uint32_t kChunk = 2 + CRDPChannelDVC::kDataPayload;
constexpr int kMaxBuffers = 4;

// Slots are indexed by id - 1, so an id of 0 from the client would reach in front of the table;
// checking here keeps the index within 0 to 253.
bool valid_id(uint8_t id) { return id != 0 && id != 255; }

// Reads the gathered bytes of up to four buffers in order.
struct Gather {
    const CRDPBUFFER* buffers;
    int count;
    int at = 0;
    uint32_t offset = 0;

    // Continues where the previous call stopped, across buffer borders: with buffers of 3 and 5
    // bytes, taking 4 copies 3 and 1 and leaves offset 1 in the second. An empty buffer gives n =
    // 0 and is stepped over, so the loop still ends.
    void Take(CRDPWriter& w, uint32_t cb) {
        while (cb > 0 && at < count) {
            uint32_t n = std::min(cb, buffers[at].cb - offset);
            w.Bytes(static_cast<const uint8_t*>(buffers[at].pv) + offset, n);
            cb -= n;
            offset += n;
            if (offset == buffers[at].cb) at++, offset = 0;
        }
    }
};

}  // namespace

CRDPChannelDVC::~CRDPChannelDVC() { ResetChannel(); }

void CRDPChannelDVC::Start() {
    if (!Joined()) return;
    CRDPDesktop* owner = m_tp->Owner();
    char* value = nullptr;
    bool disabled = false;
    // Upstream audio stays enabled when the query fails or the value is empty, "0" or "false" in
    // any case; any other text disables it.
    if (owner &&
        owner->QueryPropertyNamed(m_tp->ClientId(), "Property/Client/DisableUpstreamAudio", &value, nullptr) >= 0)
        disabled = value && *value && strcmp(value, "0") != 0 && CrtStrICmp(value, "false") != 0;
    CrtMemFree(value);
    if (owner && !disabled && m_tp->Client()) {
        owner->InterceptRequest(m_tp->Client(), CRDE_INTERCEPT_AUDIO_INPUT, nullptr);
        crdpLog("Enabling upstream audio.\n");
    }
    // Lets SendCapabilities send, and tells ResetChannel that the serving client has to be cleared
    // again.
    m_started = true;
    if (owner) owner->RawTsmf().SetServingClient(m_tp->ClientId());
}

int CRDPChannelDVC::SendCapabilities() {
    if (!m_started || m_ready) return 0;
    const uint8_t pdu[4] = {kCapabilitiesRequest, 0, 1, 0};  // version 1
    return SendPdu(pdu, sizeof pdu);
}

void CRDPChannelDVC::PostCapabilities(uint32_t value) {
    if (CRDPDesktop* owner = m_tp->Owner())
        owner->PostOutputAndWake(CRDP_OUT_DVC_CAPABILITIES, m_tp->ClientId(), &value, sizeof value);
}

// The id is the slot index plus one, and fails to be given only when the table is full or the name
// can't be copied. It is stored under the lock, before OnCapabilities can see the slot, so the
// caller has its id before the channel can open. If the client isn't ready yet, the posted event
// does nothing and the slot waits for the one ProcessChannel posts.
int CRDPChannelDVC::RegisterChannel(const char* name, PFNCRDPDVCEVENT callback, void* ctx, uint8_t* id) {
    {
        CRDPLockGuard guard(m_lock);
        Slot* slot = std::find_if(m_slots, m_slots + kSlots, [](const Slot& s) { return s.state == kFree; });
        if (slot == m_slots + kSlots) return CRT_E_NOT_SUPPORTED;
        char* copy = CrtStrDup(name);
        if (!copy) return CRT_E_NO_MEMORY;
        *slot = {kRegistered, copy, callback, ctx};
        *id = uint8_t(slot - m_slots + 1);
    }
    PostCapabilities(1);
    return 0;
}

// Create requests are sent only here, on CRDP-OUT: after a registration once the
// client is ready, and for every waiting registration when it has become ready.
void CRDPChannelDVC::OnCapabilities(uint32_t value) {
    if (!m_ready) return;
    if (value != 0 && value != 1) return;
    for (uint32_t i = 0; i < kSlots; i++) {
        uint8_t pdu[kChunk];
        CRDPWriter w(pdu);
        {
            CRDPLockGuard guard(m_lock);
            if (m_slots[i].state != kRegistered) continue;
            // Set before the request leaves: ProcessCreateResponse ignores a response for a slot
            // in another state, and a second pass must not send the request twice.
            m_slots[i].state = kCreateSent;
            w.U8(kCreateRequest).U8(uint8_t(i + 1)).Bytes(m_slots[i].name, strlen(m_slots[i].name) + 1);
        }
        if (w.Ok()) SendPdu(pdu, uint32_t(w.Length()));
    }
}

int CRDPChannelDVC::SendData(uint8_t id, const void* data, uint32_t cb) {
    CRDPBUFFER b{data, cb};
    return SendDataBuffers(id, &b, 1);
}

// Sends one message, gathered from the buffers, as a single Data PDU if it fits, else as Data
// First with the total followed by Data PDUs. Before the client is ready the data is dropped and 0
// returned. The send lock is held per PDU, so PDUs of other channels may come between the
// fragments.
int CRDPChannelDVC::SendDataBuffers(uint8_t id, const CRDPBUFFER* buffers, int count) {
    if (count < 0 || count > kMaxBuffers) return CRT_E_NOT_SUPPORTED;
    if (!m_ready) return 0;
    uint64_t total = 0;
    for (int i = 0; i < count; i++) total += buffers[i].cb;
    if (total > UINT32_MAX) return CRT_E_INVALID_PARAMETER;
    Gather in{buffers, count};
    uint8_t pdu[kChunk];
    CRDPWriter w(pdu);
    if (total <= kDataPayload) {
        w.U8(kData).U8(id);
        in.Take(w, uint32_t(total));
        return SendPdu(pdu, uint32_t(w.Length()));
    }
    if (total <= 0xFFFF)
        w.U8(kDataFirst16).U8(id).U16(uint16_t(total));
    else
        w.U8(kDataFirst32).U8(id).U32(uint32_t(total));
    // The longer header eats into the payload: with a 16-bit total it takes 4 bytes, leaving
    // kDataPayload - 2. A message of kDataPayload + 1 bytes thus leaves 3 for one Data PDU.
    auto first = uint32_t(kChunk - w.Length());
    in.Take(w, first);
    uint64_t left = total - first;
    int rc = SendPdu(pdu, uint32_t(w.Length()));
    while (rc >= 0 && left > 0) {
        auto n = uint32_t(std::min<uint64_t>(left, kDataPayload));
        w.Rewind(0);
        w.U8(kData).U8(id);
        in.Take(w, n);
        left -= n;
        rc = SendPdu(pdu, uint32_t(w.Length()));
    }
    return rc;
}

int CRDPChannelDVC::CloseChannel(uint8_t id) {
    if (!valid_id(id)) return CRT_E_INVALID_PARAMETER;
    if (!m_ready) return 0;
    {
        // A free id stays free: closing it must not take it out of use.
        CRDPLockGuard guard(m_lock);
        if (m_slots[id - 1].state == kFree) return 0;
        // The slot isn't freed yet: the id stays taken until the client's close arrives in
        // ProcessClose, so a new registration can't receive what was meant for the old channel.
        // Data arriving meanwhile is refused by OpenOwner.
        m_slots[id - 1].state = kCloseSent;
    }
    const uint8_t pdu[2] = {kCloseRequest, id};
    return SendPdu(pdu, sizeof pdu);
}

int CRDPChannelDVC::SendPdu(const uint8_t* pdu, uint32_t cb) {
    CRDPBUFFER b{pdu, cb};
    CRDPLockGuard guard(m_sendLock);
    return m_tp->SendToChannel(this, ChannelId(), Options(), 1, &b, false);
}

int CRDPChannelDVC::ProcessChannel(const uint8_t* data, uint32_t cb) {
    CRDPReader in(data, cb);
    uint8_t header, id;
    if (!in.U8(&header)) return CRDP_E_MALFORMED;
    uint8_t command = header >> 4;
    if (command < kCmdCreate || command > kCmdCapabilities) return 0;
    if (command == kCmdCapabilities) {
        uint16_t version;
        if (!in.Skip(1) || !in.U16(&version)) return CRDP_E_MALFORMED;  // pad and version
        if (!m_ready) crdpLog("DVC: the client speaks version %u.\n", unsigned(version));
        // Must precede the post, since OnCapabilities returns at once while this is false and the
        // waiting registrations would not be requested.
        m_ready = true;
        PostCapabilities(0);
        return 0;
    }
    if (!in.U8(&id)) return CRDP_E_MALFORMED;
    if (!valid_id(id)) return CRT_E_NOT_SUPPORTED;
    switch (command) {
    case kCmdCreate: return ProcessCreateResponse(id, in);
    case kCmdDataFirst: return ProcessDataFirst(id, header >> 2 & 3, in);
    case kCmdData: return ProcessData(id, in);
    default: return ProcessClose(id);
    }
}

int CRDPChannelDVC::ProcessCreateResponse(uint8_t id, CRDPReader& in) {
    uint32_t status;
    if (!in.U32(&status)) return CRDP_E_MALFORMED;
    PFNCRDPDVCEVENT callback = nullptr;
    void* ctx = nullptr;
    {
        CRDPLockGuard guard(m_lock);
        Slot& slot = m_slots[id - 1];
        // A repeated response, or one that crosses a close already sent, changes nothing.
        if (slot.state != kCreateSent) return 0;
        if (status == 0) {
            slot.state = kOpen;
            callback = slot.callback, ctx = slot.ctx;
        } else {
            crdpLog("DVC: the client refused channel %u [%s]: 0x%08X.\n", unsigned(id), slot.name, status);
        }
    }
    // A refused create gives the id back, so that the owner may try again later.
    if (status != 0) {
        FreeSlot(id, CRDP_DVC_REFUSED);
        return CRT_E_NOT_SUPPORTED;
    }
    return callback ? callback(ctx, CRDP_DVC_OPENED, nullptr, 0) : 0;
}

// Starts a message that spans PDUs. An unfinished one on the same channel is discarded first, so
// its bytes can't mix with the new ones. Length codes 2 and 3 are both read as 32 bits.
int CRDPChannelDVC::ProcessDataFirst(uint8_t id, uint8_t sp, CRDPReader& in) {
    PFNCRDPDVCEVENT callback;
    void* ctx;
    if (!OpenOwner(id, &callback, &ctx)) return CRT_E_NOT_SUPPORTED;
    FreeAssembly(id);
    uint32_t total = 0;
    uint8_t total8;
    uint16_t total16;
    bool ok = sp == 0   ? (in.U8(&total8) && (total = total8, true))
              : sp == 1 ? (in.U16(&total16) && (total = total16, true))
                        : in.U32(&total);
    if (!ok) return CRDP_E_MALFORMED;
    // The announced total is the peer's word: a huge one is refused before anything
    // is allocated for it, and the channel stays open.
    if (total == 0 || total > CRDP_MAX_CHANNEL_MESSAGE) {
        CRDP_LOG_LIMITED(16, "Dynamic channel %u: message of %u bytes refused.\n", unsigned(id), total);
        return CRT_E_INVALID_PARAMETER;
    }
    Assembly& a = m_assembly[id - 1];
    a.buffer = static_cast<uint8_t*>(CrtMemAllocTag(total, CRT_MEM_TAG));
    if (!a.buffer) return CRT_E_NO_MEMORY;
    a.total = total;
    // Bytes beyond the announced total are ignored, so the copy never exceeds the buffer.
    a.filled = uint32_t(std::min<uint64_t>(in.Left(), total));
    in.Copy(a.buffer, a.filled);
    if (a.filled < a.total) return 0;
    int rc = callback ? callback(ctx, CRDP_DVC_MESSAGE, a.buffer, a.total) : 0;
    FreeAssembly(id);
    return rc;
}

int CRDPChannelDVC::ProcessData(uint8_t id, CRDPReader& in) {
    PFNCRDPDVCEVENT callback;
    void* ctx;
    if (!OpenOwner(id, &callback, &ctx)) return CRT_E_NOT_SUPPORTED;
    Assembly& a = m_assembly[id - 1];
    // With no message being gathered, the payload is a whole message and is handed over in place,
    // without a copy.
    if (!a.buffer) return callback ? callback(ctx, CRDP_DVC_MESSAGE, in.Cursor(), uint32_t(in.Left())) : 0;
    // With a total of 3000 and 2000 bytes filled, a payload of 1200 adds 1000 and completes the
    // message; the other 200 are dropped.
    auto n = uint32_t(std::min<uint64_t>(in.Left(), a.total - a.filled));
    in.Copy(a.buffer + a.filled, n);
    a.filled += n;
    if (a.filled < a.total) return 0;
    int rc = callback ? callback(ctx, CRDP_DVC_MESSAGE, a.buffer, a.total) : 0;
    // The buffer goes away right after the callback, so an owner that needs the bytes longer has
    // to copy them.
    FreeAssembly(id);
    return rc;
}

int CRDPChannelDVC::ProcessClose(uint8_t id) { return FreeSlot(id, CRDP_DVC_CLOSED); }

// Copies the owner's callback and context out under the lock so that they can be used after it is
// released. They are to be used only when the result is true, that is, when the channel is open.
bool CRDPChannelDVC::OpenOwner(uint8_t id, PFNCRDPDVCEVENT* callback, void** ctx) {
    CRDPLockGuard guard(m_lock);
    const Slot& slot = m_slots[id - 1];
    *callback = slot.callback;
    *ctx = slot.ctx;
    return slot.state == kOpen;
}

// Clears the slot and any partial message before telling the owner, who may therefore register
// again from within the callback, perhaps getting the same id. A second close finds the slot free
// and reports nothing.
int CRDPChannelDVC::FreeSlot(uint8_t id, uint32_t event) {
    PFNCRDPDVCEVENT callback;
    void* ctx;
    {
        CRDPLockGuard guard(m_lock);
        Slot& slot = m_slots[id - 1];
        if (slot.state == kFree) return 0;
        callback = slot.callback, ctx = slot.ctx;
        CrtMemFree(slot.name);
        slot = {};
    }
    FreeAssembly(id);
    return callback ? callback(ctx, event, nullptr, 0) : 0;
}

void CRDPChannelDVC::FreeAssembly(uint8_t id) {
    Assembly& a = m_assembly[id - 1];
    CrtMemFree(a.buffer);
    a = {};
}

// Drops all registrations without calling their owners, who have to register anew. Also run by the
// destructor; after an earlier reset m_started is false, so the serving client isn't cleared
// twice.
void CRDPChannelDVC::ResetChannel() {
    {
        CRDPLockGuard guard(m_lock);
        for (Slot& slot : m_slots) {
            CrtMemFree(slot.name);
            slot = {};
        }
    }
    for (uint32_t i = 0; i < kSlots; i++) FreeAssembly(uint8_t(i + 1));
    if (m_started)
        if (CRDPDesktop* owner = m_tp->Owner()) owner->RawTsmf().ClearServingClient(m_tp->ClientId());
    m_started = m_ready = false;
    CRDPChannel::ResetChannel();
}
