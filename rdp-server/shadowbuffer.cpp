/*
 * Keeps a private copy of each host screen's pixels together with a queue of drawing orders, and
 * hands both out as a sequence of updates. Host updates pass through apply_update, which splits
 * the pixels between the surface and the queued orders that cover them, so a receiver gets older
 * pixels before an order and newer ones after it. GetUpdate and ReleaseUpdate form a pair: the
 * first lends out a resize, a region or an order, the second returns it and moves on to the next
 * screen. When an order can't be stored, the screen goes into overflow and the areas concerned are
 * collected, then read again from the host in UpdateComplete once the queue is empty. One lock
 * guards the surfaces and queues, and a generation number per screen exposes regions and ids that
 * predate a resize.
 */
#include "shadowbuffer.h"

#include "lock.h"
#include "log.h"
#include "pixels.h"
#include "regions.h"
#include "utils.h"
#include "videodetector.h"
#include "videohandler.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMsbSlots = 32;
constexpr uint32_t kCellCount = 512;
constexpr uint32_t kCellSize = 256;
// The first 8 bytes of a cell hold the link to the next free cell; the order entry starts right
// behind them.
constexpr uint32_t kCellLink = 8;
// The longest record an entry in a cell may carry. Longer records, or any record when no cell is
// free, go to the general heap.
constexpr uint32_t kCellData = 112;
constexpr size_t kHeapSize = 16u << 20;

struct Surface;

// Tells release_entry which allocator the entry's memory goes back to.
enum : uint8_t { kStorageCell = 0, kStorageHeap = 1 };

// One queued order: this header, then an inline copy of the order's record.
struct OrderEntry {
    Surface* owner;
    OrderEntry* next;
    OrderEntry* prev;
    CRDPRegion* preRegion;  // dirty pixels under the order's area, sent before it
    // prepared: the dirty pixels under the order were already collected. queued: linked in the
    // surface's list. inUse: lent out by GetUpdate, so the memory must stay until ReleaseUpdate.
    uint8_t prepared, queued, inUse, storage;
    CRDPRect rect;  // the area the order may touch
    uint32_t bitsPerPixel, bytesPerPixel, lineSize;
    uint8_t* pixels;  // pixels newer than the order, from the screen heap
    // The parts of `pixels` that were really written; finish_entry copies only these.
    CRDPRegion* privateRegion;
    uint8_t* data;
    uint32_t length;
    int32_t code;
    CRDPRect rectCopy;
};
// A cell has 256 - 8 - 112 = 136 bytes left for the header, so adding fields to OrderEntry beyond
// that needs larger cells.
static_assert(sizeof(OrderEntry) + kCellData <= kCellSize - kCellLink);

struct Surface {
    CRDPRect rect;
    uint32_t bitsPerPixel, bytesPerPixel, lineSize;
    uint8_t* pixels;
    CRDPRegion* dirty;
    OrderEntry* first;
    OrderEntry* last;
    // The host's own framebuffer, not owned. It is read directly, so it must stay readable until a
    // Resize replaces it.
    const uint8_t* hostBits;
    uint32_t hostLineSize;
    bool compare;        // narrow updates to the columns that changed
    bool resizePending;  // the output thread has yet to learn of the geometry
    bool overflow;       // orders refused, updates only collected in the refresh region
    // Scratch for apply_update: the areas that the following write steps must leave out. It is
    // empty between updates.
    CRDPRegion* mask;
    CRDPRegionPool* pool;
    uint32_t fbWidth, fbHeight;
    int32_t queued;
    // Areas whose stored pixels can't be relied on; UpdateComplete reads them again from the host.
    CRDPRegion* refresh;
};

// An area whose pixels apply_update leaves out. An id of 0 marks a free slot.
struct Msb {
    uint64_t id;
    CRDPRect rect;
};

struct Screen {
    ShadowBufferState* owner;
    uint32_t index;
    bool valid, active;
    int32_t originX, originY;
    // Advanced by Resize and ResetAll. Regions are stamped with it when created, which is how
    // RegionScreen and RegionNextRect recognise stale ones.
    uint32_t generation;
    uint8_t* cellFree;
    VideoDetector* detector;
    Msb msb[kMsbSlots];
    Surface surface;
    uint8_t* heapMemory;
    CRTHEAPSIMPLE heap;
    alignas(16) uint8_t cells[kCellCount * kCellSize];
};

}  // namespace

struct ShadowBufferState {
    CRDPLock lock;
    // Atomic because GetVideoHandler and SetVideoHandler use it without taking the lock.
    std::atomic<VideoHandler*> video;
    // The screen GetUpdate looks at first; it rotates so that a busy screen does not hold up the
    // others.
    uint32_t current;
    uint32_t count;
    Screen* screens;
};

