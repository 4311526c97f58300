// CRDPClient: one connected RDP client. It holds the protocol object, the receive
// context and the output stream, the use flags, the feature flags and the redraw
// record. CRDP-IN drives its input side (ProcessIncoming), including every packet sent
// in answer, and alone creates and deletes it; CRDP-OUT drives its output side
// (OutputEvent) while holding the output use flag; other threads hold the input use
// flag and hand work to CRDP-IN through the request flags (disconnect, reconnect,
// redirect). The redraw record is changed only under the server lock; the request
// flags with atomic OR and exchange.
#pragma once
#include "audioin.h"
#include "crdp.h"
#include "crdpinput.h"
#include "crdpvideoin.h"
#include "ctx.h"
#include "input.h"
#include "pointer.h"
#include "stream.h"
#include "tsmf.h"
#include "utcinfo.h"
#include "utils.h"
#include "videohandler.h"
#include "videotsmf.h"

#include <atomic>

class CRDPBitmapCompressed;
class CRDPDesktop;
struct OutputEvent;

struct CRDPRedrawRecord {
    uint32_t clientCount;
    CRDPRect client[8];
    uint32_t screenCount;
    struct {
        CRDPRect rect;
        uint32_t screen;
    } screens[32];
    uint32_t redrawAll;
};

enum : uint32_t { CRDP_REQUEST_DISCONNECT = 1, CRDP_REQUEST_RECONNECT = 2, CRDP_REQUEST_REDIRECT = 4 };

class CRDPClient {
public:
    CRDPClient(CRDPDesktop* server, uint32_t id);
    virtual ~CRDPClient();

    int Attach(CRDPTransport* transport, CRDPTRANSPORTID id);
    void NotifyConnected();
    int Disable();
    int ProcessIncoming(uint32_t events);

    // Use flags (contexts CRDP_CONTEXT_INPUT and CRDP_CONTEXT_OUTPUT).
    bool ThreadContextTake(int context);
    void ThreadContextRelease(int context);
    void ThreadContextDisable();
    int WaitContextFree(int context);
    // Keeps CRDP-OUT away while CRDP-IN changes what output reads (the desktop map):
    // true when the output flag went from free to disabled and must be resumed; false
    // when output was disabled already (a reactivation redoes the map anyway).
    bool PauseOutput();
    void ResumeOutput();
    int32_t UseFlag(int context) const;

    void RequestFlags(uint32_t bits) { m_requests.fetch_or(bits); }
    // Hands a redirection to CRDP-IN, which sends it and then disconnects the client.
    // Takes the record; called with the input use flag held.
    void Redirect(CRDPRedirection* redirection);
    void AddRedrawRect(const CRDPRect* rect, bool screenFlag, uint32_t screen);
    int TakeRedrawRects(CRDPRedrawRecord* out);
    void OutputEvent(const ::OutputEvent* ev);
    // Display output (CRDP-OUT, output flag held); -37 while the display is disabled.
    int OutputBitmap(uint32_t screen, const CRDPBitmapCompressed& bitmap, int32_t x, int32_t y);
    int OutputOrder(uint32_t screen, int32_t code, const uint8_t* record, uint32_t length);
    // The client's desktop shows the screen: every screen for a multi-monitor map.
    bool ShowsScreen(uint32_t screen);

