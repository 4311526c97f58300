/*
 * Carries video pictures from a producer thread to the clients: a source stream takes raw frames
 * into two pixel slots, and an output stream on CRDP-OUT scales, times, encodes and sends them.
 * Producers reach a source stream by id under "VH" and pass pixels on through slot states, so
 * copying and encoding hold no lock. Deletions, moves and region changes are posted as events,
 * because the output list is walked without a lock and belongs to CRDP-OUT. Each output stream
 * holds a reference on its source, which therefore outlives its removal from the list.
 */
#include "videohandler.h"

#include "bmpscale2.h"
#include "crdpclient.h"
#include "lock.h"
#include "log.h"
#include "output.h"
#include "desktop.h"
#include "input.h"
#include "shadowbuffer.h"
#include "vhstat.h"
#include "videodetector.h"
#include "videoencoder.h"
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// A slot goes from free to filling to ready to encoding and back to free. A failed fill goes
// straight back to free, and a ready slot can return to filling when a newer frame replaces it.
enum : uint32_t { kSlotFree = 0, kSlotReady = 1, kSlotFilling = 2, kSlotEncoding = 3 };

// Detected streams are presented half a second after their capture, so that a client
// has the frame before it is due.
constexpr uint64_t kLatencyOffset = 5000000;
// Number of capture intervals in the running average that predicts how long a frame stays on
// screen.
constexpr uint32_t kAverageLength = 10;
constexpr uint32_t kQueueMax = 4;

// The pixels may be touched outside "VHSFB" only by the side that set the state to filling or
// encoding. timeMs is written when a fill succeeds, so it is meaningful in the ready and encoding
// states.
struct FrameSlot {
    uint32_t state;
    uint64_t timeMs;
    uint8_t* pixels;
};

}  // namespace

// One stream as its producer sees it. The handler's list holds one reference and the output stream
// another; the record is allocated zeroed, so links, slot states and flags start out empty.
struct VideoSourceStream {
    std::atomic<int32_t> refs;
    VideoSourceStream* prev;
    VideoSourceStream* next;
    VideoStreamInfo info;  // its shared fields under "VH"
    uint32_t frameSize, scaledSize;
    // The producer fills slots[writeIndex] and the encoder looks at the other slot, so the two
    // never pick the same one.
    uint32_t writeIndex;  // under "VHSFB", as the slot states
    FrameSlot slots[2];
    VideoFrame* latest;  // CRDP-OUT
    // Stays set after the output stream has ended, which keeps videoHandlerOutput from making
    // another for the same source.
    bool hasOutput;      // under "VH"
};

namespace {

// One stream as CRDP-OUT sends it. Capture, end, interval and latency values are in 100-ns units;
// scaled is null when frames go out at their source size.
struct OutputStream {
    OutputStream* prev;
    OutputStream* next;
    uint32_t state;
    VideoFrame* queue[kQueueMax];
    uint32_t queued;
    uint32_t quality;
    VideoEncoder* encoder;
    bool started;
    uint64_t prevCapture, prevEnd;
    uint32_t intervals;
    uint64_t sum, average, latency;
    uint32_t* scaled;
    BmpScaler scaler;
    VideoSourceStream* source;
    VideoStreamInfo info;  // with its own copy of the region
};

}  // namespace

// The limits are atomics because they are set by output events and read by the threads that create
// streams, without a common lock.
struct VideoHandler {
    std::atomic<int32_t> users{0};
    CRDPLock lock;  // "VH"
    VideoSourceStream* sources CRDP_GUARDED_BY(lock) = nullptr;
    OutputStream* outputs = nullptr;  // CRDP-OUT
    CRDPDesktop* desktop = nullptr;
    ClientArray* clients = nullptr;
    std::atomic<uint32_t> maxArea{480000}, targetArea{307200}, minArea{1024}, minWidth{8}, minHeight{8};
    uint32_t qualityOverride = 0;
    uint32_t protection = 0;
    CRDPLock slotLock;  // "VHSFB"
};

