/*
 * Keeps each region as a table of bands whose spans are doubly linked nodes taken from the shared
 * pool's bitmap. regionAddRect clips a rectangle to the bounds and hands it to add_clipped, which
 * walks the bands downwards, fills vertical gaps, splits bands at the rectangle's edges and merges
 * the columns into what is there. Inversion rewrites spans in place and then sweeps out the empty
 * ones; subtraction is built from it. The walk position lives in the region itself, so a region
 * supports one walk at a time. When the last pool reference goes, the recycled region records are
 * freed before the pool.
 */
#include "regions.h"
#include "utils.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kNodes = 65536;
constexpr int32_t kBandStep = 256;

struct Node {
    int32_t x, y, width, height;  // y and height are those of the node's band
    Node* next;
    Node* prev;  // null for a band's first span
    CRDPRegion* region;
};
static_assert(sizeof(Node) == 40);

// Summed in 64 bits because an edge can pass the int32 range, as with x 2147483000 and width 1000.
int64_t right(const Node* n) { return int64_t(n->x) + n->width; }
int64_t bottom(const Node* n) { return int64_t(n->y) + n->height; }

}  // namespace

struct CRDPRegionPool {
    uint32_t bitmap[kNodes / 32];  // bit set = node in use
    Node nodes[kNodes];
    CRDPRegion* freeRegions;
    int32_t refs;
    // Every word below this one is full; the search for a free node starts here.
    uint16_t firstFreeWord;
};
static_assert(sizeof(CRDPRegionPool) == 2629648);

struct CRDPRegion {
    CRDPRegion* freeLink;
    Node** bands;  // each band's first span, ordered by y
    int32_t bandCount, bandCapacity;
    Node* iterSpan;
    // -1 before the first band, bandCount once a walk has ended.
    int32_t iterBand;
    uint32_t ownerId;
    CRDPRect bounds;
    CRDPRegionPool* pool;
};
static_assert(sizeof(CRDPRegion) == 64);

