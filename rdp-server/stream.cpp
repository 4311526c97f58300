#include "stream.h"

#include "clientdata.h"
#include "utils.h"

#include <cstring>

namespace {

constexpr uint32_t kShareHeaders = 18;  // share control and share data headers

void put_share_headers(uint8_t* h, uint32_t payload, uint32_t size, uint8_t pduType2) {
    uint32_t total = payload + size;
    crdpPutU16(h, uint16_t(total));
    crdpPutU16(h + 2, 0x0017);
    crdpPutU16(h + 4, 0);  // pduSource
    crdpPutU32(h + 6, 0);  // shareId
    h[10] = 0;             // pad
    h[11] = 0;             // streamId
    crdpPutU16(h + 12, uint16_t(total - kShareHeaders));
    h[14] = pduType2;
    h[15] = 0;              // compressedType
    crdpPutU16(h + 16, 0);  // compressedLength
}

void slow_orders(uint8_t* h, uint32_t payload, int32_t items) {
    put_share_headers(h, payload, 26, 2);
    crdpPutU16(h + 18, 0);
    crdpPutU16(h + 20, 0);
    crdpPutU16(h + 22, uint16_t(items));
    crdpPutU16(h + 24, 0);
}

void slow_bitmap(uint8_t* h, uint32_t payload, int32_t items) {
    put_share_headers(h, payload, 22, 2);
    crdpPutU16(h + 18, 1);
    crdpPutU16(h + 20, uint16_t(items));
}

void slow_pointer(uint8_t* h, uint32_t payload, int32_t) { put_share_headers(h, payload, 18, 27); }

void slow_palette(uint8_t* h, uint32_t payload, int32_t) {
    put_share_headers(h, payload, 20, 2);
    crdpPutU16(h + 18, 2);
}

void slow_synchronize(uint8_t* h, uint32_t payload, int32_t) { put_share_headers(h, payload, 18, 31); }

void fast_orders(uint8_t* h, uint32_t payload, int32_t items) {
    h[0] = 0x00;
    crdpPutU16(h + 1, uint16_t(payload + 2));
    crdpPutU16(h + 3, uint16_t(items));
}

void fast_bitmap(uint8_t* h, uint32_t payload, int32_t items) {
    h[0] = 0x01;
    crdpPutU16(h + 1, uint16_t(payload + 4));
    crdpPutU16(h + 3, 1);
    crdpPutU16(h + 5, uint16_t(items));
}

struct HeaderKind {
    uint32_t size;
    CRDPStream::HeaderWriter writer;
};

HeaderKind header_for(int32_t type, bool fastPath) {
    switch (type) {
    case CRDP_BLOCK_ORDERS: return fastPath ? HeaderKind{5, fast_orders} : HeaderKind{26, slow_orders};
    case CRDP_BLOCK_BITMAP: return fastPath ? HeaderKind{7, fast_bitmap} : HeaderKind{22, slow_bitmap};
    case CRDP_BLOCK_POINTER: return {18, slow_pointer};
    case CRDP_BLOCK_PALETTE: return {20, slow_palette};
    case CRDP_BLOCK_SYNCHRONIZE: return {18, slow_synchronize};
    default: return {0, nullptr};
    }
}

bool has_fast_path(int32_t type) { return type == CRDP_BLOCK_ORDERS || type == CRDP_BLOCK_BITMAP; }

}  // namespace

void CRDPStream::Reset() {
    m_write = m_buffer + kHeadroom;
    m_end = m_buffer + sizeof m_buffer;
    m_last = -1;
    m_open = false;
    Clear();
}

void CRDPStream::CloseLast() {
    Block& b = m_blocks[m_last];
    if (b.items == 0) {
        m_write = b.header;
        m_last--;
        return;
    }
    if (b.type && b.writer) {
        b.writer(b.header, uint32_t(m_write - b.payloadStart), b.items);
        b.writer = nullptr;
    }
    b.payloadEnd = m_write;
}