namespace {

// The statistics object while its log level is on; calls are skipped otherwise.
VHStat* stat_of(VideoHandler* h) { return crdpLogEnabled(CRDP_LOG_STAT) ? h->desktop->Stat() : nullptr; }

// 0 when the property cannot be read; create_output then turns it into the default through
// videoHandlerStreamQuality.
uint32_t host_quality(VideoHandler* h) {
    uint32_t quality = 0;
    void* value = &quality;
    if (h->desktop->QueryPropertyCode(CRDE_PROP_VIDEO_QUALITY, &value, 4, nullptr) < 0) quality = 0;
    return quality;
}

VideoSourceStream* retain(VideoSourceStream* s) {
    s->refs.fetch_add(1);
    return s;
}

// Drops one reference and frees the record with the last, so the stream must be off the list by
// then. The statistics object is fetched without the log-level check, so a record opened earlier
// is still ended after the level is switched off. Uses info.handler, which must therefore outlive
// every source stream.
void release(VideoSourceStream* s) {
    if (!s || s->refs.fetch_sub(1) != 1) return;
    if (VHStat* stat = s->info.handler->desktop->Stat()) stat->StreamEnd(s->info.stat, true);
    videoFrameRelease(s->latest);
    CrtMemFree(s->info.region);
    CrtMemFree(s->slots[0].pixels);
    CrtMemFree(s->slots[1].pixels);
    CrtMemFree(s);
}

// Under "VH": the source stream with that id, with a reference of the caller's.
VideoSourceStream* find_source(VideoHandler* h, uint32_t id) CRDP_REQUIRES(h->lock) {
    if (!id) return nullptr;
    for (VideoSourceStream* s = h->sources; s; s = s->next)
        if (s->info.id == id) return retain(s);
    return nullptr;
}

// The reference is taken while "VH" is held, so a concurrent videoHandlerStreamDelete cannot free
// the stream under the caller, who must release() it.
VideoSourceStream* lookup_source(VideoHandler* h, uint32_t id) {
    CRDPLockGuard guard(h->lock);
    return guard.Held() ? find_source(h, id) : nullptr;
}

// Takes no lock and no reference: call it on CRDP-OUT, and don't keep the result past end_output.
OutputStream* find_output(VideoHandler* h, uint32_t id) {
    for (OutputStream* o = h->outputs; o; o = o->next)
        if (o->info.id == id) return o;
    return nullptr;
}

// Calls `fn` for every client that shows the stream, with the client's output flag held.
template <typename F>
void for_viewers(VideoHandler* h, const VideoStreamInfo& info, F fn) {
    uint32_t id = 0;
    while (CRDPClientHandle client = h->clients->NextLocked(&id, CRDP_CONTEXT_OUTPUT))
        if (client->ShowsScreen(info.screen)) fn(client.get());
}

void clear_queue(OutputStream* o) {
    for (uint32_t i = 0; i < o->queued; i++) videoFrameRelease(o->queue[i]);
    o->queued = 0;
}

// Also unwinds a half-built stream from create_output, so it does not touch the output list; a
// linked stream must be unlinked first. Releasing the source may free it if it was deleted in the
// meantime.
void destroy_output(OutputStream* o) {
    clear_queue(o);
    CrtMemFree(o->info.region);
    videoEncoderDestroy(o->encoder);
    CrtMemFree(o->scaled);
    release(o->source);
    delete o;
}

// Under "VH": copies the source's info into the output stream, with a region copy of
// its own. False without memory for the region (the old copy stays).
bool copy_info(OutputStream* o, const VideoSourceStream* s) {
    VideoRegionRect* region = o->info.region;
    // The present buffer is reused while the rectangle count stays the same. Otherwise the new one
    // is allocated before the old one is freed, so a failure leaves the output stream's info as it
    // was.
    if (o->info.regionCount != s->info.regionCount || !region) {
        size_t cb = sizeof(VideoRegionRect) * s->info.regionCount;
        region = cb ? static_cast<VideoRegionRect*>(CrtMemAllocTag(cb, CRT_MEM_TAG)) : nullptr;
        if (cb && !region) return false;
        CrtMemFree(o->info.region);
    }
    o->info = s->info;
    // The assignment above also copied the source's region pointer; without putting back our own,
    // both streams would free the same block.
    o->info.region = region;
    if (region) memcpy(region, s->info.region, sizeof(VideoRegionRect) * s->info.regionCount);
    return true;
}

// Builds the output stream and links it at the head of the list as its last step. On failure
// nothing remains and hasOutput stays unset with the callers, so videoHandlerOutput tries again at
// its next step.
int create_output(VideoHandler* h, VideoSourceStream* s, uint32_t quality) CRDP_REQUIRES(h->lock) {
    auto* o = new (std::nothrow) OutputStream{};
    if (!o) return CRT_E_NO_MEMORY;
    if (!copy_info(o, s)) {
        // A plain delete is enough here, since neither the encoder nor the source reference has
        // been taken yet.
        delete o;
        return CRT_E_NO_MEMORY;
    }
    o->source = retain(s);
    int rc = videoEncoderCreate(&o->encoder);
    if (rc >= 0 && s->frameSize == s->scaledSize) {
        crdpLogStat("VHSTAT: unscaled %dx%d\n", s->info.rect.width, s->info.rect.height);
    } else if (rc >= 0) {
        o->scaled = static_cast<uint32_t*>(CrtMemAllocTag(s->scaledSize, CRT_MEM_TAG));
        rc = o->scaled ? bmpScale(&o->scaler, s->info.scaledWidth, s->info.scaledHeight, uint32_t(s->info.rect.width),
                                  uint32_t(s->info.rect.height), BMP_SCALE_AUTO)
                       : CRT_E_NO_MEMORY;
    }
    if (rc < 0) {
        destroy_output(o);
        return rc;
    }
    o->quality = videoHandlerStreamQuality(quality);
    o->latency = s->info.flags & VIDEO_STREAM_DIRECT ? 0 : kLatencyOffset;
    o->state = 1;
    o->next = h->outputs;
    if (h->outputs) h->outputs->prev = o;
    h->outputs = o;
    return CRT_OK;
}

// Clients are told first, while the stream's info still exists. The stream is gone on return, so a
// loop over the outputs must not step on from it.
void end_output(VideoHandler* h, OutputStream* o) {
    for_viewers(h, o->info, [&](CRDPClient* c) { c->VideoStreamEnd(o->info); });
    (o->prev ? o->prev->next : h->outputs) = o->next;
    if (o->next) o->next->prev = o->prev;
    destroy_output(o);
}

// Timing and encoding of one frame taken from the slot; false when it was dropped.
bool encode_frame(OutputStream* o, const FrameSlot& slot, VideoFrame** out) {
    // Milliseconds to 100-ns units. For a detected stream with captures at 1000, 1040 and 1080 ms,
    // the first gives end 15000000 and is dropped, the second runs from 15000000 to 15800000 and
    // the third from there to 16200000.
    uint64_t capture = slot.timeMs * 10000;
    bool direct = o->info.flags & VIDEO_STREAM_DIRECT;
    uint64_t start, end;
    bool keep;
    // The first frame has no predecessor to measure an interval from, so it just sets the clock; a
    // detected stream drops it, a direct one shows it with zero duration.
    if (!o->started) {
        start = end = capture + o->latency;
        o->started = true;
        keep = direct;
    } else {
        uint64_t interval = capture - o->prevCapture;
        // A true average over the first ten intervals. After that one average leaves the sum for
        // each new interval: sum 4000000, average 400000 and a new interval of 500000 give sum
        // 4100000 and average 410000.
        if (o->intervals < kAverageLength) {
            o->intervals++;
            o->sum += interval;
        } else {
            o->sum = o->sum - o->average + interval;
        }
        o->average = o->sum / o->intervals;
        // Each frame starts where the previous one ended, so the presentation has no gaps. When
        // the end falls before that, a detected frame is dropped, while a direct one is kept with
        // start equal to end.
        start = o->prevEnd;
        end = capture + o->average + o->latency;
        if (end < start) start = end;
        keep = direct || end >= o->prevEnd;
    }
    // Updated for dropped frames too, so the next interval is measured from this capture.
    o->prevCapture = capture;
    o->prevEnd = end;
    if (!keep) return false;
    const uint8_t* pixels = slot.pixels;
    uint32_t width = uint32_t(o->info.rect.width), height = uint32_t(o->info.rect.height);
    if (o->scaled) {
        o->scaler.Process(o->scaled, slot.pixels, width * 4);
        pixels = reinterpret_cast<const uint8_t*>(o->scaled);
        width = o->info.scaledWidth, height = o->info.scaledHeight;
    }
    // Zeroed memory leaves jpeg null, so videoFrameRelease can clean up after a failed encoding.
    // The count is constructed in place because the block is raw memory.
    auto* frame = static_cast<VideoFrame*>(CrtMemAllocZTag(sizeof(VideoFrame), CRT_MEM_TAG));
    if (!frame) return false;
    new (&frame->refs) std::atomic<int32_t>(1);
    frame->capture = capture;
    frame->start = start;
    frame->end = end;
    if (videoEncoderEncode(o->encoder, int(o->quality), &frame->jpeg, &frame->size, pixels, width, height) < 0) {
        videoFrameRelease(frame);
        return false;
    }
    *out = frame;
    return true;
}

// Up to two frames of the stream per step.
void encode_frames(VideoHandler* h, OutputStream* o) {
    VideoSourceStream* s = o->source;
    // Two rounds cover both slots: the second takes a frame that became ready behind the first.
    for (int n = 0; n < 2 && o->queued < kQueueMax; n++) {
        uint32_t index;
        {
            CRDPLockGuard guard(h->slotLock);
            if (!guard.Held()) return;
            index = 1 - s->writeIndex;
            if (s->slots[index].state != kSlotReady) return;
            // While the slot is marked as encoding, videoHandlerSourceFrame does not move
            // writeIndex to it, so the pixels stay unchanged without the lock.
            s->slots[index].state = kSlotEncoding;
        }
        VHStat* stat = stat_of(h);
        if (stat) stat->FrameOutStart(o->info.stat);
        VideoFrame* frame = nullptr;
        bool ok = encode_frame(o, s->slots[index], &frame);
        if (ok) o->queue[o->queued++] = frame;
        if (stat) stat->FrameOutEnd(o->info.stat, ok);
        CRDPLockGuard guard(h->slotLock);
        s->slots[index].state = kSlotFree;
        // If the producer has finished the other slot meanwhile, it gets this one to write, which
        // makes the finished slot the next to encode. Example: slot 0 was encoded while slot 1
        // became ready with writeIndex 1; writeIndex becomes 0 and the next round takes slot 1. A
        // slot still being filled is left to the producer, which switches when done.
        if (s->slots[s->writeIndex].state == kSlotReady) s->writeIndex = index;
    }
}

// `now` is in 100-ns units, like the frame times. A detected frame whose end has passed is
// dropped: one ending at 15800000 no longer goes out in a step at 1581 ms.
void send_frames(VideoHandler* h, OutputStream* o, uint64_t now) {
    bool direct = o->info.flags & VIDEO_STREAM_DIRECT;
    VideoFrameList frames;
    for (uint32_t i = 0; i < o->queued; i++) {
        if (!direct && o->queue[i]->end < now)
            videoFrameRelease(o->queue[i]);
        else
            frames.Append(o->queue[i]);
    }
    // The references have moved to the list, whose destructor drops them after the clients were
    // served, so the queue is emptied without releasing.
    o->queued = 0;
    // Direct streams call the clients even with an empty list.
    if (!frames.count && !direct) return;
    for_viewers(h, o->info, [&](CRDPClient* c) { c->VideoStreamSendFrame(h, o->info, frames, now); });
}

void stop_all(VideoHandler* h) {
    while (h->outputs) end_output(h, h->outputs);
}

// Direct streams without an output stream get one, at the host's quality.
void revive_direct(VideoHandler* h) {
    // Goes by the output list and not by hasOutput, which is still set after stop_all. Detected
    // streams are not revived.
    CRDPLockGuard guard(h->lock);
    if (!guard.Held()) return;
    for (VideoSourceStream* s = h->sources; s; s = s->next) {
        if (!(s->info.flags & VIDEO_STREAM_DIRECT) || find_output(h, s->info.id)) continue;
        if (create_output(h, s, host_quality(h)) >= 0) s->hasOutput = true;
    }
}

void region_event(VideoHandler* h, uint32_t id) {
    OutputStream* o = find_output(h, id);
    if (!o) return;
    uint32_t flags;
    {
        CRDPLockGuard guard(h->lock);
        if (!guard.Held()) return;
        VideoSourceStream* s = o->source;
        flags = s->info.updateFlags;
        // Taking the flags under the lock merges changes: the first event passes on everything
        // changed so far, and later ones find no flags and stop below.
        s->info.updateFlags = 0;
        if (!copy_info(o, s)) return;
    }
    if (!(flags & (VIDEO_UPDATE_POSITION | VIDEO_UPDATE_REGION))) return;
    const CRDPRect& r = o->info.rect;
    // Right and bottom are exclusive: a 320 x 240 stream at (10, 20) becomes 10, 20, 330, 260.
    VideoRegionRect moved{r.x, r.y, r.x + r.width, r.y + r.height};
    const VideoRegionRect* newRect = flags & VIDEO_UPDATE_POSITION ? &moved : nullptr;
    for_viewers(h, o->info,
                [&](CRDPClient* c) { c->VideoStreamRegion(o->info, o->info.regionCount, o->info.region, newRect); });
}

// Hands work on a stream to CRDP-OUT; videoHandlerOutputEvent reads the id back from the four
// bytes.
void post_id(VideoHandler* h, int32_t type, uint32_t id) {
    uint8_t data[4];
    crdpPutU32(data, id);
    h->desktop->PostOutputAndWake(type, 0, data, sizeof data);
}

}  // namespace

