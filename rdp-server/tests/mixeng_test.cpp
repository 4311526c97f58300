// The audio mixing engine: clipping values, one-to-one and 2:1 conversion, interpolation
// when upsampling, the filter's gain, and seamless conversion across chunks.
#include "mixeng/mixeng.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int64_t kScale = 65536;  // a 16-bit sample v is the frame value v * 65536

// Frame i holds i on the left and -i on the right, in 16-bit units, so a converted value tells
// which input position it came from and swapped channels show up as a wrong sign.
std::vector<MixengFrame> ramp(uint32_t n) {
    std::vector<MixengFrame> frames(n);
    for (uint32_t i = 0; i < n; i++) frames[i] = {int64_t(i) * kScale, -int64_t(i) * kScale};
    return frames;
}

// Converts the whole input in one call with room for all of it.
std::vector<MixengFrame> convertAll(MixengRate* rate, const std::vector<MixengFrame>& in, uint32_t* consumed) {
    // The steepest upsampling passed in here is 1:2, so four outputs per input plus four never
    // limits the conversion; only the input running out ends it.
    std::vector<MixengFrame> out(in.size() * 4 + 4);
    // Both counts go in as what is available and come back as what was used: frames consumed and
    // frames written.
    uint32_t inCount = uint32_t(in.size());
    uint32_t outCount = uint32_t(out.size());
    mixengRateConvert(rate, in.data(), out.data(), &inCount, &outCount);
    out.resize(outCount);
    if (consumed) *consumed = inCount;
    return out;
}

// Used inside EXPECT_TRUE, because EXPECT_EQ compares within gtest's namespace, where lookup does
// not find an operator from this unnamed namespace.
bool operator==(const MixengFrame& a, const MixengFrame& b) { return a.left == b.left && a.right == b.right; }

}  // namespace

TEST(Mixeng, ClipsToSixteenBitStereo) {
    struct Case {
        int64_t value;
        uint16_t want;
    };
    // Values beyond the 16-bit range saturate, and the rest round down rather than towards zero:
    // -1 gives -1 (0xFFFF), -0x7FFFFFFF gives -32768 (0x8000), while kScale - 1 gives 0.
    const Case cases[] = {
        {0x7FFFFFFF, 0x7FFF},
        {0x7FFEFFFF, 0x7FFE},
        {int64_t(1) << 40, 0x7FFF},
        {-0x80000000LL, 0x8000},
        {-0x7FFFFFFF, 0x8000},
        {-(int64_t(1) << 40), 0x8000},
        {1234 * kScale + 5678, 1234},
        {-kScale, 0xFFFF},
        {-1, 0xFFFF},
        {0, 0},
        {kScale - 1, 0},
    };
    for (const Case& c : cases) {
        MixengFrame frame{c.value, -c.value};
        uint8_t out[4];
        mixengClipS16Stereo(out, &frame, 1);
        // The low byte comes first in the output.
        EXPECT_EQ(uint16_t(out[0] | out[1] << 8), c.want) << c.value;
        uint8_t neg[4];
        // With the channels exchanged, the tested value sits on the right, so bytes 2 and 3 must
        // repeat what bytes 0 and 1 held before.
        MixengFrame swapped{-c.value, c.value};
        mixengClipS16Stereo(neg, &swapped, 1);
        EXPECT_EQ(out[0], neg[2]) << "channels are written left then right";
        EXPECT_EQ(out[1], neg[3]);
    }
}

// Either rate at 65535 is refused with a null result; 65534 is still accepted.
TEST(Mixeng, RefusesRatesAboveTheLimit) {
    EXPECT_EQ(mixengRateCreate(65535, 22050, false), nullptr);
    EXPECT_EQ(mixengRateCreate(22050, 65535, false), nullptr);
    MixengRatePtr ok(mixengRateCreate(65534, 22050, true));
    EXPECT_NE(ok, nullptr);
}

