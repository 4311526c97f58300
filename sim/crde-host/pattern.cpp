/*
 * Computes the test pictures pixel by pixel and models what colour reduction does to them. The
 * generators derive a colour from coordinates alone, store_pixel and load_pixel convert it to and
 * from framebuffer bytes, and client_view applies the loss of the server's depth and then that of
 * the client's. Both load_pixel and client_view widen narrow components with the same expand, so a
 * pixel stored at 15 or 16 bits and read back equals its quantised colour. Nothing is remembered
 * between calls, and only write_png touches a file.
 */
#include "pattern.h"

#include <cstdio>
#include <png.h>

Rgb pattern_pixel(const std::string& pattern, uint32_t screen, uint32_t x, uint32_t y, uint32_t width,
                  uint32_t height) {
    if (pattern == "black") return {0, 0, 0};
    // Colour bars on the top half, a grey ramp and a checkerboard below; the screen
    // index shifts the bars so that screens can be told apart.
    static const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    // On a screen 1024 wide each bar takes 128 pixels: x = 128 gives bar 1 on screen 0 and bar 2
    // on screen 1. A width of 0 is replaced so that the division stays defined.
    if (y < height / 2) return kBars[(x * 8 / (width ? width : 1) + screen) % 8];
    // For a height of 768 the bars end at row 383, this ramp at row 575, and the checkerboard
    // fills the rest.
    if (y < height * 3 / 4) {
        // Dividing by width - 1 makes the last column reach exactly 255.
        auto v = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
        return {v, uint8_t(255 - v), uint8_t((x + y) & 0xFF)};
    }
    bool dark = ((x / 16) + (y / 16)) % 2;
    return dark ? Rgb{32, 64, 96} : Rgb{224, 192, 160};
}

Rgb square_pixel(uint32_t x, uint32_t y, uint32_t size) {
    // Written as x + 4 >= size because size - 4 would wrap around for squares smaller than 4.
    bool ring = x < 4 || y < 4 || x + 4 >= size || y + 4 >= size;
    if (ring) return Rgb{255, 255, 255};
    if (y < 14) return Rgb{40, 80, 200};                                                          // a title bar
    // The largest products are 23 * 10 = 230 and 35 * 6 = 210, so the gradient never wraps within
    // the icon.
    if (x >= 8 && x < 24 && y >= 20 && y < 36) return Rgb{200, uint8_t(x * 10), uint8_t(y * 6)};  // an icon
    return Rgb{230, 230, 220};
}

Rgb video_pixel(uint32_t x, uint32_t y, uint32_t frame) {
    // The sums wrap at 256 on purpose of the cast, so the gradients repeat and any frame number is
    // valid.
    return Rgb{uint8_t(x + frame * 6), uint8_t(y * 2 + frame * 3), uint8_t(((x ^ y) >> 2) + frame)};
}

// Bytes go blue first, and 15 and 16 bit values low byte first. Another depth leaves the pixel
// untouched.
void store_pixel(uint8_t* at, uint32_t bpp, Rgb c) {
    switch (bpp) {
    case 32: at[0] = c.b, at[1] = c.g, at[2] = c.r, at[3] = 0; break;
    case 24: at[0] = c.b, at[1] = c.g, at[2] = c.r; break;
    case 16: {
        // Orange {255, 128, 0} becomes 0xF800 | 0x0400 = 0xFC00, stored as 00 FC.
        uint16_t v = uint16_t((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
        at[0] = uint8_t(v), at[1] = uint8_t(v >> 8);
        break;
    }
    case 15: {
        uint16_t v = uint16_t((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3));
        at[0] = uint8_t(v), at[1] = uint8_t(v >> 8);
        break;
    }
    default: break;
    }
}

namespace {

// Fills the low bits with the top ones so that full scale stays full scale: 5-bit 31 gives 248 | 7
// = 255, and 16 gives 128 | 4 = 132. The second shift needs bits to be at least 4.
uint8_t expand(uint8_t v, int bits) { return uint8_t(v << (8 - bits) | v >> (2 * bits - 8)); }

}  // namespace

Rgb load_pixel(const uint8_t* at, uint32_t bpp) {
    switch (bpp) {
    case 32:
    case 24: return {at[2], at[1], at[0]};
    case 16: {
        uint16_t v = uint16_t(at[0] | at[1] << 8);
        return {expand(uint8_t(v >> 11), 5), expand(uint8_t(v >> 5 & 0x3F), 6), expand(uint8_t(v & 0x1F), 5)};
    }
    case 15: {
        uint16_t v = uint16_t(at[0] | at[1] << 8);
        // Red is masked here, unlike at 16 bits, because bit 15 is not part of the colour.
        return {expand(uint8_t(v >> 10 & 0x1F), 5), expand(uint8_t(v >> 5 & 0x1F), 5), expand(uint8_t(v & 0x1F), 5)};
    }
    default: return {0, 0, 0};
    }
}

namespace {

Rgb quantise(Rgb c, int rBits, int gBits, int bBits) {
    return {expand(uint8_t(c.r >> (8 - rBits)), rBits), expand(uint8_t(c.g >> (8 - gBits)), gBits),
            expand(uint8_t(c.b >> (8 - bBits)), bBits)};
}

// The 8-bit palette's pick for a colour: the 6x7x6 cube, whose fixed places are the
// 16 standard colours.
Rgb palette_view(Rgb c) {
    static const uint8_t kRedBlue[6] = {0, 51, 102, 153, 204, 255};
    static const uint8_t kGreen[7] = {0, 42, 85, 127, 170, 212, 255};
    static const struct {
        int cube;
        Rgb colour;
    } kFixed[16] = {{0, {0, 0, 0}},       {3, {0, 0, 128}},     {5, {0, 0, 255}},       {18, {128, 0, 0}},
                    {21, {128, 0, 128}},  {30, {255, 0, 0}},    {35, {255, 0, 255}},    {108, {0, 128, 0}},
                    {111, {0, 128, 128}}, {126, {128, 128, 0}}, {129, {128, 128, 128}}, {208, {204, 204, 204}},
                    {216, {0, 255, 0}},   {221, {0, 255, 255}}, {246, {255, 255, 0}},   {251, {255, 255, 255}}};
    // Scales 0..255 to 0..5 or 0..6; 255 * 7 / 256 is 6, so the indexes stay inside the tables.
    int r = c.r * 6 / 256, g = c.g * 7 / 256, b = c.b * 6 / 256;
    int cube = g * 36 + r * 6 + b;
    // A fixed place replaces the cube's own colour: {128, 0, 0} falls on place 18 and stays {128,
    // 0, 0}, where the cube alone would give red 153.
    for (auto& f : kFixed)
        if (f.cube == cube) return f.colour;
    return {kRedBlue[r], kGreen[g], kRedBlue[b]};
}

}  // namespace

// The server's loss comes first because the client only receives what the framebuffer could hold.
// Client depths other than 16, 15 and 8 add no loss.
Rgb client_view(Rgb c, uint32_t serverBpp, uint32_t clientBpp) {
    if (serverBpp == 16) c = quantise(c, 5, 6, 5);
    if (serverBpp == 15) c = quantise(c, 5, 5, 5);
    switch (clientBpp) {
    case 16: return quantise(c, 5, 6, 5);
    case 15: return quantise(c, 5, 5, 5);
    case 8: return palette_view(c);
    default: return c;
    }
}

bool write_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<Rgb>& pixels) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png call
    // also ends in this cleanup.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&pixels[size_t(y) * width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes buffered data, so a write error may show only here.
    return fclose(f) == 0;
}
