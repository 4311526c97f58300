/*
 * Carries the host's smart card calls to the redirected devices of the clients and brings the
 * replies back. Request marshals a call into an I/O item through SendIoctl and posts it to the
 * output side; IoCompletion later decodes the reply, and Answer passes it to the host's response
 * callback. Each device has two card contexts, one for status waits and one for the other calls,
 * whose atomic states go from none through establishing and established to releasing. Devices are
 * reference counted and listed under m_lock, while the host's callbacks are copied under
 * m_hostLock and called outside it.
 */
#include "crdpscard.h"

#include "desktop.h"
#include "log.h"
#include "output.h"

#include <corvrt/status.h>
#include <corvrt/time.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;

// Which of a device's contexts a ReleaseContext request ends; a status release made
// by Shutdown is counted until it is answered.
enum : uint32_t { kReleasesNothing = 0, kCallContext = 1, kStatusContext = 2, kStatusAtShutdown = 3 };

// Every host call: its IoControlCode and the size of its parameter record, whose
// first member is the context (or the handle, which starts with the context).
struct HostCall {
    uint32_t ioctl;
    size_t cbParams;
};
// Request indexes this table with function - 1, so the rows must keep the order of the SCARD_FN_
// numbers; a misplaced row would send one call's parameters under another call's code and size.
constexpr HostCall kHostCalls[] = {
    {SCARD_IOCTL_ESTABLISHCONTEXT, sizeof(SCardEstablishContextParams)},
    {SCARD_IOCTL_LISTREADERSW, sizeof(SCardContext)},
    {SCARD_IOCTL_RELEASECONTEXT, sizeof(SCardContext)},
    {SCARD_IOCTL_GETSTATUSCHANGEW, sizeof(SCardGetStatusChangeCall)},
    {SCARD_IOCTL_CANCEL, sizeof(SCardContext)},
    {SCARD_IOCTL_CONNECTW, sizeof(SCardConnectCall)},
    {SCARD_IOCTL_RECONNECT, sizeof(SCardReconnectCall)},
    {SCARD_IOCTL_DISCONNECT, sizeof(SCardDispositionCall)},
    {SCARD_IOCTL_BEGINTRANSACTION, sizeof(SCardDispositionCall)},
    {SCARD_IOCTL_ENDTRANSACTION, sizeof(SCardDispositionCall)},
    {SCARD_IOCTL_STATE, sizeof(SCardHandle)},
    {SCARD_IOCTL_STATUSW, sizeof(SCardHandle)},
    {SCARD_IOCTL_TRANSMIT, sizeof(SCardTransmitCall)},
    {SCARD_IOCTL_CONTROL, sizeof(SCardControlCall)},
    {SCARD_IOCTL_GETATTRIB, sizeof(SCardGetAttribCall)},
    {SCARD_IOCTL_SETATTRIB, sizeof(SCardSetAttribCall)},
};
// Sizes the buffer into which Request copies a call. A larger record type added to kHostCalls must
// be added here too, or that copy would overrun.
constexpr size_t kLargestParams =
    std::max({sizeof(SCardGetStatusChangeCall), sizeof(SCardConnectCall), sizeof(SCardReconnectCall),
              sizeof(SCardDispositionCall), sizeof(SCardTransmitCall), sizeof(SCardControlCall),
              sizeof(SCardGetAttribCall), sizeof(SCardSetAttribCall)});

int scard_request(HCRDESERVER h, void* requestCtx, uint32_t function, const void* params) {
    return h ? crdpDesktop(h)->SmartCard().Request(requestCtx, function, params) : 0;
}

bool sameContext(const SCardContext& a, const SCardContext& b) {
    // The length is checked against the array before memcmp, since one side comes from the host.
    // Two empty contexts count as equal.
    return a.cb == b.cb && a.cb <= sizeof a.bytes && memcmp(a.bytes, b.bytes, a.cb) == 0;
}

}  // namespace

CRDPSCard::CRDPSCard(CRDPDesktop* server) : m_server(server) { CrtSemEventCreate(&m_released); }