namespace {

// Holds the shadow buffer's lock for a scope.
struct Locked : CRDPLockGuard {
    explicit Locked(ShadowBufferState* sb) : CRDPLockGuard(sb->lock) {}
};

// Rounds a line size up to a multiple of 4: 30 bytes (10 pixels of 3 bytes) become 32, and 32
// stays 32.
uint32_t round4(uint64_t v) { return uint32_t((v + 3) & ~uint64_t(3)); }

// Skips 0 on wrap-around, because RegionScreen and QueryBits return 0 for failure and QueryBits
// accepts 0 as "any generation".
void next_generation(Screen& sc) {
    if (++sc.generation == 0) sc.generation = 1;
}

// Needs no lock, since the count and the array stay fixed between Init and Uninit. The valid and
// active flags do change, so usable() has to be called with the lock held.
Screen* screen_of(ShadowBufferState* sb, uint32_t id) { return sb && id < sb->count ? &sb->screens[id] : nullptr; }
Screen* usable(ShadowBufferState* sb, uint32_t id) {
    Screen* sc = screen_of(sb, id);
    return sc && sc->valid && sc->active ? sc : nullptr;
}

// Pixels of a rectangle: `bits` is the rectangle's first pixel.
struct Source {
    const uint8_t* bits;
    uint32_t lineSize, bytesPerPixel, bitsPerPixel;
    CRDPRect rect;
    const uint8_t* at(int32_t x, int32_t y) const {
        return bits + size_t(y - rect.y) * lineSize + size_t(x - rect.x) * bytesPerPixel;
    }
};

// A buffer written by the update steps: the surface or an order's private pixels.
struct Dest {
    uint8_t* pixels;  // the pixel at (x0, y0)
    int32_t x0, y0;
    uint32_t lineSize, bytesPerPixel, bitsPerPixel;
    CRDPRegion* dirty;
    uint8_t* at(int32_t x, int32_t y) const {
        return pixels + size_t(y - y0) * lineSize + size_t(x - x0) * bytesPerPixel;
    }
};

Dest surface_dest(Surface& s) { return {s.pixels, 0, 0, s.lineSize, s.bytesPerPixel, s.bitsPerPixel, s.dirty}; }

// The private buffer holds only the order's rectangle, yet callers keep using screen coordinates;
// the origin given here makes the conversion.
Dest entry_dest(OrderEntry* e) {
    return {e->pixels, e->rect.x, e->rect.y, e->lineSize, e->bytesPerPixel, e->bitsPerPixel, e->privateRegion};
}

Source host_source(const Surface& s, const CRDPRect& r) {
    return {s.hostBits + size_t(r.y) * s.hostLineSize + size_t(r.x) * s.bytesPerPixel, s.hostLineSize, s.bytesPerPixel,
            s.bitsPerPixel, r};
}

// The rectangle must lie inside both buffers, as nothing is clipped here. Rows are copied one by
// one because the line sizes may differ.
void copy_rect(const Dest& d, const Source& src, const CRDPRect& r) {
    for (int32_t y = r.y; y < r.y + r.height; y++) {
        if (d.bitsPerPixel == src.bitsPerPixel) {
            memcpy(d.at(r.x, y), src.at(r.x, y), size_t(r.width) * d.bytesPerPixel);
        } else {
            uint32_t cb;
            crdpConvertPixels(src.at(r.x, y), src.bitsPerPixel, uint32_t(r.width), d.at(r.x, y), d.bitsPerPixel, &cb);
        }
    }
}

// Cuts the rectangle to the columns in which source and destination differ; rows are
// never narrowed. Both have the same depth.
void narrow(const Dest& d, const Source& src, CRDPRect* r) {
    uint32_t b = d.bytesPerPixel;
    // Starts as an empty range and widens row by row. With width 8, a first row differing in
    // columns 3 to 5 gives left 3, right 5; a second row differing only in column 2 gives left 2.
    // The result is x + 2 and width 4.
    int32_t left = r->width, right = -1;
    for (int32_t y = r->y; y < r->y + r->height; y++) {
        const uint8_t* s = src.at(r->x, y);
        const uint8_t* t = d.at(r->x, y);
        auto same = [&](int32_t c) { return memcmp(s + size_t(c) * b, t + size_t(c) * b, b) == 0; };
        int32_t c = 0;
        while (c < left && same(c)) c++;
        left = std::min(left, c);
        // Looks only to the right of the range found so far, and stops at `left` so that an
        // identical row ends the scan.
        for (c = r->width - 1; c > right && c >= left; c--)
            if (!same(c)) {
                right = c;
                break;
            }
    }
    // No row differed. The width becomes 0 and write_step skips the empty rectangle.
    if (right < left) {
        r->width = 0;
        return;
    }
    r->x += left;
    r->width = right - left + 1;
}

// Writes the rectangle minus the mask into the destination, narrowed first when
// `compare` is set, and adds what was written to the destination's dirty region.
void write_step(Surface& s, const Dest& d, const CRDPRect& rect, const Source& src, bool compare) {
    CRDPRegion* parts = regionCreate(s.pool, rect.x, rect.y, rect.width, rect.height, 0);
    if (!parts) {
        regionAddRect(s.refresh, rect);  // read again from the host once the queue drains
        return;
    }
    regionAddRect(parts, rect);
    regionSubtract(parts, s.mask);
    CRDPRect r;
    while (regionIterNext(parts, &r)) {
        if (compare && d.bitsPerPixel == src.bitsPerPixel) narrow(d, src, &r);
        if (crdpRectIsEmpty(r)) continue;
        copy_rect(d, src, r);
        regionAddRect(d.dirty, r);
    }
    regionDestroy(parts);
}

// Pixels under a video area are not stored; pixels under a queued order go into the
// newest order that covers them and reach the surface when that order is handed out.
void apply_update(Screen& sc, const Source& src) {
    Surface& s = sc.surface;
    // An update that is not entirely inside the surface is dropped, not clipped; callers clip
    // first.
    if (crdpRectIsEmpty(src.rect) || !crdpRectContainsRect(s.rect, src.rect)) return;
    if (s.overflow) {
        regionAddRect(s.refresh, src.rect);
        return;
    }
    // The mask grows from here on. With an older order on columns 0-99, a newer one on 50-149 and
    // an update of 0-199, the newer order gets 50-149, the older one 0-49 and the surface 150-199.
    regionReset(s.mask);
    for (const Msb& m : sc.msb)
        if (m.id) regionAddRect(s.mask, m.rect);
    // Goes from newest to oldest, since the mask must already contain the newer orders when an
    // older one takes its share.
    for (OrderEntry* e = s.last; e; e = e->prev) {
        CRDPRect part;
        if (!crdpRectIntersect(e->rect, src.rect, &part)) continue;
        // The pixel buffer is created only when an update first touches the order, so orders that
        // no update overlaps cost no screen heap.
        if (!e->pixels) {
            e->pixels = static_cast<uint8_t*>(CrtHeapSimpleAlloc(sc.heap, size_t(e->lineSize) * e->rect.height, 16));
            // Without a buffer the pixels can't be kept behind the order. Both areas are marked
            // for a later read from the host, and overflow refuses further orders until then.
            if (!e->pixels) {
                regionAddRect(s.refresh, e->rect);
                regionAddRect(s.refresh, src.rect);
                s.overflow = true;
                regionReset(s.mask);
                return;
            }
        }
        // Never narrowed: the private buffer does not start with the screen's content, so
        // comparing against it could drop pixels that are needed.
        write_step(s, entry_dest(e), part, src, false);
        regionAddRect(s.mask, e->rect);
    }
    write_step(s, surface_dest(s), src.rect, src, s.compare);
    regionReset(s.mask);
}

// A rectangle of the framebuffer clipped to it: negative positions shorten the size.
bool clip_to_framebuffer(const Surface& s, int64_t x, int64_t y, int64_t w, int64_t h, CRDPRect* out) {
    // Calculated in 64 bits so that position plus size can't overflow. On a 1920 wide screen, x =
    // -10 with w = 50 becomes x = 0, w = 40, and x = 1900 with w = 50 keeps w = 20.
    if (x < 0) w = std::max<int64_t>(w + x, 0), x = 0;
    if (y < 0) h = std::max<int64_t>(h + y, 0), y = 0;
    w = std::min<int64_t>(w, std::max<int64_t>(int64_t(s.fbWidth) - x, 0));
    h = std::min<int64_t>(h, std::max<int64_t>(int64_t(s.fbHeight) - y, 0));
    *out = {int32_t(x), int32_t(y), int32_t(w), int32_t(h)};
    return w > 0 && h > 0;
}

// Writes the source's pixels as 32-bit words into a video frame of the source's size.
int fill_video_frame(void* ctx, uint8_t* pixels, uint32_t cb) {
    const Source& src = *static_cast<const Source*>(ctx);
    auto w = uint32_t(src.rect.width), h = uint32_t(src.rect.height);
    // The frame has no padding between rows, so it needs exactly width * 4 * height bytes; the
    // product is 64-bit to avoid wrapping.
    if (cb < uint64_t(w) * 4 * h) return CRT_E_INVALID_PARAMETER;
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* row = src.at(src.rect.x, src.rect.y + int32_t(y));
        uint8_t* out = pixels + size_t(y) * w * 4;
        if (src.bitsPerPixel == 32) {
            memcpy(out, row, size_t(w) * 4);
        } else {
            uint32_t written;
            crdpConvertPixels(row, src.bitsPerPixel, w, out, 32, &written);
        }
    }
    return CRT_OK;
}

