/*
 * Runs each client's touch channel and turns its variable-length touch PDUs into flat, fixed-width
 * records for the host. When the channel opens, Attach sends the greeting (state 1); OnReady
 * checks the client's answer (state 2); from then on OnTouch decodes touch PDUs and reports them
 * to the server object. Traffic to the client leaves on the output thread: Send posts an output
 * call when it runs elsewhere, and Close posts one in every case. CRDPInput keeps the host's
 * callback table under its own lock.
 */
#include "crdpinput.h"

#include "crdpclient.h"
#include "desktop.h"
#include "drdynvc.h"
#include "interfaces.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace {

enum : uint16_t { kServerReady = 1, kClientReady = 2, kTouch = 3, kDismissHovering = 6 };
constexpr uint32_t kVersion100 = 0x00010000, kVersion101 = 0x00010001;
constexpr uint32_t kHeader = 6;
constexpr uint32_t kFrameRecord = 2 + 8;
// 31 bytes, the sum of what OnTouch writes per contact. With 12 bytes of record header and 10 per
// frame, one frame can hold (4096 - 22) / 31 = 131 contacts.
constexpr uint32_t kContactRecord = 1 + 2 + 4 + 4 + 4 + 8 + 4 + 4;

void input_entry(void*) {}

// The variable-length integers of the touch PDUs: the high bits of the first byte say
// how many bytes follow (big-endian behind the first byte's value bits).
bool read_var(CRDPReader& in, uint32_t countBits, uint32_t signBit, uint64_t* magnitude, bool* negative) {
    // Example with countBits 2 and a sign bit: the bytes 0x65 0x10 give valueBits 5, extra 1, the
    // sign set and v = 5, then 5 << 8 | 0x10 = 1296, so four_signed returns -1296.
    uint8_t b;
    if (!in.U8(&b)) return false;
    uint32_t valueBits = 8 - countBits - (signBit ? 1 : 0);
    uint32_t extra = b >> (8 - countBits);
    *negative = signBit && (b & 1u << valueBits);
    uint64_t v = b & ((1u << valueBits) - 1);
    for (uint32_t i = 0; i < extra; i++) {
        if (!in.U8(&b)) return false;
        v = v << 8 | b;
    }
    *magnitude = v;
    return true;
}
bool two_unsigned(CRDPReader& in, uint32_t* v) {
    uint64_t m;
    bool neg;
    // The comma expression stores the value only after a complete read. The magnitude has at most
    // 7 + 8 = 15 bits, so callers may narrow it to 16 bits without loss.
    return read_var(in, 1, 0, &m, &neg) && (*v = uint32_t(m), true);
}
bool two_signed(CRDPReader& in, int32_t* v) {
    uint64_t m;
    bool neg;
    return read_var(in, 1, 1, &m, &neg) && (*v = neg ? -int32_t(m) : int32_t(m), true);
}
bool four_unsigned(CRDPReader& in, uint32_t* v) {
    uint64_t m;
    bool neg;
    return read_var(in, 2, 0, &m, &neg) && (*v = uint32_t(m), true);
}
bool four_signed(CRDPReader& in, int32_t* v) {
    uint64_t m;
    bool neg;
    return read_var(in, 2, 1, &m, &neg) && (*v = neg ? -int32_t(m) : int32_t(m), true);
}
// Up to 5 + 7 * 8 = 61 bits, so the shifts in read_var cannot overflow its 64-bit accumulator.
bool eight_unsigned(CRDPReader& in, uint64_t* v) {
    bool neg;
    return read_var(in, 3, 0, v, &neg);
}

}  // namespace

int CRDPInput::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 24, callbacks, 1, sizeof(CRDEInputCallbacks));
    if (rc < 0) return rc;
    {
        // Table and context change together under the lock, so Touch cannot pair a new callback
        // with an old context.
        CRDPLockGuard guard(m_lock);
        memcpy(&m_callbacks, callbacks, sizeof m_callbacks);
        m_hostCtx = hostCtx;
    }
    crdpFillInterface(iface, reinterpret_cast<void*>(input_entry));
    return 0;
}

