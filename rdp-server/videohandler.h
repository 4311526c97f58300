// The video handler turns screen areas that play video into JPEG video streams. Streams
// come from the screens' video detectors (through the shadow buffer) and from the host's
// image interface (direct streams). For every stream the handler keeps the newest frame
// in one of two pixel slots; the output thread (CRDP-OUT) encodes frames, gives each a
// presentation time and hands them to every client whose video channel can show them.
// One handler per server, made only when video redirection is on.
// Threads: the thread that delivers guest updates creates, feeds and deletes detected
// streams (with the shadow buffer's lock held), host threads do the same for direct
// streams, CRDP-OUT runs the output step and the output events 100-107. The lock "VH"
// guards the source-stream list and the shared fields of its records, "VHSFB" the frame
// slots; the fill and the encoding run outside both, protected by the slot states.
// Stream records and frames are reference counted; the output-stream list and frame
// queues belong to CRDP-OUT.
#pragma once
#include "utils.h"

#include <atomic>
#include <cstdint>

class ClientArray;
class CRDPClient;
class CRDPDesktop;
struct OutputEvent;
struct VHStatStream;
struct VideoHandler;

// A rectangle of a stream's visible region: left, top, right, bottom (exclusive).
struct VideoRegionRect {
    int32_t left, top, right, bottom;
};
constexpr uint32_t VIDEO_REGION_MAX = 65536;

// One encoded frame; times in 100-ns units. Freeing the last reference frees the JPEG.
struct VideoFrame {
    std::atomic<int32_t> refs;
    uint64_t capture;
    uint8_t* jpeg;
    uint32_t size;
    uint64_t start, end;
};
VideoFrame* videoFrameRetain(VideoFrame* frame);
void videoFrameRelease(VideoFrame* frame);

// The frames handed to a channel in one call, oldest first; the list holds a reference
// on each. At most two frames per stream are encoded in a step, so a few slots do.
struct VideoFrameList {
    static constexpr uint32_t kMax = 8;
    VideoFrame* frames[kMax] = {};
    uint32_t count = 0;
    VideoFrameList() = default;
    VideoFrameList(const VideoFrameList&) = delete;
    VideoFrameList& operator=(const VideoFrameList&) = delete;
    ~VideoFrameList() { Clear(); }
    // Takes the reference given; false (and the reference dropped) when full.
    bool Append(VideoFrame* frame);
    void Clear();
};

// How a direct stream tells its image of events (1: playback starts, with the 4-byte
// stream id). Both null for detected streams.
using PFNVIDEOIMAGENOTIFY = int (*)(void* ctx, uint32_t streamId, uint32_t code, const void* data, uint32_t cb);
struct VideoImageNotify {
    void* ctx;
    PFNVIDEOIMAGENOTIFY fn;
};

enum : uint8_t { VIDEO_STREAM_DIRECT = 1 };
enum : uint32_t { VIDEO_UPDATE_POSITION = 1, VIDEO_UPDATE_REGION = 2 };

// What channels learn of a stream; read during a call, never kept beyond it.
struct VideoStreamInfo {
    VideoHandler* handler;
    VHStatStream* stat;
    uint32_t id, screen;
    CRTUUID uuid;
    CRDPRect rect;  // position on its screen and source size
    uint32_t scaledWidth, scaledHeight;
    uint32_t regionCount;
    VideoRegionRect* region;
    VideoImageNotify notify;
    uint8_t flags;
    uint32_t updateFlags;
};

// One client's way of showing video streams; every client owns one of each kind and
// points at the one it uses. Stream calls come from CRDP-OUT; OnChannelData from the
// channel's transport thread.
class VideoChannel {
public:
    explicit VideoChannel(CRDPClient* client) : m_client(client) {}
    virtual ~VideoChannel() = default;
    virtual const char* VideoChannelName() = 0;
    // The client is ready.
    virtual int Init() = 0;
    // 28 when the stream is already presented; called on every output step.
    virtual int VideoStreamStart(const VideoStreamInfo& info) = 0;
    virtual int VideoStreamEnd(const VideoStreamInfo& info) = 0;
    virtual void VideoStreamSendFrame(VideoHandler* handler, const VideoStreamInfo& info, VideoFrameList& frames,
                                      uint64_t now) = 0;
    virtual void OnChannelData(uint32_t event, const uint8_t* data, uint32_t cb) = 0;
    // newRect (left, top, right, bottom) when the stream moved, else null.
    virtual void VideoStreamRegion(const VideoStreamInfo& info, uint32_t count, const VideoRegionRect* rects,
                                   const VideoRegionRect* newRect) = 0;
    // A piece of audio went out to the client: its start, end and length, in ns.
    virtual void OnAudioSend(uint64_t start, uint64_t end, uint64_t duration) = 0;
    virtual void OnAudioClose() = 0;

protected:
    // Tells the owning client: 0 this channel is selected, 1 it is active.
    int SendToClient(uint32_t event);
    CRDPClient* m_client;
};