// An update the video detector may take as a frame of a video, then applied as usual.
void update_screen(Screen& sc, const Source& src, bool detect) {
    VideoHandler* video = sc.owner->video.load();
    if (video && detect) {
        uint64_t now = CrtTimeMilliTS();
        uint32_t id = 0;
        // An id of 0 means the update belongs to no video. Whatever the detector decides,
        // apply_update still runs below; only the mask keeps video areas out of the surface.
        if (videoDetectorUpdate(sc.detector, src.rect, now, &id) && id)
            videoHandlerSourceFrame(video, id, now, fill_video_frame, const_cast<Source*>(&src));
    }
    apply_update(sc, src);
}

void update_from_host(Screen& sc, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    CRDPRect r;
    if (w && h && clip_to_framebuffer(sc.surface, x, y, w, h, &r)) update_screen(sc, host_source(sc.surface, r), true);
}

// The detector's callbacks; the context is the screen, the shadow buffer's lock held.
Screen* screen_ctx(void* ctx) { return reinterpret_cast<uintptr_t>(ctx) < 4096 ? nullptr : static_cast<Screen*>(ctx); }

int video_found(void* ctx, uint32_t id, const CRDPRect& rect, uint64_t timeMs) {
    Screen* sc = screen_ctx(ctx);
    VideoHandler* video = sc ? sc->owner->video.load() : nullptr;
    return video ? videoHandlerStreamCreate(video, id, rect, timeMs, sc->index, 0, nullptr) : 0;
}

