// CRDPChannelClipboard: the shared clipboard between the guest (through the host's
// clipboard service) and one client, on the static channel "cliprdr" with short format
// names. Three formats are exchanged, known to the host as bits: 1 Unicode text, 2
// bitmap (DIB), 4 HTML. Data moves only on request: either side announces its formats
// and the side that wants data asks the other. Client PDUs are handled on CRDP-IN
// (ProcessChannel); everything sent to the client goes out on CRDP-OUT from output
// events 20 (OutputEvent) and 21 (SendPacket). A host thread reading the client's data
// polls what CRDP-IN stored, under the "ClipboardData" lock; announcement times and
// bits are atomics. At most one client request waits for the guest at a time: the
// server holds its id (CRDPDesktop::ClaimClipboardRequest).
#pragma once
#include "channel.h"
#include "lock.h"

#include <atomic>
#include <cstdint>

class CRDPDesktop;
class CRDPTP;

// The host's format bits.
enum : uint32_t { CRDP_CLIP_TEXT = 1, CRDP_CLIP_BITMAP = 2, CRDP_CLIP_HTML = 4 };
// Functions of the host's clipboard entry and callback, and of output event 20.
enum : uint32_t { CRDP_CLIP_ANNOUNCE = 0, CRDP_CLIP_REQUEST = 1, CRDP_CLIP_ANSWER = 2 };

// The record of output event 20; an answer's data belongs to the event.
struct CRDPClipboardEvent {
    uint32_t function;
    uint32_t format;  // format bits (announce, request) or the answered bit
    void* data;
    uint32_t size;
    uint32_t pad;
};
static_assert(sizeof(CRDPClipboardEvent) == 24);

// How long a guest read waits for the client's data, and a client's request for the
// guest's answer.
constexpr uint64_t CRDP_CLIPBOARD_WAIT_MS = 5000;

class CRDPChannelClipboard final : public CRDPChannel {
public:
    explicit CRDPChannelClipboard(CRDPTP* tp) : m_tp(tp) {}
    ~CRDPChannelClipboard() override;

    // At logon, when the client joined: asks the host for the clipboard intercept.
    void Start();
    // When the connection becomes ready: the Monitor Ready PDU, once per connection.
    void SendFormatsIfNeeded();
    int ProcessChannel(const uint8_t* data, uint32_t cb) override;
    // Output events 20 and 21 (CRDP-OUT).
    int OutputEvent(const CRDPClipboardEvent& ev);
    int SendPacket(const uint8_t* pdu, uint32_t cb);
    // A failed Format Data Response for a client's request (any thread). Like every
    // PDU without a body, it goes through the output queue, which holds it while the
    // client's output is paused.
    static int PostFailure(CRDPDesktop* owner, uint32_t clientId);
    void ResetChannel() override;

    // For a guest read (host thread): the time of the client's last accepted format
    // list when it holds all of `bits`, else 0.
    uint64_t AnnouncedAt(uint32_t bits) const;
    // Forgets the data last received from the client.
    void ClearData();
    // True when the stored data is of exactly `bits`: *size is its length, and it is
    // copied into buf when it fits (1 to cb bytes).
    bool ReadData(uint32_t bits, void* buf, uint32_t cb, uint32_t* size);

private:
    int ProcessFormatList(uint32_t dataLen, const uint8_t* body);
    int ProcessDataRequest(const uint8_t* body, uint32_t dataLen);
    int ProcessDataResponse(const uint8_t* body, uint32_t dataLen);
    int SendPdu(uint16_t type, uint16_t flags, const void* body, uint32_t cb);
    static int PostPacket(CRDPDesktop* owner, uint32_t clientId, uint16_t type, uint16_t flags);

    CRDPTP* m_tp;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_monitorReadySent{false};
    void* m_clipCtx = nullptr;  // the host's per-client context, filled when it grants the intercept
    std::atomic<uint32_t> m_requestedFormat{0};
    std::atomic<uint32_t> m_clientHtmlId{0};
    std::atomic<uint64_t> m_listTime{0};
    std::atomic<uint32_t> m_listBits{0};
    std::atomic<uint64_t> m_serverListTime{0};
    CRDPLock m_dataLock;
    uint32_t m_dataBit CRDP_GUARDED_BY(m_dataLock) = 0;
    uint8_t* m_data CRDP_GUARDED_BY(m_dataLock) = nullptr;
    uint32_t m_dataLength CRDP_GUARDED_BY(m_dataLock) = 0;
};
