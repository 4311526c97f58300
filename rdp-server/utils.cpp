/*
 * Holds the plug-in's small helpers: lazy parsing of port lists, wall-clock milliseconds, wiping
 * memory, decoding UTF-16 and rectangle arithmetic. A port iterator carries its whole state after
 * portRangeInit, so portRangeNext is simply called until it returns 0; it points into the caller's
 * list, which must outlive it. The rectangle functions work out far edges in 64 bits, so that
 * position plus size cannot overflow.
 */
#include "utils.h"
#include "wire.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

// Port lists.
namespace {

// Parses one number of 1-5 digits, 1..65535, ending at `end`; 0 when invalid.
uint32_t parse_port(const char* p, const char* end) {
    // The limit of five digits keeps v within 99999, so it cannot overflow before the range check.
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
    // Each pass hands out a port of the current range or parses the next item. "3390-3392" sets
    // next to 3390 and last to 3392, returns 3390, 3391 and 3392, then clears next; "4000-3999"
    // counts down.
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
        // A malformed item is skipped, not replaced by the default port: "x,3389" gives 3389,
        // while "x" alone gives 0 at once.
        if (!first || !last) continue;
        it->next = first;
        it->last = last;
    }
}

int64_t crdpTimeNowMs() {
    CRTTIMESPEC t;
    return CrtTimeSpecGetMilli(CrtTimeNow(&t));
}

void crdpTimeNow(std::atomic<int64_t>* msSinceEpoch) { msSinceEpoch->exchange(crdpTimeNowMs()); }

void crdpWipe(void* pv, size_t cb) {
    if (pv) explicit_bzero(pv, cb);
}

int crdpUtf16LeToUtf8(const uint8_t* data, uint32_t cb, char** out) {
    // An odd last byte is dropped.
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
    // Rectangles that only touch do not meet: one ending at x = 10 and one starting there give x0
    // = x1 = 10.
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
