// VHStat: statistics of the video and audio paths, written as "VHSTAT: " lines at the
// statistics log level. Callers ask crdpLogEnabled(CRDP_LOG_STAT) first, so that the
// object costs nothing while the level is off. No lock: counts updated by several
// threads at once may lose an update, which only affects the log lines.
#pragma once
#include <cstdint>
#include "log.h"

struct VHStatRect {
    int32_t x, y, width, height;
};
struct VHStatStream;

class VHStat {
public:
    static int Create(VHStat** out, int kind);
    static void Destroy(VHStat* stat);
    virtual ~VHStat() = default;
    virtual int Init() = 0;
    virtual const char* Name() = 0;
    virtual void StreamStart(VHStatStream** handle, uint64_t timeMs, const VHStatRect& rect, int32_t id) = 0;
    virtual void StreamEnd(VHStatStream* handle, bool report) = 0;
    virtual void FrameIn(VHStatStream* handle, uint64_t timeMs) = 0;
    virtual void FrameInEnd(VHStatStream* handle, bool ok) = 0;
    virtual void FrameOutStart(VHStatStream* handle) = 0;
    virtual void FrameOutEnd(VHStatStream* handle, bool ok) = 0;
    virtual void FrameSend(VHStatStream* handle, uint64_t presentation, uint64_t capture) = 0;
    virtual void FrameSent(VHStatStream* handle, bool sent) = 0;
    virtual void AudioStart(uint64_t timeNs) = 0;
    virtual void AudioStop(uint64_t timeNs) = 0;
    virtual void AudioSamples(uint64_t timeNs, uint64_t samples, uint32_t rate) = 0;
    virtual void AudioConvert(uint64_t samples, uint32_t rate) = 0;

    // The clocks the statistics read; tests replace them to replay a timeline.
    static uint64_t (*s_nowMs)();
    static uint64_t (*s_nowNs)();
};