int CRDPInput::Touch(const uint8_t* record, uint32_t cb) {
    CRDPLockGuard guard(m_lock);
    if (!m_callbacks.Touch) return CRT_E_NOT_SUPPORTED;
    // The callback runs with the lock held, so a GetInterface on another thread waits until the
    // host has returned.
    m_callbacks.Touch(m_hostCtx, 1, record, cb);
    return 0;
}

int InputClient::Open() {
    uint8_t id = 0;
    int rc = m_client->Protocol().Dvc().RegisterChannel("Microsoft::Windows::RDS::Input", OnChannelEvent, this, &id);
    m_channelId = id;
    return rc;
}

void InputClient::Reset() {
    m_channelId = 0;
    m_state = m_flags = m_version = m_contacts = 0;
}

int InputClient::OnChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb) {
    auto* self = static_cast<InputClient*>(ctx);
    uint32_t id = self->m_client->Id();
    switch (event) {
    case CRDP_DVC_OPENED: crdpLog("Input[%d] enabled: %d\n", int(id), int(self->m_channelId)); return self->Attach();
    case CRDP_DVC_MESSAGE: return self->OnData(data, cb);
    case CRDP_DVC_CLOSED:
        crdpLog("Input[%d] closed: %d\n", int(id), int(self->m_channelId.load()));
        self->Detach();
        self->m_channelId = 0;
        return 0;
    case CRDP_DVC_REFUSED: self->m_channelId = 0; return 0;
    default: return 0;
    }
}

int InputClient::Attach() {
    // Only a channel in state 0 is greeted; a second open without a close or reset in between is
    // refused.
    if (m_state != 0) return CRT_E_NOT_SUPPORTED;
    uint8_t ready[10];
    CRDPWriter w(ready);
    // The length field counts the whole PDU, header included: 2 + 4 + 4 = 10.
    w.U16(kServerReady).U32(sizeof ready).U32(kVersion100);
    int rc = Send(ready, sizeof ready);
    if (rc < 0) return rc;
    m_state = 1;
    crdpLog("INPUT created for %d\n", int(m_client->Id()));
    return 0;
}

void InputClient::Detach() { m_state = m_flags = m_version = m_contacts = 0; }

int InputClient::OnData(const uint8_t* data, uint32_t cb) {
    if (crdpLogEnabled(CRDP_LOG_DETAIL))
        crdpLogDetail("INPUT recv %d:\n%.*Rhxd\n", int(cb), int(cb < 64 ? cb : 64), data);
    CRDPReader in(data, cb);
    uint16_t eventId;
    uint32_t pduLength;
    if (m_state == 0 || !in.U16(&eventId) || !in.U32(&pduLength)) return CRT_E_NOT_SUPPORTED;
    // The ten bytes are checked here because OnReady reads its 4 + 4 + 2 bytes without testing the
    // results.
    if (m_state == 1) return eventId == kClientReady && in.HasLeft(10) ? OnReady(in) : CRT_E_NOT_SUPPORTED;
    if (eventId == kDismissHovering) return 0;
    if (eventId != kTouch) return CRT_E_NOT_SUPPORTED;
    // The PDU's own length may say less than came, never more.
    CRDPReader body;
    // With 30 bytes left, a pduLength of 20 gives a body of 14 and a pduLength of 100 gives all
    // 30. A length of 6 or less gives an empty body, which OnTouch rejects at its first read.
    in.Sub(std::min<uint64_t>(pduLength > kHeader ? pduLength - kHeader : 0, in.Left()), &body);
    return OnTouch(body, pduLength);
}

int InputClient::OnReady(CRDPReader& in) {
    uint32_t flags, version;
    uint16_t contacts;
    in.U32(&flags), in.U32(&version), in.U16(&contacts);
    uint32_t id = m_client->Id();
    crdpLog("INPUT for %d: flags 0x%RX32, ver 0x%RX32, contacts %d\n", int(id), flags, version, int(contacts));
    if (version != kVersion100 && version != kVersion101) {
        crdpLog("INPUT closing for %d\n", int(id));
        // The close is only queued here. Detach leaves m_channelId alone because CloseOnOutput
        // still reads it when the call runs.
        Close();
        Detach();
        return 0;
    }
    m_flags = flags, m_version = version, m_contacts = contacts;
    m_state = 2;
    return 0;
}

