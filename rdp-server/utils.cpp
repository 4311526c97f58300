#include "utils.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace {

void log_v(uint32_t flags, const char* prefix, const char* fmt, va_list va) {
    PCRTLOGGER logger = CrtLogRelGetDefaultInstanceEx(CRDP_LOG_GROUP << 16 | flags);
    if (!logger) return;
    if (prefix) CrtLogLoggerEx(logger, flags, CRDP_LOG_GROUP, "%s", prefix);
    CrtLogLoggerExV(logger, flags, CRDP_LOG_GROUP, fmt, va);
}

bool lock_is_null(CRDPCRITSECT lock) { return reinterpret_cast<uintptr_t>(lock) < 4096; }

}  // namespace

bool crdpLogEnabled(uint32_t flags) { return CrtLogRelGetDefaultInstanceEx(CRDP_LOG_GROUP << 16 | flags) != nullptr; }

#define CRDP_LOG_BODY(flags, prefix) \
    va_list va;                      \
    va_start(va, fmt);               \
    log_v(flags, prefix, fmt, va);   \
    va_end(va)

void crdpLog(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_NORMAL, "CRDP: "); }
void crdpLogRaw(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_NORMAL, nullptr); }
void crdpLogDetail(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_DETAIL, nullptr); }
void crdpLogStat(const char* fmt, ...) { CRDP_LOG_BODY(CRDP_LOG_STAT, nullptr); }

void crdpHexDump(const void* data, size_t cb) { crdpLog("\n%.*Rhxd\n", int(cb), data); }

int crdpCritSectCreate(const char*, CRDPCRITSECT* out) {
    *out = nullptr;
    auto* cs = static_cast<CRTCRITSECT*>(CrtMemAllocZTag(sizeof(CRTCRITSECT), CRT_MEM_TAG));
    if (!cs) return CRT_E_NO_MEMORY;
    // Every lock carries the same runtime name; the descriptive name is only the caller's.
    int rc = CrtCritSectInitEx(cs, 0, "CRDPCritSect");
    if (rc < 0) {
        CrtMemFree(cs);
        return rc;
    }
    *out = cs;
    return CRT_OK;
}

void crdpCritSectDelete(CRDPCRITSECT* lock) {
    if (lock_is_null(*lock)) return;
    if (CrtCritSectIsInitialized(*lock)) CrtCritSectDelete(*lock);
    CrtMemFree(*lock);
    *lock = nullptr;
}

int crdpCritSectEnter(CRDPCRITSECT lock) {
    return lock_is_null(lock) ? CRT_E_INVALID_PARAMETER : CrtCritSectEnter(lock);
}

void crdpCritSectLeave(CRDPCRITSECT lock) {
    if (!lock_is_null(lock)) CrtCritSectLeave(lock);
}

bool crdpCritSectIsInitialized(CRDPCRITSECT lock) { return !lock_is_null(lock) && CrtCritSectIsInitialized(lock); }

bool crdpCritSectIsOwner(CRDPCRITSECT lock) { return !lock_is_null(lock) && CrtCritSectIsOwner(lock); }

// Pixel access.
namespace {

uint32_t read1(const uint8_t* l, uint32_t i) { return l[i]; }
uint32_t read2(const uint8_t* l, uint32_t i) { return crdpGetU16(l + 2 * i); }
uint32_t read3(const uint8_t* l, uint32_t i) { return uint32_t(l[3 * i] | l[3 * i + 1] << 8 | l[3 * i + 2] << 16); }
uint32_t read4(const uint8_t* l, uint32_t i) { return crdpGetU32(l + 4 * i); }
uint8_t* write1(uint8_t* p, uint32_t v) {
    *p = uint8_t(v);
    return p + 1;
}
uint8_t* write2(uint8_t* p, uint32_t v) {
    crdpPutU16(p, uint16_t(v));
    return p + 2;
}
uint8_t* write3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    return p + 3;
}
uint8_t* write4(uint8_t* p, uint32_t v) {
    crdpPutU32(p, v);
    return p + 4;
}