VideoFrame* videoFrameRetain(VideoFrame* frame) {
    if (frame) frame->refs.fetch_add(1);
    return frame;
}

void videoFrameRelease(VideoFrame* frame) {
    if (!frame || frame->refs.fetch_sub(1) != 1) return;
    CrtMemFree(frame->jpeg);
    CrtMemFree(frame);
}

bool VideoFrameList::Append(VideoFrame* frame) {
    if (count == kMax) {
        videoFrameRelease(frame);
        return false;
    }
    frames[count++] = frame;
    return true;
}

void VideoFrameList::Clear() {
    for (uint32_t i = 0; i < count; i++) videoFrameRelease(frames[i]);
    count = 0;
}

int VideoChannel::SendToClient(uint32_t event) {
    if (event > 1) return CRT_E_NOT_SUPPORTED;
    return m_client->VideoChannelEvent(event, this);
}

int videoHandlerCreate(CRDPDesktop* desktop, ClientArray& clients, VideoHandler** out) {
    *out = nullptr;
    auto* h = new (std::nothrow) VideoHandler;
    int rc = !h ? CRT_E_NO_MEMORY : !h->lock.Valid() || !h->slotLock.Valid() ? CRT_E_NO_MEMORY : CRT_OK;
    if (rc < 0) {
        delete h;
        crdpLog("Video initialization failed. %Rrc. Video channel remains disabled!!!\n", rc);
        return rc;
    }
    h->desktop = desktop;
    h->clients = &clients;
    int64_t protection = 0;
    videoDetectorQueryProperty(desktop, "Property/VideoChannel/DownscaleProtection", &protection, 0);
    // Values other than 0, 1 and 2 count as off.
    h->protection = protection < 0 || protection > 2 ? 0 : uint32_t(protection);
    if (h->protection) crdpLog("Property VideoChannel/DownscaleProtection is enabled: %d.\n", int(h->protection));
    *out = h;
    return CRT_OK;
}

