// Multitouch input. CRDPInput is the server's touch service ("CRDE::INPUT"): the host
// obtains the interface and leaves its callback table, whose second callback receives
// every decoded touch frame as a flat record. InputClient is one client's side (part
// of the client object): it opens the dynamic channel "Microsoft::Windows::RDS::Input"
// at activation, greets the client, checks its protocol version and decodes its touch
// PDUs. Channel events and decoding run on CRDP-IN; what goes to the client is sent on
// CRDP-OUT (directly there, else through an output call). The host table is set on a
// host thread and read on CRDP-IN under the service's lock.
#pragma once
#include "crdpapi.h"
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPClient;
class CRDPReader;

// The host's callbacks of the interface: the first is never called; the second gets
// (host context, 1, record, record size) for every touch PDU.
using PFNCRDEINPUTTOUCH = void (*)(void* host, uint32_t kind, const void* record, uint32_t cb);
struct CRDEInputCallbacks {
    CRDEInterfaceHeader header;
    void* reserved;
    PFNCRDEINPUTTOUCH Touch;
};
static_assert(sizeof(CRDEInputCallbacks) == 32);

// The flat touch record: u16 eventId and u32 pduLength as received, u32 encodeTime,
// u16 frameCount, then per frame u16 contactCount and u64 frameOffset, and per
// contact 31 bytes: u8 id, u16 fieldsPresent, i32 x, y, u32 flags, i16 left, top,
// right, bottom, u32 orientation, u32 pressure (absent fields 0). Little-endian, packed.
constexpr uint32_t CRDP_TOUCH_RECORD_SIZE = 4096;

class CRDPInput {
public:
    // Interface table {1, 24} and callback table {1, 32}, else -11.
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);
    // Hands a decoded record to the host; -37 without its callback.
    int Touch(const uint8_t* record, uint32_t cb);

private:
    CRDPLock m_lock;
    CRDEInputCallbacks m_callbacks CRDP_GUARDED_BY(m_lock) = {};
    void* m_hostCtx CRDP_GUARDED_BY(m_lock) = nullptr;
};

class InputClient {
public:
    explicit InputClient(CRDPClient* client) : m_client(client) {}

    // Registers the channel with the client's multiplexer.
    int Open();
    // The multiplexer's event callback; ctx is the InputClient.
    static int OnChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);
    void Reset();

    // 0 no channel, 1 greeting sent, 2 the client is ready.
    uint32_t State() const { return m_state; }
    uint8_t ChannelId() const { return m_channelId; }

private:
    int Attach();
    void Detach();
    int OnData(const uint8_t* data, uint32_t cb);
    // The PDUs behind their header; a touch PDU within the length it gives.
    int OnReady(CRDPReader& in);
    int OnTouch(CRDPReader& in, uint32_t pduLength);
    // Sends on CRDP-OUT; from another thread through an output call.
    int Send(const uint8_t* data, uint32_t cb);
    int Close();
    static void SendOnOutput(CRDPClient* client, const void* record);
    static void CloseOnOutput(CRDPClient* client, const void* record);

    CRDPClient* m_client;
    std::atomic<uint8_t> m_channelId{0};  // written on CRDP-IN, read by the sends on CRDP-OUT
    uint32_t m_state = 0;
    uint32_t m_flags = 0, m_version = 0, m_contacts = 0;
};
