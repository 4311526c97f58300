// The RDP order encoder of one client: the black OPAQUERECT fill of a redraw request,
// delta-coded against the last primary order the client got, and the frame-marker
// alternate secondary order that brackets a bitmap of several tiles. Both are written
// into the client's output stream as orders blocks. The state belongs to one client's
// protocol object: reset on CRDP-IN during the connection sequence, used on CRDP-OUT
// while the client takes output; no lock.
#pragma once
#include "stream.h"

#include <cstdint>

struct CRDPOrderState {
    uint8_t lastType;
    uint16_t bounds[4];  // left, top, right, bottom; right and bottom exclusive
    uint16_t rect[4];    // nLeftRect, nTopRect, nWidth, nHeight
    uint8_t colour[3];

    CRDPOrderState() { Reset(); }
    void Reset();
};

// The record of a redraw request: i16 x, y, width, height in client desktop
// coordinates; x = y = -1 stands for the whole desktop.
constexpr uint32_t CRDP_FILL_RECORD_SIZE = 8;

// Writes the fill for the record. A stream without room gets nothing and the state
// stays as it was.
void ordersOutputFill(CRDPOrderState* state, CRDPStream* stream, const uint8_t* record, int32_t desktopWidth,
                      int32_t desktopHeight);

enum : uint32_t { CRDP_FRAME_START = 0, CRDP_FRAME_END = 1 };
// False when the block could not be reserved.
bool ordersOutputFrameMarker(CRDPStream* stream, uint32_t action);