// Clients get no end message here, unlike in videoHandlerStopAll. The handler is deleted last
// because release() reaches the desktop through it.
void videoHandlerDestroy(VideoHandler* h) {
    if (!h) return;
    h->desktop->Shadow().ClearVideoHandler();
    while (OutputStream* o = h->outputs) {
        h->outputs = o->next;
        destroy_output(o);
    }
    VideoSourceStream* sources;
    {
        CRDPLockGuard guard(h->lock);
        sources = h->sources;
        h->sources = nullptr;
    }
    while (VideoSourceStream* s = sources) {
        sources = s->next;
        release(s);
    }
    delete h;
}

void videoHandlerAddRef(VideoHandler* h) {
    if (h) h->users.fetch_add(1);
}

// This count tracks active channels, not the handler's lifetime: at zero the handler itself stays.
void videoHandlerRelease(VideoHandler* h) {
    if (h && h->users.fetch_sub(1) == 1) h->desktop->Shadow().ClearMSBs();
}

// For example 0 gives 75, 5 gives 10 and 100 gives 95.
uint32_t videoHandlerStreamQuality(uint32_t quality) { return quality == 0 ? 75 : std::clamp(quality, 10u, 95u); }

// A zero leaves its limit unchanged. A new maxArea also becomes the target area unless a target is
// given with it.
void videoHandlerSetLimits(VideoHandler* h, const VideoLimits& limits) {
    if (limits.maxArea) h->maxArea = limits.maxArea, h->targetArea = limits.maxArea;
    if (limits.targetArea) h->targetArea = limits.targetArea;
    if (limits.minArea) h->minArea = limits.minArea;
    if (limits.minWidth) h->minWidth = limits.minWidth;
    if (limits.minHeight) h->minHeight = limits.minHeight;
}

