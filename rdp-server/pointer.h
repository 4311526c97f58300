// Pointer shapes: the server's cache of the last 64 distinct shapes (inside the server,
// guarded by the server lock), each client's own pointer cache, and the conversion of a
// shape into the pointer update a client's capabilities allow (cached, colour or new
// pointer). Shapes arrive on the host's threads through the MOUSEPTR interface or the
// colour-pointer entry and are announced to the clients with output event 5; CRDP-OUT
// then sends each client a reference into its cache or the shape itself. A client's
// cache is used only on CRDP-OUT, and reset on CRDP-IN while the client takes no output.
#pragma once
#include "interfaces.h"

#include <cstddef>
#include <cstdint>

class CRDPClient;
class CRDPDesktop;

// A shape as the cache keeps it: packed header, AND mask, 32-bit colour data (blue,
// green, red, alpha), both masks top row first.
#pragma pack(push, 1)
struct CRDPPointerShape {
    uint16_t hotX, hotY, width, height, andLength;
    uint32_t xorLength;
    uint8_t data[1];
};
#pragma pack(pop)
static_assert(offsetof(CRDPPointerShape, xorLength) == 10 && offsetof(CRDPPointerShape, data) == 14);
constexpr uint32_t CRDP_POINTER_HEADER = 14;

struct CRDPPointerSlot {
    uint8_t used;
    uint8_t next, prev;  // recency list, 255 = none
    uint32_t id;
    CRDPPointerShape* shape;
};

// The server cache; every operation expects the server lock held.
struct CRDPPointerSlots {
    static constexpr int kSlots = 64;
    static constexpr uint8_t kNone = 255;
    CRDPPointerSlot slots[kSlots];
    uint8_t head, tail, count, current;
    uint32_t idCounter;
    void Init();
    void FreeAll();
    // Keeps a copy of the shape (or finds an identical one) and makes it the most
    // recent and current; its pointer id, or 0 when it could not be kept.
    uint32_t Store(const CRDPPointerShape* shape);
    // The shape with that id (0: the current one), or null.
    const CRDPPointerShape* Find(uint32_t* id) const;

private:
    void Unlink(uint8_t slot);
    void LinkFirst(uint8_t slot);
};

// One client's cache: pointer ids by the client's cache index, most recent first.
struct CRDPPointerCache {
    struct Entry {
        uint32_t id;
        uint16_t index;  // 0xFFFF = unused
        uint8_t next, prev;
    };
    Entry* entries = nullptr;
    uint32_t size = 0;
    uint8_t head = CRDPPointerSlots::kNone, tail = CRDPPointerSlots::kNone;

    // (Re)creates the cache when the size differs; every entry becomes unused.
    void Reset(uint32_t newSize);
    void Free();
    // True when the client has the id (it becomes the most recent). Otherwise an entry
    // is taken for it (the first unused or the least recent) and false returned; either
    // way *index is the client's cache index for the id.
    bool Lookup(uint32_t id, uint16_t* index);

private:
    void Unlink(uint8_t at);
    void LinkFirst(uint8_t at);
};

// What a client's pointer capability allows.
struct CRDPPointerTarget {
    bool newPointer;    // the new-pointer message is supported
    bool largePointer;  // shapes up to 96 x 96
};

// Writes the pointer message for a shape into `out`: the visible area cropped to the
// largest size the client takes, with the hot spot kept inside the picture. Returns
// the length, or 0 when it does not fit.
uint32_t pointerEncode(const CRDPPointerShape* shape, uint16_t cacheIndex, const CRDPPointerTarget& target,
                       uint8_t* out, uint32_t cbOut);
// The largest message pointerEncode may write.
uint32_t pointerMessageBound(const CRDPPointerShape* shape, const CRDPPointerTarget& target);

// Whether the record's lengths agree with its size (the host may hand anything over).
bool pointerShapeIsValid(const CRDPPointerShape* shape);

int pointerGetInterface(CRDEInterfaceHeader* iface);
// Takes a copy of the shape into the cache and announces it to the clients.
void pointerColorPointer(CRDPDesktop* server, const CRDPPointerShape* shape);
void pointerClientReset(CRDPClient* client);
void pointerClientFree(CRDPClient* client);
// Sends one pointer (0: the current one) to a client; CRDP-OUT, output flag held.
void pointerOutput(CRDPClient* client, uint32_t id);

// Turns the host's colour pointer (24-bit colour, rows bottom up) into the cache's form
// (32-bit colour, rows top down); null for a shape above 256 x 256 or without memory.
CRDPPointerShape* crdpConvertColorPointer(const void* hostShape);
