// The video handler: detects and redirects video areas of the screens to clients with
// video channels. This build has no video redirection: the handler exists when the host
// enables video, takes the output events meant for it and does nothing with them.
// Created and destroyed by the server; stepped and fed on CRDP-OUT.
#pragma once
#include <cstdint>

class CRDPServer;
struct OutputEvent;
struct VideoHandler;

int videoHandlerCreate(CRDPServer* server, VideoHandler** out);
void videoHandlerDestroy(VideoHandler* handler);
// One step of the handler's output work; returns the next deadline (monotonic ms).
uint64_t videoHandlerStep(VideoHandler* handler, CRDPServer* server, uint64_t deadline);
void videoHandlerOutputEvent(VideoHandler* handler, CRDPServer* server, const OutputEvent* ev);
// Ends every output stream; called when a screen was resized.
void videoHandlerStopAll(VideoHandler* handler, CRDPServer* server);

// One client's way of redirecting video. It hears of every piece of audio the client
// is sent, so that a player can pace its frames by the sound. Called on CRDP-OUT.
class VideoChannel {
public:
    virtual ~VideoChannel() = default;
    // A piece of audio went out: its start and end in the guest's time and its length, in ns.
    virtual void OnAudioSend(uint64_t start, uint64_t end, uint64_t duration) = 0;
    // The audio stream was closed.
    virtual void OnAudioClose() = 0;
};

// The channel of a client without video redirection.
class VideoChannelNull final : public VideoChannel {
public:
    void OnAudioSend(uint64_t, uint64_t, uint64_t) override {}
    void OnAudioClose() override {}
};