void videoHandlerScaledSize(VideoHandler* h, uint32_t* width, uint32_t* height, const CRDPRect& rect, uint8_t flags) {
    auto w = uint32_t(rect.width), hh = uint32_t(rect.height);
    *width = w, *height = hh;
    if (flags & VIDEO_STREAM_DIRECT || uint64_t(w) * hh <= h->maxArea) return;
    // Keeps the aspect ratio while bringing the area to the target, rounding down: 1280 x 720 with
    // a target of 307200 becomes 739 x 415.
    uint32_t target = h->targetArea;
    *width = uint32_t(std::sqrt(double(uint32_t(target * w)) / hh));
    *height = uint32_t(std::sqrt(double(uint32_t(target * hh)) / w));
}

int videoHandlerStreamCreate(VideoHandler* h, uint32_t id, const CRDPRect& rect, uint64_t timeMs, uint32_t screen,
                             uint8_t flags, const VideoImageNotify* notify) {
    if (!h || !id || crdpRectIsEmpty(rect)) return 0;
    auto w = uint32_t(rect.width), hh = uint32_t(rect.height);
    uint64_t area = uint64_t(w) * hh;
    if (area < h->minArea || w < h->minWidth || hh < h->minHeight) return 0;
    // Concerns detected streams that would have to be downscaled. Level 2 refuses them all; level
    // 1 admits those at most 3 pixels narrower than the screen, so on a 1920-pixel screen widths
    // 1917 to 1920 pass.
    if (h->protection && !(flags & VIDEO_STREAM_DIRECT) && area > h->maxArea) {
        if (h->protection == 2) return 0;
        CRDPRect screenRect;
        h->desktop->Shadow().ScreenRect(screen, &screenRect);
        auto sw = uint32_t(std::max(screenRect.width, 0));
        if (sw < w || sw - w > 3) return 0;
    }
    auto* s = static_cast<VideoSourceStream*>(CrtMemAllocZTag(sizeof(VideoSourceStream), CRT_MEM_TAG));
    if (!s) return 0;
    new (&s->refs) std::atomic<int32_t>(1);
    s->info.handler = h;
    s->info.id = id;
    s->info.screen = screen;
    s->info.rect = rect;
    s->info.flags = flags;
    if (notify) s->info.notify = *notify;
    videoHandlerScaledSize(h, &s->info.scaledWidth, &s->info.scaledHeight, rect, flags);
    s->frameSize = uint32_t(area * 4);
    s->scaledSize = s->info.scaledWidth * s->info.scaledHeight * 4;
    // frameSize was cut to 32 bits above, so a larger area must fail here, before any buffer of
    // that size is allocated. Once ok is false the loop allocates nothing more, and the remaining
    // pointers stay null for the cleanup.
    bool ok = area * 4 <= UINT32_MAX && CrtUuidCreate(&s->info.uuid) >= 0;
    for (FrameSlot& slot : s->slots)
        ok = ok && (slot.pixels = static_cast<uint8_t*>(CrtMemAllocTag(s->frameSize, CRT_MEM_TAG))) != nullptr;
    VHStat* stat = stat_of(h);
    if (ok && stat) stat->StreamStart(&s->info.stat, timeMs, {rect.x, rect.y, rect.width, rect.height}, int32_t(id));
    CRDPLockGuard guard(h->lock);
    if (ok && guard.Held()) {
        // Linked only when complete, since other threads can find the stream from here on. The
        // list takes over the initial reference.
        s->next = h->sources;
        if (h->sources) h->sources->prev = s;
        h->sources = s;
        return 1;
    }
    if (stat) stat->StreamEnd(s->info.stat, false);
    s->info.stat = nullptr;
    CrtMemFree(s->slots[0].pixels);
    CrtMemFree(s->slots[1].pixels);
    CrtMemFree(s);
    return 0;
}

