#include "bmpscale2.h"

#include "log.h"
#include "utils.h"

#include <algorithm>
#include <cstring>

// Sizes, and for the methods that precompute them, the source row and column of every
// destination row and column (sampling) or the three column weights of the two-step
// area method. Positions of the area methods are in sixteenths of a pixel.
struct BmpScaleState {
    int method;
    uint32_t dstWidth, dstHeight, srcWidth, srcHeight;
    uint32_t* rows;     // sampling: source row of each destination row
    uint32_t* columns;  // sampling: source column; two-step: first column and 3 weights
};

namespace {

constexpr uint32_t kTwoStepMin = 257, kTwoStepMax = 511, kSampleAbove = 331;

// The span of destination index i in sixteenths of a source pixel: [*from, *to).
void span(uint32_t src, uint32_t dst, uint32_t i, uint64_t* from, uint64_t* to) {
    *from = uint64_t(src) * 16 * i / dst;
    *to = uint64_t(src) * 16 * (i + 1) / dst;
}

// How much of source pixel p the span [from, to) covers, in sixteenths.
uint32_t coverage(uint64_t p, uint64_t from, uint64_t to) {
    uint64_t lo = std::max(from, p * 16), hi = std::min(to, p * 16 + 16);
    return hi > lo ? uint32_t(hi - lo) : 0;
}

const uint8_t* pixel(const uint8_t* src, uint32_t line, uint64_t x, uint64_t y) {
    return src + size_t(y) * line + size_t(x) * 4;
}

uint32_t pack(uint64_t c0, uint64_t c1, uint64_t c2) {
    return uint32_t(std::min<uint64_t>(c0, 255) | std::min<uint64_t>(c1, 255) << 8 | std::min<uint64_t>(c2, 255) << 16);
}

// Area map: every source pixel a span touches, weighted by its coverage.
void process_areamap(const BmpScaleState& s, uint32_t* dst, const uint8_t* src, uint32_t line) {
    for (uint32_t i = 0; i < s.dstHeight; i++) {
        uint64_t r0, r1;
        span(s.srcHeight, s.dstHeight, i, &r0, &r1);
        for (uint32_t j = 0; j < s.dstWidth; j++) {
            uint64_t c0, c1;
            span(s.srcWidth, s.dstWidth, j, &c0, &c1);
            uint64_t sum[3] = {};
            for (uint64_t y = r0 >> 4; y * 16 < r1; y++) {
                uint32_t wy = coverage(y, r0, r1);
                for (uint64_t x = c0 >> 4; x * 16 < c1; x++) {
                    uint64_t w = uint64_t(wy) * coverage(x, c0, c1);
                    const uint8_t* p = pixel(src, line, x, y);
                    sum[0] += w * p[0], sum[1] += w * p[1], sum[2] += w * p[2];
                }
            }
            uint64_t area = (c1 - c0) * (r1 - r0);
            *dst++ = area ? pack(sum[0] / area, sum[1] / area, sum[2] / area) : 0;
        }
    }
}

// Two-step area: the same average for spans of at most three source pixels (ratios
// below 2), with the weights of the columns computed once and those of a row kept
// while the row is written. A weight of 0 reads a pixel inside the source that does
// not count.
void process_twostep(const BmpScaleState& s, uint32_t* dst, const uint8_t* src, uint32_t line) {
    for (uint32_t i = 0; i < s.dstHeight; i++) {
        uint64_t r0, r1;
        span(s.srcHeight, s.dstHeight, i, &r0, &r1);
        uint32_t top = uint32_t(r0 >> 4), wr[3];
        const uint8_t* rowp[3];
        for (uint32_t k = 0; k < 3; k++) {
            wr[k] = coverage(top + k, r0, r1);
            rowp[k] = src + size_t(std::min(top + k, s.srcHeight - 1)) * line;
        }
        uint64_t height = r1 - r0;
        for (uint32_t j = 0; j < s.dstWidth; j++) {
            const uint32_t* c = s.columns + size_t(j) * 4;
            uint32_t x[3] = {c[0], std::min(c[0] + 1, s.srcWidth - 1), std::min(c[0] + 2, s.srcWidth - 1)};
            uint32_t sum[3] = {};
            for (uint32_t ky = 0; ky < 3; ky++) {
                if (!wr[ky]) continue;
                for (uint32_t kx = 0; kx < 3; kx++) {
                    uint32_t w = wr[ky] * c[1 + kx];
                    const uint8_t* p = rowp[ky] + size_t(x[kx]) * 4;
                    sum[0] += w * p[0], sum[1] += w * p[1], sum[2] += w * p[2];
                }
            }
            uint32_t area = uint32_t(height * (c[1] + c[2] + c[3]));
            *dst++ = sum[0] / area | (sum[1] / area) << 8 | (sum[2] / area) << 16;
        }
    }
}

// 2 x 2 sampling: the average of the four pixels at the tabled row and column.
void process_sample(const BmpScaleState& s, uint32_t* dst, const uint8_t* src, uint32_t line) {
    for (uint32_t i = 0; i < s.dstHeight; i++) {
        const uint8_t* r0 = src + size_t(s.rows[i]) * line;
        const uint8_t* r1 = r0 + line;
        for (uint32_t j = 0; j < s.dstWidth; j++) {
            size_t at = size_t(s.columns[j]) * 4;
            const uint8_t *a = r0 + at, *b = r1 + at;
            *dst++ = uint32_t((a[0] + a[4] + b[0] + b[4]) >> 2) | uint32_t((a[1] + a[5] + b[1] + b[5]) >> 2) << 8 |
                     uint32_t((a[2] + a[6] + b[2] + b[6]) >> 2) << 16;
        }
    }
}

void free_state(BmpScaleState* s) {
    if (!s) return;
    CrtMemFree(s->rows);
    CrtMemFree(s->columns);
    CrtMemFree(s);
}

int make_state(int method, uint32_t dw, uint32_t dh, uint32_t sw, uint32_t sh, BmpScaleState** out) {
    uint32_t h = bmpScaleRatio(sw, dw), v = bmpScaleRatio(sh, dh);
    if (method != BMP_SCALE_AREAMAP && method != BMP_SCALE_SAMPLE2X2 && method != BMP_SCALE_TWOSTEP)
        return CRT_E_NOT_SUPPORTED;
    if (method == BMP_SCALE_TWOSTEP && (h < kTwoStepMin || h > kTwoStepMax || v < kTwoStepMin || v > kTwoStepMax))
        return CRT_E_INVALID_PARAMETER;
    if (!dw || !dh || sw < 2 || sh < 2) return CRT_E_INVALID_PARAMETER;
    auto* s = static_cast<BmpScaleState*>(CrtMemAllocZTag(sizeof(BmpScaleState), CRT_MEM_TAG));
    if (!s) return CRT_E_NO_MEMORY;
    *s = {method, dw, dh, sw, sh, nullptr, nullptr};
    if (method == BMP_SCALE_SAMPLE2X2) {
        s->rows = static_cast<uint32_t*>(CrtMemAllocTag(sizeof(uint32_t) * dh, CRT_MEM_TAG));
        s->columns = static_cast<uint32_t*>(CrtMemAllocTag(sizeof(uint32_t) * dw, CRT_MEM_TAG));
        if (!s->rows || !s->columns) {
            free_state(s);
            return CRT_E_NO_MEMORY;
        }
        for (uint32_t i = 0; i < dh; i++) s->rows[i] = std::min(sh - 2, uint32_t((uint64_t(v) * i) >> 8));
        for (uint32_t j = 0; j < dw; j++) s->columns[j] = std::min(sw - 2, uint32_t((uint64_t(h) * j) >> 8));
    } else if (method == BMP_SCALE_TWOSTEP) {
        s->columns = static_cast<uint32_t*>(CrtMemAllocTag(sizeof(uint32_t) * 4 * size_t(dw), CRT_MEM_TAG));
        if (!s->columns) {
            free_state(s);
            return CRT_E_NO_MEMORY;
        }
        for (uint32_t j = 0; j < dw; j++) {
            uint64_t c0, c1;
            span(sw, dw, j, &c0, &c1);
            uint32_t* c = s->columns + size_t(j) * 4;
            c[0] = uint32_t(c0 >> 4);
            for (uint32_t k = 0; k < 3; k++) c[1 + k] = coverage(c[0] + k, c0, c1);
        }
    }
    *out = s;
    return CRT_OK;
}

}  // namespace