// Reads and writes in step, checking the room before each frame and contact. The record is
// reported only after the last contact is decoded, so a truncated or oversized PDU reaches the
// host not even in part.
int InputClient::OnTouch(CRDPReader& in, uint32_t pduLength) {
    uint8_t record[CRDP_TOUCH_RECORD_SIZE];
    CRDPWriter w(record);
    uint32_t encodeTime, frameCount;
    if (!four_unsigned(in, &encodeTime) || !two_unsigned(in, &frameCount)) return CRT_E_INVALID_PARAMETER;
    w.U16(kTouch).U32(pduLength).U32(encodeTime).U16(uint16_t(frameCount));
    for (uint32_t f = 0; f < frameCount; f++) {
        if (w.Room() < kFrameRecord) return CRT_E_BUFFER_OVERFLOW;
        uint32_t contactCount;
        uint64_t frameOffset;
        if (!two_unsigned(in, &contactCount) || !eight_unsigned(in, &frameOffset)) return CRT_E_INVALID_PARAMETER;
        w.U16(uint16_t(contactCount)).U32(uint32_t(frameOffset)).U32(uint32_t(frameOffset >> 32));
        for (uint32_t c = 0; c < contactCount; c++) {
            if (w.Room() < kContactRecord) return CRT_E_BUFFER_OVERFLOW;
            uint8_t contactId;
            uint32_t fields, contactFlags, orientation = 0, pressure = 0;
            int32_t x, y, rect[4] = {};
            if (!in.U8(&contactId) || !two_unsigned(in, &fields) || !four_signed(in, &x) || !four_signed(in, &y) ||
                !four_unsigned(in, &contactFlags))
                return CRT_E_INVALID_PARAMETER;
            // Bits 1, 2 and 4 announce the rectangle, orientation and pressure, which follow in
            // this order. Absent ones keep their zeros, so each contact record has the same size.
            if (fields & 0x0001)
                for (int32_t& v : rect)
                    if (!two_signed(in, &v)) return CRT_E_INVALID_PARAMETER;
            if ((fields & 0x0002) && !four_unsigned(in, &orientation)) return CRT_E_INVALID_PARAMETER;
            if ((fields & 0x0004) && !four_unsigned(in, &pressure)) return CRT_E_INVALID_PARAMETER;
            w.U8(contactId).U16(uint16_t(fields)).U32(uint32_t(x)).U32(uint32_t(y)).U32(contactFlags);
            for (int32_t v : rect) w.U16(uint16_t(v));
            w.U32(orientation).U32(pressure);
        }
    }
    return m_client->Server()->ReportTouch(record, uint32_t(w.Length()));
}

namespace {

// Output call records: the function first, then what it needs.
struct SendRecord {
    PFNCRDPOUTPUTCALL fn;
    uint32_t cb;
    uint8_t data[16];
};

}  // namespace

int InputClient::Send(const uint8_t* data, uint32_t cb) {
    CRDPDesktop* server = m_client->Server();
    if (server->IsOutputThread()) return m_client->Protocol().Dvc().SendData(m_channelId, data, cb);
    SendRecord record{SendOnOutput, cb, {}};
    if (cb > sizeof record.data) return CRT_E_INVALID_PARAMETER;
    memcpy(record.data, data, cb);
    return server->PostOutputAndWake(CRDP_OUT_CALL, m_client->Id(), &record, sizeof record);
}

void InputClient::SendOnOutput(CRDPClient* client, const void* record) {
    SendRecord r;
    memcpy(&r, record, sizeof r);
    InputClient& self = client->Input();
    // The channel id is read when the call runs, not when it was posted, so a Reset in between
    // makes it 0.
    client->Protocol().Dvc().SendData(self.m_channelId, r.data, r.cb);
}

int InputClient::Close() {
    const PFNCRDPOUTPUTCALL fn = CloseOnOutput;
    return m_client->Server()->PostOutputAndWake(CRDP_OUT_CALL, m_client->Id(), &fn, sizeof fn);
}

void InputClient::CloseOnOutput(CRDPClient* client, const void*) {
    client->Protocol().Dvc().CloseChannel(client->Input().m_channelId);
}
