// CRDPChannelRDPDR: the static channel "RDPDR" of one client, spoken only as far as
// smart cards need it. The server announces itself when the client is ready, answers
// the client's name with its capabilities and the client id confirm, and answers every
// device the client announces: a smart card is accepted (one per client; a later one
// replaces it), every other device type is refused. PDUs are parsed on CRDP-IN
// (ProcessChannel); everything the server sends apart from the announce goes out on
// CRDP-OUT as output event 60 (SendIoRequest). The started and announced flags are
// atomic; the other fields belong to CRDP-IN.
#pragma once
#include "channel.h"

#include <atomic>
#include <cstdint>

class CRDPTP;

// Header of an output event 60 item: its kind (0: a complete PDU follows) and the
// size of the whole item.
constexpr uint32_t kRdpdrItemHeader = 8;
constexpr uint32_t kRdpdrItemPDU = 0;

class CRDPChannelRDPDR final : public CRDPChannel {
public:
    explicit CRDPChannelRDPDR(CRDPTP* tp) : m_tp(tp) {}

    // After logon, unless the client's feature turns the channel off.
    void Start();
    // When the client is ready: sends the Server Announce Request once.
    void Open();
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    // Output event 60: sends one item; -2 for an item shorter than its header, -37 for
    // a kind this server does not send.
    int SendIoRequest(const uint8_t* item, uint32_t cb);
    void ResetChannel() override;

    bool SmartCardPresent() const { return m_smartCardPresent; }
    uint32_t SmartCardDeviceId() const { return m_smartCardDevice; }
    bool SmartCardCapable() const { return m_smartCardCapable; }

private:
    // Posts a PDU as an event 60 item; an item that cannot be made is not sent.
    void PostPDU(const uint8_t* pdu, uint32_t cb);
    void SendServerCapability();
    void SendClientIdConfirm();
    int ProcessClientCapability(CRDPReader in);
    int ProcessDeviceListAnnounce(CRDPReader in);

    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_announced{false};
    uint32_t m_clientId = 0;  // from the Client Announce Reply
    bool m_smartCardCapable = false;
    bool m_smartCardPresent = false;
    uint32_t m_smartCardDevice = 0;
};
