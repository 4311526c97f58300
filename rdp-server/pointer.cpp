/*
 * Carries pointer shapes from the caller that sets them to the clients' streams. A shape is
 * checked and stored in the server's slots under the state lock, and only its id is posted to the
 * output queue. For one client at a time, pointerOutput turns the id back into a shape, asks that
 * client's cache for an index, and writes either a short cached message or the whole picture.
 * Encoding first plans a crop and a depth, then fills the rows from that plan. Both caches are
 * linked lists over arrays, latest use first, with kNone as the end.
 */
#include "pointer.h"

#include "crdpclient.h"
#include "output.h"
#include "desktop.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kMsgColor = 6;
constexpr uint16_t kMsgCached = 7;
constexpr uint16_t kMsgPointer = 8;
constexpr uint32_t kMinSize = 32;
constexpr uint32_t kSmallMax = 32;
constexpr uint32_t kLargeMax = 96;
// A slow-path pointer update must fit one PDU whose MCS length the peers read as 15
// bits; a 96 x 96 shape at 32 bits per pixel does not, and is cut to 64 x 64 instead.
constexpr uint32_t kMaxMessage = 32000;
constexpr uint32_t kFallbackMax = 64;

void mouseptr_shape(void* serverCtx, const void* shape) {
    if (serverCtx && shape) pointerColorPointer(crdpDesktop(serverCtx), static_cast<const CRDPPointerShape*>(shape));
}

size_t shape_size(const CRDPPointerShape* s) { return CRDP_POINTER_HEADER + size_t(s->andLength) + s->xorLength; }

uint32_t even(uint32_t v) { return (v + 1) & ~1u; }

// Reads pixels and mask bits of a shape; the AND bit of a shape without a mask comes
// from alpha (128 and above is opaque).
struct ShapeView {
    const CRDPPointerShape* s;
    bool hasAnd() const { return s->andLength != 0; }
    // Mask rows of a shape end on a whole byte, those of a message on an even one: 33 pixels take
    // 5 bytes here and 6 in the plan's andRow.
    uint32_t stride() const { return (s->width + 7u) / 8u; }
    uint32_t pixel(uint32_t x, uint32_t y) const {
        return crdpGetU32(s->data + s->andLength + (size_t(y) * s->width + x) * 4);
    }
    uint32_t andBit(uint32_t x, uint32_t y) const {
        if (!hasAnd()) return pixel(x, y) >> 24 >= 128 ? 0 : 1;
        return s->data[size_t(y) * stride() + x / 8] >> (7 - x % 8) & 1;
    }
    // A colour other than zero counts even where the AND bit is set, since such a pixel inverts
    // the screen instead of leaving it alone.
    bool visible(uint32_t x, uint32_t y) const { return pixel(x, y) != 0 || (hasAnd() && andBit(x, y) == 0); }
};

struct Plan {
    int32_t left, top;       // crop origin in the shape
    uint32_t width, height;  // message picture size
    uint16_t xorBpp;         // 0 for the colour-pointer message
    uint32_t xorRow, andRow;
    uint32_t length;
};

// One axis of the crop: starts at the hot spot or the visible area, whichever is
// first, but never so far from the hot spot that it falls outside the picture.
void crop_axis(int32_t hot, int32_t areaStart, int32_t areaEnd, int32_t max, int32_t* start, uint32_t* size) {
    *start = std::max(std::min(hot, areaStart), hot - max + 1);
    // With the hot spot at 40, an area from 5 up to 50 and max 32, the start is 9 and the size 32,
    // which puts the hot spot in the last column. An area that ends before the start gives a crop
    // of 0, and the other two terms set the size.
    int32_t crop = std::clamp(areaEnd - *start, 0, max);
    *size = uint32_t(std::max({crop, int32_t(kMinSize), hot - *start + 1}));
}

bool black_or_white(const ShapeView& v, const Plan& p) {
    for (uint32_t y = 0; y < p.height; y++)
        for (uint32_t x = 0; x < p.width; x++) {
            uint32_t sx = uint32_t(p.left) + x, sy = uint32_t(p.top) + y;
            if (sx >= v.s->width || sy >= v.s->height) continue;
            uint32_t rgb = v.pixel(sx, sy) & 0xFFFFFF;
            if (rgb != 0 && rgb != 0xFFFFFF) return false;
        }
    return true;
}

