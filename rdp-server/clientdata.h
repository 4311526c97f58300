// CRDPClientData: the facts a client announced during the connection sequence
// (negotiation, desktop size, monitors, capabilities). Owned by the client's protocol
// object; written on CRDP-IN during the connection sequence, read by both worker threads
// once the client is active.
#pragma once
#include <cstdint>
#include <cstring>

class CRDPTP;

constexpr uint32_t CRDP_MAX_MONITORS = 16;
// A monitor definition: left, top, right, bottom and flags, 32 bits each.
constexpr uint32_t CRDP_MONITOR_DEF_SIZE = 20;

class CRDPClientData {
public:
    CRDPClientData() { Clear(); }
    void Clear() {
        CRDPTP* tp = m_tp;
        memset(static_cast<void*>(this), 0, sizeof *this);
        m_tp = tp;
    }

    CRDPTP* ProtocolObject() const { return m_tp; }
    void SetProtocolObject(CRDPTP* tp) { m_tp = tp; }
    bool NegotiationRequested() const { return m_negotiationRequested; }
    void SetNegotiationRequested(bool v) { m_negotiationRequested = v; }
    uint32_t RequestedProtocols() const { return m_requestedProtocols; }
    void SetRequestedProtocols(uint32_t v) { m_requestedProtocols = v; }
    uint32_t SelectedProtocol() const { return m_selectedProtocol; }
    void SetSelectedProtocol(uint32_t v) { m_selectedProtocol = v; }
    uint16_t EarlyCapabilityFlags() const { return m_earlyCapabilityFlags; }
    void SetEarlyCapabilityFlags(uint16_t v) { m_earlyCapabilityFlags = v; }
    uint16_t DesktopWidth() const { return m_desktopWidth; }
    void SetDesktopWidth(uint16_t v) { m_desktopWidth = v; }
    uint16_t DesktopHeight() const { return m_desktopHeight; }
    void SetDesktopHeight(uint16_t v) { m_desktopHeight = v; }
    bool MonitorLayout() const { return m_monitorLayout; }
    void SetMonitorLayout(bool v) { m_monitorLayout = v; }
    uint32_t MonitorCount() const { return m_monitorCount; }
    void SetMonitorCount(uint32_t n) { m_monitorCount = n < CRDP_MAX_MONITORS ? n : CRDP_MAX_MONITORS; }
    // A monitor definition is the client's 20-byte TS_MONITOR_DEF as sent.
    void SetMonitor(uint32_t index, const uint8_t def[CRDP_MONITOR_DEF_SIZE]) {
        if (index >= m_monitorCount) return;
        m_monitors[index].set = true;
        memcpy(m_monitors[index].def, def, CRDP_MONITOR_DEF_SIZE);
    }
    const uint8_t* Monitor(uint32_t index) const {
        return index < m_monitorCount && m_monitors[index].set ? m_monitors[index].def : nullptr;
    }
    bool TLSActive() const { return m_tlsActive; }
    void SetTLSActive(bool v) { m_tlsActive = v; }
    bool NewPointerSupported() const { return m_newPointer; }
    void SetNewPointerSupported(bool v) { m_newPointer = v; }
    uint8_t LargePointerFlags() const { return m_largePointerFlags; }
    void SetLargePointerFlags(uint8_t v) { m_largePointerFlags = v; }
    const uint8_t* ProductId() const { return m_productId; }
    void SetProductId(const uint8_t id[64]) { memcpy(m_productId, id, 64); }
    uint16_t OrderSupportExFlags() const { return m_orderSupportExFlags; }
    void SetOrderSupportExFlags(uint16_t v) { m_orderSupportExFlags = v; }
    // The client draws MemBlt or Mem3Blt orders, the only ones that use a cached colour table.
    bool ColorTableOrders() const { return m_colorTableOrders; }
    void SetColorTableOrders(bool v) { m_colorTableOrders = v; }

private:
    CRDPTP* m_tp = nullptr;
    bool m_negotiationRequested;
    uint32_t m_requestedProtocols;
    uint32_t m_selectedProtocol;
    uint16_t m_earlyCapabilityFlags;
    uint16_t m_desktopWidth, m_desktopHeight;
    bool m_monitorLayout;
    uint32_t m_monitorCount;
    struct {
        bool set;
        uint8_t def[CRDP_MONITOR_DEF_SIZE];
    } m_monitors[CRDP_MAX_MONITORS];
    bool m_tlsActive;
    bool m_newPointer;
    uint8_t m_largePointerFlags;
    uint8_t m_productId[64];
    uint16_t m_orderSupportExFlags;
    bool m_colorTableOrders;
};
