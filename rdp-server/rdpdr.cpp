#include "rdpdr.h"

#include "crdp.h"
#include "desktop.h"
#include "log.h"
#include "output.h"
#include "wire.h"

#include <atomic>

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
constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr uint32_t kDeviceHeader = 20;
constexpr uint32_t kServerCapabilityLength = 60;
// The server's own PDUs are at most its capability request.
constexpr uint32_t kLargestPDU = kServerCapabilityLength;
constexpr uint16_t kGeneralCapabilityMin = 40;
constexpr uint16_t kSmartCardCapabilityMin = 8;
// The notice for a client whose channel is off is written a bounded number of times.
constexpr int kDisabledNotices = 16;
std::atomic<int> g_disabledNotices{0};

}  // namespace

void CRDPChannelRDPDR::Start() {
    if (ChannelId() != 0) m_started = true;
}

void CRDPChannelRDPDR::Open() {
    if (!m_started) {
        if (g_disabledNotices.fetch_add(1) < kDisabledNotices) crdpLogRaw("RDPDR disabled.\n");
        return;
    }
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
        SendServerCapability();
        SendClientIdConfirm();
        return 0;
    case PAKID_CORE_CLIENT_CAPABILITY: return ProcessClientCapability(CRDPReader(data, cb));
    case PAKID_CORE_DEVICELIST_ANNOUNCE: return ProcessDeviceListAnnounce(CRDPReader(data, cb));
    default: return 0;
    }
}

int CRDPChannelRDPDR::ProcessClientCapability(CRDPReader in) {
    uint16_t count;
    if (!in.Skip(4) || !in.U16(&count) || !in.Skip(2)) return CRDP_E_MALFORMED;
    for (uint16_t i = 0; i < count; i++) {
        uint16_t type, length;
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
            m_smartCardPresent = true;
            m_smartCardDevice = id;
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
    uint8_t item[kRdpdrItemHeader + kLargestPDU];
    CRDPWriter w(item);
    w.U32(kRdpdrItemPDU).U32(kRdpdrItemHeader + cb).Bytes(pdu, cb);
    if (w.Ok()) owner->PostOutputAndWake(CRDP_OUT_RDPDR_IO, m_tp->ClientId(), item, uint32_t(w.Length()));
}

int CRDPChannelRDPDR::SendIoRequest(const uint8_t* item, uint32_t cb) {
    CRDPReader in(item, cb);
    uint32_t kind, size;
    if (!item || !in.U32(&kind) || !in.U32(&size)) return CRT_E_INVALID_PARAMETER;
    if (kind != kRdpdrItemPDU) return CRT_E_NOT_SUPPORTED;
    if (ChannelId() == 0) return 0;
    const CRDPBUFFER buffer{in.Cursor(), uint32_t(in.Left())};
    return m_tp->SendToChannel(this, ChannelId(), Options(), 1, &buffer, false);
}

void CRDPChannelRDPDR::ResetChannel() {
    m_started = m_announced = false;
    m_clientId = 0;
    m_smartCardCapable = m_smartCardPresent = false;
    m_smartCardDevice = 0;
    CRDPChannel::ResetChannel();
}