// Finds the box of visible pixels, crops it around the hot spot, then picks the depth: 24 bits for
// clients without the new pointer message, 32 for alpha shapes, and for masked shapes 1 or 16. The
// crop comes first because black_or_white looks only at the part that will be sent.
Plan plan(const ShapeView& v, const CRDPPointerTarget& t, int32_t max) {
    const CRDPPointerShape* s = v.s;
    int32_t x0 = s->width, y0 = s->height, x1 = -1, y1 = -1;
    for (uint32_t y = 0; y < s->height; y++)
        for (uint32_t x = 0; x < s->width; x++)
            if (v.visible(x, y)) {
                x0 = std::min(x0, int32_t(x)), x1 = std::max(x1, int32_t(x));
                y0 = std::min(y0, int32_t(y)), y1 = std::max(y1, int32_t(y));
            }
    // With nothing visible, one pixel at the origin stands for the area, so the crop still gets
    // usable bounds.
    if (x1 < 0) x0 = y0 = 0, x1 = y1 = 0;
    Plan p{};
    crop_axis(s->hotX, x0, x1 + 1, max, &p.left, &p.width);
    crop_axis(s->hotY, y0, y1 + 1, max, &p.top, &p.height);
    if (!t.newPointer)
        p.xorBpp = 0;
    else if (!v.hasAnd())
        p.xorBpp = 32;
    else
        p.xorBpp = black_or_white(v, p) ? 1 : 16;
    uint32_t bits = p.xorBpp ? p.xorBpp : 24;
    p.xorRow = bits == 1 ? even((p.width + 7) / 8) : even(p.width * bits / 8);
    p.andRow = even((p.width + 7) / 8);
    // Type and padding take 4 bytes, the depth 2 more, seven 16-bit fields 14, and a zero byte
    // ends the message. A 32 x 32 pointer at 1 bit has 4 + 4 bytes per row: 20 + 8 * 32 + 1 = 277.
    p.length = (p.xorBpp ? 6 : 4) + 14 + (p.xorRow + p.andRow) * p.height + 1;
    return p;
}

Plan plan_for(const CRDPPointerShape* shape, const CRDPPointerTarget& t) {
    ShapeView v{shape};
    Plan p = plan(v, t, t.largePointer ? kLargeMax : kSmallMax);
    // 96 x 96 at 32 bits needs 21 + (384 + 12) * 96 = 38037 bytes; the second plan at 64 x 64
    // needs at most 21 + (256 + 8) * 64 = 16917.
    if (p.length > kMaxMessage) p = plan(v, t, kFallbackMax);
    return p;
}

void put_xor_pixel(uint8_t* row, uint32_t x, uint16_t bpp, uint32_t v) {
    uint8_t b = uint8_t(v), g = uint8_t(v >> 8), r = uint8_t(v >> 16);
    switch (bpp) {
    case 1:
        if (v & 0xFFFFFF) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        break;
    case 16: crdpPutU16(row + 2 * x, uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3)); break;
    case 32: crdpPutU32(row + 4 * x, v); break;
    default: row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r; break;
    }
}

}  // namespace

// The server cache.

void CRDPPointerSlots::Init() {
    for (auto& s : slots) s = {0, kNone, kNone, 0, nullptr};
    head = tail = current = kNone;
    count = 0;
    idCounter = 0;
}

void CRDPPointerSlots::FreeAll() {
    for (auto& s : slots) CrtMemFree(s.shape);
    Init();
}

// The slot must be in the list: one with both links at kNone would wipe head and tail.
void CRDPPointerSlots::Unlink(uint8_t i) {
    CRDPPointerSlot& s = slots[i];
    (s.prev != kNone ? slots[s.prev].next : head) = s.next;
    (s.next != kNone ? slots[s.next].prev : tail) = s.prev;
    s.next = s.prev = kNone;
}

void CRDPPointerSlots::LinkFirst(uint8_t i) {
    slots[i].prev = kNone;
    slots[i].next = head;
    (head != kNone ? slots[head].prev : tail) = i;
    head = i;
}

// Returns the id of the kept shape, or 0 when memory is short. A shape equal byte for byte to a
// kept one gets the same id again and moves to the front, so a client that has it cached needs
// only the index.
uint32_t CRDPPointerSlots::Store(const CRDPPointerShape* shape) {
    size_t cb = shape_size(shape);
    for (uint8_t i = head; i != kNone; i = slots[i].next) {
        const CRDPPointerShape* kept = slots[i].shape;
        if (shape_size(kept) == cb && memcmp(kept, shape, cb) == 0) {
            Unlink(i);
            LinkFirst(i);
            current = i;
            return slots[i].id;
        }
    }
    auto* copy = static_cast<CRDPPointerShape*>(CrtMemDupTag(shape, cb, CRT_MEM_TAG));
    // The copy is made before a slot is given up, so a failure leaves the cache as it was.
    if (!copy) return 0;
    uint8_t i = 0;
    if (count < kSlots) {
        while (slots[i].used) i++;
        count++;
    } else {
        i = tail;
        Unlink(i);
        CrtMemFree(slots[i].shape);
    }
    // Low bits of zero are skipped, because slot 0 would then get the id 0, which means failure
    // here and the current shape in Find. Slot 2 with counter 5 gives 0x02000005.
    do idCounter++;
    while ((idCounter & 0xFFFFFF) == 0);
    slots[i].used = 1;
    slots[i].shape = copy;
    slots[i].id = uint32_t(i) << 24 | (idCounter & 0xFFFFFF);
    LinkFirst(i);
    current = i;
    return slots[i].id;
}

