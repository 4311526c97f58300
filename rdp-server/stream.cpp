/*
 * Collects display updates in one fixed buffer as a list of blocks and sends them in runs through
 * the sender. BeginBlock hands out a place to write and EndBlock commits what was written there,
 * so the two must be called in pairs with the same pointer. Space for the update header is
 * reserved in front of the payload and filled in by CloseLast, when length and item count are
 * known. Flush groups neighbouring blocks into runs, sends them in buffer order and empties the
 * buffer.
 */
#include "stream.h"

#include "clientdata.h"
#include "pixels.h"
#include "utils.h"
#include "wire.h"

#include <cstring>

namespace {

constexpr uint32_t kShareHeaders = 18;  // share control and share data headers

// The share control and share data headers of an update of pduType2, written for a
// payload behind a header of `size` bytes in all.
void put_share_headers(CRDPWriter& w, uint32_t payload, uint32_t size, uint8_t pduType2) {
    // A bitmap payload of 100 bytes behind its 22-byte header gives a total of 122 and a second
    // length of 104.
    uint32_t total = payload + size;
    w.U16(uint16_t(total)).U16(0x0017).U16(0);                         // totalLength, pduType, pduSource
    w.U32(0).U8(0).U8(0);                                              // shareId, pad, streamId
    w.U16(uint16_t(total - kShareHeaders)).U8(pduType2).U8(0).U16(0);  // no compression
}

void slow_orders(uint8_t* h, uint32_t payload, int32_t items) {
    CRDPWriter w(h, 26);
    put_share_headers(w, payload, 26, 2);
    w.U16(0).U16(0).U16(uint16_t(items)).U16(0);  // updateType orders, pad, count, pad
}

void slow_bitmap(uint8_t* h, uint32_t payload, int32_t items) {
    CRDPWriter w(h, 22);
    put_share_headers(w, payload, 22, 2);
    w.U16(1).U16(uint16_t(items));  // updateType bitmap, count
}

void slow_pointer(uint8_t* h, uint32_t payload, int32_t) {
    CRDPWriter w(h, 18);
    put_share_headers(w, payload, 18, 27);
}

void slow_palette(uint8_t* h, uint32_t payload, int32_t) {
    CRDPWriter w(h, 20);
    put_share_headers(w, payload, 20, 2);
    w.U16(2);  // updateType palette
}

void slow_synchronize(uint8_t* h, uint32_t payload, int32_t) {
    CRDPWriter w(h, 18);
    put_share_headers(w, payload, 18, 31);
}

void fast_orders(uint8_t* h, uint32_t payload, int32_t items) {
    CRDPWriter w(h, 5);
    // The length leaves out the first three bytes but includes the two-byte count, so 100 payload
    // bytes give 102.
    w.U8(0x00).U16(uint16_t(payload + 2)).U16(uint16_t(items));
}

void fast_bitmap(uint8_t* h, uint32_t payload, int32_t items) {
    CRDPWriter w(h, 7);
    w.U8(0x01).U16(uint16_t(payload + 4)).U16(1).U16(uint16_t(items));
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
    // No header is reserved or written for other types; their payload goes out as it stands.
    default: return {0, nullptr};
    }
}

bool has_fast_path(int32_t type) { return type == CRDP_BLOCK_ORDERS || type == CRDP_BLOCK_BITMAP; }

}  // namespace

void CRDPStream::Reset() {
    // Starting past the headroom keeps the address Flush passes for the lower layers' headers
    // inside m_buffer, even for the first block.
    m_write = m_buffer + kHeadroom;
    m_end = m_buffer + sizeof m_buffer;
    m_last = -1;
    m_open = false;
    Clear();
}

void CRDPStream::CloseLast() {
    Block& b = m_blocks[m_last];
    // A block whose items were all abandoned gives its header space back and leaves the list.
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
    // The 64 spare bytes cover the largest header, 26 bytes. A request for 1033 bytes thus flushes
    // first unless more than 1097 remain.
    if (m_last + 1 >= kMaxBlocks || uint64_t(m_end - m_write) <= uint64_t(room) + 64) {
        if (Flush() < 0) return nullptr;
    } else if (m_last >= 0) {
        Block& last = m_blocks[m_last];
        // The other types have headers without an item count, so a second item could not be
        // announced.
        bool mergeable = type == CRDP_BLOCK_NONE || type == CRDP_BLOCK_ORDERS || type == CRDP_BLOCK_BITMAP;
        // With 16000 payload bytes in the block, a room of 300 still merges (16364), while 320
        // reaches 16384 and starts a new block.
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
    // Settled here because it decides the header size to reserve; Flush later splits runs on it.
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
    // A rejected or empty item leaves m_write where it was, so the next block or item reuses its
    // space.
    if (written == 0 || written > b.room || pos != b.itemPos) return;
    b.items++;
    m_write = pos + written;
}

int CRDPStream::Flush() {
    if (m_last < 0) return 0;
    // An item still open is dropped, since its bytes were never added to m_write.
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
            // A packet has a single path, and its blocks plus 64 bytes must stay below 16384:
            // 10000 and 6319 bytes go together, 10000 and 6320 do not.
            if (b.fastPath != first.fastPath || length + more + 64 >= 0x4000) break;
            length += more;
        }
        // For later runs the headroom overlaps the end of blocks already sent, so runs must go out
        // in ascending order.
        SetData(first.header, first.header - kHeadroom, uint16_t(length));
        rc = m_sender ? m_sender->SendShareData(first.fastPath, this) : CRT_E_NOT_SUPPORTED;
        if (rc < 0) break;
        i = j;
    }
    // Unsent blocks are discarded too when a send fails; the caller learns of it only from rc.
    Reset();
    return rc;
}

int CRDPStream::WritePalette() {
    constexpr uint16_t kPaletteRoom = 2 + 4 + 3 * 256;
    uint8_t* p = BeginBlock(CRDP_BLOCK_PALETTE, kPaletteRoom);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    CRDPWriter w(p, kPaletteRoom);
    w.U16(0).U32(256);  // pad, numberColors
    for (const CRDPPaletteEntry& e : g_crdpPalette) w.U8(e.red).U8(e.green).U8(e.blue);
    EndBlock(p, uint32_t(w.Length()));

    // The same colours as a cached colour table for the orders that refer to it; a
    // client that draws none of them treats the order as an error and disconnects.
    if (ClientData() && !ClientData()->ColorTableOrders()) return 0;
    constexpr uint16_t kTableRoom = 1 + 2 + 2 + 1 + 1 + 2 + 4 * 256;
    p = BeginBlock(CRDP_BLOCK_ORDERS, kTableRoom);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    CRDPWriter t(p, kTableRoom);
    // A secondary order (standard and secondary bits): its length less 13, no extra
    // flags, the cache colour table type, cache index 0 and the colour count.
    t.U8(0x03).U16(kTableRoom - 13).U16(0).U8(0x01).U8(0).U16(256);
    // Entries here are four bytes in blue, green, red order, unlike the three-byte red, green,
    // blue ones above.
    for (const CRDPPaletteEntry& e : g_crdpPalette) t.U8(e.blue).U8(e.green).U8(e.red).U8(0);
    EndBlock(p, uint32_t(t.Length()));
    return 0;
}

int CRDPStream::WriteSynchronize() {
    uint8_t* p = BeginBlock(CRDP_BLOCK_SYNCHRONIZE, 4);
    if (!p) return CRT_E_BUFFER_OVERFLOW;
    CRDPWriter w(p, 4);
    w.U16(1).U16(0);  // messageType, pad
    EndBlock(p, uint32_t(w.Length()));
    return 0;
}