// Stores one frame; a stream must have one producer at a time, as two would fill the same slot.
int videoHandlerSourceFrame(VideoHandler* h, uint32_t id, uint64_t timeMs, PFNVIDEOFILL fill, void* ctx) {
    if (!h) return 0;
    VideoSourceStream* s = lookup_source(h, id);
    if (!s) return 0;
    VHStat* stat = stat_of(h);
    if (stat) stat->FrameIn(s->info.stat, timeMs);
    uint32_t index;
    {
        CRDPLockGuard guard(h->slotLock);
        // The slot may still hold a ready frame the encoder has not reached; the newer one
        // replaces it.
        index = s->writeIndex;
        s->slots[index].state = kSlotFilling;
    }
    bool ok = fill(ctx, s->slots[index].pixels, s->frameSize) >= 0;
    {
        CRDPLockGuard guard(h->slotLock);
        FrameSlot& slot = s->slots[index];
        if (ok) slot.timeMs = timeMs;
        slot.state = ok ? kSlotReady : kSlotFree;
        // Moves on only if the other slot is free. If it is ready or being encoded, writeIndex
        // stays, and encode_frames switches it when it has finished there.
        if (s->slots[1 - index].state == kSlotFree) s->writeIndex = 1 - index;
    }
    if (stat) stat->FrameInEnd(s->info.stat, ok);
    release(s);
    return ok ? 1 : 0;
}

