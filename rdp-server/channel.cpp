/*
 * Rebuilds chunked channel messages in one heap buffer that is reused from message to message and
 * grows only when an announced total exceeds its capacity.
 */
#include "channel.h"
#include "lock.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

CRDPChannel::~CRDPChannel() { CrtMemFree(m_buffer); }

void CRDPChannel::ResetChannel() {
    m_active = m_joined = false;
    m_options = 0;
    m_filled = m_total = 0;
    SetChannelId(0);
    Clear();
    ReassemblyTrim();
}

uint8_t* CRDPChannel::ReassemblyBegin(uint32_t total) {
    m_filled = m_total = 0;
    m_active = false;
    if (total > m_capacity) {
        CrtMemFree(m_buffer);
        // Zero until the new block exists, so a failed allocation leaves a null buffer with no
        // capacity and the next call tries again.
        m_capacity = 0;
        m_buffer = static_cast<uint8_t*>(CrtMemAllocTag(total, CRT_MEM_TAG));
        if (!m_buffer) return nullptr;
        m_capacity = total;
    }
    m_total = total;
    m_active = true;
    return m_buffer;
}

void CRDPChannel::ReassemblyAppend(CRDPInputCtx* ctx) {
    // A buffer kept from a longer message holds more than this one announced.
    CRDPReader& in = ctx->In();
    // With 100 bytes announced and 80 stored, a 50-byte chunk adds only 20.
    uint64_t n = std::min<uint64_t>(in.Left(), uint64_t(m_total) - m_filled);
    if (n == 0 || !m_buffer || !in.Copy(m_buffer + m_filled, n)) return;
    m_filled += uint32_t(n);
}

void CRDPChannel::ReassemblyTrim() {
    if (m_capacity <= 65536) return;
    CrtMemFree(m_buffer);
    m_buffer = nullptr;
    m_capacity = m_filled = m_total = 0;
}
