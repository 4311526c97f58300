// Camera input. CRDPVideoIn is the server's "VIDEOIN" service: the host obtains its
// interface by name and leaves a callback table; every client that offers cameras gets
// the dynamic channel "RVIDEOIN" (VideoInClient, one per client object), on which the
// server negotiates a version, learns the devices the client attaches and detaches,
// sends the host's queries and commands to a device and hands replies, notifications
// and data back to the host. Channel events arrive on CRDP-IN, the host calls from its
// own threads, and every message goes out on CRDP-OUT (output event 1000). The client,
// device and pending-request lists are changed under the "VideoIn" lock; records are
// reference counted, found and counted up under the lock and used outside it.
#pragma once
#include "crdpapi.h"
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPClient;
class CRDPDesktop;
class VideoInClient;

// The host's callbacks: {1, 48} and four entries, called with the host context first.
struct CRDEVideoInCallbacks {
    CRDEInterfaceHeader header;
    void (*Notify)(void* host, uint32_t event, const void* data, uint32_t cb);
    void (*Query)(void* host, int status, void* deviceCtx, void* requestCtx, const void* data, uint32_t cb);
    void (*Command)(void* host, int status, void* deviceCtx, void* requestCtx, const void* data, uint32_t cb);
    void (*Data)(void* host, int status, void* deviceCtx, const void* data, uint32_t cb);
};
static_assert(sizeof(CRDEVideoInCallbacks) == 48);

// A device as the host names it.
struct CRDEVideoInDevice {
    uint32_t clientId;
    uint32_t deviceId;
};

class CRDPVideoIn {
public:
    explicit CRDPVideoIn(CRDPDesktop* server) : m_server(server) {}
    ~CRDPVideoIn();
    CRDPVideoIn(const CRDPVideoIn&) = delete;
    CRDPVideoIn& operator=(const CRDPVideoIn&) = delete;

    // -11 unless both tables are {1, 48}; else keeps the callbacks and fills the table.
    int GetInterface(CRDEInterfaceHeader* iface, const CRDEInterfaceHeader* callbacks, void* hostCtx);
    // The host took the interface: clients that become ready are offered the channel.
    bool Offered() const { return m_offered.load(); }

    // The host's entries.
    int DeviceAttach(const CRDEVideoInDevice* device, void* deviceCtx);
    int DeviceDetach(const CRDEVideoInDevice* device);
    int Query(void* requestCtx, const CRDEVideoInDevice* device);
    int Command(void* requestCtx, const CRDEVideoInDevice* device, const void* data, uint32_t cb);

    // The multiplexer's callback of a client's channel; ctx is its VideoInClient.
    static int OnChannelEvent(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);
    // The client's channel is gone (its object goes away).
    int ChannelClosed(VideoInClient* vic);

private:
    struct ClientRecord;
    struct DeviceRecord;
    struct Request;
    struct IoRecord;

    int ChannelCreated(VideoInClient* vic);
    int OnMessage(VideoInClient* vic, const uint8_t* data, uint32_t cb);
    int OnNotify(VideoInClient* vic, ClientRecord* record, uint32_t deviceId, uint32_t event);
    int OnReply(uint16_t type, uint32_t requestId, uint16_t status, const uint8_t* payload, uint32_t cb);
    int OnDeviceMessage(uint16_t type, uint32_t clientId, uint32_t deviceId, uint16_t status, const uint8_t* payload,
                        uint32_t cb);
    int DeviceAttached(ClientRecord* record, uint32_t deviceId);
    int DeviceDetached(DeviceRecord* device);
    void DetachAll(ClientRecord* record);
    int SendNegotiate(VideoInClient* vic);
    int SendRequest(uint16_t type, const CRDEVideoInDevice* device, const void* payload, uint32_t cb, void* requestCtx);
    int SendMessage(VideoInClient* vic, const uint8_t* message, uint32_t cb);
    void CloseChannel(VideoInClient* vic);
    static void SendIoOnOutput(CRDPClient* client, const void* record);

    // Under the lock: the records of a client or device, counted up (null when none).
    ClientRecord* FindClient(uint32_t clientId) CRDP_REQUIRES(m_lock);
    DeviceRecord* FindDevice(uint32_t clientId, uint32_t deviceId) CRDP_REQUIRES(m_lock);
    static void Release(ClientRecord* record);
    static void Release(DeviceRecord* device);
    static void Release(Request* request);

    CRDPDesktop* m_server;
    std::atomic<bool> m_offered{false};
    CRDPLock m_lock;
    CRDEVideoInCallbacks m_callbacks CRDP_GUARDED_BY(m_lock) = {};
    void* m_hostCtx CRDP_GUARDED_BY(m_lock) = nullptr;
    ClientRecord* m_clients CRDP_GUARDED_BY(m_lock) = nullptr;
    DeviceRecord* m_devices CRDP_GUARDED_BY(m_lock) = nullptr;
    std::atomic<uint32_t> m_lastIoId{0};
    uint32_t m_ioCount CRDP_GUARDED_BY(m_lock) = 0;
    IoRecord* m_freeIo CRDP_GUARDED_BY(m_lock) = nullptr;
    IoRecord* m_pendingIo CRDP_GUARDED_BY(m_lock) = nullptr;
};

// One client's "RVIDEOIN" channel: part of the client object.
class VideoInClient {
public:
    explicit VideoInClient(CRDPClient* client) : m_client(client) {}
    ~VideoInClient();
    // When the connection is ready (CRDP-IN): registers the channel.
    int Open();
    CRDPClient* Client() const { return m_client; }
    uint8_t ChannelId() const { return m_channelId.load(); }
    void ForgetChannel() { m_channelId = 0; }

private:
    CRDPClient* m_client;
    std::atomic<uint8_t> m_channelId{0};
};
