// Packet contexts: every byte a client sends or receives passes through one. A context
// is bound to one transport connection. Output is built back to front: the payload is
// written first and each lower layer reserves its header in front (Reserve), so no
// packet is copied to add a header.
// CRDPInputCtx frames incoming TPKT and fast-path packets and answers during the
// connection sequence; it is used only on CRDP-IN (or by a thread that holds the
// client's input use flag). CRDPOutputCtx is a window over memory someone else owns.
#pragma once
#include "transport.h"
#include "utils.h"
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

class CRDPClientData;

constexpr uint16_t CRDP_MCS_IO_CHANNEL = 1003;
// The static channels a client names get the ids from here on, in its order.
constexpr uint16_t CRDP_FIRST_STATIC_CHANNEL = 1004;
constexpr uint32_t CRDP_MAX_PACKET = 0x4000;

class CRDPCtx {
public:
    virtual ~CRDPCtx() = default;
    virtual uint32_t DataLength() { return Length(); }
    virtual int Send() = 0;
    virtual uint32_t Length() = 0;
    // Room for cb bytes in front of what the context holds; null when it has none.
    virtual uint8_t* Reserve(uint32_t cb) = 0;
    // Puts the bytes in front; false when there is no room.
    bool Prepend(const void* data, uint32_t cb) {
        uint8_t* p = Reserve(cb);
        if (p && cb) memcpy(p, data, cb);
        return p != nullptr;
    }
    // Puts what the writer holds in front; false when it failed or there is no room.
    bool Prepend(const CRDPWriter& w) { return w.Ok() && Prepend(w.Data(), uint32_t(w.Length())); }
    // Drops what was reserved for a packet that will not be sent.
    virtual void DiscardSend() = 0;

    void Bind(CRDPTransport* transport, CRDPTRANSPORTID id) {
        m_transport = transport;
        m_id = id;
    }
    CRDPTransport* Transport() const { return m_transport; }
    CRDPTRANSPORTID ConnectionId() const { return m_id; }
    uint16_t ChannelId() const { return m_channelId; }
    void SetChannelId(uint16_t id) { m_channelId = id; }
    CRDPClientData* ClientData() const { return m_clientData; }
    void SetClientData(CRDPClientData* data) { m_clientData = data; }

protected:
    uint16_t m_channelId = CRDP_MCS_IO_CHANNEL;
    CRDPTransport* m_transport = nullptr;
    CRDPTRANSPORTID m_id = CRDP_TRANSPORT_NIL;
    CRDPClientData* m_clientData = nullptr;
};

class CRDPInputCtx : public CRDPCtx {
public:
    CRDPInputCtx() { Reset(); }
    ~CRDPInputCtx() override;
    void Reset();
    bool IsEmpty() const { return m_fill == m_recv; }

    // One read step: CRDP_PAYLOAD_FOLLOWS when a whole packet is there.
    int Receive();
    // Logs the received bytes after a failed packet, unless the packet may hold a
    // password or keystrokes (see MarkSensitive).
    void DumpRead();
    // Marks the packet being processed as one that must never be dumped (Client Info,
    // input); its bytes are wiped when the receive side is cleared.
    void MarkSensitive() { m_sensitive = true; }
    bool IsSensitive() const { return m_sensitive; }

    // The received packet, whole.
    const uint8_t* Packet() const { return m_recv; }
    uint32_t PacketLength() const { return uint32_t(m_fill - m_recv); }
    // A fast-path packet (the first byte of a TPKT is 3).
    bool FastPath() const { return m_fill > m_recv && m_recv[0] != 3; }
    // What the layers have not read yet: each layer reads its header off it and leaves
    // it at its payload.
    CRDPReader& In() { return m_in; }
    uint32_t Left() const { return uint32_t(m_in.Left()); }
    // The received bytes at p (within the packet), writable for decryption in place
    // and for wiping a secret; null outside the packet.
    uint8_t* Writable(const uint8_t* p, uint32_t cb) {
        return p >= m_recv && crdpFits(uint64_t(p - m_recv), cb, PacketLength()) ? m_recv + (p - m_recv) : nullptr;
    }
    // The MCS channel the current packet arrived on.
    uint16_t PacketChannel() const { return m_packetChannel; }
    void SetPacketChannel(uint16_t id) { m_packetChannel = id; }

    int Send() override;
    uint32_t Length() override { return uint32_t(m_send + sizeof m_send - m_sendFront); }
    uint8_t* Reserve(uint32_t cb) override {
        if (cb > uint64_t(m_sendFront - m_send)) return nullptr;
        m_sendFront -= cb;
        return m_sendFront;
    }
    void DiscardSend() override { m_sendFront = m_send + sizeof m_send; }

private:
    void ResetReceive();

    bool m_headerComplete = false;
    bool m_sensitive = false;
    uint8_t* m_fill = nullptr;
    uint32_t m_wanted = 4;
    CRDPReader m_in;
    uint16_t m_packetChannel = 0;
    uint8_t m_recv[CRDP_MAX_PACKET];
    uint8_t* m_sendFront = nullptr;
    uint8_t m_send[CRDP_MAX_PACKET];
    uint16_t m_sendEnd = 0;
};

class CRDPOutputCtx : public CRDPCtx {
public:
    bool IsEmpty() const { return m_length == 0; }
    void Clear() { m_limit = m_data = m_front = nullptr, m_length = 0; }
    void SetData(uint8_t* data, uint8_t* limit, uint16_t length) {
        m_data = m_front = data;
        m_limit = limit;
        m_length = length;
    }

    int Send() override;
    uint32_t Length() override { return uint16_t(m_data + m_length - m_front); }
    uint8_t* Reserve(uint32_t cb) override {
        if (!m_front || uint64_t(m_front - m_limit) < cb) return nullptr;
        m_front -= cb;
        return m_front;
    }
    void DiscardSend() override { Clear(); }

protected:
    uint8_t* m_limit = nullptr;
    uint8_t* m_data = nullptr;
    uint16_t m_length = 0;
    uint8_t* m_front = nullptr;
};