void video_dropped(void* ctx, uint32_t id, const CRDPRect& rect) {
    Screen* sc = screen_ctx(ctx);
    if (!sc) return;
    videoHandlerStreamDelete(sc->owner->video.load(), id);
    // Pixels under a video area were not stored, so the area is read again from the host. With a
    // video handler set, this calls back into the detector that is calling here.
    if (sc->valid && sc->active) update_from_host(*sc, rect.x, rect.y, uint32_t(rect.width), uint32_t(rect.height));
}

int video_check(void* ctx, const CRDPRect& rect) {
    Screen* sc = screen_ctx(ctx);
    return sc && sc->valid && crdpRectContainsRect(sc->surface.rect, rect) ? 1 : 0;
}

const VideoDetectorCallbacks kDetectorCallbacks = {video_found, video_dropped, video_check};

// Order entries.

void release_entry(Screen& sc, OrderEntry* e) {
    if (e->queued) {
        Surface& s = *e->owner;
        (e->prev ? e->prev->next : s.first) = e->next;
        (e->next ? e->next->prev : s.last) = e->prev;
        e->next = e->prev = nullptr;
        e->queued = 0;
        s.queued--;
    }
    if (e->inUse) return;
    if (e->pixels) CrtHeapSimpleFree(sc.heap, e->pixels);
    regionDestroy(e->preRegion);
    regionDestroy(e->privateRegion);
    if (e->storage == kStorageCell) {
        // Steps back over the link to the start of the cell and puts it at the head of the free
        // list, so the cell freed last is reused first.
        uint8_t* cell = reinterpret_cast<uint8_t*>(e) - kCellLink;
        memcpy(cell, &sc.cellFree, sizeof sc.cellFree);
        sc.cellFree = cell;
    } else {
        CrtMemFree(e);
    }
}

// Appends an order and copies its record; a null rectangle means the order covers no area. On
// false nothing was queued.
bool queue_order(Screen& sc, int32_t code, const CRDPRect* rect, const void* data, uint32_t length) {
    Surface& s = sc.surface;
    CRDPRect r = rect ? *rect : CRDPRect{};
    if (rect && !crdpRectContainsRect(s.rect, *rect)) {
        CRDP_LOG_LIMITED(32, "Ignored MSB rectangle %d,%d %dx%d for %d, %p, %d\n", r.x, r.y, r.width, r.height, code,
                         data, int(length));
        s.overflow = true;
        return false;
    }
    // Narrowing goes off with the first order, even one refused just below for overflow, and stays
    // off until setup_surface builds a new surface.
    s.compare = false;
    if (s.overflow) {
        regionAddRect(s.refresh, r);
        return false;
    }
    OrderEntry* e;
    uint8_t storage;
    if (length <= kCellData && sc.cellFree) {
        uint8_t* cell = sc.cellFree;
        memcpy(&sc.cellFree, cell, sizeof sc.cellFree);
        e = reinterpret_cast<OrderEntry*>(cell + kCellLink);
        storage = kStorageCell;
    } else {
        e = static_cast<OrderEntry*>(CrtMemAllocTag(sizeof(OrderEntry) + length, CRT_MEM_TAG));
        storage = kStorageHeap;
    }
    if (!e) {
        s.overflow = true;
        regionAddRect(s.refresh, r);
        return false;
    }
    // Clears the header before anything can fail: release_entry depends on zero flags and null
    // pointers when the region below can't be created.
    memset(e, 0, sizeof *e);
    e->owner = &s;
    e->storage = storage;
    e->privateRegion = regionCreate(s.pool, r.x, r.y, r.width, r.height, sc.generation);
    if (!e->privateRegion) {
        release_entry(sc, e);
        return false;
    }
    e->rect = e->rectCopy = r;
    e->bitsPerPixel = s.bitsPerPixel;
    e->bytesPerPixel = s.bytesPerPixel;
    e->lineSize = round4(uint64_t(r.width) * s.bytesPerPixel);
    // Set even for an empty record. GetUpdate takes a null pointer here to mean "already
    // delivered", so an order without data is still handed out.
    e->data = reinterpret_cast<uint8_t*>(e + 1);
    if (length) memcpy(e->data, data, length);
    e->length = length;
    e->code = code;
    e->prev = s.last;
    (s.last ? s.last->next : s.first) = e;
    s.last = e;
    e->queued = 1;
    s.queued++;
    return true;
}

// The order has been handed out: its kept pixels reach the surface and the clients.
void finish_entry(Screen& sc, OrderEntry* e) {
    Surface& s = sc.surface;
    if (e->pixels) {
        Source src{e->pixels, e->lineSize, e->bytesPerPixel, e->bitsPerPixel, e->rect};
        Dest d = surface_dest(s);
        CRDPRect r;
        regionIterReset(e->privateRegion);
        while (regionIterNext(e->privateRegion, &r)) copy_rect(d, src, r);
        regionAddRegion(s.dirty, e->privateRegion);
    }
    release_entry(sc, e);
}

// Surfaces.

void free_surface(Screen& sc) {
    Surface& s = sc.surface;
    while (s.first) release_entry(sc, s.first);
    regionDestroy(s.dirty);
    regionDestroy(s.refresh);
    regionDestroy(s.mask);
    CrtMemFree(s.pixels);
    regionPoolRelease(s.pool);
    memset(&s, 0, sizeof s);
    sc.valid = false;
}

