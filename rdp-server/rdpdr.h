// CRDPChannelRDPDR: the static channel "RDPDR" of one client, spoken only as far as
// smart cards need it. The server announces itself when the client is ready, answers
// the client's name with its capabilities and the client id confirm, and answers every
// device the client announces: a smart card is accepted (one per client; a later one
// replaces it), every other device type is refused. PDUs are parsed on CRDP-IN
// (ProcessChannel); everything the server sends apart from the announce goes out on
// CRDP-OUT as output event 60 (SendIoRequest). Device I/O control requests (kind-1
// items) are sent with a completion id and wait in a pending list until the client
// completes them, the device is replaced or the connection resets; whatever ends a
// request hands it to the smart-card sink exactly once. The started and announced
// flags are atomic; the I/O lists belong to the channel's lock; the other fields
// belong to CRDP-IN.
#pragma once
#include "channel.h"
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPTP;

// Header of an output event 60 item: its kind (0: a complete PDU follows; 1: a
// pointer to an RdpdrIoItem follows, owning one reference) and the size of the whole
// item.
constexpr uint32_t kRdpdrItemHeader = 8;
constexpr uint32_t kRdpdrItemPDU = 0;
constexpr uint32_t kRdpdrItemIoControl = 1;
constexpr uint32_t kRdpdrIoItemEvent = kRdpdrItemHeader + sizeof(void*);
// What a request that can no longer be answered is completed with.
constexpr uint32_t kRdpdrStatusUnsuccessful = 0xC0000001;

// One device I/O control request. Every holder counts one reference; whoever drops
// the last runs the release function (if any) and frees the item. The input bytes
// belong to whoever made the item and must live as long as it does. The completion
// fields point into the client's PDU and are valid only during the sink's call.
struct RdpdrIoItem {
    std::atomic<int32_t> refs{1};
    uint32_t deviceId = 0;
    void (*release)(RdpdrIoItem*) = nullptr;
    uint32_t ioControlCode = 0;
    uint32_t inputLength = 0;
    const uint8_t* input = nullptr;
    uint32_t outputBufferLength = 0;
    uint32_t outputLength = 0;  // as the client stated it
    const uint8_t* output = nullptr;
    uint32_t outputAvailable = 0;
    // The owner's: itself, the host's context of the call, its function code (0 for a
    // request the server makes for itself, and once the call has been answered) and
    // which of the device's contexts a release ends.
    void* owner = nullptr;
    void* requestContext = nullptr;
    uint32_t function = 0;
    uint32_t releases = 0;
};

void rdpdrItemRetain(RdpdrIoItem* item);
void rdpdrItemRelease(RdpdrIoItem* item);
// The event 60 bytes that hand one reference to `item` to the output queue.
void rdpdrIoItemEvent(RdpdrIoItem* item, uint8_t (&event)[kRdpdrIoItemEvent]);
// Drops the reference an event 60 item holds, whether or not it was carried out.
void rdpdrFreeEventItem(const uint8_t* event, uint32_t cb);

// Where the channel reports smart-card devices and ends their requests. IoCompletion
// receives one reference to the item.
class RdpdrSmartCardSink {
public:
    virtual void ClientEnable(uint32_t clientId, uint32_t deviceId) = 0;
    virtual void IoCompletion(uint32_t clientId, uint32_t deviceId, uint32_t status, RdpdrIoItem* item) = 0;
    virtual void RemoveDevice(uint32_t clientId, uint32_t deviceId) = 0;

protected:
    ~RdpdrSmartCardSink() = default;
};

class CRDPChannelRDPDR final : public CRDPChannel {
public:
    explicit CRDPChannelRDPDR(CRDPTP* tp) : m_tp(tp) {}
    ~CRDPChannelRDPDR() override;
    CRDPChannelRDPDR(const CRDPChannelRDPDR&) = delete;
    CRDPChannelRDPDR& operator=(const CRDPChannelRDPDR&) = delete;

    void SetSmartCardSink(RdpdrSmartCardSink* sink) { m_sink = sink; }

    // After logon, unless the client's feature turns the channel off.
    void Start();
    // When the client is ready: sends the Server Announce Request once.
    void Open();
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    // Output event 60: sends one item; -2 for an item shorter than its header, -37 for
    // a kind this server does not send. A kind-1 item is registered as pending before
    // its request goes out; the event keeps its own reference.
    int SendIoRequest(const uint8_t* item, uint32_t cb);
    // Fails every pending request, drops the smart-card device and starts over.
    void ResetChannel() override;

    bool SmartCardPresent() const { return m_smartCardPresent; }
    uint32_t SmartCardDeviceId() const { return m_smartCardDevice; }
    bool SmartCardCapable() const { return m_smartCardCapable; }

private:
    struct IoEntry {
        IoEntry* next;
        uint32_t id;
        RdpdrIoItem* item;
        uint32_t majorFunction;
        uint32_t deviceId;
    };
    struct IoList {
        IoEntry* first = nullptr;
        IoEntry* last = nullptr;
        void Append(IoEntry* entry);
    };

    // Registers a pending request holding the reference the caller took for it; on
    // failure that reference is dropped.
    int createIO(uint32_t* id, RdpdrIoItem* item, uint32_t majorFunction, uint32_t deviceId);
    // Takes a pending entry off the list; its slot goes to the free list.
    bool FindIO(uint32_t id, RdpdrIoItem** item, uint32_t* majorFunction, uint32_t* deviceId);
    void CancelDeviceIO(uint32_t deviceId);
    // Ends requests taken off the lists: the smart card's are failed towards the sink.
    void FailRequests(IoEntry* entries);
    void CompleteToSink(uint32_t deviceId, uint32_t status, RdpdrIoItem* item);
    int ProcessIoCompletion(CRDPReader in);
    int SendIoControl(const uint8_t* event, uint32_t cb);
    // Posts a PDU as an event 60 item; an item that cannot be made is not sent.
    void PostPDU(const uint8_t* pdu, uint32_t cb);
    void SendServerCapability();
    void SendClientIdConfirm();
    int ProcessClientCapability(CRDPReader in);
    int ProcessDeviceListAnnounce(CRDPReader in);

    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_announced{false};
    uint32_t m_clientId = 0;  // from the Client Announce Reply
    bool m_smartCardCapable = false;
    bool m_smartCardPresent = false;
    uint32_t m_smartCardDevice = 0;
    RdpdrSmartCardSink* m_sink = nullptr;
    CRDPLock m_ioLock;
    uint32_t m_nextIoId CRDP_GUARDED_BY(m_ioLock) = 0;
    uint32_t m_ioCount CRDP_GUARDED_BY(m_ioLock) = 0;
    IoList m_ioFree CRDP_GUARDED_BY(m_ioLock);
    IoList m_ioPending CRDP_GUARDED_BY(m_ioLock);
};
