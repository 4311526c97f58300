// CRDPTCPTransport: the server's TCP/TLS transport. It binds the listening sockets for
// the configured address and port list (IPv4 and IPv6), accepts connections, tells an
// RDP connection from a cross-domain policy request by its first bytes, and reports
// each RDP connection to its owner by a numeric id. One poll loop on CRDP-IN serves
// every socket: a new connection waits for its first byte, and a TLS connection for
// its handshake, in that loop with a deadline of its own, so that no connection holds
// up another. Until its user has logged on, a connection holds one of a capped number
// of pre-logon slots and is dropped at its logon deadline; a new connection that finds
// the slots full takes the oldest one's, so that silent peers can hold up a real client
// for no longer than they can outpace it. Every TLS session is made from one shared
// context, so that a connection's negotiation costs CRDP-IN no more than a session.
// All socket work except Send runs on CRDP-IN; Send may come from any thread (it finds
// the connection under the list lock and holds a reference).
#pragma once
#include "lock.h"
#include "transport.h"
#include "utils.h"

#include <atomic>
#include <vector>

struct CRDPTCPConnection;
struct CRDPPendingSocket;
struct CRDPTLSContext;
struct CRDPTLSFile;

class CRDPTCPTransport final : public CRDPTransport {
public:
    static int Create(CRDPTCPTransport** out, CRDPTransportServer* owner, const char* bindAddress, uint16_t defaultPort,
                      const char* portList, const char* altAddress);
    ~CRDPTCPTransport() override;

    int Open() override;
    void Stop() override;
    int Process() override;
    void Close() override;
    int TLSInit(CRDPTRANSPORTID id) override;
    int TLSStart(CRDPTRANSPORTID id) override;
    int Recv(CRDPTRANSPORTID id, void* buf, uint32_t cb, uint32_t* cbRead) override;
    int Send(CRDPTRANSPORTID id, const void* data, uint32_t cb) override;
    void LogonDone(CRDPTRANSPORTID id) override;
    const char* ConnectionInfo(CRDPTRANSPORTID) override { return ""; }
    uint64_t BytesReceived(CRDPTRANSPORTID id) override;
    uint64_t BytesSent(CRDPTRANSPORTID id) override;
    uint64_t BytesReceivedTotal() override;
    uint64_t BytesSentTotal() override;
    uint16_t Port() override { return m_port; }

    // Deadlines of each piece of a connection's first bytes (all of them within its logon
    // deadline) and of its TLS handshake.
    static constexpr uint64_t kFirstByteTimeoutMs = 60000;
    static constexpr uint64_t kHandshakeTimeoutMs = 10000;
    // Connections not yet logged on, those still waiting for their first byte included.
    static constexpr size_t kMaxPreLogon = 512;
    // The certificate, the private key and the trusted roots.
    static constexpr int kTLSFileCount = 3;

    // Connections dropped before their logon: at the deadline or for a newer one.
    uint64_t DroppedBeforeLogon() const { return m_droppedBeforeLogon.load(); }

private:
    CRDPTCPTransport(CRDPTransportServer* owner, const char* bindAddress, uint16_t defaultPort, const char* portList,
                     const char* altAddress);
    int BindPort(uint16_t port);
    void Accept(int listener, int family);
    uint64_t FirstBytesDeadline(const CRDPPendingSocket& p, uint64_t now) const;
    void ServePending(CRDPPendingSocket& p, short revents, uint64_t now);
    bool ClassifyFirstBytes(CRDPPendingSocket& p);
    int AdmitConnection(CRDPPendingSocket& p);
    int QueryTLSFiles(CRDPTLSFile (&files)[kTLSFileCount]);
    int BuildTLSContext(CRDPTLSFile (&files)[kTLSFileCount]);
    void ContinueHandshake(CRDPTCPConnection* c, uint64_t now);
    void MakeRoomBeforeLogon();
    void DropBeforeLogon(CRDPTCPConnection* c);
    void CloseConnection(CRDPTCPConnection* c);
    CRDPTCPConnection* Find(CRDPTRANSPORTID id);
    CRDPTCPConnection* FindAndRef(CRDPTRANSPORTID id);
    int WaitSocket(int sock, short events, int ms);
    int SendPlain(CRDPTCPConnection* c, const uint8_t* data, uint32_t cb, uint32_t* written);
    int SendTLS(CRDPTCPConnection* c, const uint8_t* data, uint32_t cb, uint32_t* written);
    uint64_t SumOpen(bool sent);

    CRDPTransportServer* m_owner;
    char* m_bindAddress = nullptr;
    char* m_portList = nullptr;
    uint16_t m_defaultPort;
    uint16_t m_port = 0;
    char* m_altAddress = nullptr;
    int32_t m_sendBufferSize = 65536;
    int32_t m_recvBufferSize = 32768;
    uint32_t m_idleTimeoutMs;
    uint32_t m_logonTimeoutMs;
    std::atomic<uint64_t> m_droppedBeforeLogon{0};
    uint64_t m_accepted = 0;
    CRDPLock m_listLock;
    CRDPLock m_tlsLock;
    CRDPTLSContext* m_tls = nullptr;  // the shared TLS context (CRDP-IN)
    int32_t m_lastId = -1;
    struct Listener {
        int sock;
        int family;
    };
    std::vector<Listener> m_listeners;
    std::vector<CRDPPendingSocket*> m_pending;
    int32_t m_open = 0;
    CRDPTCPConnection* m_connections = nullptr;
    std::atomic<bool> m_stop{false};
};

// Sizes a socket buffer up to the wanted size, never below its current size.
void tcpSetSocketBuffer(int sock, int option, int32_t wanted);