// Builds an empty surface and reads no pixels from the host; the content arrives with later
// updates. On failure the surface is cleared and the screen stays invalid, so updates to it are
// ignored.
int setup_surface(Screen& sc, const CRDEFramebufferInfo& fb) {
    Surface& s = sc.surface;
    sc.originX = fb.xOrigin;
    sc.originY = fb.yOrigin;
    s.hostBits = fb.pixels;
    s.hostLineSize = fb.lineSize;
    // resizePending makes GetUpdate report the new geometry before any pixels or orders of this
    // surface.
    s.compare = s.resizePending = true;
    s.overflow = false;
    s.queued = 0;
    s.fbWidth = fb.width;
    s.fbHeight = fb.height;
    s.rect = {0, 0, int32_t(fb.width), int32_t(fb.height)};
    s.bitsPerPixel = fb.bitsPerPixel;
    s.bytesPerPixel = crdpBytesPerPixel(fb.bitsPerPixel);
    s.lineSize = round4(uint64_t(fb.width) * s.bytesPerPixel);
    s.pool = regionPoolCreate();
    auto region = [&] { return regionCreate(s.pool, 0, 0, s.rect.width, s.rect.height, sc.generation); };
    if (s.pool) {
        s.dirty = region();
        s.refresh = region();
        s.mask = region();
        s.pixels = static_cast<uint8_t*>(CrtMemAllocZTag(size_t(s.lineSize) * fb.height, CRT_MEM_TAG));
    }
    if (!s.pool || !s.dirty || !s.refresh || !s.mask || !s.pixels) {
        CRDP_LOG_RAW_LIMITED(16, "CRDP: warning: no shadowbuffer %Rrc\n", CRT_E_NO_MEMORY);
        free_surface(sc);
        return CRT_E_NO_MEMORY;
    }
    sc.valid = true;
    return 0;
}

// The pixel pointer is left out on purpose: Resize can replace it while keeping the surface.
bool same_geometry(const Screen& sc, const CRDEFramebufferInfo& fb) {
    const Surface& s = sc.surface;
    return sc.originX == fb.xOrigin && sc.originY == fb.yOrigin && s.fbWidth == fb.width && s.fbHeight == fb.height &&
           s.bitsPerPixel == fb.bitsPerPixel && s.hostLineSize == fb.lineSize;
}

void init_screen(Screen& sc, uint32_t index) {
    sc.index = index;
    sc.active = true;
    sc.cellFree = nullptr;
    // Links the cells from last to first, so cell 0 ends up at the head and cell 511 has the null
    // link that ends the list.
    for (uint32_t i = kCellCount; i-- > 0;) {
        uint8_t* cell = sc.cells + size_t(i) * kCellSize;
        memcpy(cell, &sc.cellFree, sizeof sc.cellFree);
        sc.cellFree = cell;
    }
}

void free_screens(ShadowBufferState* sb, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        Screen& sc = sb->screens[i];
        if (sc.valid) free_surface(sc);
        videoDetectorDestroy(sc.detector);
        CrtMemFree(sc.heapMemory);
    }
}

}  // namespace

int ShadowBuffer::Init(uint32_t count, CRDPDesktop* owner) {
    if (count == 0 || count > 64) return CRT_E_INVALID_PARAMETER;
    Uninit();
    // State and screens share one allocation. Rounding up keeps the screens aligned: with an
    // alignment of 16, a state of 40 bytes would put them at offset 48.
    size_t header = (sizeof(ShadowBufferState) + alignof(Screen) - 1) / alignof(Screen) * alignof(Screen);
    auto* mem = static_cast<uint8_t*>(CrtMemAllocZTag(header + sizeof(Screen) * count, CRT_MEM_TAG));
    if (!mem) return CRT_E_NO_MEMORY;
    auto* sb = new (mem) ShadowBufferState{};
    sb->count = count;
    sb->screens = reinterpret_cast<Screen*>(mem + header);
    int rc = sb->lock.Valid() ? CRT_OK : CRT_E_NO_MEMORY;
    // Stored before the loop so that Uninit can free the screens already set up when a later one
    // fails.
    m_sb = sb;
    for (uint32_t i = 0; i < count && rc >= 0; i++) {
        Screen& sc = sb->screens[i];
        init_screen(sc, i);
        sc.owner = sb;
        rc = videoDetectorCreate(&sc.detector, &kDetectorCallbacks, &sc, owner);
        if (rc < 0) break;
        // Each screen reserves its full 16 MiB at once, so four screens take 64 MiB before any
        // update arrives.
        sc.heapMemory = static_cast<uint8_t*>(CrtMemAllocTag(kHeapSize, CRT_MEM_TAG));
        rc = sc.heapMemory ? CrtHeapSimpleInit(&sc.heap, sc.heapMemory, kHeapSize) : CRT_E_NO_MEMORY;
    }
    if (rc < 0) Uninit();
    return rc < 0 ? rc : CRT_OK;
}

// Destroys the lock along with the state and takes no lock itself, so no other thread may still be
// using the object.
void ShadowBuffer::Uninit() {
    if (!m_sb) return;
    free_screens(m_sb, m_sb->count);
    m_sb->~ShadowBufferState();
    CrtMemFree(m_sb);
    m_sb = nullptr;
}

