#include "orders.h"

#include "utils.h"
#include "wire.h"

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
// fits, else absolute (right and bottom inclusive on the wire), behind a description
// byte; nothing at all when no edge changed.
void write_bounds(CRDPOrderState* s, const uint16_t bounds[4], CRDPWriter& w) {
    uint8_t flags = 0;
    uint8_t values[8];
    CRDPWriter v(values);
    for (int i = 0; i < 4; i++) {
        if (bounds[i] == s->bounds[i]) continue;
        int32_t d = delta16(bounds[i], s->bounds[i]);
        if (fits_i8(d)) {
            flags |= uint8_t(0x10 << i);
            v.U8(uint8_t(int8_t(d)));
        } else {
            flags |= uint8_t(0x01 << i);
            v.U16(uint16_t(i >= 2 ? bounds[i] - 1 : bounds[i]));
        }
        s->bounds[i] = bounds[i];
    }
    if (flags) w.U8(flags).Bytes(values, v.Length());
}

// The rectangle fields that changed: all as byte deltas when every change fits one,
// else absolute. Sets the field bits and tells whether deltas were used.
void write_rect(CRDPOrderState* s, const uint16_t rect[4], CRDPWriter& w, uint8_t* fields, bool* delta) {
    *delta = true;
    for (int i = 0; i < 4; i++)
        if (rect[i] != s->rect[i] && !fits_i8(delta16(rect[i], s->rect[i]))) *delta = false;
    for (int i = 0; i < 4; i++) {
        if (rect[i] == s->rect[i]) continue;
        *fields |= uint8_t(1 << i);
        if (*delta)
            w.U8(uint8_t(int8_t(delta16(rect[i], s->rect[i]))));
        else
            w.U16(rect[i]);
        s->rect[i] = rect[i];
    }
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
    CRDPReader in(record, CRDP_FILL_RECORD_SIZE);
    uint16_t rect[4];
    for (uint16_t& v : rect) in.U16(&v);
    if (int16_t(rect[0]) == -1 && int16_t(rect[1]) == -1) {
        rect[0] = rect[1] = 0;
        rect[2] = uint16_t(desktopWidth);
        rect[3] = uint16_t(desktopHeight);
    }
    uint8_t* start = stream->BeginBlock(CRDP_BLOCK_ORDERS, kFillRoom);
    if (!start) return;
    CRDPOrderState s = *state;
    bool typeChange = s.lastType != kOpaqueRect;
    s.lastType = kOpaqueRect;
    uint8_t boundsBytes[9], rectBytes[8];
    CRDPWriter bounds(boundsBytes), coordinates(rectBytes);
    const uint16_t desktop[4] = {0, 0, uint16_t(desktopWidth), uint16_t(desktopHeight)};
    write_bounds(&s, desktop, bounds);
    uint8_t fields = 0;
    bool delta;
    write_rect(&s, rect, coordinates, &fields, &delta);
    // Every fill is black, so the colour fields equal the last ones and are never sent;
    // a field byte of zero is left out altogether.
    uint8_t control = kStandard | kBounds;
    if (typeChange) control |= kTypeChange;
    if (delta) control |= kDeltaCoordinates;
    if (bounds.Length() == 0) control |= kZeroBoundsDeltas;
    if (fields == 0) control |= kZeroFieldByteBit0;
    CRDPWriter w(start, kFillRoom);
    w.U8(control);
    if (typeChange) w.U8(kOpaqueRect);
    if (fields) w.U8(fields);
    w.Bytes(boundsBytes, bounds.Length()).Bytes(rectBytes, coordinates.Length());
    stream->EndBlock(start, w.Ok() ? uint32_t(w.Length()) : 0);
    if (w.Ok()) *state = s;
}

bool ordersOutputFrameMarker(CRDPStream* stream, uint32_t action) {
    uint8_t* p = stream->BeginBlock(CRDP_BLOCK_ORDERS, 5);
    if (!p) return false;
    CRDPWriter w(p, 5);
    w.U8(kSecondary | kAltSecFrameMarker << 2).U32(action);
    stream->EndBlock(p, uint32_t(w.Length()));
    return true;
}
