// AudioInput: the host's recording from one client's microphone over the dynamic
// channel "AUDIO_INPUT", one record per client object. The host's open and close only
// post events; opening, closing and sending run on CRDP-OUT (output events 40, 41, 42);
// the client's PDUs arrive on CRDP-IN through the multiplexer's callback, whose context
// is the open request. The list of requests is changed under the "AudioInput" lock.
// The host hears of each step through its audio-input callback: 1 opened (the format
// word), 2 recorded data, 3 closed or failed.
#pragma once
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPClient;
class CRDPServer;

// Forwards one event to the host's audio-input callback.
using PFNCRDPAUDIOINFORWARD = void (*)(CRDPServer* server, uint64_t audioInCtx, uint32_t clientId, uint32_t event,
                                       const void* data, uint32_t cb);

// The record of output event 41 (the host's open request).
struct AudioInputOpenRecord {
    uint64_t audioInCtx;
    uint32_t format;
    uint32_t samplesPerBlock;
    PFNCRDPAUDIOINFORWARD forward;
    CRDPServer* server;
};
static_assert(sizeof(AudioInputOpenRecord) == 32);

// Host events of the audio-input callback.
enum : uint32_t { CRDP_AUDIOIN_OPENED = 1, CRDP_AUDIOIN_DATA = 2, CRDP_AUDIOIN_CLOSED = 3 };

class AudioInput {
public:
    explicit AudioInput(CRDPClient* client) : m_client(client) {}
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // Registers "AUDIO_INPUT" for the request: -79 while a channel is kept, -2 for a
    // format other than 1 or 2 channels of 8 or 16 bits, -8 without memory, else the
    // registration's status.
    int Open(const AudioInputOpenRecord& request);
    // Output event 41: Open, and host event 3 when it fails.
    void OutputOpen(const void* data, uint32_t cb);
    // Output event 42: forgets the kept channel and asks the client to close it.
    void OutputClose();
    // Output event 40: {channel id, PDU}.
    void SendPDU(const uint8_t* data, uint32_t cb);
    // The multiplexer's callback; ctx is the open request.
    static int OnDVCData(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);

    uint8_t ChannelId() const { return m_channelId.load(); }

private:
    struct Request;
    int OnMessage(Request* request, const uint8_t* data, uint32_t cb);
    // Queues a PDU for the request's channel (event 40).
    int Post(const Request* request, const uint8_t* pdu, uint32_t cb);
    void Tell(const Request* request, uint32_t event, const void* data, uint32_t cb);
    void Release(Request* request);

    CRDPClient* m_client;
    std::atomic<uint8_t> m_channelId{0};
    CRDPLock m_lock;
    Request* m_requests CRDP_GUARDED_BY(m_lock) = nullptr;
};
