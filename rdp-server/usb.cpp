#include "usb.h"

#include "crdp.h"
#include "crdpapi.h"
#include "desktop.h"
#include "log.h"
#include "wire.h"

#include <cstring>

namespace {

// A request of this type names a data block in the host's memory: its length at
// bytes 16 to 19 and its address at bytes 20 to 27. The client gets the first 20
// bytes and the block behind them.
constexpr uint8_t kRequestWithBlock = 7;
constexpr uint32_t kBlockRequestHead = 20;
constexpr uint32_t kBlockRequestSize = 28;

}  // namespace

void CRDPChannelUSB::Start() {
    if (!Joined() || !m_tp->Owner() || !m_tp->Client()) return;
    if (m_tp->Owner()->InterceptRequest(m_tp->Client(), CRDE_INTERCEPT_USB, &m_usbCtx) >= 0) m_started = true;
}

void CRDPChannelUSB::Activate() {
    if (m_started) m_active = true;
}

int CRDPChannelUSB::SendRequest(const uint8_t* request, uint32_t cb) {
    if (!m_active || cb == 0) return 0;
    if (crdpLogEnabled(CRDP_LOG_DETAIL)) crdpLogDetail("USB_R send %d:\n%.*Rhxd\n", int(cb), int(cb), request);
    CRDPBUFFER buffers[2] = {{request, cb}, {nullptr, 0}};
    int count = 1;
    if (request[0] == kRequestWithBlock) {
        // A request too short to hold the block's address and length is dropped.
        if (cb < kBlockRequestSize) return 0;
        CRDPReader in(request, cb);
        uint32_t length, low, high;
        in.Skip(16), in.U32(&length), in.U32(&low), in.U32(&high);
        const auto* block = reinterpret_cast<const uint8_t*>(uintptr_t(uint64_t(high) << 32 | low));
        if (length && !block) return 0;
        buffers[0].cb = kBlockRequestHead;
        buffers[1] = {block, length};
        count = 2;
        if (crdpLogEnabled(CRDP_LOG_DETAIL))
            crdpLogDetail("USB_R send URB %d:\n%.*Rhxd\n", int(length), int(length), block);
    }
    return m_tp->SendToChannel(this, ChannelId(), Options(), count, buffers, true);
}

int CRDPChannelUSB::ProcessChannel(const uint8_t* data, uint32_t cb) {
    if (!m_active) return 0;
    if (crdpLogEnabled(CRDP_LOG_DETAIL)) crdpLogDetail("USB_R recv %d:\n%.*Rhxd\n", int(cb), int(cb), data);
    CRDPReader in(data, cb);
    uint32_t length;
    uint8_t code;
    if (cb <= 4 || !in.U32(&length) || uint64_t(length) + 4 > cb || !in.U8(&code)) return 0;
    if (CRDPDesktop* owner = m_tp->Owner())
        owner->ReportUSB(m_usbCtx, m_tp->ClientId(), code, cb > 5 ? data + 5 : nullptr, cb - 5);
    return 0;
}

void CRDPChannelUSB::ResetChannel() {
    m_started = m_active = false;
    m_usbCtx = nullptr;
    CRDPChannel::ResetChannel();
}
