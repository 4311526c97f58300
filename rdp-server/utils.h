// Small helpers of the plug-in: its status codes, the port-list iterator, wall-clock
// time, wiping secrets, UTF-16 texts and rectangles. Stateless; any thread.
#pragma once
#include <corvrt/corvrt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Plug-in status codes beside the runtime's.
enum : int {
    CRDP_PACKET_IGNORED = 2008,
    CRDP_PAYLOAD_FOLLOWS = 2009,
    CRDP_DISCONNECT = 2010,
    CRDP_THREAD_STARTED = 2011,
    CRDP_CONNECTION_READY = 2013,
    CRDP_E_SECURITY = -2001,
    CRDP_E_MALFORMED = -2002,
    CRDP_E_UNSUPPORTED = -2003,
    CRDP_E_NO_PORT_LISTENS = -400,
    CRDP_E_NO_PORT_BOUND = -448,
};

void crdpTimeNow(std::atomic<int64_t>* msSinceEpoch);
int64_t crdpTimeNowMs();
// Iterator over a port list such as "3389,3390-3392,4000-3999".
struct CRDPPortRange {
    const char* text;  // rest of the list to parse; null: the default port alone
    uint16_t defaultPort;
    bool defaultUsed;
    uint32_t next;  // next port of the current range, 0 when none
    uint32_t last;
};
void portRangeInit(CRDPPortRange* it, const char* list, uint16_t defaultPort);
// The next port, or 0 when the list is exhausted.
uint16_t portRangeNext(CRDPPortRange* it);

// Owns an allocation of the runtime's heap (CrtMemAlloc*, runtime texts): frees it with
// the runtime when it goes.
struct CRDPRuntimeFree {
    void operator()(void* p) const { CrtMemFree(p); }
};
template <typename T>
using CRDPRuntimePtr = std::unique_ptr<T, CRDPRuntimeFree>;

// Zeroes memory that held a secret, in a way the compiler may not drop.
void crdpWipe(void* pv, size_t cb);
// Converts cb bytes of little-endian UTF-16 (up to the first zero unit) into a new
// runtime text; the aligned copy made on the way is wiped.
int crdpUtf16LeToUtf8(const uint8_t* data, uint32_t cb, char** out);

// Rectangles {x, y, width, height}; one with no width or height is empty.
struct CRDPRect {
    int32_t x, y, width, height;
};
inline bool crdpRectIsEmpty(const CRDPRect& r) { return r.width <= 0 || r.height <= 0; }
// The common part of two rectangles; false (and an empty *out) when they do not meet.
bool crdpRectIntersect(const CRDPRect& a, const CRDPRect& b, CRDPRect* out);
// The smallest rectangle holding both.
CRDPRect crdpRectUnion(const CRDPRect& a, const CRDPRect& b);
inline bool crdpRectContains(const CRDPRect& r, int32_t x, int32_t y) {
    return x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width && int64_t(y) < int64_t(r.y) + r.height;
}
