// CRDPServer: the one object behind a server handle. It owns the host's callback table,
// the transport, the client registry, the output queue and the pointer slots, and runs
// the two worker threads: CRDP-IN (network input and the protocol of every client) and
// CRDP-OUT (everything sent to clients). It is the single place through which clients
// reach the host. Host threads call the entries (crdpapi); clients are shared between
// threads only through their use flags (input.h), per-client output state through the
// server lock.
#pragma once
#include "audio.h"
#include "crdpapi.h"
#include "crdpinput.h"
#include "crdpscard.h"
#include "desktop.h"
#include "crdpvideoin.h"
#include "input.h"
#include "lock.h"
#include "output.h"
#include "pointer.h"
#include "shadowbuffer.h"
#include "transport.h"
#include "tsmf.h"
#include "utils.h"
#include "vhstat.h"
#include "videohandler.h"

#include <atomic>
#include <memory>

class CRDPClient;
class CRDPTCPTransport;
struct CRDPRedrawRecord;
class VHStat;
struct VideoHandler;

// Per-screen framebuffer as the host last described it.
struct CRDPFramebuffer {
    const uint8_t* pixels;
    int32_t x, y;
    uint32_t width, height, bitsPerPixel, bytesPerPixel, lineSize;
};

class CRDPServer final : public CRDPDesktop, public CRDPTransportServer {
public:
    CRDPServer(uint64_t version, const CRDECallbacks* callbacks, void* hostCtx);
    ~CRDPServer() override;

    int Start();
    int EnableConnections(bool enable);
    void ResizeDisplay();
    void UpdateComplete();
    int DisconnectClient(uint32_t clientId, bool reconnect);
    int RedirectClient(uint32_t clientId, const char* server, const char* user, const char* domain,
                       const char* password, uint32_t sessionId, const char* cookie);
    void QueryInfo(uint32_t index, void* buf, uint32_t cb, uint32_t* cbOut);
    int GetInterface(const char* name, CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);

    // CRDPDesktop and CRDPTransportServer.
    void ProcessInput(uint32_t screen, const CRDPInputEvent& ev) override;
    int ReportAttach(uint32_t clientId, bool attach) override;
    int ClientLogon(CRDPClient* client, const char* user, const char* password, const char* domain) override;
    int ReportClientInfo(uint32_t clientId, const char* name, const char* address, const char* location,
                         const char* other) override;
    int InterceptRequest(CRDPClient* client, uint32_t kind, void** slot) override;
    void VideoModeHint(uint32_t width, uint32_t height, uint32_t screen) override;
    void ClientConnect(CRDPClient* client) override;
    void ClientDisconnect(CRDPClient* client) override;
    uint32_t TransportTimeout() override { return 30000; }
    // A connection whose user has not logged on this long after its accept is dropped.
    static constexpr uint32_t kLogonTimeoutMs = 30000;
    uint32_t LogonTimeout() override { return kLogonTimeoutMs; }
    CRDPLogRate& PreLogonDumps() override { return m_preLogonDumps; }
    int TransportConnect(CRDPTRANSPORTID id) override;
    void TransportDisconnect(CRDPTRANSPORTID id) override;
    int TransportEvent(CRDPTRANSPORTID id, uint32_t events) override;
    int QueryProperty(const char* name, char** value, uint32_t* cbValue) override;
    int QueryPropertyNamed(uint32_t clientId, const char* name, char** value, uint32_t* cbValue) override;
    bool QuerySecurityMethod(uint32_t requested, uint32_t* value) override;
    bool IsShutdown() override { return m_shutdown.load(std::memory_order_acquire); }
    bool IsOutputThread() override;
    bool IsInputThread() override;
    bool ClaimClipboardRequest(uint32_t clientId) override;
    uint32_t ReleaseClipboardRequest() override { return uint32_t(m_clipboardWaiting.exchange(0) >> 32); }
    int ReportClipboard(void* clipCtx, uint32_t clientId, uint32_t function, uint32_t format, const void* data,
                        uint32_t cb) override;
    // The host's clipboard entry: the guest announces (0), reads a client's data (1,
    // waiting at most CRDP_CLIPBOARD_WAIT_MS) or answers a client's request (2).
    int ClipboardHostRequest(uint32_t function, uint32_t format, const void* data, uint32_t cb, uint32_t* cbOut);
    int ReportUSB(void* usbCtx, uint32_t clientId, uint32_t code, const void* data, uint32_t cb) override;
    int ReportTouch(const uint8_t* record, uint32_t cb) override { return m_input.Touch(record, cb); }

    // Property queries of the host. Without cbOut the size is fixed (the host must
    // answer exactly cb bytes); with cbOut and no *buf the size is asked first and a
    // buffer of that size returned in *buf, owned by the caller.
    int QueryPropertyCode(uint32_t code, void** buf, uint32_t cb, uint32_t* cbOut) override;
    int QueryPropertyString(const char* name, char** value, uint32_t* cbValue);

    CRDPAudioOutput& Audio() override { return m_audio; }
    CRDPVideoIn& VideoIn() override { return m_videoIn; }
    CRDPSCard& SmartCard() override { return m_scard; }
    CRDPLock& StateLock() override { return m_lock; }
    ShadowBuffer& Shadow() override { return m_shadow; }
    CRDPTSMF& RawTsmf() override { return m_tsmf; }

    int PostOutput(int32_t type, uint32_t clientId, const void* data, uint32_t cb) override;
    int PostOutputAndWake(int32_t type, uint32_t clientId, const void* data, uint32_t cb) override;
    void WakeOutputThread();
    void NotifyOutput();
    bool IsOutputRecent(uint64_t timeMs) const;

    // Audio output (CRDP-OUT) and the host's samples.
    void AudioSamples(const void* frames, uint64_t cFrames, uint32_t format);