uint32_t bmpScaleRatio(uint32_t src, uint32_t dst) { return dst ? uint32_t(uint64_t(src) * 256 / dst) : 0; }

int bmpScaleChoose(uint32_t dw, uint32_t dh, uint32_t sw, uint32_t sh) {
    uint32_t h = bmpScaleRatio(sw, dw), v = bmpScaleRatio(sh, dh);
    if (std::max(h, v) > kSampleAbove) return BMP_SCALE_SAMPLE2X2;
    if (h >= kTwoStepMin && h <= kTwoStepMax && v >= kTwoStepMin && v <= kTwoStepMax) return BMP_SCALE_TWOSTEP;
    return BMP_SCALE_AREAMAP;
}

int bmpScale(BmpScaler* out, uint32_t dw, uint32_t dh, uint32_t sw, uint32_t sh, int method) {
    out->Reset();
    if (method == BMP_SCALE_AUTO) method = bmpScaleChoose(dw, dh, sw, sh);
    BmpScaleState* s = nullptr;
    int rc = make_state(method, dw, dh, sw, sh, &s);
    if (rc >= 0) {
        crdpLogStat("VHSTAT: downscale %d: %dx%d -> %dx%d\n", method, sw, sh, dw, dh);
        out->m_state = s;
        return CRT_OK;
    }
    crdpLogStat("VHSTAT: downscale %d: %dx%d -> %dx%d failed %Rrc\n", method, sw, sh, dw, dh, rc);
    s = static_cast<BmpScaleState*>(CrtMemAllocZTag(sizeof(BmpScaleState), CRT_MEM_TAG));
    if (!s) return CRT_E_NO_MEMORY;
    *s = {BMP_SCALE_AREAMAP, dw, dh, sw, sh, nullptr, nullptr};
    crdpLogStat("VHSTAT: downscale fallback to AREAMAP.\n");
    out->m_state = s;
    return CRT_OK;
}

int BmpScaler::Method() const { return m_state ? m_state->method : 0; }

void BmpScaler::Process(uint32_t* dst, const uint8_t* src, uint32_t srcLine) const {
    if (!m_state) return;
    switch (m_state->method) {
    case BMP_SCALE_SAMPLE2X2: process_sample(*m_state, dst, src, srcLine); break;
    case BMP_SCALE_TWOSTEP: process_twostep(*m_state, dst, src, srcLine); break;
    default: process_areamap(*m_state, dst, src, srcLine); break;
    }
}

void BmpScaler::Reset() {
    free_state(m_state);
    m_state = nullptr;
}