uint8_t* CRDPStream::BeginBlock(int32_t type, uint16_t room) {
    if (m_open) return nullptr;
    if (m_last + 1 >= kMaxBlocks || uint64_t(m_end - m_write) <= uint64_t(room) + 64) {
        if (Flush() < 0) return nullptr;
    } else if (m_last >= 0) {
        Block& last = m_blocks[m_last];
        bool mergeable = type == CRDP_BLOCK_NONE || type == CRDP_BLOCK_ORDERS || type == CRDP_BLOCK_BITMAP;
        if (mergeable && type == last.type && (m_write + room - last.payloadStart) + 64 < 0x4000) {
            m_open = true;
            last.itemPos = m_write;
            last.room = room;
            return m_write;
        }
    }
    if (m_last >= 0) CloseLast();
    if (type < 0 || type > CRDP_BLOCK_SYNCHRONIZE) type = CRDP_BLOCK_NONE;
    Block& b = m_blocks[++m_last];
    b.type = type;
    b.fastPath = m_sender && m_sender->FastPathOutput() && has_fast_path(type);
    HeaderKind h = header_for(type, b.fastPath);
    b.header = m_write;
    b.payloadStart = b.payloadEnd = b.itemPos = m_write + h.size;
    b.items = 0;
    b.room = room;
    b.writer = h.writer;
    m_write = b.payloadStart;
    m_open = true;
    return b.payloadStart;
}

void CRDPStream::EndBlock(uint8_t* pos, uint32_t written) {
    if (!m_open) return;
    m_open = false;
    Block& b = m_blocks[m_last];
    if (written == 0 || written > b.room || pos != b.itemPos) return;
    b.items++;
    m_write = pos + written;
}

int CRDPStream::Flush() {
    if (m_last < 0) return 0;
    m_open = false;
    CloseLast();
    int rc = 0;
    for (int i = 0; i <= m_last;) {
        const Block& first = m_blocks[i];
        uint64_t length = uint64_t(first.payloadEnd - first.header);
        int j = i + 1;
        for (; j <= m_last; j++) {
            const Block& b = m_blocks[j];
            uint64_t more = uint64_t(b.payloadEnd - b.header);
            if (b.fastPath != first.fastPath || length + more + 64 >= 0x4000) break;
            length += more;
        }
        SetData(first.header, first.header - kHeadroom, uint16_t(length));
        rc = m_sender ? m_sender->SendShareData(first.fastPath, this) : CRT_E_NOT_SUPPORTED;
        if (rc < 0) break;
        i = j;
    }
    Reset();
    return rc;
}

int CRDPStream::WritePalette() {
    uint8_t* p = BeginBlock(CRDP_BLOCK_PALETTE, 774);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    crdpPutU16(p, 0);
    crdpPutU32(p + 2, 256);
    for (int i = 0; i < 256; i++) memcpy(p + 6 + 3 * i, &g_crdpPalette[i], 3);
    EndBlock(p, 774);

    // The same colours as a cached colour table for the orders that refer to it; a
    // client that draws none of them treats the order as an error and disconnects.
    if (ClientData() && !ClientData()->ColorTableOrders()) return 0;
    p = BeginBlock(CRDP_BLOCK_ORDERS, 1033);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    p[0] = 0x03;
    crdpPutU16(p + 1, 0x03FC);
    crdpPutU16(p + 3, 0);
    p[5] = 0x01;
    p[6] = 0;
    crdpPutU16(p + 7, 256);
    for (int i = 0; i < 256; i++) {
        uint8_t* e = p + 9 + 4 * i;
        e[0] = g_crdpPalette[i].blue;
        e[1] = g_crdpPalette[i].green;
        e[2] = g_crdpPalette[i].red;
        e[3] = 0;
    }
    EndBlock(p, 1033);
    return 0;
}

int CRDPStream::WriteSynchronize() {
    uint8_t* p = BeginBlock(CRDP_BLOCK_SYNCHRONIZE, 4);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    const uint8_t body[4] = {0x01, 0x00, 0x00, 0x00};
    memcpy(p, body, 4);
    EndBlock(p, 4);
    return 0;
}