int bytes_of(uint32_t bpp) {
    switch (bpp) {
    case 8: return 1;
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

}  // namespace

const PFNCRDPPIXELREAD g_crdpPixelReaders[4] = {read1, read2, read3, read4};
const PFNCRDPPIXELWRITE g_crdpPixelWriters[4] = {write1, write2, write3, write4};

uint32_t crdpPixelRead(const uint8_t* line, uint32_t index, uint32_t bpp) {
    int b = bytes_of(bpp);
    return b ? g_crdpPixelReaders[b - 1](line, index) : 0;
}

uint8_t* crdpPixelWrite(uint8_t* pos, uint32_t value, uint32_t bpp) {
    int b = bytes_of(bpp);
    return b ? g_crdpPixelWriters[b - 1](pos, value) : pos;
}

// The palette: 16 fixed colours, the 236 free places of the 6x7x6 cube, 4 black.
namespace {

constexpr uint8_t kRedBlue[6] = {0, 51, 102, 153, 204, 255};
constexpr uint8_t kGreen[7] = {0, 42, 85, 127, 170, 212, 255};
constexpr struct {
    uint8_t cube, entry;
} kFixed[16] = {{0, 0},   {3, 1},   {5, 9},   {18, 4},  {21, 5},   {30, 12},  {35, 13},  {108, 2},
                {111, 3}, {126, 6}, {129, 7}, {208, 8}, {216, 10}, {221, 11}, {246, 14}, {251, 15}};
constexpr CRDPPaletteEntry kFixedColours[16] = {{0, 0, 0},       {0, 0, 128},   {0, 128, 0},   {0, 128, 128},
                                                {128, 0, 0},     {128, 0, 128}, {128, 128, 0}, {128, 128, 128},
                                                {204, 204, 204}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                                                {255, 0, 0},     {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};

struct PaletteTables {
    CRDPPaletteEntry palette[256]{};
    uint8_t cube[252]{};
    constexpr PaletteTables() {
        for (int i = 0; i < 16; i++) palette[i] = kFixedColours[i];
        int next = 16;
        for (int c = 0; c < 252; c++) {
            int fixed = -1;
            for (auto f : kFixed)
                if (f.cube == c) fixed = f.entry;
            if (fixed >= 0) {
                cube[c] = uint8_t(fixed);
                continue;
            }
            cube[c] = uint8_t(next);
            palette[next++] = {kRedBlue[c / 6 % 6], kGreen[c / 36], kRedBlue[c % 6]};
        }
    }
};
constexpr PaletteTables kTables;

struct Rgb {
    uint32_t r, g, b;
    uint32_t rBits, gBits, bBits;
};

Rgb decode(uint32_t v, uint32_t bpp) {
    switch (bpp) {
    case 15: return {v >> 10 & 0x1F, v >> 5 & 0x1F, v & 0x1F, 5, 5, 5};
    case 16: return {v >> 11 & 0x1F, v >> 5 & 0x3F, v & 0x1F, 5, 6, 5};
    default: return {v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF, 8, 8, 8};
    }
}

uint32_t rescale(uint32_t v, uint32_t from, uint32_t to) { return from >= to ? v >> (from - to) : v << (to - from); }

uint32_t encode(const Rgb& c, uint32_t bpp) {
    switch (bpp) {
    case 8: {
        uint32_t r = c.r * 6 >> c.rBits, g = c.g * 7 >> c.gBits, b = c.b * 6 >> c.bBits;
        return kTables.cube[g * 36 + r * 6 + b];
    }
    case 15: return rescale(c.r, c.rBits, 5) << 10 | rescale(c.g, c.gBits, 5) << 5 | rescale(c.b, c.bBits, 5);
    case 16: return rescale(c.r, c.rBits, 5) << 11 | rescale(c.g, c.gBits, 6) << 5 | rescale(c.b, c.bBits, 5);
    default: return rescale(c.r, c.rBits, 8) << 16 | rescale(c.g, c.gBits, 8) << 8 | rescale(c.b, c.bBits, 8);
    }
}

}  // namespace

const CRDPPaletteEntry (&g_crdpPalette)[256] = kTables.palette;
const uint8_t (&g_crdpCubeMap)[252] = kTables.cube;

void crdpConvertPixels(const void* src, uint32_t srcBpp, uint32_t count, void* dst, uint32_t dstBpp, uint32_t* cbDst) {
    int sb = bytes_of(srcBpp), db = bytes_of(dstBpp);
    if (sb < 2 || db == 0) {
        *cbDst = 0;
        return;
    }
    *cbDst = count * uint32_t(db);
    if (srcBpp == dstBpp) {
        memcpy(dst, src, *cbDst);
        return;
    }
    auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    PFNCRDPPIXELREAD read = g_crdpPixelReaders[sb - 1];
    PFNCRDPPIXELWRITE write = g_crdpPixelWriters[db - 1];
    for (uint32_t i = 0; i < count; i++) out = write(out, encode(decode(read(in, i), srcBpp), dstBpp));
}

// Port lists.
namespace {

// Parses one number of 1-5 digits, 1..65535, ending at `end`; 0 when invalid.
uint32_t parse_port(const char* p, const char* end) {
    if (p == end || end - p > 5) return 0;
    uint32_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + uint32_t(*p - '0');
    }
    return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace

void portRangeInit(CRDPPortRange* it, const char* list, uint16_t defaultPort) {
    *it = {list && *list ? list : nullptr, defaultPort, false, 0, 0};
}

uint16_t portRangeNext(CRDPPortRange* it) {
    if (!it->text) {
        // An absent or empty list stands for the default port alone.
        if (it->defaultUsed) return 0;
        it->defaultUsed = true;
        return it->defaultPort;
    }
    for (;;) {
        if (it->next) {
            uint32_t port = it->next;
            if (port == it->last)
                it->next = 0;
            else
                it->next = port < it->last ? port + 1 : port - 1;
            return uint16_t(port);
        }
        if (!*it->text) return 0;
        const char* item = it->text;
        const char* end = strchr(item, ',');
        if (!end) end = item + strlen(item);
        it->text = *end ? end + 1 : end;
        const char* dash = static_cast<const char*>(memchr(item, '-', size_t(end - item)));
        uint32_t first, last;
        if (dash) {
            if (memchr(dash + 1, '-', size_t(end - dash - 1))) continue;
            first = parse_port(item, dash);
            last = parse_port(dash + 1, end);
        } else {
            first = last = parse_port(item, end);
        }
        if (!first || !last) continue;
        it->next = first;
        it->last = last;
    }
}

uint64_t crdpTimeMilliTS() { return CrtTimeMilliTS(); }
uint64_t crdpTimeNanoTS() { return CrtTimeNanoTS(); }

int64_t crdpTimeNowMs() {
    CRTTIMESPEC t;
    return CrtTimeSpecGetMilli(CrtTimeNow(&t));
}

void crdpTimeNow(std::atomic<int64_t>* msSinceEpoch) { msSinceEpoch->exchange(crdpTimeNowMs()); }
void crdpThreadSleep(uint32_t ms) { CrtThreadSleep(ms); }
bool crdpEnvExist(const char* name) { return CrtEnvExist(name); }

void crdpWipe(void* pv, size_t cb) {
    if (pv) explicit_bzero(pv, cb);
}

int crdpUtf16LeToUtf8(const uint8_t* data, uint32_t cb, char** out) {
    uint32_t units = cb / 2;
    auto* wide = static_cast<uint16_t*>(CrtMemAllocTag((size_t(units) + 1) * 2, CRT_MEM_TAG));
    if (!wide) return CRT_E_NO_MEMORY;
    CRDPReader in(data, size_t(units) * 2);
    for (uint32_t i = 0; i < units; i++) in.U16(&wide[i]);
    wide[units] = 0;
    int rc = CrtUtf16ToUtf8Ex(wide, units, out, nullptr);
    crdpWipe(wide, (size_t(units) + 1) * 2);
    CrtMemFree(wide);
    return rc;
}

bool crdpRectIntersect(const CRDPRect& a, const CRDPRect& b, CRDPRect* out) {
    int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int64_t x1 = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    int64_t y1 = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    if (crdpRectIsEmpty(a) || crdpRectIsEmpty(b) || x1 <= x0 || y1 <= y0) {
        *out = {};
        return false;
    }
    *out = {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
    return true;
}

CRDPRect crdpRectUnion(const CRDPRect& a, const CRDPRect& b) {
    int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int64_t x1 = std::max(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    int64_t y1 = std::max(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    return {int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)};
}
