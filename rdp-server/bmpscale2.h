// Bitmap scaling of video frames: a scaler is made once for a pair of sizes and then
// turns every source frame of a stream into a smaller destination frame. Pixels are
// 32-bit words whose bytes 0, 1 and 2 are scaled independently; byte 3 of every output
// pixel is 0. Three methods exist (2 x 2 sampling, two-step area, area map); method 0
// picks one by the scale ratios, and a method that cannot be made falls back to the
// area map, so a scaler always exists unless memory runs out.
// A scaler belongs to one thread at a time (the output thread of the video handler).
#pragma once
#include <cstdint>

enum : int {
    BMP_SCALE_AUTO = 0,
    BMP_SCALE_AREAMAP = 1,
    BMP_SCALE_SAMPLE2X2 = 2,
    BMP_SCALE_TWOSTEP = 3,
};

struct BmpScaleState;

// Owns the state of one scaler; the state goes with the object.
class BmpScaler {
public:
    BmpScaler() = default;
    ~BmpScaler() { Reset(); }
    BmpScaler(const BmpScaler&) = delete;
    BmpScaler& operator=(const BmpScaler&) = delete;

    bool Valid() const { return m_state != nullptr; }
    // The method that was made (1, 2 or 3); 0 without a state.
    int Method() const;
    // Writes the destination frame (width x height pixels, no line padding) from the
    // source frame whose first pixel is `src`, rows `srcLine` bytes apart.
    void Process(uint32_t* dst, const uint8_t* src, uint32_t srcLine) const;
    void Reset();

private:
    friend int bmpScale(BmpScaler* out, uint32_t dstWidth, uint32_t dstHeight, uint32_t srcWidth, uint32_t srcHeight,
                        int method);
    BmpScaleState* m_state = nullptr;
};

// Ratios in 8.8 fixed point: source size x 256 / destination size (0 for no destination).
uint32_t bmpScaleRatio(uint32_t src, uint32_t dst);
// The method that method 0 takes for these sizes.
int bmpScaleChoose(uint32_t dstWidth, uint32_t dstHeight, uint32_t srcWidth, uint32_t srcHeight);
// Makes a scaler into *out (replacing what it held): 0, or -8 when even the area map
// cannot be allocated. A method that fails logs why and falls back to the area map.
// The source must be at least 2 x 2 pixels.
int bmpScale(BmpScaler* out, uint32_t dstWidth, uint32_t dstHeight, uint32_t srcWidth, uint32_t srcHeight, int method);
