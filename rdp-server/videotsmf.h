// VideoChannelTSMF: the video channel that presents the video handler's streams to a
// client over dynamic channels named "TSMF" (the video redirection protocol MS-RDPEV,
// server role). Every stream becomes one presentation with one MJPEG video stream on
// two dynamic channels (control and stream), and every encoded frame one sample.
// Threads: stream calls and audio pacing run on CRDP-OUT; dynamic-channel events on
// CRDP-IN, whose answers are handed to CRDP-OUT as queued calls, so that every message
// leaves from the output thread. The lock "VideoTSMF" guards the presentation list;
// presentations are reference counted and their states change atomically.
#pragma once
#include "lock.h"
#include "videohandler.h"

#include <atomic>
#include <cstdint>

struct TSMFPresentation;

class VideoChannelTSMF final : public VideoChannel {
public:
    explicit VideoChannelTSMF(CRDPClient* client);
    ~VideoChannelTSMF() override;

    const char* VideoChannelName() override { return "TSMF"; }
    // Selects this channel for the client once its dynamic channels started.
    int Init() override;
    int VideoStreamStart(const VideoStreamInfo& info) override;
    int VideoStreamEnd(const VideoStreamInfo& info) override;
    void VideoStreamSendFrame(VideoHandler* handler, const VideoStreamInfo& info, VideoFrameList& frames,
                              uint64_t now) override;
    void OnChannelData(uint32_t, const uint8_t*, uint32_t) override {}
    void VideoStreamRegion(const VideoStreamInfo& info, uint32_t count, const VideoRegionRect* rects,
                           const VideoRegionRect* newRect) override;
    void OnAudioSend(uint64_t start, uint64_t end, uint64_t duration) override;
    void OnAudioClose() override;
    // The client's dynamic channels are gone (disconnect): every presentation goes.
    void Reset();

    // Internals shared with the presentation code of videotsmf.cpp.
    CRDPClient* Client() const { return m_client; }
    bool SyncMode() const { return m_sync; }
    void Unlink(TSMFPresentation* p);

private:
    TSMFPresentation* Find(uint32_t streamId);
    void StartPlaying(TSMFPresentation* p, uint64_t base, const VideoStreamInfo* geometry);

    bool m_usersCounted = false;
    bool m_sync = false;
    std::atomic<bool> m_audioRestart{true};
    CRDPLock m_lock;  // "VideoTSMF"
    TSMFPresentation* m_list CRDP_GUARDED_BY(m_lock) = nullptr;
};