    // The host's per-client switches, read once the logon succeeded.
    void QueryDisableFlags();
    // After a successful logon: the channels the host has not disabled for the client.
    void StartChannels();
    bool DisplayDisabled() const { return m_displayDisabled || m_displaySuppressed.load(); }
    bool InputDisabled() const { return m_inputDisabled; }
    bool AudioDisabled() const { return m_audioDisabled; }
    bool USBDisabled() const { return m_usbDisabled; }
    bool ClipboardDisabled() const { return m_clipboardDisabled; }
    bool RDPDRDisabled() const { return m_rdpdrDisabled; }
    // The client asked to stop (or resume) display updates.
    void SuppressDisplay(bool suppress);
    // A piece of audio went out to the client (times in ns), or its stream was closed:
    // told to the current video channel, which keeps redirected video in step.
    void OnAudioSend(uint64_t start, uint64_t end, uint64_t duration) {
        m_video.load()->OnAudioSend(start, end, duration);
    }
    void OnAudioClose() { m_video.load()->OnAudioClose(); }
    // The video handler's streams, for the current video channel (CRDP-OUT).
    int VideoStreamStart(const VideoStreamInfo& info) { return m_video.load()->VideoStreamStart(info); }
    int VideoStreamEnd(const VideoStreamInfo& info) { return m_video.load()->VideoStreamEnd(info); }
    void VideoStreamRegion(const VideoStreamInfo& info, uint32_t count, const VideoRegionRect* rects,
                           const VideoRegionRect* newRect) {
        m_video.load()->VideoStreamRegion(info, count, rects, newRect);
    }
    void VideoStreamSendFrame(VideoHandler* handler, const VideoStreamInfo& info, VideoFrameList& frames,
                              uint64_t now) {
        m_video.load()->VideoStreamSendFrame(handler, info, frames, now);
    }
    // A video channel tells its client: 0 it is selected (its name chooses the current
    // channel), 1 it is active.
    int VideoChannelEvent(uint32_t event, VideoChannel* channel);

    uint32_t Id() const { return m_id; }
    CRDPTRANSPORTID ConnectionId() const { return m_connectionId; }
    CRDPDesktop* Server() const { return m_server; }
    CRDPTP& Protocol() { return m_tp; }
    CRDPInputCtx& InputCtx() { return m_input; }
    CRDPStream& Stream() { return m_stream; }
    CRDPPointerCache& PointerCache() { return m_pointerCache; }
    UTCInfoClient& UTCInfo() { return m_utcinfo; }
    InputClient& Input() { return m_touch; }
    AudioInput& AudioIn() { return m_audioInput; }
    VideoInClient& VideoIn() { return m_videoIn; }
    uint32_t InterceptMask() const { return m_interceptMask.load(); }
    void GrantIntercept(uint32_t kind) { m_interceptMask.fetch_or(kind); }
    bool IsConnected() const { return m_connected; }
    // The host accepted the logon: the transport lifts the connection's logon deadline.
    void LogonDone();
    bool IsRdesktop() const { return m_tp.IsRdesktop(); }

private:
    void SendPendingRedirection();
    void EnableUse();
    void Reactivate();
    void CompleteActivation();
    void OpenChannels();
    void DumpBadPacket();

    CRDPDesktop* m_server;
    CRDPTP m_tp;
    bool m_connected = false;
    bool m_loggedOn = false;
    CRDPInputCtx m_input;
    CRDPStream m_stream;
    CRDPTRANSPORTID m_connectionId = CRDP_TRANSPORT_NIL;
    uint32_t m_id;
    std::atomic<int32_t> m_useOutput{CRDP_USE_DISABLED};
    std::atomic<int32_t> m_useInput{CRDP_USE_DISABLED};
    bool m_activationPending = true;
    std::atomic<int32_t> m_reactivate{0};
    CRDPRedrawRecord m_redraw{};
    CRDPPointerCache m_pointerCache;
    std::atomic<uint32_t> m_interceptMask{0};
    std::atomic<uint32_t> m_requests{0};
    std::atomic<CRDPRedirection*> m_redirection{nullptr};
    bool m_displayDisabled = false;
    bool m_inputDisabled = false;
    bool m_audioDisabled = false;
    bool m_usbDisabled = false;
    bool m_clipboardDisabled = false;
    bool m_rdpdrDisabled = false;
    std::atomic<bool> m_displaySuppressed{false};
    VideoChannelNull m_videoNull{this};
    VideoChannelTSMF m_videoTsmf{this};
    VideoChannelZorFlsh m_videoZorflsh{this};
    TSMFClient m_tsmfRaw{this};
    std::atomic<VideoChannel*> m_video{&m_videoNull};
    char m_videoName[32] = {};
    std::atomic<bool> m_videoActive{false};
    UTCInfoClient m_utcinfo{this};
    InputClient m_touch{this};
    AudioInput m_audioInput{this};
    VideoInClient m_videoIn{this};
};

// Sets *flag when the host answers the per-client property `name` with exactly "1".
void clientQueryFeature(bool* flag, const char* name, uint32_t clientId, CRDPDesktop* server);