// Checks only the index. A screen can pass here and still have no surface, which is what its own
// valid flag tells.
bool ShadowBuffer::IsScreenValid(uint32_t screen) const { return m_sb && screen < m_sb->count; }
uint32_t ShadowBuffer::ScreenCount() const { return m_sb ? m_sb->count : 0; }

void ShadowBuffer::ScreenRect(uint32_t screen, CRDPRect* rect) {
    *rect = {};
    if (!IsScreenValid(screen)) return;
    Locked lock(m_sb);
    const Screen& sc = m_sb->screens[screen];
    if (sc.valid) *rect = sc.surface.rect;
}

// Adds the origin to the caller's values instead of setting them; for an unknown screen they stay
// as they were.
void ShadowBuffer::ScreenOrigin(uint32_t screen, int32_t* x, int32_t* y) {
    if (!IsScreenValid(screen)) return;
    Locked lock(m_sb);
    *x += m_sb->screens[screen].originX;
    *y += m_sb->screens[screen].originY;
}

uint32_t ShadowBuffer::Generation(uint32_t screen) {
    if (!IsScreenValid(screen)) return 0;
    Locked lock(m_sb);
    return m_sb->screens[screen].generation;
}

// Advances the generation before anything else, so regions handed out earlier and older MSB ids
// are refused from now on. A null framebuffer only frees the surface.
int ShadowBuffer::Resize(uint32_t screen, const CRDEFramebufferInfo* fb, uint32_t) {
    Screen* sc = screen_of(m_sb, screen);
    if (!sc) return CRT_E_INVALID_PARAMETER;
    Locked lock(m_sb);
    next_generation(*sc);
    memset(sc->msb, 0, sizeof sc->msb);
    videoDetectorReset(sc->detector, false);
    // With the same geometry the surface and its queued orders survive, and no resize is reported.
    if (sc->valid && fb && same_geometry(*sc, *fb)) {
        Surface& s = sc->surface;
        s.hostBits = fb->pixels;
        // A region keeps the generation it was created with, so the old dirty region can't be
        // reused. If this allocation fails, the surface is rebuilt from scratch below.
        CRDPRegion* dirty = regionCreate(s.pool, 0, 0, s.rect.width, s.rect.height, sc->generation);
        if (dirty) {
            regionDestroy(s.dirty);
            s.dirty = dirty;
            // Marks the whole screen, because the narrowed update that follows would add only the
            // columns that changed.
            regionAddRect(s.dirty, s.rect);
            if (sc->active) update_from_host(*sc, 0, 0, s.fbWidth, s.fbHeight);
            return 0;
        }
    }
    if (sc->valid) free_surface(*sc);
    return fb ? setup_surface(*sc, *fb) : 0;
}

// An inactive screen ignores updates but keeps its surface and queue, and GetUpdate still hands
// out what they hold.
void ShadowBuffer::SetScreenActive(uint32_t screen, bool active) {
    if (!IsScreenValid(screen)) return;
    Locked lock(m_sb);
    m_sb->screens[screen].active = active;
}

void ShadowBuffer::Update(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    if (!m_sb) return;
    Locked lock(m_sb);
    if (Screen* sc = usable(m_sb, screen)) update_from_host(*sc, x, y, width, height);
}

void ShadowBuffer::UpdateEx(uint32_t screen, int32_t x, int32_t y, uint32_t width, uint32_t height, const uint8_t* bits,
                            uint32_t lineSize, bool detect, uint32_t bitsPerPixel) {
    if (!m_sb || !bits) return;
    Locked lock(m_sb);
    Screen* sc = usable(m_sb, screen);
    CRDPRect r;
    if (!sc || !width || !height || !clip_to_framebuffer(sc->surface, x, y, width, height, &r)) return;
    const Surface& s = sc->surface;
    // A depth of 0 means that the pixels have the screen's own depth.
    uint32_t bpp = bitsPerPixel ? bitsPerPixel : s.bitsPerPixel, bytes = crdpBytesPerPixel(bpp);
    // `bits` belongs to the unclipped corner. If x = -10 was clipped to 0, the first 10 pixels of
    // each row are skipped, 40 bytes at 32 bits per pixel.
    const uint8_t* first = bits + size_t(r.y - y) * lineSize + size_t(r.x - x) * bytes;
    update_screen(*sc, {first, lineSize, bytes, bpp, r}, detect);
}

void ShadowBuffer::UpdateComplete() {
    if (!m_sb) return;
    Locked lock(m_sb);
    uint64_t now = CrtTimeMilliTS();
    for (uint32_t i = 0; i < m_sb->count; i++) {
        Screen& sc = m_sb->screens[i];
        Surface& s = sc.surface;
        if (!sc.valid || !sc.active) continue;
        videoDetectorUpdateComplete(sc.detector, now);
        // The host's pixels may be newer than orders still waiting, so copying them into the
        // surface now would let them overtake those orders. Overflow stays set until a later call
        // finds the queue empty.
        if (s.first) continue;
        if (!regionIsEmpty(s.refresh)) {
            Dest d = surface_dest(s);
            CRDPRect r;
            regionIterReset(s.refresh);
            while (regionIterNext(s.refresh, &r)) copy_rect(d, host_source(s, r), r);
            regionAddRegion(s.dirty, s.refresh);
            regionReset(s.refresh);
        }
        s.overflow = false;
    }
}