CRDPSCard::~CRDPSCard() {
    {
        CRDPLockGuard lock(m_lock);
        // Gives up the list's references only; the host hears no detach from here, as Shutdown
        // sends those.
        for (Device* device : m_devices) DropDevice(device);
        m_devices.clear();
    }
    CrtSemEventDestroy(m_released);
}

int CRDPSCard::GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx) {
    int rc = crdpCheckInterface(iface, 1, 24, callbacks, 1, sizeof(CRDESCardCallbacks));
    if (rc < 0) return rc;
    {
        CRDPLockGuard guard(m_hostLock);
        memcpy(&m_callbacks, callbacks, sizeof m_callbacks);
        m_hostCtx = hostCtx;
    }
    crdpFillInterface(iface, reinterpret_cast<void*>(scard_request));
    return 0;
}

void CRDPSCard::DropDevice(Device* device) {
    // Accepts null. The acquire-release order lets the thread that deletes the device see what the
    // other holders wrote to it before they let go.
    if (device && device->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete device;
}

// Returns the device with an extra reference that the caller must give back through DropDevice.
// The reference is taken under m_lock, while the list's own one still keeps the device alive.
CRDPSCard::Device* CRDPSCard::FindDevice(uint32_t clientId, uint32_t deviceId) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return nullptr;
    for (Device* device : m_devices) {
        if (device->clientId == clientId && device->deviceId == deviceId) {
            device->refs.fetch_add(1, std::memory_order_relaxed);
            return device;
        }
    }
    return nullptr;
}

CRDPSCard::Device* CRDPSCard::FindByCallContext(const SCardContext& context) {
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return nullptr;
    for (Device* device : m_devices) {
        // The acquire load pairs with the release store in CompleteEstablish, so the context bytes
        // are complete before they are compared. A device whose call context is already being
        // released is not found.
        if (device->callState.load(std::memory_order_acquire) == kEstablished &&
            sameContext(device->callContext, context)) {
            device->refs.fetch_add(1, std::memory_order_relaxed);
            return device;
        }
    }
    return nullptr;
}

// Moves the list's references to the caller, who must drop each one; no count changes here.
std::vector<CRDPSCard::Device*> CRDPSCard::UnlinkClient(uint32_t clientId) {
    std::vector<Device*> gone;
    CRDPLockGuard lock(m_lock);
    if (!lock.Held()) return gone;
    std::vector<Device*> kept;
    for (Device* device : m_devices) (device->clientId == clientId ? gone : kept).push_back(device);
    m_devices.swap(kept);
    return gone;
}

int CRDPSCard::Notify(uint32_t event, uint32_t clientId, uint32_t deviceId) {
    PFNCRDESCARDNOTIFY notify;
    void* hostCtx;
    {
        CRDPLockGuard guard(m_hostLock);
        notify = m_callbacks.SCardNotify;
        hostCtx = m_hostCtx;
    }
    if (!notify) return CRT_E_NOT_SUPPORTED;
    const uint32_t record[2] = {clientId, deviceId};
    // Called without a lock, so the host may call back into this object from its notification.
    return notify(hostCtx, event, record, sizeof record);
}

void CRDPSCard::Answer(int32_t status, void* requestCtx, uint32_t function, const void* result, uint32_t cb) {
    // Function 0 marks a request that owes the host no answer: an internal release, or an item
    // already answered.
    if (function == 0) return;
    PFNCRDESCARDRESPONSE response;
    void* hostCtx;
    {
        CRDPLockGuard guard(m_hostLock);
        response = m_callbacks.SCardResponse;
        hostCtx = m_hostCtx;
    }
    if (!response) return;
    // A negative status means the call itself failed and goes out without a record. A failure
    // reported by the card service arrives with status 0 and its ReturnCode inside the record.
    if (status < 0) result = nullptr, cb = 0;
    response(hostCtx, status, requestCtx, function, result, cb);
}