namespace {

// Takes the first clear bit at or after the hint word. With the hint at 2 and bits 0 to 4 of that
// word set, bit 5 is found and the node is 2 * 32 + 5 = 69.
Node* node_alloc(CRDPRegion* r, int32_t x, int32_t y, int32_t width, int32_t height) {
    CRDPRegionPool* pool = r->pool;
    uint32_t word = pool->firstFreeWord;
    int32_t bit = CrtBitFirstClear(pool->bitmap + word, kNodes - word * 32);
    if (bit < 0) {
        // With nothing free, the hint is parked on the last word, so further attempts scan 32 bits
        // until node_free lowers it again.
        pool->firstFreeWord = uint16_t(kNodes / 32 - 1);
        return nullptr;
    }
    uint32_t index = word * 32 + uint32_t(bit);
    pool->bitmap[index / 32] |= 1u << (index % 32);
    pool->firstFreeWord = uint16_t(index / 32);
    Node* n = &pool->nodes[index];
    *n = {x, y, width, height, nullptr, nullptr, r};
    return n;
}

// The index comes from pointer subtraction, so the node must belong to this pool. Lowering the
// hint keeps the rule that the words below it are full; otherwise the freed node could be missed.
void node_free(CRDPRegionPool* pool, Node* n) {
    auto index = uint32_t(n - pool->nodes);
    pool->bitmap[index / 32] &= ~(1u << (index % 32));
    pool->firstFreeWord = uint16_t(std::min<uint32_t>(pool->firstFreeWord, index / 32));
}

void free_spans(CRDPRegionPool* pool, Node* first) {
    while (first) {
        Node* next = first->next;
        node_free(pool, first);
        first = next;
    }
}

bool ensure_room(CRDPRegion* r) {
    // One table slot stays spare: a table of 256 grows to 512 when a band is added to 255. A new
    // region has a null table and capacity 0, so its first band allocates the table.
    if (r->bandCount + 1 < r->bandCapacity) return true;
    int32_t capacity = r->bandCapacity + kBandStep;
    auto* bands = static_cast<Node**>(CrtMemReallocTag(r->bands, sizeof(Node*) * size_t(capacity), CRT_MEM_TAG));
    if (!bands) return false;
    r->bands = bands;
    r->bandCapacity = capacity;
    return true;
}

bool insert_band(CRDPRegion* r, int32_t at, Node* first) {
    if (!ensure_room(r)) return false;
    memmove(r->bands + at + 1, r->bands + at, sizeof(Node*) * size_t(r->bandCount - at));
    r->bands[at] = first;
    r->bandCount++;
    return true;
}

// Only closes the gap in the table; the band's nodes must already be freed, or they stay marked as
// used in the pool.
void remove_band(CRDPRegion* r, int32_t at) {
    memmove(r->bands + at, r->bands + at + 1, sizeof(Node*) * size_t(r->bandCount - at - 1));
    r->bandCount--;
}

// A band of one span; false (nothing changed) without a node or room.
bool insert_new_band(CRDPRegion* r, int32_t at, int32_t x0, int32_t x1, int32_t y, int32_t height) {
    Node* n = node_alloc(r, x0, y, x1 - x0, height);
    if (!n) return false;
    if (insert_band(r, at, n)) return true;
    node_free(r->pool, n);
    return false;
}

void set_band_rows(Node* first, int32_t y, int32_t height) {
    for (Node* n = first; n; n = n->next) n->y = y, n->height = height;
}

// The band keeps [top, s); a copy of its spans becomes the band [s, bottom) after it.
bool split_band(CRDPRegion* r, int32_t at, int32_t s) {
    Node* band = r->bands[at];
    int32_t top = band->y, height = band->height;
    Node* copy = nullptr;
    Node* last = nullptr;
    for (Node* n = band; n; n = n->next) {
        Node* c = node_alloc(r, n->x, s, n->width, top + height - s);
        if (!c) {
            free_spans(r->pool, copy);
            return false;
        }
        c->prev = last;
        (last ? last->next : copy) = c;
        last = c;
    }
    if (!insert_band(r, at + 1, copy)) {
        free_spans(r->pool, copy);
        return false;
    }
    set_band_rows(band, top, s - top);
    return true;
}

// Merges [x0, x1) into the band: spans it overlaps or touches become one.
void merge_span(CRDPRegion* r, int32_t at, int32_t x0, int32_t x1) {
    Node* first = r->bands[at];
    Node* prev = nullptr;
    Node* s = first;
    while (s && right(s) < x0) prev = s, s = s->next;
    // Both comparisons are strict, so a span that merely touches the new one goes on to be merged,
    // which keeps neighbouring spans separated by a gap.
    if (!s || s->x > x1) {
        Node* n = node_alloc(r, x0, first->y, x1 - x0, first->height);
        if (!n) return;
        n->prev = prev;
        n->next = s;
        if (s) s->prev = n;
        (prev ? prev->next : r->bands[at]) = n;
        return;
    }
    // Must be read before s->x moves, since right() depends on it. Adding [8, 20) to [0, 10), [20,
    // 30), [40, 50) starts with end 20, absorbs the second span, raises end to 30 and stops before
    // 40.
    int64_t end = std::max<int64_t>(x1, right(s));
    s->x = std::min(s->x, x0);
    while (s->next && s->next->x <= end) {
        Node* gone = s->next;
        end = std::max(end, right(gone));
        s->next = gone->next;
        if (gone->next) gone->next->prev = s;
        node_free(r->pool, gone);
    }
    s->width = int32_t(end - s->x);
}

// y is the first row not yet handled, and each turn either moves it down or steps to the next
// band. Adding rows 5 to 15 over a band of rows 10 to 20 inserts a band [5, 10), splits the old
// one at 15 and merges the columns into [10, 15) only.
void add_clipped(CRDPRegion* r, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
    int32_t y = y0;
    int32_t i = 0;
    while (y < y1) {
        if (i == r->bandCount) {
            insert_new_band(r, i, x0, x1, y, y1 - y);
            return;
        }
        Node* band = r->bands[i];
        if (band->y >= y1) {
            insert_new_band(r, i, x0, x1, y, y1 - y);
            return;
        }
        if (bottom(band) <= y) {
            i++;
        } else if (y < band->y) {
            if (!insert_new_band(r, i, x0, x1, y, band->y - y)) return;
            y = band->y;
            i++;
        } else if (band->y < y) {
            // The lower half starts exactly at y, so the next turn reaches the merging branch with
            // it.
            if (!split_band(r, i, y)) return;
            i++;
        } else {
            if (bottom(band) > y1 && !split_band(r, i, y1)) return;
            merge_span(r, i, x0, x1);
            y = int32_t(bottom(r->bands[i]));
            i++;
        }
    }
}

// Replaces the band's spans by the gaps between them within [left, right).
void invert_band(CRDPRegion* r, int32_t at, int32_t left, int32_t rightEdge) {
    int64_t prevEnd = left;
    Node* last = nullptr;
    for (Node* s = r->bands[at]; s; s = s->next) {
        // Read before x and width are overwritten; the next gap starts here.
        int64_t end = right(s);
        int64_t gapEnd = s->x;
        s->x = int32_t(prevEnd);
        s->width = int32_t(gapEnd - prevEnd);
        prevEnd = end;
        last = s;
    }
    if (prevEnd >= rightEdge) return;
    Node* n = node_alloc(r, int32_t(prevEnd), last->y, int32_t(rightEdge - prevEnd), last->height);
    if (!n) return;
    n->prev = last;
    last->next = n;
}

bool same_spans(const Node* a, const Node* b) {
    for (; a && b; a = a->next, b = b->next)
        if (a->x != b->x || a->width != b->width) return false;
    return !a && !b;
}

}  // namespace

