#include "orders.h"

#include "crdp.h"
#include "crdpdmap.h"
#include "utils.h"

#include <cstring>

namespace {

enum : uint8_t {
    kStandard = 0x01,
    kSecondary = 0x02,
    kBounds = 0x04,
    kTypeChange = 0x08,
    kDeltaCoordinates = 0x10,
    kZeroBoundsDeltas = 0x20,
    kZeroFieldByteBit0 = 0x40,
};
constexpr uint8_t kOpaqueRect = 0x0A;
constexpr uint8_t kAltSecFrameMarker = 0x0D;
constexpr uint16_t kFillRoom = 26;

bool fits_i8(int32_t v) { return v >= -128 && v <= 127; }
int32_t delta16(uint16_t now, uint16_t last) { return int16_t(uint16_t(now - last)); }

// The bounds rectangle: each changed edge as a signed byte of its change when that
// fits, else absolute (right and bottom inclusive on the wire). Returns the bytes
// written after the description byte at `desc`; 0 and no description when nothing
// changed.
uint32_t write_bounds(CRDPOrderState* s, const uint16_t bounds[4], uint8_t* desc) {
    uint8_t flags = 0;
    uint8_t* p = desc + 1;
    for (int i = 0; i < 4; i++) {
        if (bounds[i] == s->bounds[i]) continue;
        int32_t d = delta16(bounds[i], s->bounds[i]);
        if (fits_i8(d)) {
            flags |= uint8_t(0x10 << i);
            *p++ = uint8_t(int8_t(d));
        } else {
            flags |= uint8_t(0x01 << i);
            crdpPutU16(p, uint16_t(i >= 2 ? bounds[i] - 1 : bounds[i]));
            p += 2;
        }
        s->bounds[i] = bounds[i];
    }
    *desc = flags;
    return flags ? uint32_t(p - desc) : 0;
}

// The rectangle fields that changed: all as byte deltas when every change fits one,
// else absolute. Sets the field bits and tells whether deltas were used.
uint8_t* write_rect(CRDPOrderState* s, const uint16_t rect[4], uint8_t* p, uint8_t* fields, bool* delta) {
    *delta = true;
    for (int i = 0; i < 4; i++)
        if (rect[i] != s->rect[i] && !fits_i8(delta16(rect[i], s->rect[i]))) *delta = false;
    for (int i = 0; i < 4; i++) {
        if (rect[i] == s->rect[i]) continue;
        *fields |= uint8_t(1 << i);
        if (*delta) {
            *p++ = uint8_t(int8_t(delta16(rect[i], s->rect[i])));
        } else {
            crdpPutU16(p, rect[i]);
            p += 2;
        }
        s->rect[i] = rect[i];
    }
    return p;
}

}  // namespace

void CRDPOrderState::Reset() {
    lastType = 1;
    const uint16_t initialBounds[4] = {0, 0, 1, 1};
    memcpy(bounds, initialBounds, sizeof bounds);
    memset(rect, 0, sizeof rect);
    memset(colour, 0, sizeof colour);
}

void ordersOutputFill(CRDPOrderState* state, CRDPStream* stream, const uint8_t* record, int32_t desktopWidth,
                      int32_t desktopHeight) {
    auto x = int16_t(crdpGetU16(record)), y = int16_t(crdpGetU16(record + 2));
    uint16_t rect[4] = {uint16_t(x), uint16_t(y), crdpGetU16(record + 4), crdpGetU16(record + 6)};
    if (x == -1 && y == -1) {
        rect[0] = rect[1] = 0;
        rect[2] = uint16_t(desktopWidth);
        rect[3] = uint16_t(desktopHeight);
    }
    uint8_t* start = stream->BeginBlock(CRDP_BLOCK_ORDERS, kFillRoom);
    if (!start) return;
    CRDPOrderState s = *state;
    uint8_t control = kStandard | kBounds;
    uint8_t* p = start + 1;
    if (s.lastType != kOpaqueRect) {
        control |= kTypeChange;
        *p++ = kOpaqueRect;
        s.lastType = kOpaqueRect;
    }
    uint8_t* fields = p++;
    *fields = 0;
    const uint16_t bounds[4] = {0, 0, uint16_t(desktopWidth), uint16_t(desktopHeight)};
    uint32_t cbBounds = write_bounds(&s, bounds, p);
    if (cbBounds)
        p += cbBounds;
    else
        control |= kZeroBoundsDeltas;
    bool delta;
    p = write_rect(&s, rect, p, fields, &delta);
    if (delta) control |= kDeltaCoordinates;
    // Every fill is black, so the colour fields equal the last ones and are never sent.
    if (*fields == 0) {
        memmove(fields, fields + 1, size_t(p - fields - 1));
        p--;
        control |= kZeroFieldByteBit0;
    }
    *start = control;
    stream->EndBlock(start, uint32_t(p - start));
    *state = s;
}

bool ordersOutputFrameMarker(CRDPStream* stream, uint32_t action) {
    uint8_t* p = stream->BeginBlock(CRDP_BLOCK_ORDERS, 5);
    if (!p) return false;
    p[0] = kSecondary | kAltSecFrameMarker << 2;
    crdpPutU32(p + 1, action);
    stream->EndBlock(p, 5);
    return true;
}

// The record's rectangle is in the client's desktop coordinates and is taken as it is.
int CRDPTP::OutputOrder(uint32_t, CRDPStream* stream, int32_t code, const uint8_t* record) {
    if (code != -1 || !m_map) return 0;
    const CRDPRect& desktop = m_map->ClientRect();
    ordersOutputFill(&m_orders, stream, record, desktop.width, desktop.height);
    return 0;
}
