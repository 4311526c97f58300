// Update regions: sets of screen rectangles, kept as horizontal bands ordered by y,
// each band a sorted list of disjoint spans that do not touch. The shadow buffer tracks
// what changed, what is masked and what still has to be sent with them, and the output
// thread walks a region rectangle by rectangle to build bitmap updates.
// All regions of one screen take their rectangles from one pool of 65,536 nodes, so
// adding a rectangle allocates nothing; region records are recycled by the pool. No
// lock of their own: the shadow buffer touches its regions only under its lock, and a
// region it hands out belongs to the thread that took it until that thread destroys it.
#pragma once
#include "utils.h"

#include <cstdint>

struct CRDPRegion;
struct CRDPRegionPool;

// A pool starts with one reference, its creator's; every live region holds another.
CRDPRegionPool* regionPoolCreate();
void regionPoolRelease(CRDPRegionPool* pool);

// An empty region; nothing outside the bounds is ever stored. Null without memory.
CRDPRegion* regionCreate(CRDPRegionPool* pool, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t ownerId);
void regionDestroy(CRDPRegion* region);
void regionReset(CRDPRegion* region);
bool regionIsEmpty(const CRDPRegion* region);
uint32_t regionOwnerId(const CRDPRegion* region);
CRDPRect regionBounds(const CRDPRegion* region);

// Union with the rectangle clipped to the bounds. When the pool has no node left the
// part that needed one is not added: the region stays valid, only smaller.
void regionAddRect(CRDPRegion* region, const CRDPRect& rect);
// Adds every rectangle of `other` (whose iterator is used and restarted).
void regionAddRegion(CRDPRegion* region, CRDPRegion* other);
// Adds every span of `other` intersected with the rectangle.
void regionAddIntersection(CRDPRegion* region, CRDPRegion* other, const CRDPRect& rect);
// The complement within the bounds; an empty region becomes the whole bounds.
void regionInvert(CRDPRegion* region);
// region - other, as invert, add, invert.
void regionSubtract(CRDPRegion* region, CRDPRegion* other);
void regionRemoveEmpty(CRDPRegion* region);
// Merges vertically adjacent bands that have exactly the same spans.
void regionCoalesce(CRDPRegion* region);

// Walks all spans band by band, each band left to right.
void regionIterReset(CRDPRegion* region);
bool regionIterNext(CRDPRegion* region, CRDPRect* out);

// Whether `inner` lies wholly inside `outer`.
inline bool crdpRectContainsRect(const CRDPRect& outer, const CRDPRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
           int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}
