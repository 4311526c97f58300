// Shared utilities of the plug-in: the log helpers (group 428), the lock wrapper,
// pixel access and conversion with the 8-bit palette, the port-list iterator, time
// and environment helpers, and the hex dump of packets. Everything here is stateless
// or guarded by its own atomics and may be called from any thread.
#pragma once
#include "wire.h"

#include <corvrt/corvrt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t CRDP_LOG_GROUP = 428;
constexpr uint32_t CRDP_LOG_NORMAL = 0x10;
constexpr uint32_t CRDP_LOG_DETAIL = 0x100;
constexpr uint32_t CRDP_LOG_STAT = 0x200;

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

bool crdpLogEnabled(uint32_t flags);
// An ordinary message: "CRDP: " and then the text, as two records of one line.
void crdpLog(const char* fmt, ...);
// The text as it stands at the ordinary level (texts that carry their own prefix).
void crdpLogRaw(const char* fmt, ...);
// A protocol trace (0x100) and a statistics line (0x200), both without a prefix.
void crdpLogDetail(const char* fmt, ...);
void crdpLogStat(const char* fmt, ...);

// Messages that repeat stop after `limit` per process; each call site has its counter.
#define CRDP_LOG_LIMITED(limit, ...)                                                               \
    do {                                                                                           \
        static std::atomic<uint32_t> crdpLogCount_{0};                                             \
        if (crdpLogCount_.fetch_add(1, std::memory_order_relaxed) < (limit)) crdpLog(__VA_ARGS__); \
    } while (0)
#define CRDP_LOG_RAW_LIMITED(limit, ...)                                                              \
    do {                                                                                              \
        static std::atomic<uint32_t> crdpLogCount_{0};                                                \
        if (crdpLogCount_.fetch_add(1, std::memory_order_relaxed) < (limit)) crdpLogRaw(__VA_ARGS__); \
    } while (0)

void crdpHexDump(const void* data, size_t cb);

// Critical sections through the runtime; a lock pointer within 4096 of null counts as null.
using CRDPCRITSECT = CRTCRITSECT*;
int crdpCritSectCreate(const char* name, CRDPCRITSECT* out);
void crdpCritSectDelete(CRDPCRITSECT* lock);
int crdpCritSectEnter(CRDPCRITSECT lock);
void crdpCritSectLeave(CRDPCRITSECT lock);
bool crdpCritSectIsInitialized(CRDPCRITSECT lock);
bool crdpCritSectIsOwner(CRDPCRITSECT lock);

// Pixels by bytes per pixel (index bytes - 1): readers give pixel i of a line,
// writers store one pixel and return the next position.
using PFNCRDPPIXELREAD = uint32_t (*)(const uint8_t* line, uint32_t index);
using PFNCRDPPIXELWRITE = uint8_t* (*)(uint8_t* pos, uint32_t value);
extern const PFNCRDPPIXELREAD g_crdpPixelReaders[4];
extern const PFNCRDPPIXELWRITE g_crdpPixelWriters[4];
uint32_t crdpPixelRead(const uint8_t* line, uint32_t index, uint32_t bpp);
uint8_t* crdpPixelWrite(uint8_t* pos, uint32_t value, uint32_t bpp);

// The server's 8-bit palette (red, green, blue per entry) and the colour-cube map.
struct CRDPPaletteEntry {
    uint8_t red, green, blue;
};
extern const CRDPPaletteEntry (&g_crdpPalette)[256];
extern const uint8_t (&g_crdpCubeMap)[252];
// Converts a line of pixels; unsupported depth pairs zero *cbDst and write nothing.
void crdpConvertPixels(const void* src, uint32_t srcBpp, uint32_t count, void* dst, uint32_t dstBpp, uint32_t* cbDst);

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

uint64_t crdpTimeMilliTS();
uint64_t crdpTimeNanoTS();
void crdpTimeNow(std::atomic<int64_t>* msSinceEpoch);
int64_t crdpTimeNowMs();
void crdpThreadSleep(uint32_t ms);
bool crdpEnvExist(const char* name);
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
