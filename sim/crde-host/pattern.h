// Deterministic test pictures of crde-host: the pattern a screen shows, written into a
// framebuffer of the screen's depth, and the picture a client of a given colour depth
// should display for it. Pure functions; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
};

// The pattern's colour at a pixel of a screen.
Rgb pattern_pixel(const std::string& pattern, uint32_t screen, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// The moving square's colour at a pixel of a square of that size: a small window in a
// white ring, with a title bar and a gradient icon.
Rgb square_pixel(uint32_t x, uint32_t y, uint32_t size);
// A frame of the moving picture that plays in a video area: smooth gradients that
// slide with every frame.
Rgb video_pixel(uint32_t x, uint32_t y, uint32_t frame);
// Stores one colour in a framebuffer pixel of 15, 16, 24 or 32 bits, and reads it back
// (the low bits of narrow components repeat the high ones).
void store_pixel(uint8_t* at, uint32_t bpp, Rgb c);
Rgb load_pixel(const uint8_t* at, uint32_t bpp);
// The colour as a client of `clientBpp` shows a pixel of a `serverBpp` framebuffer.
Rgb client_view(Rgb c, uint32_t serverBpp, uint32_t clientBpp);
// Writes RGB rows to a PNG file; false on failure.
bool write_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<Rgb>& pixels);
