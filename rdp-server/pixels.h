// Pixels: how many bytes a depth takes, pixel access by bytes per pixel, the server's
// 8-bit palette, and the one converter between the depths the server serves (8, 15,
// 16, 24 and 32 bits per pixel). Stateless; any thread.
#pragma once
#include <cstdint>

// Bytes per pixel of a depth of 1 to 32 bits; 0 for any other.
inline uint32_t crdpBytesPerPixel(uint32_t bpp) { return bpp >= 1 && bpp <= 32 ? (bpp + 7) / 8 : 0; }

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
// Converts one pixel value; false when the pair of depths is not convertible.
bool crdpConvertPixel(uint32_t value, uint32_t srcBpp, uint32_t dstBpp, uint32_t* out);