// Every screen loses its surface, queue and collected areas, and needs a Resize before it takes
// updates again.
void ShadowBuffer::ResetAll() {
    if (!m_sb) return;
    Locked lock(m_sb);
    for (uint32_t i = 0; i < m_sb->count; i++) {
        Screen& sc = m_sb->screens[i];
        next_generation(sc);
        if (sc.valid) free_surface(sc);
    }
}

void ShadowBuffer::RedrawRect(uint32_t screen, const CRDPRect* rect, const CRDPRect* clientRect, uint32_t clientId) {
    if (!m_sb) return;
    Locked lock(m_sb);
    Screen* sc = usable(m_sb, screen);
    if (!sc) return;
    Surface& s = sc->surface;
    // Queued before the pixels: GetUpdate hands out orders ahead of the remaining dirty area, so
    // the redraw record arrives first. It has no area of its own and therefore holds back no
    // pixels.
    if (clientRect) {
        uint8_t record[SB_REDRAW_RECORD_SIZE];
        CRDPWriter w(record);
        w.U16(uint16_t(clientRect->x)).U16(uint16_t(clientRect->y));
        w.U16(uint16_t(clientRect->width)).U16(uint16_t(clientRect->height)).U32(clientId);
        queue_order(*sc, SB_ORDER_REDRAW, nullptr, record, sizeof record);
    }
    CRDPRect r = rect ? *rect : s.rect;
    CRDPRect clipped;
    if (crdpRectIsEmpty(r) || !clip_to_framebuffer(s, r.x, r.y, r.width, r.height, &clipped)) return;
    // Unchanged pixels must go out as well: no narrowing for this one update.
    bool compare = s.compare;
    s.compare = false;
    apply_update(*sc, host_source(s, clipped));
    s.compare = compare;
}

// For one order over dirty pixels, successive calls return the pixels beneath it, then the order;
// the call after that moves its kept pixels to the surface and goes on. Release each update before
// asking for the next, since an order that is not released would be returned again.
bool ShadowBuffer::GetUpdate(SBUpdate* update) {
    *update = {};
    if (!m_sb) return false;
    Locked lock(m_sb);
    for (uint32_t visited = 0; visited < m_sb->count; visited++) {
        Screen& sc = m_sb->screens[m_sb->current];
        Surface& s = sc.surface;
        if (sc.valid) {
            update->screen = m_sb->current;
            if (s.resizePending) {
                s.resizePending = false;
                update->kind = SB_UPDATE_RESIZE;
                return true;
            }
            while (OrderEntry* e = s.first) {
                // Done once per order. Pixels that arrive after the order was queued are already
                // kept in the entry, so a second collection is not needed.
                if (!e->prepared) {
                    e->prepared = 1;
                    CRDPRegion* pre = regionCreate(s.pool, 0, 0, s.rect.width, s.rect.height, sc.generation);
                    if (pre) regionAddIntersection(pre, s.dirty, e->rect);
                    if (pre && !regionIsEmpty(pre)) {
                        CRDPRegion* area = regionCreate(s.pool, e->rect.x, e->rect.y, e->rect.width, e->rect.height, 0);
                        if (area) regionAddRect(area, e->rect);
                        // Takes the collected area out of the dirty region, or the same pixels
                        // would be sent a second time after the order.
                        regionSubtract(s.dirty, area);
                        regionDestroy(area);
                        e->preRegion = pre;
                    } else {
                        regionDestroy(pre);
                    }
                }
                if (e->preRegion) {
                    regionCoalesce(e->preRegion);
                    *update = {SB_UPDATE_BITMAP, e, m_sb->current, e->preRegion, nullptr, 0, {}, 0};
                    // The region now belongs to the update, and ReleaseUpdate destroys it.
                    e->preRegion = nullptr;
                    e->inUse = 1;
                    return true;
                }
                if (e->data) {
                    *update = {SB_UPDATE_ORDER, e, m_sb->current, nullptr, e->data, e->code, e->rectCopy, e->length};
                    e->inUse = 1;
                    return true;
                }
                // The record was delivered and released, so the order is finished and the loop
                // turns to the next one.
                finish_entry(sc, e);
            }
            if (!regionIsEmpty(s.dirty)) {
                CRDPRegion* fresh = regionCreate(s.pool, 0, 0, s.rect.width, s.rect.height, sc.generation);
                // The dirty region is given away whole and replaced. Without memory for the
                // replacement it stays, and a later call tries again.
                if (fresh) {
                    regionCoalesce(s.dirty);
                    *update = {SB_UPDATE_BITMAP, nullptr, m_sb->current, s.dirty, nullptr, 0, {}, 0};
                    s.dirty = fresh;
                    return true;
                }
            }
        }
        m_sb->current = (m_sb->current + 1) % m_sb->count;
    }
    *update = {};
    return false;
}

