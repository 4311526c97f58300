// The audio mixing engine: linear-interpolation rate conversion with an optional
// sixth-order low-pass filter, and clipping to 16-bit stereo.
#include "mixeng/mixeng.h"

#include <corvrt/mem.h>

namespace {

constexpr uint64_t kOne = uint64_t(1) << 32;
constexpr int kHistory = 7;

// Filter state of one channel: the last 7 inputs (x[0] oldest) and outputs (y[0] the
// latest, y[5] the oldest one still used).
struct FilterChannel {
    int64_t x[kHistory];
    int64_t y[kHistory];
};

}  // namespace

struct MixengRate {
    uint64_t position;    // 32.32: input frame index the next output follows, and the fraction
    uint64_t step;        // 32.32: input rate / output rate
    uint32_t inputCount;  // input frames consumed so far (wraps with the position's index)
    MixengFrame previous;
    bool filter;
    FilterChannel channels[2];
    // Interpolation reads each input frame twice; the filter must see it once. The cache
    // is keyed by the frame's index in the stream, not its address, so a frame that comes
    // again at the head of the next call, in whatever buffer, is not filtered twice.
    bool cached;
    uint32_t cachedIndex;
    MixengFrame cachedFrame;
};

namespace {

uint64_t stepFor(uint32_t inputRate, uint32_t outputRate) {
    return outputRate ? (uint64_t(inputRate) << 32) / outputRate : 0;
}

int64_t filterSample(FilterChannel* ch, int64_t sample) {
    for (int i = 0; i < kHistory - 1; i++) ch->x[i] = ch->x[i + 1];
    ch->x[kHistory - 1] = sample * 10;
    for (int i = kHistory - 1; i > 0; i--) ch->y[i] = ch->y[i - 1];
    const int64_t* x = ch->x;
    const int64_t* y = ch->y;  // y[1] is the previous output
    int64_t feedback = (1216 * y[1] - 1336 * y[2] + 690 * y[3] - 270 * y[4] + 53 * y[5] - 5 * y[6]) / 1024;
    int64_t out = x[0] + 6 * x[1] + 15 * x[2] + 20 * x[3] + 15 * x[4] + 6 * x[5] + x[6] + feedback;
    ch->y[0] = out;
    return out / 1024;
}

// The input frame with the given stream index, through the filter when it is on.
MixengFrame readFrame(MixengRate* rate, const MixengFrame& frame, uint32_t index) {
    if (!rate->filter) return frame;
    if (rate->cached && rate->cachedIndex == index) return rate->cachedFrame;
    rate->cachedFrame = {filterSample(&rate->channels[0], frame.left), filterSample(&rate->channels[1], frame.right)};
    rate->cachedIndex = index;
    rate->cached = true;
    return rate->cachedFrame;
}

// Mixed streams may exceed full scale, so the products take 128 bits.
int64_t interpolate(int64_t current, int64_t previous, uint64_t frac) {
    __int128 sum = __int128(current) * __int128(frac) + __int128(previous) * __int128(kOne - frac);
    return int64_t(sum >> 32);
}

}  // namespace

MixengRate* mixengRateCreate(uint32_t inputRate, uint32_t outputRate, bool filter) {
    if (inputRate > kMixengMaxRate || outputRate > kMixengMaxRate) return nullptr;
    auto* rate = static_cast<MixengRate*>(CrtMemAllocZTag(sizeof(MixengRate), CRT_MEM_TAG));
    if (!rate) return nullptr;
    rate->step = stepFor(inputRate, outputRate);
    rate->filter = filter;
    return rate;
}

void mixengRateSet(MixengRate* rate, uint32_t inputRate, uint32_t outputRate) {
    rate->step = stepFor(inputRate, outputRate);
}

void mixengRateConvert(MixengRate* rate, const MixengFrame* input, MixengFrame* output, uint32_t* inputCount,
                       uint32_t* outputCount) {
    const uint32_t available = *inputCount;
    const uint32_t room = *outputCount;
    if (rate->step == kOne) {
        uint32_t n = available < room ? available : room;
        for (uint32_t i = 0; i < n; i++) output[i] = readFrame(rate, input[i], rate->inputCount++);
        *inputCount = *outputCount = n;
        return;
    }
    uint32_t consumed = 0;
    uint32_t produced = 0;
    while (produced < room && consumed < available) {
        uint32_t index = uint32_t(rate->position >> 32);
        // The index is behind the count when the next output still leans on the previous
        // frame; the difference is taken modulo 2^32 so that a long stream wraps cleanly.
        while (int32_t(index - rate->inputCount) >= 0 && consumed < available) {
            rate->previous = readFrame(rate, input[consumed++], rate->inputCount++);
        }
        if (consumed == available) break;
        MixengFrame current = readFrame(rate, input[consumed], rate->inputCount);
        uint64_t frac = rate->position & (kOne - 1);
        output[produced++] = {interpolate(current.left, rate->previous.left, frac),
                              interpolate(current.right, rate->previous.right, frac)};
        rate->position += rate->step;
    }
    *inputCount = consumed;
    *outputCount = produced;
}

void mixengRateDestroy(MixengRate* rate) { CrtMemFree(rate); }

namespace {

uint16_t clipSample(int64_t v) {
    if (v > 0x7FFFFFFE) return 0x7FFF;
    if (v < -0x7FFFFFFF) return 0x8000;
    return uint16_t(v >> 16);
}

}  // namespace

void mixengClipS16Stereo(uint8_t* output, const MixengFrame* frames, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        uint16_t l = clipSample(frames[i].left);
        uint16_t r = clipSample(frames[i].right);
        output[4 * i] = uint8_t(l);
        output[4 * i + 1] = uint8_t(l >> 8);
        output[4 * i + 2] = uint8_t(r);
        output[4 * i + 3] = uint8_t(r >> 8);
    }
}