// An id of 0 asks for the current shape and is replaced by the real id. The whole id is compared,
// not just the slot in its top byte, so an id whose slot has been reused finds nothing. The slot
// still owns the result, and a later Store may free it.
const CRDPPointerShape* CRDPPointerSlots::Find(uint32_t* id) const {
    if (*id == 0) {
        if (current == kNone) return nullptr;
        *id = slots[current].id;
    }
    uint32_t i = *id >> 24;
    return i < uint32_t(kSlots) && slots[i].used && slots[i].id == *id ? slots[i].shape : nullptr;
}

// A client's cache.

void CRDPPointerCache::Reset(uint32_t newSize) {
    // Entry numbers are bytes and kNone ends a list, so the highest number must stay below kNone.
    newSize = std::min<uint32_t>(newSize, CRDPPointerSlots::kNone);
    if (newSize != size) {
        Free();
        if (newSize) entries = static_cast<Entry*>(CrtMemAllocTag(sizeof(Entry) * newSize, CRT_MEM_TAG));
        size = entries ? newSize : 0;
    }
    for (uint32_t i = 0; i < size; i++) entries[i] = {0, 0xFFFF, CRDPPointerSlots::kNone, CRDPPointerSlots::kNone};
    head = tail = CRDPPointerSlots::kNone;
}

void CRDPPointerCache::Free() {
    CrtMemFree(entries);
    entries = nullptr;
    size = 0;
    head = tail = CRDPPointerSlots::kNone;
}

void CRDPPointerCache::Unlink(uint8_t i) {
    constexpr uint8_t kNone = CRDPPointerSlots::kNone;
    Entry& e = entries[i];
    (e.prev != kNone ? entries[e.prev].next : head) = e.next;
    (e.next != kNone ? entries[e.next].prev : tail) = e.prev;
    e.next = e.prev = kNone;
}

void CRDPPointerCache::LinkFirst(uint8_t i) {
    constexpr uint8_t kNone = CRDPPointerSlots::kNone;
    entries[i].prev = kNone;
    entries[i].next = head;
    (head != kNone ? entries[head].prev : tail) = i;
    head = i;
}

// Gives the client's cache index for a shape id, and true when the id already had one. Otherwise
// the id takes an unused entry (index 0xFFFF) or, when none is left, the least recently used one
// together with its index. The size must not be 0, as there would be no tail to take;
// pointerOutput checks that.
bool CRDPPointerCache::Lookup(uint32_t id, uint16_t* index) {
    for (uint8_t i = head; i != CRDPPointerSlots::kNone; i = entries[i].next) {
        if (entries[i].id != id) continue;
        Unlink(i);
        LinkFirst(i);
        *index = entries[i].index;
        return true;
    }
    uint8_t at = CRDPPointerSlots::kNone;
    for (uint32_t i = 0; i < size; i++)
        if (entries[i].index == 0xFFFF) {
            at = uint8_t(i);
            entries[i].index = uint16_t(i);
            break;
        }
    if (at == CRDPPointerSlots::kNone) {
        at = tail;
        Unlink(at);
    }
    entries[at].id = id;
    LinkFirst(at);
    *index = entries[at].index;
    return false;
}

// Encoding.

bool pointerShapeIsValid(const CRDPPointerShape* s) {
    // ShapeView reads without bounds checks and relies on this test. The colour data must match
    // the size exactly, while the AND mask may be longer, since the pixels are found behind
    // andLength.
    uint64_t pixels = uint64_t(s->width) * s->height;
    if (pixels == 0 || s->xorLength != pixels * 4) return false;
    return s->andLength == 0 || s->andLength >= uint64_t((s->width + 7u) / 8u) * s->height;
}

uint32_t pointerMessageBound(const CRDPPointerShape* shape, const CRDPPointerTarget& target) {
    return plan_for(shape, target).length;
}

