// The audio mixing engine: resamples stereo frames of 64-bit samples from the guest's
// rate to the rate sent to clients (linear interpolation in 32.32 fixed point, with an
// optional low-pass filter in front when downsampling) and clips frames to 16-bit
// signed stereo. Integer arithmetic only; converting never allocates. A converter is
// not locked: one thread converts and destroys it, another may change only its step
// through mixengRateSet.
#pragma once
#include <cstdint>
#include <memory>

// One stereo frame. Full scale of a 16-bit sample is +-2^31 here (v becomes v * 65536).
struct MixengFrame {
    int64_t left;
    int64_t right;
};

struct MixengRate;

// Rates above this are refused.
constexpr uint32_t kMixengMaxRate = 65534;

// A new converter with zero state, or null when a rate exceeds kMixengMaxRate or memory
// is short. The filter is for downsampling: it removes what the lower rate cannot carry.
MixengRate* mixengRateCreate(uint32_t inputRate, uint32_t outputRate, bool filter);
// Changes the step only; position, previous frame and filter history are kept so that
// the stream goes on without a seam.
void mixengRateSet(MixengRate* rate, uint32_t inputRate, uint32_t outputRate);
// Resamples up to *inputCount frames into room for *outputCount frames. On return the
// counts hold the frames consumed and produced. A frame read but not consumed (the one
// the last output leans towards) is to be passed again, first, in the next call.
void mixengRateConvert(MixengRate* rate, const MixengFrame* input, MixengFrame* output, uint32_t* inputCount,
                       uint32_t* outputCount);
void mixengRateDestroy(MixengRate* rate);

// Owns a converter.
struct MixengRateFree {
    void operator()(MixengRate* rate) const { mixengRateDestroy(rate); }
};
using MixengRatePtr = std::unique_ptr<MixengRate, MixengRateFree>;

// Writes count frames as 16-bit signed little-endian stereo, 4 bytes each, saturating.
void mixengClipS16Stereo(uint8_t* output, const MixengFrame* frames, uint32_t count);