// Unlinking hands the list's reference to `s`. The output stream keeps its own until CRDP-OUT
// handles the posted event, so an encoding under way can finish.
void videoHandlerStreamDelete(VideoHandler* h, uint32_t id) {
    if (!h || !id) return;
    VideoSourceStream* s = nullptr;
    {
        CRDPLockGuard guard(h->lock);
        if (!guard.Held()) return;
        for (s = h->sources; s && s->info.id != id; s = s->next) {}
        if (s) {
            (s->prev ? s->prev->next : h->sources) = s->next;
            if (s->next) s->next->prev = s->prev;
            s->prev = s->next = nullptr;
        }
    }
    if (!s) return;
    post_id(h, CRDP_OUT_VIDEO_END, id);
    release(s);
}

// Reads the output list and `latest`, so it belongs on CRDP-OUT. The list gets a reference of its
// own.
void videoFrameAddRef(const VideoStreamInfo& info, VideoFrameList* frames) {
    VideoHandler* h = info.handler;
    if (!h) return;
    OutputStream* o = find_output(h, info.id);
    if (o && o->source->latest) frames->Append(videoFrameRetain(o->source->latest));
}

uint64_t videoHandlerOutput(VideoHandler* h, uint64_t now, uint64_t previous) {
    // The first call does no work and asks to be called again 200 ms later.
    if (!h || previous == 0) return now + 200;
    {
        CRDPLockGuard guard(h->lock);
        if (guard.Held()) {
            for (VideoSourceStream* s = h->sources; s; s = s->next) {
                if (s->hasOutput) continue;
                // A quality set by a client event applies to detected streams; direct ones keep
                // the host's.
                bool host = s->info.flags & VIDEO_STREAM_DIRECT || h->qualityOverride == 0;
                if (create_output(h, s, host ? host_quality(h) : h->qualityOverride) >= 0) s->hasOutput = true;
            }
        }
    }
    for (OutputStream* o = h->outputs; o; o = o->next) {
        if (o->state != 1) continue;
        encode_frames(h, o);
        if (o->queued) {
            // Done before the clients are called and before send_frames can drop the frame, so
            // videoFrameAddRef has the newest picture for a channel that starts now.
            videoFrameRelease(o->source->latest);
            o->source->latest = videoFrameRetain(o->queue[o->queued - 1]);
        }
        for_viewers(h, o->info, [&](CRDPClient* c) { c->VideoStreamStart(o->info); });
    }
    // Sending waits until every stream has been encoded and announced. The time goes from
    // milliseconds to 100-ns units.
    for (OutputStream* o = h->outputs; o; o = o->next)
        if (o->state == 1) send_frames(h, o, now * 10000);
    return now + 20;
}

void videoHandlerStopAll(VideoHandler* h) {
    if (h) stop_all(h);
}

