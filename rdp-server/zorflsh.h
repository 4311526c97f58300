// ZORFLSH: the server's own static channel that carries video streams as JPEG frames
// to clients without dynamic channels. CRDPChannelZorFlsh is the static channel in the
// client's protocol object: registered when the client lists it and the host allows it,
// opened with a version message, and passing the client's messages on to its owner.
// VideoChannelZorFlsh is the video channel that turns the handler's streams into
// ZORFLSH messages (stream start, frames, stream end).
// Every message: a type byte, a 32-bit length of what follows, the fields; all
// little-endian. Threads: the client's messages arrive on CRDP-IN; stream calls run on
// CRDP-OUT; the channel lock serialises the sends of both.
#pragma once
#include "channel.h"
#include "videohandler.h"

#include <atomic>
#include <cstdint>

class CRDPTP;

enum : uint8_t {
    ZORFLSH_FRAME = 1,
    ZORFLSH_STREAM_START = 5,
    ZORFLSH_STREAM_END = 6,
    ZORFLSH_INIT = 14,
    ZORFLSH_VERSION_REPLY = 15,
    ZORFLSH_SCALED_FRAME = 18,
};

// Events of the channel's owner: 0 the channel opened, 1 a message of the client.
using PFNZORFLSHEVENT = void (*)(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);

class CRDPChannelZorFlsh final : public CRDPChannel {
public:
    explicit CRDPChannelZorFlsh(CRDPTP* tp) : m_tp(tp) {}
    // The client lists the channel: joined when the host allows it (-37 otherwise).
    int Setup(uint32_t options, uint16_t id);
    // After logon: the channel may be used.
    void Start();
    void SetCallback(PFNZORFLSHEVENT callback, void* ctx);
    // The client is ready: the owner hears of it and the client gets the version.
    void Open();
    // Sends the buffers as one message; nothing before the channel opened.
    int SendMessage(const CRDPBUFFER* buffers, int count);
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    void ResetChannel() override;

private:
    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_opened{false};
    PFNZORFLSHEVENT m_callback = nullptr;
    void* m_callbackCtx = nullptr;
};

class VideoChannelZorFlsh final : public VideoChannel {
public:
    static constexpr uint32_t kSlots = 4;
    // The largest number of pixels a client gets in all its streams together.
    static constexpr uint64_t kMaxPixels = 786432;

    explicit VideoChannelZorFlsh(CRDPClient* client) : VideoChannel(client) {}
    ~VideoChannelZorFlsh() override { ReleasePending(); }

    const char* VideoChannelName() override { return "ZORFLSH"; }
    int Init() override;
    int VideoStreamStart(const VideoStreamInfo& info) override;
    int VideoStreamEnd(const VideoStreamInfo& info) override;
    void VideoStreamSendFrame(VideoHandler* handler, const VideoStreamInfo& info, VideoFrameList& frames,
                              uint64_t now) override;
    void OnChannelData(uint32_t event, const uint8_t* data, uint32_t cb) override;
    void VideoStreamRegion(const VideoStreamInfo&, uint32_t, const VideoRegionRect*, const VideoRegionRect*) override {}
    void OnAudioSend(uint64_t, uint64_t, uint64_t) override {}
    void OnAudioClose() override {}
    // The static channel's events, for CRDPChannelZorFlsh::SetCallback.
    static void ChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);

private:
    struct Slot {
        uint32_t index, streamId, screen;
        uint16_t handle;  // 0: free
        CRDPRect rect, clientRect;
        uint32_t scaledWidth, scaledHeight;
        uint64_t firstCapture;
        bool clientScaling;
        uint64_t msb;
    };
    struct Pending {
        VideoFrame* frame;
        uint32_t streamId;
    };
    static constexpr uint32_t kPendingMax = 32;

    Slot* FindSlot(uint32_t streamId);
    void SendFrame(const Slot& slot, const VideoFrame* frame, uint64_t now);
    int Send(const uint8_t* head, uint32_t cb, const VideoFrame* frame = nullptr);
    void ReleasePending();

    std::atomic<bool> m_enabled{false};
    Slot m_slots[kSlots] = {};
    uint16_t m_lastHandle = 0;
    Pending m_pending[kPendingMax] = {};
    uint32_t m_pendingCount = 0;
    uint64_t m_lastSent = 0;
};
