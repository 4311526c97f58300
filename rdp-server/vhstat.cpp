/*
 * Measures frame rates, encoding time and audio drift and writes them as log lines, or does
 * nothing, depending on the kind given to Create. A stream's handle comes from StreamStart, goes
 * into the frame calls and is freed by StreamEnd. The frame calls feed three one-second windows,
 * for frames coming in, being encoded and being sent; there is no timer, so a window is reported
 * only when a later event closes it. Audio figures lie in the object itself, so it measures one
 * audio run at a time.
 */
#include "vhstat.h"

#include "log.h"
#include "utils.h"

#include <new>

// Times passed in by callers must come from the same clocks: StreamEnd subtracts a caller's start
// time from s_nowMs, and AudioConvert subtracts AudioStart's time from s_nowNs.
uint64_t (*VHStat::s_nowMs)() = CrtTimeMilliTS;
uint64_t (*VHStat::s_nowNs)() = CrtTimeNanoTS;

namespace {

// A one-second counting window: returns true when an event closed the previous one,
// with its count and length in *closedCount and *closedMs.
struct Window {
    int32_t count;
    uint64_t start;
    // The closing event belongs to the new window, which therefore starts at count 1. Events every
    // 40 ms from 0 to 960 make 25; the one at 1000 closes the window with 25 events in 1000 ms.
    // After a pause closedMs includes the idle time, so the rate drops.
    bool Event(uint64_t now, int32_t* closedCount, uint64_t* closedMs) {
        if (count == 0) {
            start = now;
            count = 1;
            return false;
        }
        if (now - start < 1000) {
            count++;
            return false;
        }
        *closedCount = count;
        *closedMs = now - start;
        start = now;
        count = 1;
        return true;
    }
};

long long rate_of(int32_t count, uint64_t ms) { return ms ? (long long)(int64_t(count) * 1000 / int64_t(ms)) : 0; }

class VHStatEmpty final : public VHStat {
public:
    int Init() override { return 0; }
    const char* Name() override { return "empty"; }
    void StreamStart(VHStatStream** handle, uint64_t, const VHStatRect&, int32_t) override { *handle = nullptr; }
    void StreamEnd(VHStatStream*, bool) override {}
    void FrameIn(VHStatStream*, uint64_t) override {}
    void FrameInEnd(VHStatStream*, bool) override {}
    void FrameOutStart(VHStatStream*) override {}
    void FrameOutEnd(VHStatStream*, bool) override {}
    void FrameSend(VHStatStream*, uint64_t, uint64_t) override {}
    void FrameSent(VHStatStream*, bool) override {}
    void AudioStart(uint64_t) override {}
    void AudioStop(uint64_t) override {}
    void AudioSamples(uint64_t, uint64_t, uint32_t) override {}
    void AudioConvert(uint64_t, uint32_t) override {}
};

}  // namespace

// Allocated zeroed: a count of 0 in a window means that no event has come yet.
struct VHStatStream {
    int32_t id;
    uint64_t startMs;
    int32_t framesEncoded;
    Window in;
    Window out;
    // 0 while no encoding is being timed.
    uint64_t encodeStartNs;
    // Encoding time since the last FPS(out) line, whereas streamEncodeNs runs on for the whole
    // stream.
    uint64_t windowEncodeNs;
    uint64_t streamEncodeNs;
    Window send;
    // Delays in milliseconds, summed over the frames of the current send window.
    int64_t frameDelaySum;
    int64_t videoDelaySum;
};

namespace {

class VHStatFull final : public VHStat {
public:
    int Init() override { return 0; }
    const char* Name() override { return "full"; }

    void StreamStart(VHStatStream** handle, uint64_t timeMs, const VHStatRect& r, int32_t id) override {
        auto* s = static_cast<VHStatStream*>(CrtMemAllocZTag(sizeof(VHStatStream), CRT_MEM_TAG));
        *handle = s;
        // Without memory the handle is null, and later calls for the stream return at once.
        if (!s) return;
        s->id = id;
        s->startMs = timeMs;
        crdpLogStat("VHSTAT: stream id%d started %d,%d %dx%d", id, r.x, r.y, r.width, r.height);
    }

