// The shadow buffer: the server's own copy of every guest screen, one process-wide
// singleton created by the server at start and destroyed with it. This part keeps the
// screens' geometry (count, origin, size, generation, active flag) that the server and
// input need; the pixel copy, dirty regions and the update queue build on it. The
// lock "ShadowBuffer" guards everything; the calls may come from the hypervisor's
// display thread, CRDP-IN and CRDP-OUT.
#pragma once
#include "crdpapi.h"
#include "utils.h"

#include <cstdint>

class CRDPServer;

// One update handed to CRDP-OUT.
enum : int32_t {
    SB_UPDATE_NONE = 0,
    SB_UPDATE_BITMAP = 1,
    SB_UPDATE_ORDER = 2,
    SB_UPDATE_RESIZE = 3,
};
struct SBUpdate {
    int32_t kind;
    uint32_t screen;
};

int shadowBufferInit(CRDPServer* server, uint32_t screenCount);
void shadowBufferUninit();
bool shadowBufferIsScreenValid(uint32_t screen);
uint32_t shadowBufferScreenCount();
// The surface of a screen: (0, 0, width, height); empty for a screen without framebuffer.
void shadowBufferScreenRect(uint32_t screen, CRDPRect* rect);
void shadowBufferScreenOrigin(uint32_t screen, int32_t* x, int32_t* y);
// A null description detaches the screen's framebuffer.
int shadowBufferResize(uint32_t screen, const CRDEFramebufferInfo* fb, uint32_t orientation);
void shadowBufferSetScreenActive(uint32_t screen, bool active);
void shadowBufferUpdate(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height);
void shadowBufferUpdateComplete();
void shadowBufferResetAll();
using SBRect = CRDPRect;
void shadowBufferRedrawRect(uint32_t screen, const SBRect* rect, const SBRect* clientRect);
bool shadowBufferGetUpdate(SBUpdate* update);
void shadowBufferReleaseUpdate(SBUpdate* update);
void shadowBufferTransformSize(uint32_t screen, uint32_t* width, uint32_t* height);
void shadowBufferTransformPointBack(uint32_t screen, int32_t* x, int32_t* y);
uint32_t shadowBufferGeneration(uint32_t screen);