void videoHandlerOutputEvent(VideoHandler* h, const OutputEvent* ev) {
    if (!h) return;
    auto* data = static_cast<const uint8_t*>(ev->data);
    uint32_t cb = data ? ev->cbData : 0;
    switch (ev->type) {
    case CRDP_OUT_VIDEO_REGION:
        if (cb >= 4) region_event(h, crdpGetU32(data));
        break;
    case CRDP_OUT_VIDEO_END:
        if (cb >= 4)
            if (OutputStream* o = find_output(h, crdpGetU32(data))) end_output(h, o);
        break;
    case CRDP_OUT_VIDEO_CLIENT_FLAG: {
        if (cb < 1) break;
        uint32_t quality = data[0];
        crdpLogStat("VHSTAT: video quality %u\n", quality);
        // Kept for detected streams made later; 0 goes back to the host's quality. The loop below
        // changes those already running.
        h->qualityOverride = quality;
        if (!quality) quality = host_quality(h);
        for (OutputStream* o = h->outputs; o; o = o->next)
            if (!(o->info.flags & VIDEO_STREAM_DIRECT)) o->quality = quality;
        break;
    }
    case CRDP_OUT_DISPLAY_OFF:
        h->desktop->Shadow().VideoCommand(VD_COMMAND_DISABLE);
        stop_all(h);
        break;
    case CRDP_OUT_DISPLAY_ON:
        h->desktop->Shadow().VideoCommand(VD_COMMAND_ENABLE);
        revive_direct(h);
        break;
    case CRDP_OUT_VIDEO_CLIENT_SETTINGS: {
        CRDPReader in(data, cb);
        uint32_t area = 0;
        uint16_t minArea = 0, minWidth = 0, minHeight = 0;
        // All four fields must be present before any limit changes. The target is passed as 0, so
        // it follows the new maximum area.
        if (!in.U32(&area) || !in.U16(&minArea) || !in.U16(&minWidth) || !in.U16(&minHeight)) break;
        videoHandlerSetLimits(h, {area, 0, minArea, minWidth, minHeight});
        h->desktop->Shadow().VideoCommand(VD_COMMAND_RESET);
        break;
    }
    case CRDP_OUT_VIDEO_ACTIVATED: revive_direct(h); break;
    default: break;
    }
}

int videoStreamStart(VideoHandler* h, uint32_t* id, const CRDPRect& rect, uint32_t screen,
                     const VideoImageNotify& notify) {
    if (!h) return 0;
    uint32_t newId = videoDetectorNewId();
    if (!videoHandlerStreamCreate(h, newId, rect, CrtTimeMilliTS(), screen, VIDEO_STREAM_DIRECT, &notify)) return 0;
    *id = newId;
    return 1;
}

int videoStreamFrame(VideoHandler* h, uint32_t id, PFNVIDEOFILL fill, void* ctx) {
    return videoHandlerSourceFrame(h, id, CrtTimeMilliTS(), fill, ctx);
}

void videoStreamStop(VideoHandler* h, uint32_t id) { videoHandlerStreamDelete(h, id); }

void videoStreamSetRegion(VideoHandler* h, uint32_t id, uint32_t count, const VideoRegionRect* rects) {
    if (!h || count > VIDEO_REGION_MAX) return;
    size_t cb = sizeof(VideoRegionRect) * count;
    // Copying and freeing happen outside "VH"; under the lock just the pointers are swapped, after
    // which `copy` holds the old region. A count of 0 clears the region.
    auto* copy = cb ? static_cast<VideoRegionRect*>(CrtMemDupTag(rects, cb, CRT_MEM_TAG)) : nullptr;
    if (cb && !copy) return;
    {
        CRDPLockGuard guard(h->lock);
        VideoSourceStream* s = guard.Held() ? find_source(h, id) : nullptr;
        if (!s) {
            CrtMemFree(copy);
            return;
        }
        std::swap(s->info.region, copy);
        s->info.regionCount = count;
        s->info.updateFlags |= VIDEO_UPDATE_REGION;
        s->refs.fetch_sub(1);  // the list still holds its own
    }
    CrtMemFree(copy);
    post_id(h, CRDP_OUT_VIDEO_REGION, id);
}

int videoStreamMove(VideoHandler* h, uint32_t id, const VideoRegionRect* rect) {
    if (!h || !rect) return CRT_E_INVALID_PARAMETER;
    {
        CRDPLockGuard guard(h->lock);
        if (!guard.Held()) return CRT_E_NOT_SUPPORTED;
        VideoSourceStream* s = find_source(h, id);
        if (!s) return CRT_E_INVALID_PARAMETER;
        s->refs.fetch_sub(1);  // the list still holds its own
        // A stream can move but not change size, because its slots and scaler are made for the
        // first one. The 64-bit difference cannot overflow for extreme coordinates.
        if (int64_t(rect->right) - rect->left != s->info.rect.width ||
            int64_t(rect->bottom) - rect->top != s->info.rect.height)
            return CRT_E_NOT_SUPPORTED;
        s->info.rect.x = rect->left;
        s->info.rect.y = rect->top;
        s->info.updateFlags |= VIDEO_UPDATE_POSITION;
    }
    post_id(h, CRDP_OUT_VIDEO_REGION, id);
    return 0;
}
