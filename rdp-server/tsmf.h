// Raw TSMF: the host's own video redirection traffic. Through the "TSMFRAW" interface
// the host opens dynamic channels named "TSMF" to one client, sends raw data on them
// and hears the client's data and the channels' ends; the server does not look into
// the data. CRDPTSMF is the server-wide service (the host's entries, the channel
// records); TSMFClient holds one client's 64 channel slots. Only one client serves raw
// channels at a time: the first whose dynamic channels started.
// Threads: the entries run on host threads and only post output event 70 for the
// serving client; slots are claimed on CRDP-OUT and their channel events come on
// CRDP-IN. The lock "TSMF" guards the record list; slot states change atomically.
#pragma once
#include "interfaces.h"
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPClient;
class CRDPDesktop;
struct TSMFRawChannel;

// Host callback events.
enum : uint32_t { TSMFRAW_OPENED = 1, TSMFRAW_FAILED = 2, TSMFRAW_DATA = 3, TSMFRAW_CLOSED = 4 };

class CRDPTSMF {
public:
    explicit CRDPTSMF(CRDPDesktop* server) : m_server(server) {}
    ~CRDPTSMF() { Shutdown(); }
    CRDPTSMF(const CRDPTSMF&) = delete;
    CRDPTSMF& operator=(const CRDPTSMF&) = delete;

    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);
    // Every channel record ends with event 4 (the server goes).
    void Shutdown();
    // The first client whose dynamic channels start serves raw channels until it resets.
    void SetServingClient(uint32_t clientId);
    void ClearServingClient(uint32_t clientId);
    uint32_t ServingClient() const { return m_servingClient.load(); }

    // The host's entries.
    int Create(void* hostChannelCtx, uint32_t flags);
    int Close(uint32_t handle);
    int Send(uint32_t handle, const void* data, uint32_t cb);

    // For the clients' slots.
    void Report(TSMFRawChannel* channel, uint32_t event, const void* data, uint32_t cb);
    // Unlinks and frees a record.
    void Remove(TSMFRawChannel* channel);

private:
    TSMFRawChannel* Find(uint32_t handle) CRDP_REQUIRES(m_lock);

    CRDPDesktop* m_server;
    CRDEHostInterface m_host{};
    CRDPLock m_lock;  // "TSMF"
    std::atomic<uint32_t> m_lastHandle{0};
    std::atomic<uint32_t> m_servingClient{0};
    TSMFRawChannel* m_channels CRDP_GUARDED_BY(m_lock) = nullptr;
};

// One client's raw channels.
class TSMFClient {
public:
    static constexpr uint32_t kSlots = 64;
    explicit TSMFClient(CRDPClient* client) : m_client(client) {}
    // An output event 70 item (CRDP-OUT).
    void Send(const uint8_t* item, uint32_t cb);
    // The client's dynamic channels are gone; their records went with ClearServingClient.
    void Reset();

    struct Slot {
        TSMFClient* owner;
        std::atomic<uint32_t> state;
        uint32_t index, handle;
        uint8_t dvcId;
        TSMFRawChannel* channel;
    };

private:
    Slot* BusySlot(uint32_t handle);
    static int OnDVC(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);

    CRDPClient* m_client;
    Slot m_slots[kSlots] = {};
};