TEST(Mixeng, SameRateCopiesFrameForFrame) {
    MixengRatePtr rate(mixengRateCreate(22050, 22050, false));
    auto in = ramp(10);
    std::vector<MixengFrame> out(6);
    // Room for only six of the ten frames: conversion stops when the output is full and must not
    // report the other four as consumed.
    uint32_t inCount = 10, outCount = 6;
    mixengRateConvert(rate.get(), in.data(), out.data(), &inCount, &outCount);
    EXPECT_EQ(inCount, 6u);
    EXPECT_EQ(outCount, 6u);
    for (uint32_t i = 0; i < 6; i++) EXPECT_TRUE(out[i] == in[i]) << i;
}

TEST(Mixeng, HalvingTheRateKeepsEverySecondFrame) {
    MixengRatePtr rate(mixengRateCreate(44100, 22050, false));
    auto in = ramp(100);
    uint32_t consumed = 0;
    auto out = convertAll(rate.get(), in, &consumed);
    // Outputs fall on input positions 0, 2, ... 98, which makes 50.
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(consumed, 100u);  // frame 99 is consumed as the next output's previous frame
    for (size_t i = 0; i < out.size(); i++) EXPECT_TRUE(out[i] == in[2 * i]) << i;
}

TEST(Mixeng, DoublingTheRateInterpolatesHalfway) {
    MixengRatePtr rate(mixengRateCreate(11025, 22050, false));
    auto out = convertAll(rate.get(), ramp(5), nullptr);
    // Five frames have four gaps between them and each gap gives two outputs, at positions 0, 0.5,
    // ... 3.5; position 4 would need a sixth frame to interpolate towards.
    ASSERT_EQ(out.size(), 8u);
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].left, int64_t(i) * kScale / 2) << i;
        EXPECT_EQ(out[i].right, -int64_t(i) * kScale / 2) << i;
    }
}

// Mixed guest streams can exceed full scale by far; interpolation must not overflow.
TEST(Mixeng, InterpolatesValuesBeyondFullScale) {
    MixengRatePtr rate(mixengRateCreate(11025, 22050, false));
    // 2^45 is 16384 times the full scale of 2^31. Neighbouring frames are equal, so whatever the
    // interpolation weight, the result must be exactly the input.
    const int64_t big = int64_t(1) << 45;
    std::vector<MixengFrame> in = {{big, -big}, {big, -big}, {big, -big}};
    for (const MixengFrame& f : convertAll(rate.get(), in, nullptr)) {
        EXPECT_EQ(f.left, big);
        EXPECT_EQ(f.right, -big);
    }
}

TEST(Mixeng, FilterPassesLowsAndStopsTheHighest) {
    MixengRatePtr rate(mixengRateCreate(44100, 22050, true));
    const int64_t level = 10000 * kScale;
    // A constant signal is the zero-frequency case. Only the last output is checked, once the
    // filter has settled.
    std::vector<MixengFrame> dc(400, MixengFrame{level, -level});
    auto out = convertAll(rate.get(), dc, nullptr);
    // Gain at zero frequency is 640 / 676 of the input.
    EXPECT_NEAR(double(out.back().left) / double(level), 640.0 / 676.0, 1e-3);
    EXPECT_NEAR(double(out.back().right) / double(-level), 640.0 / 676.0, 1e-3);

    // A separate converter, so that no history of the constant signal is left in the filter.
    MixengRatePtr high(mixengRateCreate(44100, 22050, true));
    std::vector<MixengFrame> nyquist(400);
    // Alternating signs are the highest frequency the input rate can carry. Without the filter,
    // 2:1 conversion would keep just the even frames and turn this into a constant -level.
    for (size_t i = 0; i < nyquist.size(); i++) nyquist[i] = {i % 2 ? level : -level, 0};
    out = convertAll(high.get(), nyquist, nullptr);
    EXPECT_LT(std::llabs(out.back().left), level / 1000);
}