// The channel of a client without video redirection.
class VideoChannelNull final : public VideoChannel {
public:
    using VideoChannel::VideoChannel;
    const char* VideoChannelName() override { return "NULL"; }
    int Init() override { return CRT_E_NOT_SUPPORTED; }
    int VideoStreamStart(const VideoStreamInfo&) override { return CRT_E_NOT_SUPPORTED; }
    int VideoStreamEnd(const VideoStreamInfo&) override { return CRT_E_NOT_SUPPORTED; }
    void VideoStreamSendFrame(VideoHandler*, const VideoStreamInfo&, VideoFrameList&, uint64_t) override {}
    void OnChannelData(uint32_t, const uint8_t*, uint32_t) override {}
    void VideoStreamRegion(const VideoStreamInfo&, uint32_t, const VideoRegionRect*, const VideoRegionRect*) override {}
    void OnAudioSend(uint64_t, uint64_t, uint64_t) override {}
    void OnAudioClose() override {}
};

// Server side: the handler asks the desktop for properties, statistics and the shadow
// buffer, and sends to the clients of the array.
int videoHandlerCreate(CRDPDesktop* desktop, ClientArray& clients, VideoHandler** out);
void videoHandlerDestroy(VideoHandler* handler);
// Clients whose video channel is active; the last one leaving frees the screens' video
// areas.
void videoHandlerAddRef(VideoHandler* handler);
void videoHandlerRelease(VideoHandler* handler);
// The output step at nowMs; `previous` is the last result (0 on the first call).
// Returns when it wants to run again (ms).
uint64_t videoHandlerOutput(VideoHandler* handler, uint64_t nowMs, uint64_t previous);
void videoHandlerOutputEvent(VideoHandler* handler, const OutputEvent* ev);
// Ends every output stream (a screen was resized).
void videoHandlerStopAll(VideoHandler* handler);

// Limits of the streams: largest area sent unscaled, target area of a downscaled one,
// smallest area, width and height.
struct VideoLimits {
    uint32_t maxArea, targetArea, minArea, minWidth, minHeight;
};
void videoHandlerSetLimits(VideoHandler* handler, const VideoLimits& limits);
// The size a stream of that rectangle gets.
void videoHandlerScaledSize(VideoHandler* handler, uint32_t* width, uint32_t* height, const CRDPRect& rect,
                            uint8_t flags);
// The quality of a new output stream for the quality asked: 75 for 0, else within 10..95.
uint32_t videoHandlerStreamQuality(uint32_t quality);

// Shadow-buffer side (the shadow buffer's lock held). The fill callback writes the
// source rectangle as 32-bit pixels into a buffer of cb bytes.
using PFNVIDEOFILL = int (*)(void* ctx, uint8_t* pixels, uint32_t cb);
// 1 when a source stream was made, 0 when refused or failed.
int videoHandlerStreamCreate(VideoHandler* handler, uint32_t id, const CRDPRect& rect, uint64_t timeMs, uint32_t screen,
                             uint8_t flags, const VideoImageNotify* notify);
// 1 when the frame was stored.
int videoHandlerSourceFrame(VideoHandler* handler, uint32_t id, uint64_t timeMs, PFNVIDEOFILL fill, void* ctx);
void videoHandlerStreamDelete(VideoHandler* handler, uint32_t id);
// Appends the stream's latest encoded frame to the list (nothing without one).
void videoFrameAddRef(const VideoStreamInfo& info, VideoFrameList* frames);

// Image-interface side: direct streams.
int videoStreamStart(VideoHandler* handler, uint32_t* id, const CRDPRect& rect, uint32_t screen,
                     const VideoImageNotify& notify);
int videoStreamFrame(VideoHandler* handler, uint32_t id, PFNVIDEOFILL fill, void* ctx);
void videoStreamStop(VideoHandler* handler, uint32_t id);
void videoStreamSetRegion(VideoHandler* handler, uint32_t id, uint32_t count, const VideoRegionRect* rects);
int videoStreamMove(VideoHandler* handler, uint32_t id, const VideoRegionRect* rect);