// On success the item owns the encoded input and the answer follows later through IoCompletion or
// ItemEnded. On failure no answer has been given, so the caller must report the returned status.
int CRDPSCard::SendIoctl(Device* device, uint32_t ioctl, const void* call, size_t cbCall, void* requestCtx,
                         uint32_t function, uint32_t releases) {
    std::vector<uint8_t> encoded;
    int rc = scardMarshal(ioctl, call, cbCall, &encoded);
    if (rc < 0) return rc;
    auto* input = new (std::nothrow) uint8_t[encoded.size()];
    auto* item = input ? new (std::nothrow) RdpdrIoItem : nullptr;
    if (!item) {
        delete[] input;
        return CRT_E_NO_MEMORY;
    }
    memcpy(input, encoded.data(), encoded.size());
    item->deviceId = device->deviceId;
    item->owner = this;
    item->release = ItemEnded;
    item->ioControlCode = ioctl;
    item->inputLength = uint32_t(encoded.size());
    item->input = input;
    item->outputBufferLength = kScardOutputInitial;
    item->requestContext = requestCtx;
    item->function = function;
    item->releases = releases;
    uint8_t event[kRdpdrIoItemEvent];
    rdpdrIoItemEvent(item, event);
    if (m_server->PostOutputAndWake(CRDP_OUT_RDPDR_IO, device->clientId, event, sizeof event) < 0) {
        // Nobody will send the request: it ends here, answered by the caller's status.
        item->function = 0;
        // ReleaseIfEstablished takes back its own count when sending fails; leaving the marker set
        // would make ItemEnded subtract it a second time.
        item->releases = kReleasesNothing;
        rdpdrItemRelease(item);
        return CRT_E_NOT_SUPPORTED;
    }
    return 0;
}

// Called when the item ends. After IoCompletion has cleared function and releases, only the input
// buffer is left to free.
void CRDPSCard::ItemEnded(RdpdrIoItem* item) {
    delete[] item->input;
    auto* self = static_cast<CRDPSCard*>(item->owner);
    // A request that never reached its completion (its client went, or its event was
    // dropped, before it was sent) still gets its one answer, and a status release at
    // shutdown that will never be answered is not waited for.
    self->Answer(CRT_E_INVALID_PARAMETER, item->requestContext, item->function, nullptr, 0);
    if (item->releases == kStatusAtShutdown && self->m_statusReleases.fetch_sub(1) == 1)
        CrtSemEventSignal(self->m_released);
}

int CRDPSCard::ReleaseIfEstablished(Device* device, uint32_t which, void* requestCtx, uint32_t function, bool* sent) {
    std::atomic<uint32_t>& state = which == kCallContext ? device->callState : device->statusState;
    uint32_t established = kEstablished;
    // The exchange lets one thread claim the release; others find the state changed, return 0 and
    // leave sent untouched.
    if (!state.compare_exchange_strong(established, kReleasing)) return 0;
    const SCardContext& context = which == kCallContext ? device->callContext : device->statusContext;
    uint32_t marker = which == kStatusContext && m_shuttingDown ? kStatusAtShutdown : which;
    // Counted before sending, because the reply may be handled before SendIoctl returns.
    if (marker == kStatusAtShutdown) m_statusReleases.fetch_add(1);
    int rc = SendIoctl(device, SCARD_IOCTL_RELEASECONTEXT, &context, sizeof context, requestCtx, function, marker);
    if (rc < 0) {
        // A release that could not be sent still gives the context up, so the device can be
        // established anew.
        state = kNone;
        if (marker == kStatusAtShutdown) m_statusReleases.fetch_sub(1);
    }
    *sent = true;
    return rc;
}

bool CRDPSCard::ReleaseContexts(Device* device) {
    bool callSent = false, statusSent = false;
    ReleaseIfEstablished(device, kCallContext, nullptr, 0, &callSent);
    ReleaseIfEstablished(device, kStatusContext, nullptr, 0, &statusSent);
    return statusSent;
}

void CRDPSCard::Detach(Device* device) {
    ReleaseContexts(device);
    // The notification follows the releases, and the caller's reference is dropped last because
    // the ids are still read here.
    Notify(SCARD_NOTIFY_DETACH, device->clientId, device->deviceId);
    DropDevice(device);
}