CRDPRegionPool* regionPoolCreate() {
    auto* pool = static_cast<CRDPRegionPool*>(CrtMemAllocZTag(sizeof(CRDPRegionPool), CRT_MEM_TAG));
    // The zeroed block already means that no node is in use, the hint is 0 and the free list is
    // empty.
    if (pool) pool->refs = 1;
    return pool;
}

void regionPoolRelease(CRDPRegionPool* pool) {
    if (!pool || --pool->refs > 0) return;
    while (CRDPRegion* r = pool->freeRegions) {
        pool->freeRegions = r->freeLink;
        CrtMemFree(r->bands);
        CrtMemFree(r);
    }
    CrtMemFree(pool);
}

// A recycled record keeps its band table and capacity, so ensure_room can use them again. Negative
// sizes become 0, and such a region accepts no rectangle.
CRDPRegion* regionCreate(CRDPRegionPool* pool, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t ownerId) {
    if (!pool) return nullptr;
    CRDPRegion* r = pool->freeRegions;
    if (r) {
        pool->freeRegions = r->freeLink;
    } else {
        r = static_cast<CRDPRegion*>(CrtMemAllocZTag(sizeof(CRDPRegion), CRT_MEM_TAG));
        if (!r) return nullptr;
    }
    r->freeLink = nullptr;
    r->bandCount = 0;
    r->iterSpan = nullptr;
    r->iterBand = -1;
    r->ownerId = ownerId;
    r->bounds = {x, y, std::max(width, 0), std::max(height, 0)};
    r->pool = pool;
    pool->refs++;
    return r;
}

void regionDestroy(CRDPRegion* r) {
    if (!r) return;
    regionReset(r);
    CRDPRegionPool* pool = r->pool;
    // The record joins the free list before the reference is dropped, because the release may be
    // the last one and frees what is on that list.
    r->freeLink = pool->freeRegions;
    pool->freeRegions = r;
    regionPoolRelease(pool);
}

void regionReset(CRDPRegion* r) {
    for (int32_t i = 0; i < r->bandCount; i++) free_spans(r->pool, r->bands[i]);
    r->bandCount = 0;
    r->iterSpan = nullptr;
    r->iterBand = -1;
}

bool regionIsEmpty(const CRDPRegion* r) { return !r || r->bandCount == 0; }
uint32_t regionOwnerId(const CRDPRegion* r) { return r ? r->ownerId : 0; }
CRDPRect regionBounds(const CRDPRegion* r) { return r ? r->bounds : CRDPRect{}; }

void regionAddRect(CRDPRegion* r, const CRDPRect& rect) {
    const CRDPRect& b = r->bounds;
    int64_t x0 = std::max<int64_t>(b.x, rect.x), y0 = std::max<int64_t>(b.y, rect.y);
    // With bounds 100 by 50 at the origin, a rectangle at (-10, 40) of 30 by 20 is cut to columns
    // 0 to 20 and rows 40 to 50.
    int64_t x1 = std::min(int64_t(b.x) + b.width, int64_t(rect.x) + rect.width);
    int64_t y1 = std::min(int64_t(b.y) + b.height, int64_t(rect.y) + rect.height);
    if (x0 < x1 && y0 < y1) add_clipped(r, int32_t(x0), int32_t(x1), int32_t(y0), int32_t(y1));
}