// A stream converted chunk by chunk, with the unconsumed frame passed again from a
// different buffer, comes out exactly as in one call, filter on or off.
TEST(Mixeng, ChunksJoinWithoutSeams) {
    struct Case {
        uint32_t in, out;
        bool filter;
    };
    const Case cases[] = {
        {44100, 22050, true}, {48000, 22050, true}, {48000, 22050, false}, {16000, 22050, false}, {22050, 22050, true}};
    std::vector<MixengFrame> in(3000);
    // Left jumps about irregularly (0, 1916, 1831, ...) and right repeats every 50 frames, so a
    // lost, repeated or shifted frame changes the result.
    for (size_t i = 0; i < in.size(); i++) in[i] = {int64_t((i * 7919) % 2001) * kScale, int64_t(i % 50) * kScale};
    for (const Case& c : cases) {
        MixengRatePtr whole(mixengRateCreate(c.in, c.out, c.filter));
        auto want = convertAll(whole.get(), in, nullptr);

        MixengRatePtr chunked(mixengRateCreate(c.in, c.out, c.filter));
        std::vector<MixengFrame> got;
        size_t pos = 0;
        // Chunk sizes run 1, 14, 27, ... 105, 21, ..., so the joins fall at changing places in the
        // stream.
        for (uint32_t chunk = 1; pos < in.size(); chunk = chunk % 97 + 13) {
            std::vector<MixengFrame> part(in.begin() + pos, in.begin() + std::min(in.size(), pos + chunk));
            std::vector<MixengFrame> out(chunk);
            // The output room is about half the chunk: at 1:1 or when upsampling the output fills
            // first and input is left over, while at 2:1 the input runs out first.
            uint32_t inCount = uint32_t(part.size()), outCount = chunk / 2 + 1;
            mixengRateConvert(chunked.get(), part.data(), out.data(), &inCount, &outCount);
            got.insert(got.end(), out.begin(), out.begin() + outCount);
            // Advancing by the consumed count alone makes the next part begin with whatever was
            // left over.
            pos += inCount;
            // A last frame that can be neither consumed nor turned into output would otherwise
            // keep this loop running forever.
            if (inCount == 0 && outCount == 0) break;
        }
        // Equal sizes must hold before the loop below indexes both vectors.
        ASSERT_EQ(got.size(), want.size()) << c.in << "->" << c.out;
        for (size_t i = 0; i < want.size(); i++) ASSERT_TRUE(got[i] == want[i]) << c.in << "->" << c.out << " at " << i;
    }
}

// A new step applies from the next output; the stream position is kept.
TEST(Mixeng, SettingTheRateKeepsThePosition) {
    MixengRatePtr rate(mixengRateCreate(44100, 22050, false));
    auto in = ramp(40);
    std::vector<MixengFrame> out(4);
    uint32_t inCount = 40, outCount = 4;
    mixengRateConvert(rate.get(), in.data(), out.data(), &inCount, &outCount);
    ASSERT_EQ(outCount, 4u);  // frames 0, 2, 4, 6; the position is at 8
    // Nothing is converted between the two calls, so only the second step, half a frame per
    // output, takes effect; passing through equal rates must not lose the position either.
    mixengRateSet(rate.get(), 22050, 22050);
    mixengRateSet(rate.get(), 11025, 22050);
    uint32_t restIn = 40 - inCount, restOut = 4;
    // Input resumes at the first unconsumed frame, and the ramp makes each output's value its
    // position: 8, 8.5, 9.
    mixengRateConvert(rate.get(), in.data() + inCount, out.data(), &restIn, &restOut);
    ASSERT_EQ(restOut, 4u);
    EXPECT_EQ(out[0].left, 8 * kScale);
    EXPECT_EQ(out[1].left, 8 * kScale + kScale / 2);
    EXPECT_EQ(out[2].left, 9 * kScale);
}
