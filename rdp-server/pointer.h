// Pointer shapes: the server's cache of 64 shape slots (inside the server, guarded by
// the server lock) and the MOUSEPTR interface through which the host loads shapes.
// pointerColorPointer is called from the host's threads.
#pragma once
#include "interfaces.h"

#include <cstdint>

class CRDPServer;

// A shape as the cache keeps it: packed header, AND mask, 32-bit colour data.
#pragma pack(push, 1)
struct CRDPPointerShape {
    uint16_t hotX, hotY, width, height, andLength;
    uint32_t xorLength;
    uint8_t data[1];
};
#pragma pack(pop)
static_assert(offsetof(CRDPPointerShape, xorLength) == 10 && offsetof(CRDPPointerShape, data) == 14);

struct CRDPPointerSlot {
    uint8_t used;
    uint8_t next, prev;  // recency list, 255 = none
    uint32_t id;
    CRDPPointerShape* shape;
};

struct CRDPPointerSlots {
    static constexpr int kSlots = 64;
    static constexpr uint8_t kNone = 255;
    CRDPPointerSlot slots[kSlots];
    uint8_t head, tail, count, current;
    uint32_t idCounter;
    void Init();
    void FreeAll();
};

int pointerGetInterface(CRDEInterfaceHeader* iface, CRDPServer* server);
// Takes a copy of the shape into the cache and announces it to the clients.
void pointerColorPointer(CRDPServer* server, const CRDPPointerShape* shape);

// Turns the host's colour pointer (24-bit colour, rows bottom up) into the cache's form
// (32-bit colour, rows top down); null for a shape above 256 x 256 or without memory.
CRDPPointerShape* crdpConvertColorPointer(const void* hostShape);
