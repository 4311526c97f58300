// CRDPDesktop: what clients, protocol objects, the host's extra interfaces and the
// video handler may ask of the server. The server object implements it; nothing but
// the server's own API reaches the server otherwise. Each entry states the thread
// it is meant for; the server lock (StateLock) guards the pointer slots and the
// per-client output state.
#pragma once
#include "lock.h"
#include "log.h"
#include "transport.h"

#include <cstdint>

class CRDPAudioOutput;
class CRDPVideoIn;
class CRDPSCard;
class CRDPClient;
class CRDPTSMF;
class ShadowBuffer;
class VHStat;
struct CRDEHostInterface;
struct CRDPPointerSlots;

// One TS_INPUT_EVENT of a client, positions already in the screen's coordinates.
struct CRDPInputEvent {
    uint32_t time;
    uint16_t messageType;
    uint16_t flags;
    uint16_t param1;
    uint16_t param2;
};

class CRDPDesktop {
public:
    virtual ~CRDPDesktop() = default;
    virtual void ProcessInput(uint32_t screen, const CRDPInputEvent& ev) = 0;
    virtual int ReportAttach(uint32_t clientId, bool attach) = 0;
    virtual int ClientLogon(CRDPClient* client, const char* user, const char* password, const char* domain) = 0;
    virtual int ReportClientInfo(uint32_t clientId, const char* name, const char* address, const char* location,
                                 const char* other) = 0;
    virtual int InterceptRequest(CRDPClient* client, uint32_t kind, void** slot) = 0;
    virtual void VideoModeHint(uint32_t width, uint32_t height, uint32_t screen) = 0;
    virtual void ClientConnect(CRDPClient* client) = 0;
    virtual void ClientDisconnect(CRDPClient* client) = 0;
    virtual uint32_t TransportTimeout() = 0;
    // Bad packets from clients not logged on are dumped at most this often, server-wide.
    static constexpr uint32_t kPreLogonDumpsPerPeriod = 5;
    static constexpr uint64_t kPreLogonDumpPeriodMs = 60000;
    virtual CRDPLogRate& PreLogonDumps() = 0;
    virtual int TransportConnect(CRDPTRANSPORTID id) = 0;
    virtual void TransportDisconnect(CRDPTRANSPORTID id) = 0;
    virtual int TransportEvent(CRDPTRANSPORTID id, uint32_t events) = 0;
    virtual int QueryProperty(const char* name, char** value, uint32_t* cbValue) = 0;
    // A property by its code, as CRDPServer::QueryPropertyCode.
    virtual int QueryPropertyCode(uint32_t code, void** buf, uint32_t cb, uint32_t* cbOut) = 0;
    // A property of one client, as QueryProperty.
    virtual int QueryPropertyNamed(uint32_t clientId, const char* name, char** value, uint32_t* cbValue) = 0;
    // Chooses the security protocol for a client's request; true when accepted. *value
    // is the selected protocol, or the negotiation failure code when refused.
    virtual bool QuerySecurityMethod(uint32_t requested, uint32_t* value) = 0;
    // The one client request that may wait for the guest's clipboard answer: claimed
    // by CRDP-IN (false while another waits), released when a client announces new
    // formats. The release returns the client whose request waited, 0 when none did.
    virtual bool ClaimClipboardRequest(uint32_t clientId) = 0;
    virtual uint32_t ReleaseClipboardRequest() = 0;
    // Clipboard traffic of a client for the host, with the host's context for it.
    virtual int ReportClipboard(void* clipCtx, uint32_t clientId, uint32_t function, uint32_t format, const void* data,
                                uint32_t cb) = 0;
    // A client's USB reply for the host, with the host's own context for the client.
    virtual int ReportUSB(void* usbCtx, uint32_t clientId, uint32_t code, const void* data, uint32_t cb) = 0;
    // A decoded touch record of a client for the host's touch service.
    virtual int ReportTouch(const uint8_t* record, uint32_t cb) = 0;
    virtual bool IsShutdown() = 0;
    virtual bool IsOutputThread() = 0;
    virtual bool IsInputThread() = 0;

    // The server's audio output and camera service; their own locks guard them.
    virtual CRDPAudioOutput& Audio() = 0;
    virtual CRDPVideoIn& VideoIn() = 0;
    // The smart-card service: where each client's smart-card device and its requests'
    // completions go, and where the host's requests come in.
    virtual CRDPSCard& SmartCard() = 0;
    // The server's copy of the guest screens; its own lock guards it.
    virtual ShadowBuffer& Shadow() = 0;
    // The host's raw TSMF channels.
    virtual CRDPTSMF& RawTsmf() = 0;
    // The host's side of the IMAGE interface (callbacks and context), once it took it.
    virtual const CRDEHostInterface& ImageHost() const = 0;
    // The statistics object (null before the server started).
    virtual VHStat* Stat() const = 0;
    // The server lock, and the pointer-shape slots it guards.
    virtual CRDPLock& StateLock() = 0;
    virtual CRDPPointerSlots& PointerSlots() = 0;
    // Queues an event for CRDP-OUT (and wakes it).
    virtual int PostOutput(int32_t type, uint32_t clientId, const void* data, uint32_t cb) = 0;
    virtual int PostOutputAndWake(int32_t type, uint32_t clientId, const void* data, uint32_t cb) = 0;
};

// The desktop behind a server context the host hands back (the server handle).
CRDPDesktop* crdpDesktop(void* serverCtx);
