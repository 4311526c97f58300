// The shadow buffer: the server's own copy of every guest screen, one process-wide
// singleton created by the server at start and destroyed with it. Host updates are
// copied out of the host framebuffer into per-screen memory (narrowed to the columns
// that really changed until the first order), collected in a dirty region, and handed
// one update at a time, screen by screen in round robin, to CRDP-OUT. Screen orders
// (redraw requests, released video areas) wait in a per-screen queue at their place
// among the pixel updates: pixels that arrive under a queued order are kept back in the
// order's own buffer until the order has been handed out. Areas covered by a video
// stream (MSB slots) are never stored.
// The lock "ShadowBuffer" guards everything; the calls come from the hypervisor's
// display thread, CRDP-IN, CRDP-OUT and the video channels. Whatever is handed out
// carries the screen's generation, so that results from before a resize are dropped.
#pragma once
#include "crdpapi.h"
#include "utils.h"

#include <cstdint>

class CRDPServer;
struct CRDPRegion;

// Order codes of the screen queue.
enum : int32_t { SB_ORDER_REDRAW = -1, SB_ORDER_VIDEO_RELEASED = -8 };
// A redraw request's record: the fill record (i16 x, y, width, height in the asking
// client's desktop) followed by the u32 id of that client.
constexpr uint32_t SB_REDRAW_RECORD_SIZE = 12;

// One update handed to CRDP-OUT.
enum : int32_t {
    SB_UPDATE_NONE = 0,
    SB_UPDATE_BITMAP = 1,
    SB_UPDATE_ORDER = 2,
    SB_UPDATE_RESIZE = 3,
};
struct SBUpdate {
    int32_t kind;
    void* entry;  // the order entry behind the update, for the release
    uint32_t screen;
    CRDPRegion* region;   // kind 1: owned by the taker until the release
    const uint8_t* data;  // kind 2: the order's record
    int32_t code;
    CRDPRect rect;  // kind 2: the area the order concerns
    uint32_t length;
};

// Pixels of a rectangle as shadowBufferQueryBits hands them out.
struct SBBits {
    CRDPRect rect;
    uint32_t bitsPerPixel, bytesPerPixel, lineSize;
    const uint8_t* bits;  // the rectangle's first pixel
};

int shadowBufferInit(CRDPServer* server, uint32_t screenCount);
void shadowBufferUninit();
bool shadowBufferIsScreenValid(uint32_t screen);
uint32_t shadowBufferScreenCount();
// The surface of a screen: (0, 0, width, height); empty for a screen without framebuffer.
void shadowBufferScreenRect(uint32_t screen, CRDPRect* rect);
void shadowBufferScreenOrigin(uint32_t screen, int32_t* x, int32_t* y);
uint32_t shadowBufferGeneration(uint32_t screen);
// A null description detaches the screen's framebuffer.
int shadowBufferResize(uint32_t screen, const CRDEFramebufferInfo* fb, uint32_t orientation);
void shadowBufferSetScreenActive(uint32_t screen, bool active);
// Copies a rectangle of the host framebuffer in.
void shadowBufferUpdate(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height);
// The same from the caller's pixels in the screen's depth.
void shadowBufferUpdateEx(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height, const uint8_t* bits,
                          uint32_t lineSize);
// End of one host update: a drained queue lets the refresh region in.
void shadowBufferUpdateComplete();
void shadowBufferResetAll();
// Sends a screen rectangle (null: the whole screen) again from the host framebuffer.
// With a client rectangle a redraw request for that client goes first, so that the
// client blanks the area before its pixels arrive.
void shadowBufferRedrawRect(uint32_t screen, const CRDPRect* rect, const CRDPRect* clientRect, uint32_t clientId);

// Output side: true when *update holds something; every update taken is released.
bool shadowBufferGetUpdate(SBUpdate* update);
void shadowBufferReleaseUpdate(SBUpdate* update);
// Restarts the region's iterator; the generation when the region is still the
// screen's, else 0.
uint32_t shadowBufferRegionScreen(uint32_t screen, CRDPRegion* region);
// The next rectangle while the region's generation is still the screen's.
bool shadowBufferRegionNextRect(uint32_t screen, CRDPRegion* region, CRDPRect* rect);
// On success returns the generation with the lock held (release it with
// shadowBufferUnlock after reading the pixels); 0 with the lock released when the
// screen changed generation (a non-zero `generation` must match) or has no surface.
uint32_t shadowBufferQueryBits(uint32_t generation, SBBits* out, uint32_t screen, const CRDPRect* rect);
void shadowBufferUnlock();

// Video areas: pixels under an MSB slot are never stored; freeing a slot queues a
// released-area order so that the clients ask for the area again.
uint64_t shadowBufferCreateMSB(uint32_t screen, const CRDPRect& rect);
void shadowBufferDeleteMSB(uint32_t screen, uint64_t id);
void shadowBufferClearMSBs();

void shadowBufferTransformSize(uint32_t screen, uint32_t* width, uint32_t* height);
void shadowBufferTransformPointBack(uint32_t screen, int32_t* x, int32_t* y);