void CRDPSCard::ClientEnable(uint32_t clientId, uint32_t deviceId) {
    crdpLog("SCARD enabled for %u\n", clientId);
    // One smart card per client: whatever the client had before is detached first,
    // so the host hears the old device's detach before the new device's attach.
    for (Device* old : UnlinkClient(clientId)) Detach(old);
    auto* device = new (std::nothrow) Device;
    if (!device) return;
    device->clientId = clientId;
    device->deviceId = deviceId;
    {
        CRDPLockGuard lock(m_lock);
        if (!lock.Held()) {
            // No other thread has seen the device yet, so it is deleted directly instead of
            // through its count.
            delete device;
            return;
        }
        m_devices.push_back(device);
    }
    // Sent once the device is in the list and m_lock is free, so the host can establish a context
    // from within the notification.
    Notify(SCARD_NOTIFY_ATTACH, clientId, deviceId);
}

// Unlike Detach, this posts no context releases to the client; it only unlinks the device, tells
// the host and drops the list's reference.
void CRDPSCard::RemoveDevice(uint32_t clientId, uint32_t deviceId) {
    Device* device = nullptr;
    {
        CRDPLockGuard lock(m_lock);
        if (!lock.Held()) return;
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const Device* d) { return d->clientId == clientId && d->deviceId == deviceId; });
        if (it == m_devices.end()) return;
        device = *it;
        m_devices.erase(it);
    }
    Notify(SCARD_NOTIFY_DETACH, clientId, deviceId);
    DropDevice(device);
}

int CRDPSCard::Request(void* requestCtx, uint32_t function, const void* params) {
    if (function < SCARD_FN_ESTABLISHCONTEXT || function > SCARD_FN_SETATTRIB) return CRT_E_NOT_SUPPORTED;
    if (!params) return CRT_E_INVALID_PARAMETER;
    const HostCall& shape = kHostCalls[function - 1];
    // The reader count comes from the host and is limited before the record is copied or
    // marshalled.
    if (function == SCARD_FN_GETSTATUSCHANGE &&
        static_cast<const SCardGetStatusChangeCall*>(params)->cReaders > kScardMaxReaders)
        return CRT_E_INVALID_PARAMETER;

    if (function == SCARD_FN_ESTABLISHCONTEXT) {
        const auto* who = static_cast<const SCardEstablishContextParams*>(params);
        Device* device = FindDevice(who->clientId, who->deviceId);
        if (!device) return CRT_E_INVALID_PARAMETER;
        int rc = CRT_E_NOT_SUPPORTED;
        uint32_t none = kNone;
        // The exchange admits one establish at a time. A device that already has a context, or is
        // getting one, answers CRT_E_NOT_SUPPORTED. The status context is made first;
        // CompleteEstablish then asks for the call context.
        if (device->callState == kNone && device->statusState.compare_exchange_strong(none, kEstablishing)) {
            const SCardEstablishContextCall call{SCARD_SCOPE_SYSTEM};
            rc = SendIoctl(device, shape.ioctl, &call, sizeof call, requestCtx, function, kReleasesNothing);
            if (rc < 0) device->statusState = kNone;
        }
        DropDevice(device);
        return rc;
    }

    // Each remaining parameter record starts with the context, directly or as the start of its
    // handle, so all of them can be read as one here.
    Device* device = FindByCallContext(*static_cast<const SCardContext*>(params));
    if (!device) return CRT_E_INVALID_PARAMETER;
    int rc;
    if (function == SCARD_FN_RELEASECONTEXT) {
        // The host's one answer comes from the status context's release; without an
        // established status context, from the call context's.
        bool statusFirst = device->statusState == kEstablished;
        bool callSent = false, statusSent = false;
        // With both contexts established, this release goes out with function 0 and the next one
        // carries the host's function, so one answer results. Without a status context this one
        // carries it and the next call sends nothing.
        int rcCall = ReleaseIfEstablished(device, kCallContext, statusFirst ? nullptr : requestCtx,
                                          statusFirst ? 0 : function, &callSent);
        int rcStatus = ReleaseIfEstablished(device, kStatusContext, requestCtx, function, &statusSent);
        // A call release that could not be sent decides the result, then the status release, then
        // the call release. If neither was claimed, another thread released them first.
        rc = rcCall < 0 ? rcCall : statusSent ? rcStatus : callSent ? rcCall : CRT_E_INVALID_PARAMETER;
    } else if (device->callState != kEstablished) {
        // The context matched a moment ago, but a release has claimed it since.
        rc = CRT_E_INVALID_HANDLE;
    } else {
        alignas(8) uint8_t call[kLargestParams];
        memcpy(call, params, shape.cbParams);
        // The host knows only the call context. Status waits are moved to the device's second
        // context by overwriting the first member of the copy, which leaves the host's own record
        // unchanged.
        const SCardContext& context =
            function == SCARD_FN_GETSTATUSCHANGE ? device->statusContext : device->callContext;
        memcpy(call, &context, sizeof context);
        rc = SendIoctl(device, shape.ioctl, call, shape.cbParams, requestCtx, function, kReleasesNothing);
    }
    DropDevice(device);
    return rc;
}

