// The transport bases: CRDPTransport is what the protocol code reads and writes
// through, by connection id; CRDPTransportServer is what the transport reports to (the
// server). Both are interfaces only. The transport's socket work runs on CRDP-IN; Send
// may be called from any thread.
#pragma once
#include <cstdint>
#include "utils.h"

using CRDPTRANSPORTID = int32_t;
constexpr CRDPTRANSPORTID CRDP_TRANSPORT_NIL = -1;

// Event bits handed to TransportEvent.
enum : uint32_t {
    CRDP_TRANSPORT_EVENT_NONE = 0,
    CRDP_TRANSPORT_EVENT_READ = 1,      // readable, or the TLS session holds data
    CRDP_TRANSPORT_EVENT_IDLE = 2,      // nothing arrived for the idle time-out
    CRDP_TRANSPORT_EVENT_SHUTDOWN = 4,  // the transport closes the connection
};

class CRDPTransportServer {
public:
    virtual ~CRDPTransportServer() = default;
    virtual uint32_t TransportTimeout() = 0;
    // How long a connection may take from its accept to a finished logon before the
    // transport drops it.
    virtual uint32_t LogonTimeout() = 0;
    // A runtime-allocated text the caller frees; negative on failure.
    virtual int QueryProperty(const char* name, char** value, uint32_t* cbValue) = 0;
    virtual int TransportConnect(CRDPTRANSPORTID id) = 0;
    virtual void TransportDisconnect(CRDPTRANSPORTID id) = 0;
    // Negative or CRDP_DISCONNECT asks the transport to close the connection.
    virtual int TransportEvent(CRDPTRANSPORTID id, uint32_t events) = 0;
    virtual bool IsShutdown() = 0;
    virtual bool IsOutputThread() = 0;
    virtual bool IsInputThread() = 0;
};

class CRDPTransport {
public:
    virtual ~CRDPTransport() = default;
    virtual int Open() = 0;
    virtual void Stop() = 0;
    virtual int Process() = 0;
    virtual void Close() = 0;
    virtual int TLSInit(CRDPTRANSPORTID id) = 0;
    virtual int TLSStart(CRDPTRANSPORTID id) = 0;
    virtual int Recv(CRDPTRANSPORTID id, void* buf, uint32_t cb, uint32_t* cbRead) = 0;
    virtual int Send(CRDPTRANSPORTID id, const void* data, uint32_t cb) = 0;
    // The connection's user has logged on: it no longer counts against the pre-logon
    // slots and its logon deadline no longer applies (CRDP-IN).
    virtual void LogonDone(CRDPTRANSPORTID id) = 0;
    virtual const char* ConnectionInfo(CRDPTRANSPORTID id) = 0;
    virtual uint64_t BytesReceived(CRDPTRANSPORTID id) = 0;
    virtual uint64_t BytesSent(CRDPTRANSPORTID id) = 0;
    virtual uint64_t BytesReceivedTotal() = 0;
    virtual uint64_t BytesSentTotal() = 0;
    virtual uint16_t Port() = 0;
};