uint32_t pointerEncode(const CRDPPointerShape* shape, uint16_t cacheIndex, const CRDPPointerTarget& target,
                       uint8_t* out, uint32_t cbOut) {
    ShapeView v{shape};
    Plan p = plan_for(shape, target);
    if (p.length > cbOut) return 0;
    // The mask and 1-bit colour loops only set bits, and nothing below writes the final byte, so
    // all of it must start as zero.
    memset(out, 0, p.length);
    CRDPWriter w(out, p.length);
    w.U16(p.xorBpp ? kMsgPointer : kMsgColor).U16(0);
    if (p.xorBpp) w.U16(p.xorBpp);
    // The hot spot moves with the crop: 40 in the shape becomes 31 when the crop starts at 9.
    w.U16(cacheIndex).U16(uint16_t(shape->hotX - p.left)).U16(uint16_t(shape->hotY - p.top));
    w.U16(uint16_t(p.width))
        .U16(uint16_t(p.height))
        .U16(uint16_t(p.andRow * p.height))
        .U16(uint16_t(p.xorRow * p.height));
    uint8_t* xorData = w.Take(size_t(p.xorRow) * p.height);
    uint8_t* andData = w.Take(size_t(p.andRow) * p.height);
    if (!xorData || !andData) return 0;
    // Rows go bottom-up, the last row of the picture first, except in a 1-bit pointer:
    // clients read those top-down, as the monochrome pointers of other servers come.
    for (uint32_t y = 0; y < p.height; y++) {
        uint32_t row = p.xorBpp == 1 ? y : p.height - 1 - y;
        uint8_t* xorRow = xorData + size_t(row) * p.xorRow;
        uint8_t* andRow = andData + size_t(row) * p.andRow;
        uint32_t sy = uint32_t(p.top) + y;
        for (uint32_t x = 0; x < p.width; x++) {
            uint32_t sx = uint32_t(p.left) + x;
            bool inside = sx < shape->width && sy < shape->height;
            uint32_t andBit = inside ? v.andBit(sx, sy) : 1;
            uint32_t pixel = inside ? v.pixel(sx, sy) : 0;
            // A transparent pixel of an alpha shape sent without alpha keeps no colour,
            // which the client would otherwise show or XOR onto the screen.
            if (!v.hasAnd() && andBit && p.xorBpp != 32) pixel = 0;
            put_xor_pixel(xorRow, x, p.xorBpp ? p.xorBpp : 24, pixel);
            if (andBit) andRow[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    return p.length;
}

// The server side.

int pointerGetInterface(CRDEInterfaceHeader* iface) {
    int rc = crdpCheckInterface(iface, 1, 24, nullptr, 0, 0);
    if (rc < 0) return rc;
    crdpFillInterface(iface, reinterpret_cast<void*>(&mouseptr_shape));
    return 0;
}

void pointerColorPointer(CRDPDesktop* server, const CRDPPointerShape* shape) {
    if (!pointerShapeIsValid(shape)) return;
    uint32_t id;
    {
        CRDPLockGuard guard(server->StateLock());
        if (!guard.Held()) return;
        id = server->PointerSlots().Store(shape);
    }
    // The event goes to all clients (0) and carries only the id, so a shape pushed out of its slot
    // before delivery is simply not sent.
    if (id) server->PostOutputAndWake(CRDP_OUT_POINTER, 0, &id, sizeof id);
}

void pointerClientReset(CRDPClient* client) {
    CRDPLockGuard guard(client->Server()->StateLock());
    if (guard.Held()) client->PointerCache().Reset(client->Protocol().PointerCacheSize());
}

void pointerClientFree(CRDPClient* client) {
    CRDPLockGuard guard(client->Server()->StateLock());
    if (guard.Held()) client->PointerCache().Free();
}

void pointerOutput(CRDPClient* client, uint32_t id) {
    CRDPPointerCache& cache = client->PointerCache();
    CRDPDesktop* server = client->Server();
    CRDPPointerShape* shape = nullptr;
    {
        // The shape is copied out so that the stream, which may send, runs without the lock.
        CRDPLockGuard guard(server->StateLock());
        if (cache.size == 0 || !guard.Held()) return;
        // Find replaces an id of 0, so the Lookup below works with the real one.
        const CRDPPointerShape* kept = server->PointerSlots().Find(&id);
        if (kept) shape = static_cast<CRDPPointerShape*>(CrtMemDupTag(kept, shape_size(kept), CRT_MEM_TAG));
    }
    if (!shape) return;
    uint16_t index;
    CRDPStream& stream = client->Stream();
    if (cache.Lookup(id, &index)) {
        if (uint8_t* p = stream.BeginBlock(CRDP_BLOCK_POINTER, 6)) {
            CRDPWriter w(p, 6);
            w.U16(kMsgCached).U16(0).U16(index);
            stream.EndBlock(p, uint32_t(w.Length()));
        }
    } else {
        const CRDPClientData& data = client->Protocol().Data();
        CRDPPointerTarget target{data.NewPointerSupported(), data.LargePointerFlags() != 0};
        uint32_t bound = pointerMessageBound(shape, target);
        // plan_for keeps the bound within 32000, so it fits 16 bits, and it is exact because
        // pointerEncode makes the same plan again.
        if (uint8_t* p = stream.BeginBlock(CRDP_BLOCK_POINTER, uint16_t(bound)))
            stream.EndBlock(p, pointerEncode(shape, index, target, p, bound));
    }
    CrtMemFree(shape);
}
