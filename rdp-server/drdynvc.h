// CRDPChannelDVC: the dynamic virtual channel multiplexer on the static channel
// "DRDYNVC", one per client. Services register a channel by name with an event
// callback (UTCINFO, touch input, audio input, camera, TSMF); the multiplexer asks the
// client to create it, hands the client's create answer, messages (reassembled from
// Data First and Data PDUs) and close to the owner, and cuts the owner's messages into
// PDUs that fit one channel chunk. Channel ids are 1 to 254; 0 and 255 never occur.
// Threads: client PDUs arrive on CRDP-IN (ProcessChannel, owner callbacks run there);
// registration may come from any thread and never sends itself: create requests go out
// on CRDP-OUT from output event 30 (OnCapabilities). Data is sent from whichever thread
// the owner sends on; sends are serialised by the multiplexer's send lock. The slot
// table is guarded by the channel lock; reassembly belongs to CRDP-IN.
#pragma once
#include "channel.h"
#include "lock.h"
#include "utils.h"

#include <atomic>
#include <cstdint>

class CRDPTP;

// Events of a channel owner's callback.
enum : uint32_t {
    CRDP_DVC_OPENED = 0,   // the client created the channel (no data)
    CRDP_DVC_MESSAGE = 1,  // a complete message; the bytes are valid during the call
    CRDP_DVC_CLOSED = 2,   // the client closed the channel; its id is free again
    CRDP_DVC_REFUSED = 3,  // the client refused to create it; its id is free again
};
using PFNCRDPDVCEVENT = int (*)(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);

class CRDPChannelDVC final : public CRDPChannel {
public:
    static constexpr uint32_t kSlots = 254;
    // The largest payload of one Data PDU: a 1600-byte chunk less the header and id.
    static constexpr uint32_t kDataPayload = 1598;

    explicit CRDPChannelDVC(CRDPTP* tp) : m_tp(tp) {}
    ~CRDPChannelDVC() override;

    // At logon, when the client joined the channel: the upstream-audio intercept unless
    // the host disabled it for the client, then the channel counts as started.
    void Start();
    // When the connection becomes ready: the capabilities request, once.
    int SendCapabilities();
    // Takes the lowest free id (*id) and has its create request sent once the client
    // is ready; -37 when all 254 are taken.
    int RegisterChannel(const char* name, PFNCRDPDVCEVENT callback, void* ctx, uint8_t* id);
    // One message on an open channel; nothing is sent before the client is ready.
    int SendData(uint8_t id, const void* data, uint32_t cb);
    // The same gathered from up to 4 buffers.
    int SendDataBuffers(uint8_t id, const CRDPBUFFER* buffers, int count);
    int CloseChannel(uint8_t id);
    // Output event 30 (CRDP-OUT): value 0 after the client's capabilities answer, 1
    // after a registration.
    void OnCapabilities(uint32_t value);

    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    void ResetChannel() override;
    bool Ready() const { return m_ready.load(); }
    bool Started() const { return m_started.load(); }

private:
    enum : uint32_t { kFree = 0, kRegistered = 1, kCreateSent = 2, kOpen = 3, kCloseSent = 4 };
    struct Slot {
        uint32_t state;
        char* name;
        PFNCRDPDVCEVENT callback;
        void* ctx;
    };
    // A message under reassembly on one channel (CRDP-IN only).
    struct Assembly {
        uint8_t* buffer;
        uint32_t filled, total;
    };

    int ProcessCreateResponse(uint8_t id, CRDPReader& in);
    int ProcessDataFirst(uint8_t id, uint8_t sp, CRDPReader& in);
    int ProcessData(uint8_t id, CRDPReader& in);
    int ProcessClose(uint8_t id);
    // The owner of an open channel, or false.
    bool OpenOwner(uint8_t id, PFNCRDPDVCEVENT* callback, void** ctx);
    // Frees the slot and tells its owner `event`.
    int FreeSlot(uint8_t id, uint32_t event);
    void FreeAssembly(uint8_t id);
    int SendPdu(const uint8_t* pdu, uint32_t cb);
    void PostCapabilities(uint32_t value);

    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_ready{false};
    Slot m_slots[kSlots] CRDP_GUARDED_BY(m_lock) = {};
    Assembly m_assembly[kSlots] = {};
    CRDPLock m_sendLock;
};