    void StreamEnd(VHStatStream* s, bool report) override {
        if (!s) return;
        if (report) {
            long long elapsed = (long long)(s_nowMs() - s->startMs);
            // Share of real time spent encoding, in hundredths of a percent: 50000000 ns in 1000
            // ms gives 500, printed as 5.00%.
            long long hundredths = elapsed ? (long long)(s->streamEncodeNs * 10000 / (uint64_t(elapsed) * 1000000)) : 0;
            crdpLogStat("VHSTAT: stream id%d completed: %d frames in %lldms, out: consumed %lldns (%lld.%02lld%%)",
                        s->id, s->framesEncoded, elapsed, (long long)s->streamEncodeNs, hundredths / 100,
                        hundredths % 100);
        }
        CrtMemFree(s);
    }

    void FrameIn(VHStatStream* s, uint64_t timeMs) override {
        if (!s) return;
        int32_t count;
        uint64_t ms;
        if (s->in.Event(timeMs, &count, &ms))
            crdpLogStat("VHSTAT: FPS(in): %lld (%d/%llu)", rate_of(count, ms), count, (unsigned long long)ms);
    }

    void FrameInEnd(VHStatStream*, bool) override {}

    void FrameOutStart(VHStatStream* s) override {
        if (!s) return;
        int32_t count;
        uint64_t ms;
        // Reported before the new frame is timed, so windowEncodeNs covers just the frames of the
        // closed window.
        if (s->out.Event(s_nowMs(), &count, &ms)) {
            crdpLogStat("VHSTAT: FPS(out): %lld (%d/%llu) consumed %lldns", rate_of(count, ms), count,
                        (unsigned long long)ms, (long long)s->windowEncodeNs);
            s->windowEncodeNs = 0;
        }
        // Counted at the start: a frame whose encoding fails is still in this total, although
        // FrameOutEnd leaves out its time.
        s->framesEncoded++;
        s->encodeStartNs = s_nowNs();
    }

    void FrameOutEnd(VHStatStream* s, bool ok) override {
        if (!s) return;
        if (ok && s->encodeStartNs) {
            uint64_t spent = s_nowNs() - s->encodeStartNs;
            s->windowEncodeNs += spent;
            s->streamEncodeNs += spent;
        }
        s->encodeStartNs = 0;
    }

    void FrameSend(VHStatStream* s, uint64_t presentation, uint64_t capture) override {
        if (!s) return;
        int64_t now = int64_t(s_nowMs());
        // Both stamps are in units of 100 ns, so dividing by 10000 gives milliseconds. The frame
        // delay has a meaning only if capture counts from the same origin as s_nowMs.
        int64_t frameDelay = now - int64_t(capture / 10000);
        int64_t videoDelay = (int64_t(presentation) - int64_t(capture)) / 10000;
        int32_t count;
        uint64_t ms;
        if (s->send.Event(uint64_t(now), &count, &ms)) {
            crdpLogStat("VHSTAT: FPS(send): %lld (%d/%llu)", rate_of(count, ms), count, (unsigned long long)ms);
            crdpLogStat("VHSTAT: FPS(send): frame delay %lld video delay %lld", (long long)(s->frameDelaySum / count),
                        (long long)(s->videoDelaySum / count));
            // The averages above used the closed window's count. This frame already opened the new
            // window, so the sums restart with its delays and not with 0.
            s->frameDelaySum = frameDelay;
            s->videoDelaySum = videoDelay;
        } else if (s->send.count == 1) {
            s->frameDelaySum = frameDelay;
            s->videoDelaySum = videoDelay;
        } else {
            s->frameDelaySum += frameDelay;
            s->videoDelaySum += videoDelay;
        }
    }

    void FrameSent(VHStatStream*, bool) override {}

    void AudioStart(uint64_t t) override {
        // A second start during a run is ignored, so the figures gathered so far survive.
        if (m_audioRunning) return;
        m_audioTime = m_lastChunkTime = m_lastChunkDuration = 0;
        m_cnvStart = m_cnvReport = m_cnvTime = m_cnvSamples = 0;
        m_audioStart = m_lastReport = t;
        m_audioRunning = true;
        crdpLogStat("VHSTAT: audio started at %lld", (long long)t);
    }

