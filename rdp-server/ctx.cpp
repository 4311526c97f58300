#include "ctx.h"

#include "log.h"
#include "utils.h"
#include "wire.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRDP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CRDP_ASAN)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer the receive buffer behind a whole packet is poisoned, so that a
// parser reading past the packet fails there instead of reading stale bytes.
#define CRDP_POISON(p, cb) ASAN_POISON_MEMORY_REGION(p, cb)
#define CRDP_UNPOISON(p, cb) ASAN_UNPOISON_MEMORY_REGION(p, cb)
#else
#define CRDP_POISON(p, cb) ((void)(p), (void)(cb))
#define CRDP_UNPOISON(p, cb) ((void)(p), (void)(cb))
#endif

// Logon texts in either direction (the Client Info PDU, a redirection's password) do
// not stay behind in freed memory.
CRDPInputCtx::~CRDPInputCtx() {
    CRDP_UNPOISON(m_recv, sizeof m_recv);
    crdpWipe(m_recv, sizeof m_recv);
    crdpWipe(m_send, sizeof m_send);
}

void CRDPInputCtx::ResetReceive() {
    CRDP_UNPOISON(m_recv, sizeof m_recv);
    // A packet that held a password or keystrokes does not stay behind in the buffer.
    if (m_sensitive) crdpWipe(m_recv, size_t(m_fill - m_recv));
    m_headerComplete = false;
    m_sensitive = false;
    m_fill = m_recv;
    m_in = CRDPReader(m_recv, 0);
    m_wanted = 4;
    m_packetChannel = 0;
}

void CRDPInputCtx::Reset() {
    ResetReceive();
    m_sendFront = m_send + sizeof m_send;
    m_sendEnd = 0;
}

int CRDPInputCtx::Receive() {
    if (!m_transport) return CRT_E_NOT_SUPPORTED;
    uint32_t got = 0;
    int rc = m_transport->Recv(m_id, m_fill, m_wanted, &got);
    if (rc < 0 || rc == CRDP_DISCONNECT) return rc;
    if (got > m_wanted) return CRT_E_NOT_SUPPORTED;  // a transport that overran the buffer
    m_fill += got;
    m_wanted -= got;
    if (m_wanted > 0) return rc;
    if (m_headerComplete) {
        CRDP_POISON(m_fill, size_t(m_recv + sizeof m_recv - m_fill));
        m_in = CRDPReader(m_recv, PacketLength());
        return CRDP_PAYLOAD_FOLLOWS;
    }

    m_headerComplete = true;
    // The first four bytes hold the length of either kind of packet.
    CRDPReader head(m_recv, 4);
    uint8_t first, second;
    uint16_t rest;
    head.U8(&first), head.U8(&second), head.U16BE(&rest);
    uint32_t length = first == 3 ? rest : second & 0x80 ? uint32_t(second & 0x7F) << 8 | rest >> 8 : second;
    if (length > CRDP_MAX_PACKET) {
        crdpLog("Network packet too big 0x%04X. Closing connection.\n", length);
        return CRT_E_NOT_SUPPORTED;
    }
    if (length <= 4) {
        crdpLog("Network packet length is incorrect 0x%04X. Closing connection.\n", length);
        return CRT_E_NOT_SUPPORTED;
    }
    m_wanted = length - 4;
    return rc;
}

void CRDPInputCtx::DumpRead() {
    if (IsEmpty()) return;
    if (m_sensitive) {
        crdpLog("The RDP packet content is not shown: it may hold a password or keystrokes.\n");
        return;
    }
    crdpLog("The RDP packet content (read):\n\n%.*Rhxd\n\n", int(PacketLength()), m_recv);
}

int CRDPInputCtx::Send() {
    int rc = m_transport ? m_transport->Send(m_id, m_sendFront, Length()) : CRT_E_NOT_SUPPORTED;
    m_sendFront = m_send + sizeof m_send;
    m_sendEnd = 0;
    ResetReceive();
    return rc;
}

int CRDPOutputCtx::Send() {
    int rc = m_transport && m_front ? m_transport->Send(m_id, m_front, Length()) : CRT_E_NOT_SUPPORTED;
    Clear();
    return rc;
}
