// The video encoder: compresses one video frame (32-bit pixels stored blue, green, red,
// unused; rows without padding) into a baseline JPEG in memory with libjpeg-turbo's
// compressor. The library's errors come back as statuses through the encoder's own
// error exit instead of ending the process; its warnings are not printed. Each output
// stream of the video handler owns one encoder and uses it from the output thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct VideoEncoder;

// 0; -8 without memory; -37 when the library fails while the encoder is made.
int videoEncoderCreate(VideoEncoder** out);
// Compresses width x height pixels at the quality (limited to 1..95). On success the
// JPEG data (owned by the caller, freed with CrtMemFree) and its size; -8 when a buffer
// cannot be had, -37 when the library fails. No buffer of a failed call is left over.
int videoEncoderEncode(VideoEncoder* encoder, int quality, uint8_t** jpeg, uint32_t* size, const uint8_t* pixels,
                       uint32_t width, uint32_t height);
// 0; 1 when the library fails while the encoder is destroyed (it stays allocated then).
int videoEncoderDestroy(VideoEncoder* encoder);

// How the destination buffer grows; tests replace it to make the growth fail.
extern void* (*videoEncoderRealloc)(void* block, size_t cb);