    void AudioSamples(uint64_t t, uint64_t n, uint32_t rate) override {
        // Compared before this chunk is added, so that audio up to t is set against real time up
        // to t. 9.9 s of audio after 10.1 s wraps as unsigned and prints as -0.2 s after the cast.
        if (t - m_lastReport > 10000000000ull) {
            crdpLogStat("VHSTAT: audio real time %llu ns\n        audio time - real time %lld ns",
                        (unsigned long long)(t - m_audioStart), (long long)(m_audioTime + m_audioStart - t));
            m_lastReport = t;
        }
        // 480 samples at rate 48000 last 10000000 ns; a rate of 0 adds nothing.
        uint64_t duration = rate ? n * 1000000000ull / rate : 0;
        m_audioTime += duration;
        m_lastChunkTime = t;
        m_lastChunkDuration = duration;
    }

    void AudioStop(uint64_t t) override {
        // The last chunk is left out on both sides, since real time is taken only up to its
        // arrival. Chunks of 10 ms at 0, 10 and 20 ms give 30 - 20 - 10 = 0, no drift.
        crdpLogStat(
            "VHSTAT: audio stopped at %lld ns\n        real time without last %lld ns\n"
            "        audio time - real time without last %lld ns\n        last at +%lld ns (-%lld ns), %lld ns",
            (long long)t, (long long)(m_lastChunkTime - m_audioStart),
            (long long)(m_audioTime + m_audioStart - m_lastChunkTime - m_lastChunkDuration),
            (long long)(m_lastChunkTime - m_audioStart), (long long)(t - m_lastChunkTime),
            (long long)m_lastChunkDuration);
        m_audioRunning = false;
    }

    void AudioConvert(uint64_t n, uint32_t rate) override {
        uint64_t now = s_nowNs();
        // First conversion since AudioStart cleared the fields. The ten seconds to the first
        // report run from here, but the real time printed in it runs from m_audioStart.
        if (m_cnvStart == 0) {
            m_cnvStart = m_cnvReport = now;
            m_cnvTime = m_cnvSamples = 0;
        }
        if (now - m_cnvReport > 10000000000ull) {
            int64_t r = int64_t(now - m_audioStart);
            crdpLogStat(
                "VHSTAT: audio cnv real time %llu ns\n        audio cnv time - real time %lld ns\n"
                "        audio cnv samples time - real time %lld ns\n        audio cnv samples per sec %lld",
                (unsigned long long)r, (long long)(int64_t(m_cnvTime) - r),
                (long long)((rate ? int64_t(m_cnvSamples * 1000000000ull / rate) : 0) - r),
                (long long)(r ? int64_t(m_cnvSamples * 1000000000ull / uint64_t(r)) : 0));
            m_cnvReport = now;
        }
        // Each call's duration is rounded down, so this sum can fall slightly behind the duration
        // the report works out from the sample total.
        m_cnvTime += rate ? n * 1000000000ull / rate : 0;
        m_cnvSamples += n;
    }

private:
    uint64_t m_audioTime = 0;
    uint64_t m_audioStart = 0;
    uint64_t m_lastChunkTime = 0;
    uint64_t m_lastChunkDuration = 0;
    uint64_t m_lastReport = 0;
    uint64_t m_cnvStart = 0;
    uint64_t m_cnvReport = 0;
    uint64_t m_cnvTime = 0;
    uint64_t m_cnvSamples = 0;
    bool m_audioRunning = false;
};

}  // namespace

int VHStat::Create(VHStat** out, int kind) {
    *out = nullptr;
    VHStat* stat;
    if (kind == 1)
        stat = new (std::nothrow) VHStatFull();
    else if (kind == 0)
        stat = new (std::nothrow) VHStatEmpty();
    else
        return CRT_E_NOT_SUPPORTED;
    if (!stat) return CRT_E_NO_MEMORY;
    // The object is handed out only after Init succeeds; on failure it is deleted and *out stays
    // null.
    int rc = stat->Init();
    if (rc < 0) {
        delete stat;
        return rc;
    }
    *out = stat;
    return rc;
}

void VHStat::Destroy(VHStat* stat) { delete stat; }
