// CRDPChannelUSB: the static channel "crdpusb" that carries the host's USB device
// redirection to one client and the client's replies back. The server frames the
// host's requests and does not look into the USB traffic. Requests arrive from the
// host entry as output event 7 and are sent on CRDP-OUT (SendRequest); replies arrive on
// CRDP-IN (ProcessChannel) and go to the host's USBEvent callback. Both directions
// carry a 32-bit length in front of each message.
#pragma once
#include "channel.h"

#include <atomic>
#include <cstdint>

class CRDPTP;

class CRDPChannelUSB final : public CRDPChannel {
public:
    explicit CRDPChannelUSB(CRDPTP* tp) : m_tp(tp) {}

    // At logon, when the client joined: asks the host for the USB intercept.
    void Start();
    // When the connection becomes ready: a started channel becomes active.
    void Activate();
    // Output event 7: one host request; dropped while the channel is not active.
    int SendRequest(const uint8_t* request, uint32_t cb);
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    void ResetChannel() override;
    bool Active() const { return m_active.load(); }

private:
    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_active{false};
    void* m_usbCtx = nullptr;  // the host's per-client context, filled when it grants the intercept
};
