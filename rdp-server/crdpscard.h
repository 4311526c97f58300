// CRDPSCard: the smart-card redirection service ("SCARD") of the server. The host
// learns through SCardNotify when a client attaches (1) or detaches (2) its smart-card
// device, sends PC/SC calls through SCardRequest and receives each call's one answer
// through SCardResponse. Every call becomes a device I/O control request on the
// client's "RDPDR" channel; the device's two contexts are paired: the call context is
// the one the host sees, the status context stays inside the server and carries every
// GetStatusChange. Requests run on host threads; attach, detach and completions on
// CRDP-IN. The lock guards the device list only and is never held while sending or
// calling the host; a device's states and contexts are used under the reference the
// caller holds.
#pragma once
#include "crdpapi.h"
#include "interfaces.h"
#include "lock.h"
#include "rdpdr.h"
#include "scardndr.h"

#include <corvrt/semaphore.h>

#include <atomic>
#include <cstdint>
#include <vector>

class CRDPDesktop;

constexpr uint32_t SCARD_NOTIFY_ATTACH = 1;
constexpr uint32_t SCARD_NOTIFY_DETACH = 2;

using PFNCRDESCARDNOTIFY = int (*)(void* hostCtx, uint32_t event, const void* data, uint32_t cb);
using PFNCRDESCARDRESPONSE = void (*)(void* hostCtx, int32_t status, void* requestCtx, uint32_t function,
                                      const void* result, uint32_t cb);
struct CRDESCardCallbacks {
    CRDEInterfaceHeader header;
    PFNCRDESCARDNOTIFY SCardNotify;
    PFNCRDESCARDRESPONSE SCardResponse;
};
static_assert(sizeof(CRDESCardCallbacks) == 32);

// Parameter record of SCardRequest for SCARD_FN_ESTABLISHCONTEXT.
struct SCardEstablishContextParams {
    uint32_t clientId;
    uint32_t deviceId;
};

// The first request's output buffer length, and the length at which a client's
// "buffer too small" is no longer retried.
constexpr uint32_t kScardOutputInitial = 2048;
constexpr uint32_t kScardOutputCeiling = 0x40000;
// How long Shutdown waits for the clients to answer the status contexts' releases.
constexpr uint32_t kScardShutdownWaitMs = 5000;

class CRDPSCard final : public RdpdrSmartCardSink {
public:
    explicit CRDPSCard(CRDPDesktop* server);
    ~CRDPSCard();
    CRDPSCard(const CRDPSCard&) = delete;
    CRDPSCard& operator=(const CRDPSCard&) = delete;

    // Interface table {1, 24} and callback table {1, 32}, else -11 and nothing changes.
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);
    // One host call. 0 when the request went out (its answer comes through
    // SCardResponse); -37 for an unknown function, a second EstablishContext or a
    // request the output queue refused; -2 for a bad record or no such device; -4 when
    // the call context is no longer established.
    int Request(void* requestCtx, uint32_t function, const void* params);

    void ClientEnable(uint32_t clientId, uint32_t deviceId) override;
    void IoCompletion(uint32_t clientId, uint32_t deviceId, uint32_t status, RdpdrIoItem* item) override;
    void RemoveDevice(uint32_t clientId, uint32_t deviceId) override;

    // Releases every established context, waits (when waitForReplies) up to
    // kScardShutdownWaitMs for the status contexts' releases to be answered (logging
    // how many were not), then detaches every device.
    void Shutdown(bool waitForReplies);

private:
    enum ContextState : uint32_t { kNone = 0, kEstablishing = 1, kEstablished = 2, kReleasing = 3 };
    struct Device {
        std::atomic<int32_t> refs{1};
        uint32_t clientId;
        uint32_t deviceId;
        std::atomic<uint32_t> callState{kNone};
        SCardContext callContext{};
        std::atomic<uint32_t> statusState{kNone};
        SCardContext statusContext{};
    };

    static void DropDevice(Device* device);
    // The release of a request item: answers a call that never got its completion.
    static void ItemEnded(RdpdrIoItem* item);
    Device* FindDevice(uint32_t clientId, uint32_t deviceId);
    Device* FindByCallContext(const SCardContext& context);
    // Takes every device of the client off the list (one reference each handed back).
    std::vector<Device*> UnlinkClient(uint32_t clientId);
    int Notify(uint32_t event, uint32_t clientId, uint32_t deviceId);
    void Answer(int32_t status, void* requestCtx, uint32_t function, const void* result, uint32_t cb);
    // Encodes and posts one request; the result is the encoder's or -37 when the queue
    // refused the item.
    int SendIoctl(Device* device, uint32_t ioctl, const void* call, size_t cbCall, void* requestCtx, uint32_t function,
                  uint32_t releases);
    // Releases the context `which` (kCallContext or kStatusContext) when it is established.
    int ReleaseIfEstablished(Device* device, uint32_t which, void* requestCtx, uint32_t function, bool* sent);
    // Releases both contexts for the server itself; true when a status release went out.
    bool ReleaseContexts(Device* device);
    void Detach(Device* device);
    void CompleteEstablish(Device* device, RdpdrIoItem* item, const SCardReply& reply);
    void CompleteRelease(Device* device, RdpdrIoItem* item, int rc, const SCardReply& reply);

    CRDPDesktop* m_server;
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<int32_t> m_statusReleases{0};
    CRTSEMEVENT m_released = nullptr;
    CRDPLock m_hostLock;
    CRDESCardCallbacks m_callbacks CRDP_GUARDED_BY(m_hostLock) = {};
    void* m_hostCtx CRDP_GUARDED_BY(m_hostLock) = nullptr;
    CRDPLock m_lock;
    std::vector<Device*> m_devices CRDP_GUARDED_BY(m_lock);
};
