/*
 * Reads, writes and converts pixels through one intermediate form. A value is split into channels
 * that carry their own bit widths, and these are scaled into the target depth or, for 8 bits,
 * looked up in a 6x7x6 colour cube. The palette and the cube map are built in the same loop at
 * compile time, so a cell and the entry it names stay in step. A line conversion picks its reader
 * and writer once, by bytes per pixel, and calls them for each pixel.
 */
#include "pixels.h"

#include "wire.h"

#include <cstring>

// Pixel access.
namespace {

uint32_t read1(const uint8_t* l, uint32_t i) { return l[i]; }
uint32_t read2(const uint8_t* l, uint32_t i) { return crdpGetU16(&l[2 * i]); }
uint32_t read3(const uint8_t* l, uint32_t i) { return uint32_t(l[3 * i] | l[3 * i + 1] << 8 | l[3 * i + 2] << 16); }
uint32_t read4(const uint8_t* l, uint32_t i) { return crdpGetU32(&l[4 * i]); }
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

// The depths the server serves; the converter takes no other.
bool served(uint32_t bpp) { return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32; }
// A pair the converter takes: it makes no colours out of palette indices.
bool convertible(uint32_t srcBpp, uint32_t dstBpp) { return served(srcBpp) && srcBpp != 8 && served(dstBpp); }

}  // namespace

const PFNCRDPPIXELREAD g_crdpPixelReaders[4] = {read1, read2, read3, read4};
const PFNCRDPPIXELWRITE g_crdpPixelWriters[4] = {write1, write2, write3, write4};

uint32_t crdpPixelRead(const uint8_t* line, uint32_t index, uint32_t bpp) {
    uint32_t b = served(bpp) ? crdpBytesPerPixel(bpp) : 0;
    return b ? g_crdpPixelReaders[b - 1](line, index) : 0;
}

uint8_t* crdpPixelWrite(uint8_t* pos, uint32_t value, uint32_t bpp) {
    uint32_t b = served(bpp) ? crdpBytesPerPixel(bpp) : 0;
    return b ? g_crdpPixelWriters[b - 1](pos, value) : pos;
}

// The palette: 16 fixed colours, the 236 free places of the 6x7x6 cube, 4 black.
namespace {

constexpr uint8_t kRedBlue[6] = {0, 51, 102, 153, 204, 255};
constexpr uint8_t kGreen[7] = {0, 42, 85, 127, 170, 212, 255};
// Cube cells that reuse a fixed colour. A cell is green * 36 + red * 6 + blue, so cell 30 is full
// red and names entry 12. A match may be only near: cell 3 (blue 153) names entry 1 (blue 128).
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
    // The cells in kFixed take no new place, so the other 236 fill entries 16 to 251 and the last
    // four stay zero. Cell 1 is the first free one and gets entry 16 with the colour 0, 0, 51.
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

// Widening fills the low bits with zeros, so 31 of 5 bits becomes 248 of 8; narrowing drops the
// low bits.
uint32_t rescale(uint32_t v, uint32_t from, uint32_t to) { return from >= to ? v >> (from - to) : v << (to - from); }

uint32_t encode(const Rgb& c, uint32_t bpp) {
    switch (bpp) {
    case 8: {
        // Multiplying before the shift keeps each level in range: 255 * 6 >> 8 is 5 and 255 * 7 >>
        // 8 is 6, so the largest cell is 6 * 36 + 5 * 6 + 5 = 251, the last of the cube.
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
    if (!convertible(srcBpp, dstBpp)) {
        *cbDst = 0;
        return;
    }
    uint32_t sb = crdpBytesPerPixel(srcBpp), db = crdpBytesPerPixel(dstBpp);
    *cbDst = count * db;
    // A plain copy keeps the top byte of 32-bit pixels, which encode would clear. The two buffers
    // must not overlap.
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

bool crdpConvertPixel(uint32_t value, uint32_t srcBpp, uint32_t dstBpp, uint32_t* out) {
    if (!convertible(srcBpp, dstBpp)) return false;
    // Four bytes are treated apart because shifting a 32-bit value by 32 is undefined. At 15 bits
    // the mask is 0xFFFF, so the top bit passes too.
    uint32_t bytes = crdpBytesPerPixel(srcBpp);
    // The same depth passes the value through as its bytes hold it.
    *out = srcBpp != dstBpp ? encode(decode(value, srcBpp), dstBpp)
           : bytes == 4     ? value
                            : value & ((1u << 8 * bytes) - 1);
    return true;
}