// Runs twice for one successful host request: first for the status context, then for the call
// context. The request context and function travel on to the second call, so the host gets a
// single answer.
void CRDPSCard::CompleteEstablish(Device* device, RdpdrIoItem* item, const SCardReply& reply) {
    const auto& result = reply.As<SCardEstablishContextResult>();
    if (device->statusState == kEstablishing) {
        if (result.ReturnCode != 0) {
            device->statusState = kNone;
            const SCardEstablishContextResult failed{result.ReturnCode, {}};
            Answer(0, item->requestContext, item->function, &failed, sizeof failed);
            return;
        }
        device->statusContext = result.context;
        // Stored after the context bytes, so a thread that sees the established state also sees
        // the whole context.
        device->statusState.store(kEstablished, std::memory_order_release);
        // Set before sending, since the second reply may be handled before SendIoctl returns.
        device->callState = kEstablishing;
        const SCardEstablishContextCall call{SCARD_SCOPE_SYSTEM};
        int rc = SendIoctl(device, SCARD_IOCTL_ESTABLISHCONTEXT, &call, sizeof call, item->requestContext,
                           item->function, kReleasesNothing);
        if (rc < 0) {
            device->callState = kNone;
            bool sent = false;
            // Function 0 keeps this cleanup silent; the host's answer is the failure sent below.
            ReleaseIfEstablished(device, kStatusContext, nullptr, 0, &sent);
            Answer(rc, item->requestContext, item->function, nullptr, 0);
        }
        return;
    }
    if (result.ReturnCode == 0) {
        device->callContext = result.context;
        device->callState.store(kEstablished, std::memory_order_release);
        Answer(0, item->requestContext, item->function, &result, sizeof result);
        return;
    }
    device->callState = kNone;
    bool sent = false;
    int rc = ReleaseIfEstablished(device, kStatusContext, nullptr, 0, &sent);
    const SCardEstablishContextResult failed{result.ReturnCode, {}};
    // The host gets the card service's ReturnCode with an empty context. If the status context's
    // release could not be sent, rc is negative and Answer drops the record.
    Answer(rc, item->requestContext, item->function, &failed, sizeof failed);
}

void CRDPSCard::CompleteRelease(Device* device, RdpdrIoItem* item, int rc, const SCardReply& reply) {
    // The state returns to none whatever the reply says, so a failed release does not block the
    // next establish. The device may be null if it was removed meanwhile.
    if (device) (item->releases == kCallContext ? device->callState : device->statusState) = kNone;
    Answer(rc < 0 ? rc : 0, item->requestContext, item->function, reply.record, reply.cbRecord);
    // fetch_sub returns the old value, so 1 means that the last counted release has ended and
    // Shutdown can stop waiting.
    if (item->releases == kStatusAtShutdown && m_statusReleases.fetch_sub(1) == 1) CrtSemEventSignal(m_released);
}