void ShadowBuffer::ReleaseUpdate(SBUpdate* update) {
    if (!m_sb || update->kind == SB_UPDATE_NONE) return;
    Locked lock(m_sb);
    auto* e = static_cast<OrderEntry*>(update->entry);
    if (e) {
        e->inUse = 0;
        // A null pointer marks the order as delivered. The entry stays queued until the next
        // GetUpdate on this screen finishes it, so updates in between still go into its private
        // pixels.
        if (update->kind == SB_UPDATE_ORDER) {
            e->data = nullptr;
            e->length = 0;
            e->code = 0;
        }
        // The surface was freed while the entry was lent out; this is the last reference, and its
        // memory returns to the screen it came from.
        if (!e->queued) release_entry(m_sb->screens[update->screen], e);
    }
    if (update->kind == SB_UPDATE_BITMAP) regionDestroy(update->region);
    m_sb->current = (m_sb->current + 1) % m_sb->count;
    *update = {};
}

// Starts a walk over a region and returns 0 if the region is from an earlier generation.
// RegionNextRect checks again at each step, so a Resize in the middle simply ends the walk.
uint32_t ShadowBuffer::RegionScreen(uint32_t screen, CRDPRegion* region) {
    if (!m_sb || !region) return 0;
    Locked lock(m_sb);
    Screen* sc = screen_of(m_sb, screen);
    if (!sc || !sc->valid || regionOwnerId(region) != sc->generation) return 0;
    regionIterReset(region);
    return sc->generation;
}

bool ShadowBuffer::RegionNextRect(uint32_t screen, CRDPRegion* region, CRDPRect* rect) {
    if (!m_sb || !region) return false;
    Locked lock(m_sb);
    Screen* sc = screen_of(m_sb, screen);
    return sc && sc->valid && regionOwnerId(region) == sc->generation && regionIterNext(region, rect);
}

// The lock stays held on success until Unlock: a lock across two calls,
// which the analysis cannot follow.
uint32_t ShadowBuffer::QueryBits(uint32_t generation, SBBits* out, uint32_t screen,
                                 const CRDPRect* rect) CRDP_NO_THREAD_SAFETY_ANALYSIS {
    Screen* sc = screen_of(m_sb, screen);
    if (!sc || !m_sb->lock.Enter()) return 0;
    const Surface& s = sc->surface;
    CRDPRect r = rect ? *rect : s.rect;
    // A generation of 0 accepts whatever is current. On each failure the lock is already released,
    // so Unlock must follow only a nonzero result, and the pointer handed out is good only until
    // then.
    if (!sc->valid || (generation && generation != sc->generation) || !crdpRectContainsRect(s.rect, r)) {
        m_sb->lock.Leave();
        return 0;
    }
    // The surface's own depth: a 15-bit screen is not 16-bit although both take 2 bytes.
    *out = {r, s.bitsPerPixel, s.bytesPerPixel, s.lineSize,
            s.pixels + size_t(r.y) * s.lineSize + size_t(r.x) * s.bytesPerPixel};
    return sc->generation;
}

void ShadowBuffer::Unlock() CRDP_NO_THREAD_SAFETY_ANALYSIS {
    if (m_sb) m_sb->lock.Leave();
}

uint64_t ShadowBuffer::CreateMSB(uint32_t screen, const CRDPRect& rect) {
    Screen* sc = screen_of(m_sb, screen);
    if (!sc) return 0;
    Locked lock(m_sb);
    for (uint32_t i = 0; i < kMsbSlots; i++) {
        if (sc->msb[i].id) continue;
        // The slot goes in the low half and the generation in the high half: slot 3 in generation
        // 5 gives 0x500000003. When all 32 slots are taken, the result is 0.
        sc->msb[i] = {i | uint64_t(sc->generation) << 32, rect};
        return sc->msb[i].id;
    }
    return 0;
}

void ShadowBuffer::DeleteMSB(uint32_t screen, uint64_t id) {
    Screen* sc = screen_of(m_sb, screen);
    if (!sc) return;
    Locked lock(m_sb);
    uint32_t slot = uint32_t(id);
    // Refuses ids from before a resize, slots out of range, and ids already deleted.
    if (id >> 32 != sc->generation || slot >= kMsbSlots || sc->msb[slot].id != id) return;
    sc->msb[slot].id = 0;
    const uint8_t zero[4] = {};
    // Announced through the queue so that it keeps its place among the other orders; the slot's
    // rectangle is still intact although the id is cleared.
    if (sc->valid) queue_order(*sc, SB_ORDER_VIDEO_RELEASED, &sc->msb[slot].rect, zero, sizeof zero);
}

// Unlike DeleteMSB, this queues no release orders.
void ShadowBuffer::ClearMSBs() {
    if (!m_sb) return;
    Locked lock(m_sb);
    for (uint32_t i = 0; i < m_sb->count; i++) memset(m_sb->screens[i].msb, 0, sizeof m_sb->screens[i].msb);
}

// The handler is only borrowed; Uninit does not destroy it.
void ShadowBuffer::SetVideoHandler(VideoHandler* handler) {
    if (m_sb) m_sb->video.store(handler);
}

VideoHandler* ShadowBuffer::GetVideoHandler() const { return m_sb ? m_sb->video.load() : nullptr; }

void ShadowBuffer::VideoCommand(uint8_t command) {
    if (!m_sb) return;
    for (uint32_t i = 0; i < m_sb->count; i++) videoDetectorCommand(m_sb->screens[i].detector, command);
}

// Screens are always upright: the size and point transforms are identities.
void ShadowBuffer::TransformSize(uint32_t, uint32_t*, uint32_t*) {}
void ShadowBuffer::TransformPointBack(uint32_t, int32_t*, int32_t*) {}