void regionAddRegion(CRDPRegion* r, CRDPRegion* other) {
    regionIterReset(other);
    CRDPRect rect;
    while (regionIterNext(other, &rect)) regionAddRect(r, rect);
    regionIterReset(other);
}

void regionAddIntersection(CRDPRegion* r, CRDPRegion* other, const CRDPRect& clip) {
    regionIterReset(other);
    CRDPRect rect, part;
    while (regionIterNext(other, &rect))
        if (crdpRectIntersect(rect, clip, &part)) regionAddRect(r, part);
    regionIterReset(other);
}

void regionInvert(CRDPRegion* r) {
    const CRDPRect& b = r->bounds;
    if (crdpRectIsEmpty(b)) return;
    int32_t left = b.x, rightEdge = b.x + b.width;
    int64_t y = b.y;
    for (int32_t i = 0; i < r->bandCount; i++) {
        Node* band = r->bands[i];
        if (band->y > y) {
            // Rows above the band were uncovered, so they become a full-width band; i then steps
            // past it, back to the band still to be inverted.
            if (insert_new_band(r, i, left, rightEdge, int32_t(y), int32_t(band->y - y))) i++;
        }
        invert_band(r, i, left, rightEdge);
        y = bottom(r->bands[i]);
    }
    // Also serves a region without bands: y is still the top, so the whole bounds are inserted.
    if (y < int64_t(b.y) + b.height)
        insert_new_band(r, r->bandCount, left, rightEdge, int32_t(y), int32_t(int64_t(b.y) + b.height - y));
    regionRemoveEmpty(r);
    r->iterSpan = nullptr;
    r->iterBand = -1;
}

// With r [20, 60) and other [40, 80) in bounds [0, 100), the steps give [0, 20) and [60, 100),
// then [0, 20) and [40, 100), then [20, 40).
void regionSubtract(CRDPRegion* r, CRDPRegion* other) {
    if (regionIsEmpty(r) || regionIsEmpty(other)) return;
    regionInvert(r);
    regionAddRegion(r, other);
    regionInvert(r);
}

void regionRemoveEmpty(CRDPRegion* r) {
    for (int32_t i = 0; i < r->bandCount;) {
        Node* s = r->bands[i];
        while (s) {
            Node* next = s->next;
            if (s->width <= 0) {
                (s->prev ? s->prev->next : r->bands[i]) = next;
                if (next) next->prev = s->prev;
                node_free(r->pool, s);
            }
            s = next;
        }
        if (r->bands[i])
            i++;
        else
            remove_band(r, i);
    }
}

void regionCoalesce(CRDPRegion* r) {
    for (int32_t i = 0; i + 1 < r->bandCount; i++) {
        Node* band = r->bands[i];
        // Keeps absorbing into the same band as its bottom moves down, so equal bands of heights
        // 10, 5 and 15 end as one of 30.
        while (i + 1 < r->bandCount) {
            Node* next = r->bands[i + 1];
            if (next->y != bottom(band) || !same_spans(band, next)) break;
            set_band_rows(band, band->y, band->height + next->height);
            free_spans(r->pool, next);
            remove_band(r, i + 1);
        }
    }
}

void regionIterReset(CRDPRegion* r) {
    r->iterSpan = nullptr;
    r->iterBand = -1;
}

// Once the end is reached, further calls keep returning false until a reset. The position is a
// node pointer, so reset it after regionRemoveEmpty or regionCoalesce, which may free that node.
bool regionIterNext(CRDPRegion* r, CRDPRect* out) {
    if (r->iterSpan && r->iterSpan->next) {
        r->iterSpan = r->iterSpan->next;
    } else if (r->iterBand + 1 < r->bandCount) {
        r->iterSpan = r->bands[++r->iterBand];
    } else {
        r->iterSpan = nullptr;
        r->iterBand = r->bandCount;
        return false;
    }
    const Node* n = r->iterSpan;
    *out = {n->x, n->y, n->width, n->height};
    return true;
}
