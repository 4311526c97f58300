// The shadow buffer: the server's own copy of every guest screen, owned by the server
// object, filled at its start and emptied with it. Host updates are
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

class CRDPDesktop;
struct CRDPRegion;
struct VideoHandler;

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

// Pixels of a rectangle as QueryBits hands them out.
struct SBBits {
    CRDPRect rect;
    uint32_t bitsPerPixel, bytesPerPixel, lineSize;
    const uint8_t* bits;  // the rectangle's first pixel
};

struct ShadowBufferState;

// One server's shadow buffer. Made empty with its server, filled by Init at the
// server's start and emptied by Uninit (or its destruction); every call on an empty
// buffer does nothing and answers "no screen".
class ShadowBuffer {
public:
    ShadowBuffer() = default;
    ~ShadowBuffer() { Uninit(); }
    ShadowBuffer(const ShadowBuffer&) = delete;
    ShadowBuffer& operator=(const ShadowBuffer&) = delete;

    // Every screen gets a video detector, whose settings come from the owner's
    // properties (defaults without an owner).
    int Init(uint32_t screenCount, CRDPDesktop* owner = nullptr);
    void Uninit();
    bool IsScreenValid(uint32_t screen) const;
    uint32_t ScreenCount() const;
    // The surface of a screen: (0, 0, width, height); empty for a screen without framebuffer.
    void ScreenRect(uint32_t screen, CRDPRect* rect);
    void ScreenOrigin(uint32_t screen, int32_t* x, int32_t* y);
    uint32_t Generation(uint32_t screen);
    // A null description detaches the screen's framebuffer.
    int Resize(uint32_t screen, const CRDEFramebufferInfo* fb, uint32_t orientation);
    void SetScreenActive(uint32_t screen, bool active);
    // Copies a rectangle of the host framebuffer in.
    void Update(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height);
    // The same from the caller's pixels, in the screen's depth unless another is given
    // (they are converted then); the video detector sees the update only when `detect`
    // is set.
    void UpdateEx(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height, const uint8_t* bits,
                  uint32_t lineSize, bool detect = false, uint32_t bitsPerPixel = 0);
    // End of one host update: a drained queue lets the refresh region in.
    void UpdateComplete();
    void ResetAll();
    // Sends a screen rectangle (null: the whole screen) again from the host framebuffer.
    // With a client rectangle a redraw request for that client goes first, so that the
    // client blanks the area before its pixels arrive.
    void RedrawRect(uint32_t screen, const CRDPRect* rect, const CRDPRect* clientRect, uint32_t clientId);

    // Output side: true when *update holds something; every update taken is released.
    bool GetUpdate(SBUpdate* update);
    void ReleaseUpdate(SBUpdate* update);
    // Restarts the region's iterator; the generation when the region is still the
    // screen's, else 0.
    uint32_t RegionScreen(uint32_t screen, CRDPRegion* region);
    // The next rectangle while the region's generation is still the screen's.
    bool RegionNextRect(uint32_t screen, CRDPRegion* region, CRDPRect* rect);
    // On success returns the generation with the lock held (release it with Unlock
    // after reading the pixels); 0 with the lock released when the screen changed
    // generation (a non-zero `generation` must match) or has no surface.
    uint32_t QueryBits(uint32_t generation, SBBits* out, uint32_t screen, const CRDPRect* rect);
    void Unlock();

    // Video areas: pixels under an MSB slot are never stored; freeing a slot queues a
    // released-area order so that the clients ask for the area again.
    uint64_t CreateMSB(uint32_t screen, const CRDPRect& rect);
    void DeleteMSB(uint32_t screen, uint64_t id);
    void ClearMSBs();

    // The video handler that detected videos become streams of (null: none). The
    // handler is read without the lock.
    void SetVideoHandler(VideoHandler* handler);
    void ClearVideoHandler() { SetVideoHandler(nullptr); }
    VideoHandler* GetVideoHandler() const;
    // A detector command (1 off, 2 on, 3 reset) for every screen.
    void VideoCommand(uint8_t command);

    void TransformSize(uint32_t screen, uint32_t* width, uint32_t* height);
    void TransformPointBack(uint32_t screen, int32_t* x, int32_t* y);

private:
    ShadowBufferState* m_sb = nullptr;
};