    ClientArray& Clients() { return m_clients; }
    // The events waiting for CRDP-OUT; only CRDP-OUT (or a test playing it) pops them.
    OutputQueue& Output() { return m_queue; }
    // The pointer-shape slots; used under the server lock.
    CRDPPointerSlots& PointerSlots() override { return m_pointers; }
    CRDPTransport* Transport() const;
    uint32_t ScreenCount() const { return m_screenCount; }
    const CRDECallbacks* Callbacks() const { return m_callbacks; }
    void* HostContext() const { return m_hostCtx; }
    VHStat* Stat() const override { return m_stat.get(); }
    // The host's IMAGE callbacks and context, kept when it obtained the interface.
    const CRDEHostInterface& ImageHost() const override { return m_image; }
    uint16_t PortInUse() const {
        int32_t port = m_portInUse.load();
        return uint16_t(port > 0 ? port : 0);
    }

private:
    int Initialize();
    void Stop();
    void ReportPort(int32_t port);
    int StartThread(CRTTHREAD* handle, PFNCRTTHREAD proc, const char* name);
    void SignalThreadStarted(void* record, int status);
    static int InputThreadProc(CRTTHREAD self, void* user);
    static int OutputThreadProc(CRTTHREAD self, void* user);
    int InputThread(CRTTHREAD self, void* startRecord);
    int OutputThread(CRTTHREAD self, void* startRecord);
    void OutputPass(uint64_t* audioDeadline, uint64_t* flushDeadline, uint64_t* videoDeadline, void* update,
                    bool* updatePending);
    void FlushClients();
    int ClipboardRead(uint32_t bits, void* buf, uint32_t cb, uint32_t* cbOut);
    int ClipboardAnswer(uint32_t format, const void* data, uint32_t cb);
    // A client request the guest left unanswered too long gets its failure (CRDP-OUT).
    void ExpireClipboardRequest(uint64_t now);
    void MarkRedraw(CRDPClient* client, const CRDPRedrawRecord& record);
    // False when the event was held for its client (see HeldOutput); true when the
    // caller frees it.
    bool CarryOut(OutputEvent* ev);
    void RetryHeldOutput();
    int SendNotice(uint32_t code, const void* record, uint32_t cb);
    int ReportClientText(uint32_t clientId, const char* key, const char* value);
    void ProcessPointer(uint32_t screen, const CRDPInputEvent& ev);
    void ProcessKeyboard(const CRDPInputEvent& ev);
    void ProcessSync(const CRDPInputEvent& ev);
    void SendInput(uint32_t type, const void* data, uint32_t cb);
    void SendScancode(uint32_t code);
    int VideoInit();
    uint64_t VideoOutput(uint64_t previous);
    void AudioInit();
    void AudioUninit();
    uint64_t AudioOutput(uint64_t deadline);
    uint64_t AudioPace();

    CRDECallbacks m_callbackCopy{};
    const CRDECallbacks* m_callbacks = nullptr;
    void* m_hostCtx = nullptr;
    std::atomic<bool> m_connectionsEnabled{false};
    std::atomic<CRTTHREAD> m_inputThread{nullptr};
    std::atomic<CRTTHREAD> m_outputThread{nullptr};
    CRTSEMEVENT m_inputEvent = nullptr;
    CRTSEMEVENTMULTI m_outputEvent = nullptr;
    std::unique_ptr<CRDPTCPTransport> m_transport;
    uint32_t m_defaultPort = 3389;
    CRDPRuntimePtr<char> m_bindAddress;
    CRDPRuntimePtr<char> m_portList;
    std::atomic<int32_t> m_portInUse{0};
    CRDPRuntimePtr<char> m_altAddress;
    uint32_t m_buttons = 0;
    uint32_t m_pointerX = 0, m_pointerY = 0;
    bool m_keyboardExt = false;
    std::atomic<bool> m_shutdown{false};
    CRDPLock m_lock;
    CRDPPointerSlots m_pointers{};
    ShadowBuffer m_shadow;
    // Declared before the output queue and the clients: the requests they still hold
    // when the server ends are answered by the smart-card service.
    CRDPSCard m_scard{this};
    OutputQueue m_queue;
    HeldOutput m_held;
    bool m_heldDropped = false;
    ClientArray m_clients;
    std::atomic<uint32_t> m_lastClientId{0};
    // The client whose clipboard request waits for the guest (high 32 bits) and the
    // low 32 bits of the time it was claimed; 0 when none waits.
    std::atomic<uint64_t> m_clipboardWaiting{0};
    CRDPAudioOutput m_audio;
    std::unique_ptr<VideoHandler, void (*)(VideoHandler*)> m_video{nullptr, videoHandlerDestroy};
    std::atomic<uint64_t> m_lastOutput{0};
    CRDPRuntimePtr<CRDPFramebuffer[]> m_framebuffers;
    uint32_t m_screenCount = 0;
    // Held keys: left Shift, left Ctrl, left Alt, right Shift, right Ctrl, right Alt.
    uint8_t m_keys[6] = {};
    CRDEHostInterface m_image{};
    std::unique_ptr<VHStat, void (*)(VHStat*)> m_stat{nullptr, VHStat::Destroy};
    CRDPTSMF m_tsmf{this};
    CRDPVideoIn m_videoIn{this};
    CRDPInput m_input;
    CRDPLogRate m_preLogonDumps{kPreLogonDumpsPerPeriod, kPreLogonDumpPeriodMs};
};

inline HCRDESERVER crdpHandle(CRDPServer* server) { return reinterpret_cast<HCRDESERVER>(server); }
inline CRDPServer* crdpServer(HCRDESERVER handle) { return reinterpret_cast<CRDPServer*>(handle); }
