// UTCInfoClient: the "UTCINFO" dynamic channel of one client, through which a client
// that knows it tells the server its version and capabilities, its name and address
// texts, whether its user is attached, a changed monitor layout and two video
// settings. Part of the client object; it owns nothing. Open runs on CRDP-IN at
// activation; OnDVC runs on CRDP-IN from the multiplexer; Send runs on CRDP-OUT from
// output event 50. What must reach the video handler, the host or the client goes
// through output events.
#pragma once
#include <atomic>
#include <cstdint>

class CRDPClient;

class UTCInfoClient {
public:
    explicit UTCInfoClient(CRDPClient* client) : m_client(client) {}

    // Registers the channel with the client's multiplexer.
    int Open();
    // The multiplexer's event callback; ctx is the UTCInfoClient.
    static int OnDVC(void* ctx, uint32_t event, const uint8_t* data, uint32_t cb);
    // Output event 50: one message to the client.
    int Send(const uint8_t* data, uint32_t cb);
    void Reset();

    uint8_t ChannelId() const { return m_channelId; }
    uint8_t Version() const { return m_version; }
    uint32_t GeneralCapabilities() const { return m_generalCaps; }

private:
    int Greet();
    int OnMessage(const uint8_t* data, uint32_t cb);
    int OnCapabilities(const uint8_t* data, uint32_t cb);
    int OnAttach(const uint8_t* data, uint32_t cb);
    int OnMonitorLayout(const uint8_t* data, uint32_t cb);
    int OnVideoSettings(const uint8_t* data, uint32_t cb);
    int OnName(const uint8_t* data, uint32_t cb);
    int OnInformation(const uint8_t* data, uint32_t cb);

    CRDPClient* m_client;
    std::atomic<uint8_t> m_channelId{0};  // written on CRDP-IN, read by Send on CRDP-OUT
    uint8_t m_version = 0;
    uint32_t m_generalCaps = 0;
    // The client's capability set 2.
    uint8_t m_caps2Flag = 0;
    uint16_t m_caps2Value = 0;
};