void CRDPSCard::IoCompletion(uint32_t clientId, uint32_t deviceId, uint32_t status, RdpdrIoItem* item) {
    Device* device = FindDevice(clientId, deviceId);
    SCardReply reply;
    int rc = CRT_E_INVALID_PARAMETER;
    if (!device) {
        // The call's device is gone: it is answered -2.
    } else if (status == STATUS_BUFFER_TOO_SMALL && item->outputBufferLength < kScardOutputCeiling) {
        // The same item is sent again with twice the output room, so three rounds make it eight
        // times the first size. At the ceiling this branch is skipped and rc stays
        // CRT_E_INVALID_PARAMETER, as for other failure statuses.
        item->outputBufferLength *= 2;
        item->outputLength = item->outputAvailable = 0;
        item->output = nullptr;
        uint8_t event[kRdpdrIoItemEvent];
        rdpdrIoItemEvent(item, event);
        // The extra reference belongs to the new event and must exist before posting, because the
        // output side may finish with the item at once. If posting fails it is taken back, and the
        // item is still valid below.
        rdpdrItemRetain(item);
        if (m_server->PostOutputAndWake(CRDP_OUT_RDPDR_IO, clientId, event, sizeof event) >= 0) {
            rdpdrItemRelease(item);
            DropDevice(device);
            return;
        }
        rdpdrItemRelease(item);
        rc = CRT_E_NOT_SUPPORTED;
    } else if (status == 0) {
        const SCardContext* callContext = &device->callContext;
        // A reply that arrived shorter than its announced length is rejected before decoding.
        rc = item->outputAvailable < item->outputLength
                 ? CRT_E_INVALID_PARAMETER
                 : scardDecodeReply(item->ioControlCode, item->output, item->outputAvailable, item->outputLength,
                                    callContext, &reply);
    }

    if (item->ioControlCode == SCARD_IOCTL_RELEASECONTEXT) {
        // Also run without a device or after a failure, so that the shutdown count still goes
        // down.
        CompleteRelease(device, item, rc, reply);
    } else if (item->ioControlCode == SCARD_IOCTL_ESTABLISHCONTEXT && device) {
        if (rc >= 0) {
            CompleteEstablish(device, item, reply);
        } else {
            // A failed establish leaves no context half made, so the host may try again.
            if (device->statusState == kEstablishing) {
                // The first of the two establishes failed, so there is no other context to undo;
                // in the branch below the status context already exists and is released.
                device->statusState = kNone;
            } else if (device->callState == kEstablishing) {
                device->callState = kNone;
                bool sent = false;
                ReleaseIfEstablished(device, kStatusContext, nullptr, 0, &sent);
            }
            Answer(rc, item->requestContext, item->function, nullptr, 0);
        }
    } else if (rc < 0) {
        Answer(rc, item->requestContext, item->function, nullptr, 0);
    } else {
        Answer(0, item->requestContext, item->function, reply.record, reply.cbRecord);
    }
    // Answered (or handed on to the call context's establish): nothing is left to end.
    item->function = 0;
    item->releases = kReleasesNothing;
    rdpdrItemRelease(item);
    DropDevice(device);
}

void CRDPSCard::Shutdown(bool waitForReplies) {
    // Set before the releases are sent, since ReleaseIfEstablished counts status releases only
    // when it sees this flag.
    m_shuttingDown = true;
    if (waitForReplies) {
        std::vector<Device*> devices;
        {
            CRDPLockGuard lock(m_lock);
            if (lock.Held()) {
                devices = m_devices;
                // The extra references let the releases be posted outside m_lock, while the
                // devices stay listed so that their replies can still find them.
                for (Device* device : devices) device->refs.fetch_add(1, std::memory_order_relaxed);
            }
        }
        for (Device* device : devices) {
            ReleaseContexts(device);
            DropDevice(device);
        }
        // One deadline covers all the releases: after a wake-up 200 ms in, the next wait is 200 ms
        // shorter. The count is tested again each time, so an early or stale signal does not end
        // the wait.
        const uint64_t deadline = CrtTimeMilliTS() + kScardShutdownWaitMs;
        while (m_statusReleases.load() > 0) {
            uint64_t now = CrtTimeMilliTS();
            if (now >= deadline) break;
            CrtSemEventWaitNoResume(m_released, uint32_t(deadline - now));
        }
        if (int32_t unanswered = m_statusReleases.load(); unanswered > 0)
            crdpLog("SCARD: %d context release(s) unanswered at shutdown.\n", unanswered);
    }
    std::vector<Device*> gone;
    {
        CRDPLockGuard lock(m_lock);
        // Taking the whole list at once gives each device one detach and lets the host be notified
        // without m_lock held.
        if (lock.Held()) gone.swap(m_devices);
    }
    for (Device* device : gone) {
        Notify(SCARD_NOTIFY_DETACH, device->clientId, device->deviceId);
        DropDevice(device);
    }
}
