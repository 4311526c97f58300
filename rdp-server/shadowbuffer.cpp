#include "shadowbuffer.h"

#include "utils.h"

namespace {

struct Screen {
    bool valid;
    bool active;
    bool resizePending;
    int32_t originX, originY;
    uint32_t width, height;
    uint32_t generation;
};

struct ShadowBuffer {
    CRDPCRITSECT lock;
    CRDPServer* server;
    uint32_t count;
    Screen screens[1];  // count entries
};

ShadowBuffer* g_sb = nullptr;

void next_generation(Screen& s) {
    if (++s.generation == 0) s.generation = 1;
}

struct Locked {
    Locked() { crdpCritSectEnter(g_sb->lock); }
    ~Locked() { crdpCritSectLeave(g_sb->lock); }
};

}  // namespace

int shadowBufferInit(CRDPServer* server, uint32_t count) {
    if (count == 0 || count > 64) return CRT_E_INVALID_PARAMETER;
    size_t cb = sizeof(ShadowBuffer) + (count - 1) * sizeof(Screen);
    auto* sb = static_cast<ShadowBuffer*>(CrtMemAllocZTag(cb, CRT_MEM_TAG));
    if (!sb) return CRT_E_NO_MEMORY;
    int rc = crdpCritSectCreate("ShadowBuffer", &sb->lock);
    if (rc < 0) {
        CrtMemFree(sb);
        return rc;
    }
    sb->server = server;
    sb->count = count;
    for (uint32_t i = 0; i < count; i++) sb->screens[i].active = true;
    g_sb = sb;
    return CRT_OK;
}

void shadowBufferUninit() {
    if (!g_sb) return;
    crdpCritSectDelete(&g_sb->lock);
    CrtMemFree(g_sb);
    g_sb = nullptr;
}

bool shadowBufferIsScreenValid(uint32_t screen) { return g_sb && screen < g_sb->count; }
uint32_t shadowBufferScreenCount() { return g_sb ? g_sb->count : 0; }

void shadowBufferScreenRect(uint32_t screen, CRDPRect* rect) {
    *rect = {};
    if (!shadowBufferIsScreenValid(screen)) return;
    Locked lock;
    const Screen& s = g_sb->screens[screen];
    if (s.valid) *rect = {0, 0, int32_t(s.width), int32_t(s.height)};
}

void shadowBufferScreenOrigin(uint32_t screen, int32_t* x, int32_t* y) {
    if (!shadowBufferIsScreenValid(screen)) return;
    Locked lock;
    *x += g_sb->screens[screen].originX;
    *y += g_sb->screens[screen].originY;
}

int shadowBufferResize(uint32_t screen, const CRDEFramebufferInfo* fb, uint32_t) {
    if (!shadowBufferIsScreenValid(screen)) return CRT_E_INVALID_PARAMETER;
    Locked lock;
    Screen& s = g_sb->screens[screen];
    next_generation(s);
    s.valid = fb != nullptr;
    s.resizePending = true;
    s.originX = fb ? fb->xOrigin : 0;
    s.originY = fb ? fb->yOrigin : 0;
    s.width = fb ? fb->width : 0;
    s.height = fb ? fb->height : 0;
    return CRT_OK;
}

void shadowBufferSetScreenActive(uint32_t screen, bool active) {
    if (!shadowBufferIsScreenValid(screen)) return;
    Locked lock;
    g_sb->screens[screen].active = active;
}

void shadowBufferUpdate(uint32_t, int32_t, int32_t, uint32_t, uint32_t) {}
void shadowBufferUpdateComplete() {}
void shadowBufferRedrawRect(uint32_t, const SBRect*, const SBRect*) {}

void shadowBufferResetAll() {
    if (!g_sb) return;
    Locked lock;
    for (uint32_t i = 0; i < g_sb->count; i++) {
        next_generation(g_sb->screens[i]);
        g_sb->screens[i].valid = false;
    }
}

bool shadowBufferGetUpdate(SBUpdate* update) {
    *update = {SB_UPDATE_NONE, 0};
    if (!g_sb) return false;
    Locked lock;
    for (uint32_t i = 0; i < g_sb->count; i++) {
        Screen& s = g_sb->screens[i];
        if (s.resizePending && s.active) {
            s.resizePending = false;
            *update = {SB_UPDATE_RESIZE, i};
            return true;
        }
    }
    return false;
}

void shadowBufferReleaseUpdate(SBUpdate* update) { *update = {SB_UPDATE_NONE, 0}; }
void shadowBufferTransformSize(uint32_t, uint32_t*, uint32_t*) {}
void shadowBufferTransformPointBack(uint32_t, int32_t*, int32_t*) {}

uint32_t shadowBufferGeneration(uint32_t screen) {
    if (!shadowBufferIsScreenValid(screen)) return 0;
    Locked lock;
    return g_sb->screens[screen].generation;
}
